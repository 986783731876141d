// The record the console keeps for every open session, and the changes the
// console and the reconnect notices make to it.

export interface Launched { technician?: string; tenant?: string; foreign: boolean }

export interface OpenSession {
  id: string;
  hostId?: string;
  name: string;
  reason?: string;
  control: boolean;
  unnamed?: boolean;
  watching?: boolean;
  autoReconnect: boolean;
  attended?: boolean;
  askFirst?: boolean;
  launched?: Launched;
  ended?: string;
  droppedAt?: number;
  reconnectUntil?: number;
  reconnectAfter?: number;
  restarting?: boolean;
  rebooting?: boolean;
  rebootRequestedAt?: number;
  rebootUntil?: number;
  userRestarting?: boolean;
  userRestartUntil?: number;
  reconnected?: boolean;
  // A resume that has not reached the PC yet: the window of the drop it resumes.
  resumingUntil?: number;
  rejoined?: number;
  reconnectNote?: string;
  offerReconnect?: boolean;
  signinScreen?: boolean;
  popped?: boolean;
}

export const SECOND = 1000;
export const MINUTE = 60 * SECOND;
export const DROP_RESUME_DEFAULT = 5 * MINUTE;
export const RESTART_WAIT = 20 * MINUTE;
export const SERVER_RESTART_NOT_BEFORE = 60 * SECOND;
export const SERVER_RESTART_UNTIL = 10 * MINUTE;
export const REJOIN_WINDOW = 15 * SECOND;
export const FINAL_RESUME_STATUSES = [400, 401, 403, 404, 410];
// An ask-first session's wait for the PC: the person's 90 seconds, and time for the request to
// reach the PC and the answer to come back.
export const ASK_FIRST_WAIT = 120 * SECOND;

// Waits between resume tries: 1, 2 and 5 seconds, then 10 seconds for every further try.
const RETRY_SECONDS = [1, 2, 5];
export function retryDelay(tryNumber: number): number {
  return (RETRY_SECONDS[tryNumber] ?? 10) * SECOND;
}

type Fields = keyof OpenSession;
const RECONNECT_FIELDS: Fields[] = ["droppedAt", "reconnectUntil", "reconnectAfter", "resumingUntil"];
const RESTART_FIELDS: Fields[] = ["restarting", "rebooting", "rebootRequestedAt", "rebootUntil", "userRestarting", "userRestartUntil"];

function without(r: OpenSession, fields: Fields[]): OpenSession {
  const copy: OpenSession = { ...r };
  for (const f of fields) delete copy[f];
  return copy;
}

// A restart of the remote program, or a Windows restart asked through the server.
export function restartRequested(r: OpenSession, now: number): OpenSession {
  const next: OpenSession = { ...r, restarting: true, reconnectAfter: now + SERVER_RESTART_NOT_BEFORE };
  if (r.autoReconnect) next.reconnectUntil = now + SERVER_RESTART_UNTIL;
  else delete next.reconnectUntil;
  return next;
}

// A PC restart; sessions from launch links are never followed through one.
export function rebootRequested(r: OpenSession, now: number): OpenSession {
  if (r.launched) return r;
  const next: OpenSession = { ...r, rebooting: true, rebootRequestedAt: now, rebootUntil: now + RESTART_WAIT };
  delete next.reconnectUntil;
  return next;
}

export function userRestartRequested(r: OpenSession, now: number): OpenSession {
  return { ...r, userRestarting: true, userRestartUntil: now + RESTART_WAIT };
}

export interface EndedEvent { message?: unknown; recoverable?: unknown; resumeUntil?: unknown }

function resumeDeadline(value: unknown, now: number): number {
  const t = typeof value === "number" ? (value < 1e12 ? value * 1000 : value)
    : typeof value === "string" ? Date.parse(value) : NaN;
  return Number.isFinite(t) ? t : now + DROP_RESUME_DEFAULT;
}

export function sessionEnded(r: OpenSession, event: EndedEvent, now: number): OpenSession {
  let ended = typeof event.message === "string" && event.message ? event.message : "Session ended";
  if (r.launched && !r.autoReconnect) ended += ". Open it again from Quessar to reconnect.";
  const recoverable = event.recoverable === true;
  const next: OpenSession = { ...r, ended };
  delete next.resumingUntil;
  const droppedAt = r.droppedAt ?? (recoverable && !r.restarting ? now : undefined);
  if (droppedAt === undefined) delete next.droppedAt; else next.droppedAt = droppedAt;
  if (r.reconnectUntil !== undefined) return next;
  if (r.autoReconnect && !r.rebooting && (r.restarting || recoverable)) {
    next.reconnectUntil = r.resumingUntil ?? resumeDeadline(event.resumeUntil, now);
  } else delete next.reconnectUntil;
  return next;
}

// Until when the session is being resumed, as its view counts down: after its drop while it is
// tried again, and while a resume waits for the PC, which may never come; nothing otherwise.
export function resumingEnds(r: OpenSession): number | undefined {
  return r.ended !== undefined ? r.reconnectUntil : r.resumingUntil;
}

// The session is ready: a resume has reached the PC, and its drop's window is over.
export function sessionReady(r: OpenSession): OpenSession {
  if (r.ended !== undefined || r.resumingUntil === undefined) return r;
  return without(r, ["resumingUntil"]);
}

// Cancel reconnect and timeouts: the session is ended and nothing is retried.
export function stopped(r: OpenSession, text: string): OpenSession {
  return { ...without(r, [...RECONNECT_FIELDS, ...RESTART_FIELDS]), ended: text };
}

// A resume that failed for good: the technician may reconnect by hand.
export function gaveUp(r: OpenSession, text: string): OpenSession {
  const next: OpenSession = { ...without(r, ["reconnectUntil", "reconnectAfter"]), ended: text, restarting: false };
  next.offerReconnect = Boolean(r.hostId) && !r.watching;
  return next;
}

// The record of a new session to the same PC.
export function replacedBy(r: OpenSession, id: string, observer: boolean): OpenSession {
  const next = without(r, ["ended", "popped", ...RECONNECT_FIELDS, ...RESTART_FIELDS]);
  next.id = id;
  if (observer) { next.watching = true; next.autoReconnect = false; }
  return next;
}

export type Notice = "drop" | "offer" | "reboot" | "userRestart" | "rejoin";

// The notices a session tab shows above its view, in order.
export function notices(r: OpenSession): Notice[] {
  const out: Notice[] = [];
  if (r.ended !== undefined && r.reconnectUntil !== undefined) out.push("drop");
  if (r.ended !== undefined && r.reconnectUntil === undefined && r.offerReconnect) out.push("offer");
  if (r.rebooting) out.push("reboot");
  if (r.userRestarting) out.push("userRestart");
  if (r.rejoined !== undefined || r.reconnectNote) out.push("rejoin");
  return out;
}

// "m:ss" of a duration in milliseconds, rounded up to whole seconds.
export function minutesSeconds(ms: number): string {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
