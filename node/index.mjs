// The package for ES modules: the same objects as require('@vondrel/native').
import native from './index.js';

export const { widgets, calendar, ocr, passkey, accessLock, VondrelNativeError } = native;
export default native;
