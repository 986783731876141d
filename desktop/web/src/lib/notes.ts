// Rules of a session's notes.
import { NOT_UNDERSTOOD } from "./audit";

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

export interface SessionNotesReply {
  ticketRef: string | null; notes: string | null; version: number; editable: boolean; hostLabel: string; summary: string | null;
}

export function readNotes(value: unknown): SessionNotesReply {
  if (!isObj(value) || !Number.isSafeInteger(value.version) || (value.version as number) < 0 || typeof value.editable !== "boolean")
    throw new Error(NOT_UNDERSTOOD);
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
