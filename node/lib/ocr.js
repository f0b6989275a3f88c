'use strict';
// Text recognition through the OCR helper's warm engine, shared by every call.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { fileURLToPath } = require('node:url');
const { request } = require('./ocr_worker');
const { usageError } = require('./errors');

// Tesseract's language codes ("fra", "chi_sim"), as the helper accepts them.
const languageCode = /^[A-Za-z0-9_]{1,32}$/;
const maxLanguages = 16;

function checkLanguages(languages) {
  if (languages === undefined) return undefined;
  if (!Array.isArray(languages) || languages.length === 0 || languages.length > maxLanguages ||
      !languages.every((code) => typeof code === 'string' && languageCode.test(code))) {
    throw usageError(`languages must be an array of 1 to ${maxLanguages} Tesseract language codes such as "fra" or "chi_sim"`);
  }
  return [...languages];
}

// The file to read, or the bytes to write to one first.
function imageSource(image) {
  if (typeof image === 'string') {
    if (image === '') throw usageError('image must be a non-empty path');
    // The helper may have another working directory by the time it reads the request.
    return { path: path.resolve(image) };
  }
  if (image instanceof URL) {
    if (image.protocol !== 'file:') throw usageError(`image must be a file: URL, not ${image.protocol}`);
    try {
      return { path: fileURLToPath(image) };
    } catch (error) {
      throw usageError(`image is a file: URL that names no local file: ${error.message}`, error);
    }
  }
  if (image instanceof Uint8Array) return { bytes: image };
  throw usageError('image must be a path, a file: URL, a Buffer or a Uint8Array');
}

async function recognize(image, { signal, languages } = {}) {
  const source = imageSource(image);
  const codes = checkLanguages(languages);
  if (source.path !== undefined) return request({ path: source.path, languages: codes }, signal, source.path);
  // Image bytes reach the helper as a file of our own: mode 600 in a folder of mode 700, removed
  // once the answer is in.
  const folder = await fs.promises.mkdtemp(path.join(os.tmpdir(), 'vondrel-native-ocr-'));
  try {
    const file = path.join(folder, 'image');
    await fs.promises.writeFile(file, source.bytes, { mode: 0o600, flag: 'wx' });
    return await request({ path: file, languages: codes }, signal, 'the image bytes', false);
  } finally {
    await fs.promises.rm(folder, { recursive: true, force: true });
  }
}

// Starts the shared process and its engine for `languages` (German and English without them)
// ahead of the first recognition.
async function warmUp({ signal, languages } = {}) {
  const codes = checkLanguages(languages);
  await request({ warmUp: true, languages: codes }, signal);
}

module.exports = { recognize, warmUp };
