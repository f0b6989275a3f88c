'use strict';
// Dates cross to the programs as whole-second UTC text (2025-03-14T08:30:00Z): the programs read
// no fractional seconds.
const { usageError } = require('./errors');

// ISO 8601 date and time with a zone (Z or an offset), optional seconds and fraction.
const isoText = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:\d{2})$/i;

// A Date, or ISO text with a zone, as whole-second UTC text (fractions are dropped).
function toWireDate(value, name) {
  let date;
  if (value instanceof Date) {
    date = value;
  } else if (typeof value === 'string' && isoText.test(value)) {
    date = new Date(value);
  } else {
    throw usageError(`${name} must be a Date or ISO 8601 text with a time zone`);
  }
  const time = date.getTime();
  if (!Number.isFinite(time)) throw usageError(`${name} is not a valid date`);
  return new Date(Math.floor(time / 1000) * 1000).toISOString().replace('.000Z', 'Z');
}

function fromWireDate(text) {
  return new Date(text);
}

module.exports = { toWireDate, fromWireDate };
