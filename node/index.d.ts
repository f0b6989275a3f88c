/// <reference types="node" />
// @vondrel/native: the native side of Vondrel Notes for its Node.js application.

/** A date parameter: a Date, or ISO 8601 text with a zone ("2025-03-14T09:30:00+01:00"). */
export type DateInput = Date | string;

/** Options of the calls that can take long. */
export interface CallOptions {
  /** Aborting ends the call's process or worker; the promise rejects with an AbortError. */
  signal?: AbortSignal;
}

/** Every code a VondrelNativeError carries. */
export type VondrelNativeErrorCode =
  | 'USAGE'
  | 'SNAPSHOT_INVALID'
  | 'STORE_FAILED'
  | 'CALENDAR_INVALID_REQUEST'
  | 'CALENDAR_ACCESS_DENIED'
  | 'CALENDAR_NOT_AVAILABLE'
  | 'CALENDAR_RECURRING_EVENT'
  | 'CALENDAR_FAILED'
  | 'NATIVE_OCR_INPUT_INVALID'
  | 'NATIVE_OCR_IMAGE_INVALID'
  | 'NATIVE_OCR_FAILED'
  | 'NATIVE_OCR_OUTPUT_FAILED'
  | 'NATIVE_OCR_LANGUAGE_UNAVAILABLE'
  | 'NATIVE_NOT_FOUND'
  | 'NATIVE_LOAD_FAILED'
  | 'NATIVE_PROCESS_FAILED';

export class VondrelNativeError extends Error {
  constructor(code: VondrelNativeErrorCode, message: string,
              options?: { program?: string; exitStatus?: number; cause?: unknown });
  readonly name: 'VondrelNativeError';
  /** Stable English code. */
  readonly code: VondrelNativeErrorCode;
  /** The program's own message (German for the calendar helper, the bridge's diagnostic line). */
  readonly message: string;
  /** The program that failed, when one did. */
  readonly program?: string;
  /** Its exit status, when it ended with one. */
  readonly exitStatus?: number;
  /** OCR: the path of the image the failure is about (none for image bytes). */
  readonly path?: string;
  /** OCR: why ("not a regular file", "larger than 100 megapixels", "not an image", ...). */
  readonly reason?: string;
  /** NATIVE_OCR_LANGUAGE_UNAVAILABLE: the language codes that are installed, sorted. */
  readonly installed?: string[];
}

export interface WidgetTask {
  id: string;
  title: string;
  dueAt?: DateInput;
  overdue: boolean;
  priority: number;
  completed?: boolean;
}

export interface WidgetNote {
  id: string;
  title: string;
  excerpt: string;
  modifiedAt: DateInput;
}

/** What the widgets show. Members the records do not define are stored but not read back. */
export interface WidgetSnapshot {
  schema: number;
  generatedAt: DateInput;
  language: string;
  tasks: WidgetTask[];
  notes?: WidgetNote[];
}

/** A snapshot as read back: dates as the stored text. */
export interface StoredWidgetSnapshot extends WidgetSnapshot {
  generatedAt: string;
  tasks: Array<WidgetTask & { dueAt?: string }>;
  notes?: Array<WidgetNote & { modifiedAt: string }>;
}

/** A command a widget left for the application. */
export interface WidgetCommand {
  schema: number;
  action: 'complete';
  taskId: string;
  createdAt: string;
}

export interface Widgets {
  /** Validates, seals and stores the snapshot, and asks the widgets to redraw. */
  writeSnapshot(snapshot: WidgetSnapshot, options?: CallOptions): Promise<void>;
  /** The stored snapshot, or the empty one. */
  readSnapshot(options?: CallOptions): Promise<StoredWidgetSnapshot>;
  /** The queued widget commands; they are removed once handed over. */
  readCommands(options?: CallOptions): Promise<WidgetCommand[]>;
  /** Completes a to-do as a widget's checkbox does. */
  completeTask(id: string, options?: CallOptions): Promise<void>;
  /** Asks every widget to redraw, synchronously, in this process. */
  reload(): void;
}

export type CalendarAuthorization =
  | 'authorized' | 'denied' | 'notDetermined' | 'restricted' | 'writeOnly' | 'unknown';

export interface CalendarItem {
  id: string;
  title: string;
  /** "#RRGGBB". */
  color: string;
  writable: boolean;
}

export interface CalendarEvent {
  id: string;
  calendarId: string;
  title: string;
  start: Date;
  end: Date;
  allDay: boolean;
}

export interface CalendarEventQuery {
  start: DateInput;
  end: DateInput;
  /** Absent or empty: every calendar. */
  calendarIds?: string[];
}

export interface CalendarTodo {
  calendarId: string;
  title: string;
  start: DateInput;
  /** Default: start plus 30 minutes. */
  end?: DateInput;
  todoId?: string;
  alarmMinutes?: number;
  /** The event to change, from an earlier upsertTodo. */
  eventId?: string;
}

/** Options of the calendar calls. */
export interface CalendarCallOptions extends CallOptions {
  /**
   * Milliseconds the helper may take (default 30000, at most 2147483647); after that it is ended and the call
   * rejects with NATIVE_PROCESS_FAILED naming the limit.
   */
  timeout?: number;
}

export interface Calendar {
  status(options?: CalendarCallOptions): Promise<CalendarAuthorization>;
  requestAccess(options?: CalendarCallOptions): Promise<CalendarAuthorization>;
  calendars(options?: CalendarCallOptions): Promise<CalendarItem[]>;
  events(query: CalendarEventQuery, options?: CalendarCallOptions): Promise<CalendarEvent[]>;
  /** Resolves with the event's id ("" when the store gives none). */
  upsertTodo(todo: CalendarTodo, options?: CalendarCallOptions): Promise<string>;
  removeEvent(eventId: string, options?: CalendarCallOptions): Promise<void>;
}

export interface OcrBox {
  id: number;
  text: string;
  confidence: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface OcrResult {
  engine: string;
  text: string;
  boxes: OcrBox[];
  averageConfidence: number;
}

/** An image: a path (relative to the working directory), a file: URL, or the file's bytes. */
export type OcrImage = string | URL | Uint8Array;

export interface OcrOptions extends CallOptions {
  /**
   * Tesseract language codes in order of priority ("fra", "pol", "rus", "chi_sim"); German and
   * English without them. A language without an installed model rejects with
   * NATIVE_OCR_LANGUAGE_UNAVAILABLE, whose `installed` lists what is there.
   */
  languages?: string[];
}

export interface Ocr {
  recognize(image: OcrImage, options?: OcrOptions): Promise<OcrResult>;
  /** Starts the shared process and its engine for the languages ahead of the first call. */
  warmUp(options?: OcrOptions): Promise<void>;
}

export type PasskeyErrorCode =
  | 'PASSKEY_APP_ASSOCIATION_REQUIRED'
  | 'PASSKEY_OPTIONS_INVALID'
  | 'PASSKEY_CANCELLED'
  | 'PASSKEY_NOT_SUPPORTED'
  | 'PASSKEY_NOT_INTERACTIVE'
  | 'PASSKEY_UNEXPECTED_CREDENTIAL'
  | 'PASSKEY_NATIVE_FAILED'
  | 'PASSKEY_PIN_INVALID'
  | 'PASSKEY_PIN_BLOCKED'
  | 'PASSKEY_PIN_AUTH_BLOCKED'
  | 'PASSKEY_PIN_NOT_SET';

export interface PasskeyPinQuery {
  rpId: string;
  /** The PIN retries the security key reports, when it does. */
  retriesLeft?: number;
}

export interface PasskeyCallOptions extends CallOptions {
  /**
   * Answers a security key's PIN question instead of pinentry; asked again, with fewer retries
   * left, after a wrong PIN. An empty answer or a rejection cancels the request.
   */
  pin?: (query: PasskeyPinQuery) => string | Promise<string>;
}

export interface PasskeyAssertionRequest {
  rpId: string;
  /** base64url text, or the bytes. */
  challenge: string | ArrayBuffer | ArrayBufferView;
  /** Credential ids (base64url text or bytes), or descriptors with an id. */
  allowCredentials?: Array<string | ArrayBuffer | ArrayBufferView | { id: string | ArrayBuffer | ArrayBufferView }>;
}

export interface PasskeyAssertion {
  ok: true;
  cancelled: false;
  id: string;
  rawId: string;
  type: 'public-key';
  response: {
    clientDataJSON: string;
    authenticatorData: string;
    signature: string;
    userHandle: string;
  };
}

export interface PasskeyFailure {
  ok: false;
  cancelled: boolean;
  code: PasskeyErrorCode;
  message: string;
}

export interface Passkey {
  requestAssertion(request: PasskeyAssertionRequest, options?: PasskeyCallOptions): Promise<PasskeyAssertion | PasskeyFailure>;
}

export type AccessLockCode = '' | 'LOCAL_AUTH_UNAVAILABLE' | 'LOCAL_AUTH_CANCELLED' | 'LOCAL_AUTH_FAILED';

export interface AccessLockOutcome {
  ok: boolean;
  cancelled: boolean;
  code: AccessLockCode;
  message: string;
}

export interface AccessLock {
  /** reason: 1 to 300 bytes of UTF-8. */
  authenticate(reason: string, options?: CallOptions): Promise<AccessLockOutcome>;
  /** The fingerprint symbol as a PNG, or null. */
  touchIDSymbol(): Buffer | null;
}

export const widgets: Widgets;
export const calendar: Calendar;
export const ocr: Ocr;
export const passkey: Passkey;
export const accessLock: AccessLock;
