'use strict';
// Text recognition through the OCR helper's warm engine, shared by every call.
const path = require('node:path');
const { request } = require('./ocr_worker');
const { usageError } = require('./errors');

async function recognize(imagePath, { signal } = {}) {
  if (typeof imagePath !== 'string' || imagePath === '') throw usageError('imagePath must be a non-empty string');
  // The helper may have another working directory by the time it reads the request.
  return request(path.resolve(imagePath), signal);
}

module.exports = { recognize };
