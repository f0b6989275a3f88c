// Every call of the package as an application writes it; `tsc --strict` checks it against
// index.d.ts, and each @ts-expect-error line must be an error.
import { widgets, calendar, ocr, passkey, accessLock, VondrelNativeError } from '@vondrel/native';
import type { CalendarEvent, VondrelNativeErrorCode, OcrResult, AccessLockOutcome } from '@vondrel/native';

async function main(signal: AbortSignal): Promise<void> {
  await widgets.writeSnapshot({ schema: 1, generatedAt: new Date(), language: 'de',
    tasks: [{ id: 't', title: 'T', overdue: false, priority: 1, dueAt: '2025-03-14T08:30:00Z' }] });
  const snapshot = await widgets.readSnapshot();
  const generatedAt: string = snapshot.generatedAt;
  const commands = await widgets.readCommands();
  const taskId: string = commands[0].taskId;
  await widgets.completeTask(taskId);
  widgets.reload();

  const status: 'authorized' | string = await calendar.status();
  await calendar.requestAccess({ signal });
  const calendars = await calendar.calendars();
  const events: CalendarEvent[] = await calendar.events({ start: new Date(), end: '2025-04-01T00:00:00Z',
    calendarIds: calendars.map((c) => c.id) }, { signal });
  const start: Date = events[0].start;
  const eventId: string = await calendar.upsertTodo({ calendarId: 'c', todoId: 't', title: 'T', start,
    end: start, alarmMinutes: 10, eventId: events[0].id });
  await calendar.removeEvent(eventId, { timeout: 5000, signal });

  const result: OcrResult = await ocr.recognize('/tmp/a.png', { signal });
  const firstLine: string = result.boxes[0].text;

  const assertion = await passkey.requestAssertion({ rpId: 'login.example.com', challenge: new Uint8Array(32),
    allowCredentials: ['AAAA', { id: 'BBBB' }] }, { signal, pin: async ({ rpId, retriesLeft }) => `${rpId}${retriesLeft ?? ''}` });
  if (assertion.ok) {
    const signature: string = assertion.response.signature;
    void signature;
  } else {
    const code: string = assertion.code;
    void code;
  }
  const outcome: AccessLockOutcome = await accessLock.authenticate('Notizen entsperren', { signal });
  const png: Buffer | null = accessLock.touchIDSymbol();

  try {
    await widgets.readSnapshot();
  } catch (error) {
    if (error instanceof VondrelNativeError) {
      const code: VondrelNativeErrorCode = error.code;
      const exitStatus: number | undefined = error.exitStatus;
      void code; void exitStatus;
    }
  }

  // @ts-expect-error a snapshot needs its tasks
  await widgets.writeSnapshot({ schema: 1, generatedAt: new Date(), language: 'de' });
  // @ts-expect-error dates are Date objects or text
  await calendar.events({ start: 5, end: new Date() });
  // @ts-expect-error reload is synchronous and takes no arguments
  widgets.reload(true);
  // @ts-expect-error the error codes are a closed set
  const unknown: VondrelNativeErrorCode = 'SOMETHING_ELSE';
  void generatedAt; void status; void firstLine; void outcome; void png; void unknown;
}

void main(new AbortController().signal);
