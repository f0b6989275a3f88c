'use strict';
// Text recognition through the OCR helper, one process per image.
const path = require('node:path');
const { runProgram, parseOutput } = require('./run');
const { usageError } = require('./errors');

const OCR = 'vondrel-native-ocr';

async function recognize(imagePath, { signal } = {}) {
  if (typeof imagePath !== 'string' || imagePath === '') throw usageError('imagePath must be a non-empty string');
  // An absolute path never reads as one of the helper's own words ("--help").
  const stdout = await runProgram(OCR, [path.resolve(imagePath)], { signal });
  return parseOutput(OCR, stdout);
}

module.exports = { recognize };
