'use strict';
// @vondrel/native: the native side of Vondrel Notes for its Node.js application.
const widgets = require('./lib/widgets');
const calendar = require('./lib/calendar');
const ocr = require('./lib/ocr');
const passkey = require('./lib/passkey');
const accessLock = require('./lib/access_lock');
const { VondrelNativeError } = require('./lib/errors');

module.exports = { widgets, calendar, ocr, passkey, accessLock, VondrelNativeError };
