// Rules of the link between a session and a ticket of the organisation's PSA, and of the
// summaries queued to it. The server talks to the PSA; these only read what it answers.
import { NOT_UNDERSTOOD } from "./audit";

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const fail = (): never => { throw new Error(NOT_UNDERSTOOD); };

// Between components of one page; the detail is the session id.
export const TICKET_CHANGED = "tarnis:session-ticket-changed";
export const SUMMARY_SAVED = "tarnis:session-summary-saved";

// The most a summary may hold to be kept or sent, in Unicode code points.
export const SUMMARY_MOST = 4000;
export const codePoints = (text: string) => [...text].length;
export const summaryFits = (text: string) => codePoints(text) <= SUMMARY_MOST;

// A ticket id typed by hand: one to fifteen digits, not starting with 0.
export const ticketIdValid = (text: string) => /^[1-9][0-9]{0,14}$/.test(text.trim());

export interface PsaTicket { id: number; number: string; subject: string }
export interface PsaSuggestion extends PsaTicket { thisPc: boolean }
export type SendAction = "create" | "note";
export interface PsaSend {
  id: string; action: SendAction; ticketId: number | null; message: string; state: string; sendAgain: boolean;
}
export interface PsaState {
  mapped: boolean; closed: string | null; linked: PsaTicket | null; suggestions: PsaSuggestion[];
  psaOrgName: string; psaOrgId: string | null; canCreate: boolean; ticketsUnavailable: boolean; sends: PsaSend[];
}

const ticketId = (v: unknown): number => (Number.isSafeInteger(v) && (v as number) > 0 ? v as number : fail());
// A ticket's number is what the PSA shows; it may come as text or as a number.
const ticketNumber = (v: unknown): string =>
  typeof v === "string" && v !== "" ? v : Number.isSafeInteger(v) && (v as number) >= 0 ? String(v) : fail();
const text = (v: unknown): string => (typeof v === "string" ? v : fail());
const textOrNull = (v: unknown): string | null => (v === undefined || v === null ? null : text(v));
const flag = (v: unknown): boolean => (typeof v === "boolean" ? v : fail());
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : fail());

function readTicket(v: unknown): PsaTicket {
  if (!isObj(v)) fail();
  const o = v as Obj;
  return { id: ticketId(o.id), number: ticketNumber(o.number), subject: text(o.subject) };
}

function readSend(v: unknown): PsaSend {
  if (!isObj(v)) fail();
  const o = v as Obj;
  if (o.action !== "create" && o.action !== "note") fail();
  const id = o.id;
  return {
    id: typeof id === "string" && id !== "" ? id : Number.isSafeInteger(id) ? String(id) : fail(),
    action: o.action as SendAction,
    ticketId: o.ticketId === null || o.ticketId === undefined ? null : ticketId(o.ticketId),
    message: textOrNull(o.message) ?? "",
    state: textOrNull(o.state) ?? "",
    sendAgain: o.sendAgain === true,
  };
}

// GET /v1/remote/sessions/{id}/psa.
export function readPsaState(value: unknown): PsaState {
  if (!isObj(value)) fail();
  const o = value as Obj;
  const orgId = o.psaOrgId;
  return {
    mapped: flag(o.mapped),
    closed: textOrNull(o.closed),
    linked: o.linked === null || o.linked === undefined ? null : readTicket(o.linked),
    suggestions: list(o.suggestions ?? []).map((s) => ({ ...readTicket(s), thisPc: isObj(s) && s.thisPc === true })),
    psaOrgName: textOrNull(o.psaOrgName) ?? "",
    psaOrgId: orgId === null || orgId === undefined ? null
      : typeof orgId === "string" ? orgId : Number.isSafeInteger(orgId) ? String(orgId) : fail(),
    canCreate: o.canCreate === true,
    ticketsUnavailable: o.ticketsUnavailable === true,
    sends: list(o.sends ?? []).map(readSend),
  };
}

// GET /v1/remote/psa: anything but {enabled: true} counts as off.
export const psaEnabled = (value: unknown) => isObj(value) && value.enabled === true;

const IN_PROGRESS = new Set(["pending", "sending", "held"]);
export const sendsInProgress = (sends: PsaSend[]) => sends.some((s) => IN_PROGRESS.has(s.state));

export function sendLine(s: PsaSend): string {
  return `${s.action === "create" ? "New ticket" : "Note"}${s.ticketId !== null ? ` for ticket id ${s.ticketId}` : ""}: ${s.message}`;
}

// What a queued send answered, read leniently: only its state, message, id and retry flag matter.
export interface SendReply { id: string | null; state: string; message: string; sendAgain: boolean }
export function readSendReply(value: unknown): SendReply {
  if (!isObj(value)) fail();
  const o = value as Obj;
  return {
    id: typeof o.id === "string" && o.id !== "" ? o.id : Number.isSafeInteger(o.id) ? String(o.id) : null,
    state: typeof o.state === "string" ? o.state : "",
    message: typeof o.message === "string" ? o.message : "",
    sendAgain: o.sendAgain === true,
  };
}

// Whether the first answer to a send asks for a resend under the replacement key.
export const wantsResend = (action: SendAction, r: SendReply) =>
  r.id !== null && ((r.state === "failed" && r.sendAgain) || (action === "create" && r.state === "done"));

export function sendStatusText(action: SendAction, r: SendReply): string {
  if (r.state === "" || r.state === "pending" || r.state === "sending")
    return action === "note" ? "Queued for the ticket" : "Queued: the ticket is being created";
  if (r.state === "done") return "This summary was already sent to the PSA";
  if (r.state === "failed" && r.sendAgain) return `Not sent: ${r.message || "refused"}`;
  return `This summary was queued before: ${r.message || r.state}`;
}

// Two 32-bit FNV-1a style hashes over the code points of a send intent.
export function intentHashes(intent: string): [number, number] {
  let a = 2166136261, b = 2538058380;
  for (const ch of intent) {
    const cp = ch.codePointAt(0)!;
    a = Math.imul((a ^ cp) >>> 0, 16777619) >>> 0;
    b = Math.imul((b ^ cp) >>> 0, 1540483477) >>> 0;
  }
  return [a, b];
}

export function requestKeyName(sessionId: string, action: SendAction, ticketId: number | null, psaOrgId: string | null, summary: string) {
  const [a, b] = intentHashes(`${sessionId}|${action}|${ticketId ?? ""}|${psaOrgId ?? ""}|${summary}`);
  return `psa-key:${a.toString(16)}${b.toString(16)}`;
}

// A resend's key, made from the send it replaces.
export const replacementKey = (sendId: string) => `re-${sendId.replace(/[^A-Za-z0-9]/g, "")}`.slice(0, 64);

export interface KeyStore { getItem(key: string): string | null; setItem(key: string, value: string): void }
const keys = new Map<string, string>();
// The request key of one send intent: the same within the page and, through the tab's session
// storage, across its reloads, so a second click or a reload queues the send only once.
export function requestKey(name: string, store: KeyStore | undefined, fresh: () => string): string {
  let key = keys.get(name);
  if (key === undefined) {
    try { key = store?.getItem(name) ?? undefined; } catch { key = undefined; }
    if (key === undefined || key === "") {
      key = fresh();
      try { store?.setItem(name, key); } catch { /* kept in memory only */ }
    }
    keys.set(name, key);
  }
  return key;
}

export interface PsaClient { clientId: string; name: string; psaOrgName: string | null }
export function readPsaClients(value: unknown): PsaClient[] {
  return list(value).map((c) => {
    if (!isObj(c) || typeof c.clientId !== "string" || c.clientId === "") fail();
    const o = c as Obj;
    return { clientId: o.clientId as string, name: text(o.name), psaOrgName: textOrNull(o.psaOrgName) || null };
  });
}

export interface PsaOrganisation { id: string; name: string }
export function readPsaOrganisations(value: unknown): PsaOrganisation[] {
  return list(value).map((c) => {
    if (!isObj(c)) fail();
    const o = c as Obj;
    const id = typeof o.id === "string" && o.id !== "" ? o.id : Number.isSafeInteger(o.id) ? String(o.id) : fail();
    return { id, name: text(o.name) };
  });
}
