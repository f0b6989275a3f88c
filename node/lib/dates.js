'use strict';
// Dates cross to the programs as whole-second UTC text (2025-03-14T08:30:00Z): the programs read
// no fractional seconds.
const { usageError } = require('./errors');

// ISO 8601 date and time with a zone (Z or an offset), optional seconds and fraction.
const isoText = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(?:Z|[+-](\d{2}):(\d{2}))$/i;

// Whether the fields of ISO text name a real moment: Date itself rolls 2025-02-30 over into March.
function fieldsExist(match) {
  const [year, month, day, hour, minute, second = 0, offsetHours = 0, offsetMinutes = 0] =
    match.slice(1).map((field) => (field === undefined ? undefined : Number(field)));
  const daysInMonth = [31, isLeapYear(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
  return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth && hour <= 23 && minute <= 59 &&
    second <= 59 && offsetHours <= 23 && offsetMinutes <= 59;
}

function isLeapYear(year) {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

// A Date, or ISO text with a zone, as whole-second UTC text (fractions are dropped).
function toWireDate(value, name) {
  let date;
  const match = typeof value === 'string' ? isoText.exec(value) : null;
  if (value instanceof Date) {
    date = value;
  } else if (match) {
    if (!fieldsExist(match)) throw usageError(`${name} is not a valid date`);
    date = new Date(value);
  } else {
    throw usageError(`${name} must be a Date or ISO 8601 text with a time zone`);
  }
  const time = date.getTime();
  if (!Number.isFinite(time)) throw usageError(`${name} is not a valid date`);
  // The programs read four-digit years only.
  const year = new Date(Math.floor(time / 1000) * 1000).getUTCFullYear();
  if (year < 0 || year > 9999) throw usageError(`${name} is outside the years 0000 to 9999`);
  return new Date(Math.floor(time / 1000) * 1000).toISOString().replace('.000Z', 'Z');
}

function fromWireDate(text) {
  return new Date(text);
}

module.exports = { toWireDate, fromWireDate };
