// Rules of a session's notes and of what it sends to the organisation's PSA.

export const SUMMARY_LIMIT = 4000;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

export interface SessionNotesReply {
  ticketRef: string | null; notes: string | null; version: number; editable: boolean; hostLabel: string; summary: string | null;
}

export function readNotes(value: unknown): SessionNotesReply {
  if (!isObj(value) || !Number.isSafeInteger(value.version) || (value.version as number) < 0 || typeof value.editable !== "boolean")
    throw new Error("The server's answer was not understood.");
  const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
  return {
    ticketRef: text(value.ticketRef), notes: text(value.notes), version: value.version as number, editable: value.editable,
    hostLabel: typeof value.hostLabel === "string" ? value.hostLabel : "", summary: text(value.summary),
  };
}

// What a save sends: empty texts are kept as null.
export function notesBody(ticketRef: string, notes: string, version: number) {
  return { ticketRef: ticketRef.trim() === "" ? null : ticketRef, notes: notes.trim() === "" ? null : notes, version };
}

// A PSA ticket id typed by hand: one to fifteen digits, not starting with 0.
export const linkableTicketId = (text: string) => /^[1-9]\d{0,14}$/.test(text.trim());

// Summaries are measured in Unicode code points, as the server counts them.
export const codePoints = (text: string) => [...text].length;
export const summaryFits = (text: string) => codePoints(text) <= SUMMARY_LIMIT;

// Two 32-bit FNV-1a style hashes over the text's code points.
function hash(text: string, offset: number, multiplier: number): number {
  let h = offset >>> 0;
  for (const ch of text) h = Math.imul((h ^ ch.codePointAt(0)!) >>> 0, multiplier) >>> 0;
  return h;
}

// The name a queued send's request key is kept under: the same intent gives the same name.
export function requestKeyName(sessionId: string, action: "create" | "note", ticketId: string | number | null,
  psaOrgId: string | number | null, summary: string): string {
  const intent = `${sessionId}|${action}|${ticketId ?? ""}|${psaOrgId ?? ""}|${summary}`;
  return `psa-key:${hash(intent, 2166136261, 16777619).toString(16)}${hash(intent, 2538058380, 1540483477).toString(16)}`;
}

// A resend's key: "re-" and the send id's ASCII letters and digits, at most 64 of them.
export const replacementKey = (sendId: string) => `re-${sendId.replace(/[^A-Za-z0-9]/g, "").slice(0, 64)}`;

// The key of an intent: the one kept (in memory, then in the tab's session storage), else a new one kept there.
export function requestKey(name: string, memory: Map<string, string>, storage: Storage | undefined, fresh: () => string): string {
  const known = memory.get(name) ?? (() => { try { return storage?.getItem(name) ?? undefined; } catch { return undefined; } })();
  const key = known ?? fresh();
  memory.set(name, key);
  try { storage?.setItem(name, key); } catch { /* kept in memory only */ }
  return key;
}
