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

// What a reload after a ticket was linked may take over: the server wrote the linked ticket's
// number into the notes as one new version, and nothing the technician typed is lost by it.
export function adoptsTicket(loaded: SessionNotesReply, field: string, server: SessionNotesReply, linkedNumber: string | null): boolean {
  return server.version === loaded.version + 1 && server.notes === loaded.notes && loaded.ticketRef === null &&
    server.ticketRef !== null && (field === "" || linkedNumber === server.ticketRef);
}

// The summary each shown notes section loaded, by session: what a summary save sends as the one it replaces.
export const shownSummaries = new Map<string, string | null>();

// The saved summary's paragraphs, split at blank lines.
export const paragraphs = (text: string) => text.split(/\n[ \t]*\n/).map((p) => p.trim()).filter((p) => p !== "");
