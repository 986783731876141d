// The sessions and audit pages' readers of server answers and their text rules. Every reader
// checks the shape it is given and refuses what it cannot show, so a malformed answer becomes
// one failure text rather than a broken view.
import { cleanText, plural } from "./format";
import { isPoorConnection, shortForm } from "./session/quality";
import { toMillis } from "./console";

export const AUDIT_PAGE = 100;
export const NOT_UNDERSTOOD = "The server's answer was not understood.";

export interface AuditEvent {
  sequence: number; kind: string; detail: string; actor: string; subject: string; hash: string; at: string;
}

export interface Quality { medianFps: number | null; medianRttMs: number | null }

export interface ServerSession {
  id: string; hostId: string; hostName: string; clientId: string; clientName: string; technicianId: string;
  technicianName: string; reason: string; created: string; state: string; endReason: string; quality: Quality;
}

export interface ReportEvent {
  sequence: number; at: string; kind: string; actorName: string; subject: string; detail: string;
  hash: string; previousHash: string; valid: boolean; linked: boolean;
}

export interface Chain { verified: boolean; events: number; broken: number[]; linksChecked: number; linksBroken: number }

export interface SessionReport {
  session: {
    id: string; hostId: string; hostName: string; clientName: string; technicianName: string; state: string; reason: string;
    created: string; started: string; ended: string; endReason: string; durationSeconds: number | null; recording: string;
    quality: Quality & { averageMbps: number | null; encoder: string }; permissions: string; control: boolean | null;
    observerOf: string;
  };
  chain: Chain; events: ReportEvent[]; truncated: boolean;
}

export interface ChainCheck {
  verified: boolean; events: number; firstSequence: number | null; lastSequence: number | null; startsAtGenesis: boolean;
  lastHash: string; checkedAt: string; brokenAt?: number; reason?: string;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
// A count or sequence number: a whole number from 0 up to what a double holds exactly.
const isCount = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
const text = (v: unknown, max = 500) => (typeof v === "string" || typeof v === "number" ? cleanText(v, max) : "");
// A time as an ISO text: servers send texts, older ones Unix seconds or milliseconds.
const time = (v: unknown) => {
  if (typeof v === "string") return cleanText(v, 40);
  const ms = toMillis(v);
  return Number.isFinite(ms) && Math.abs(ms) < 8.64e15 ? new Date(ms).toISOString() : "";
};
const measured = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

function fail(): never { throw new Error(NOT_UNDERSTOOD); }

export function readAuditEvents(value: unknown): AuditEvent[] {
  if (!Array.isArray(value)) fail();
  return value.map((e) => {
    if (!isObj(e) || !isCount(e.sequence) || typeof e.kind !== "string" || typeof e.hash !== "string") fail();
    return {
      sequence: e.sequence, kind: text(e.kind, 120), detail: text(e.detail), actor: text(e.actor, 200),
      subject: text(e.subject, 200), hash: text(e.hash, 128), at: time(e.at),
    };
  });
}

function readQuality(v: unknown): Quality {
  return isObj(v) ? { medianFps: measured(v.medianFps), medianRttMs: measured(v.medianRttMs) } : { medianFps: null, medianRttMs: null };
}

export function readSessions(value: unknown): ServerSession[] {
  if (!Array.isArray(value)) fail();
  return value.flatMap((s) => {
    if (!isObj(s) || typeof s.id !== "string" || s.id === "") return [];
    return [{
      id: s.id, hostId: text(s.hostId, 256), hostName: text(s.hostName, 200), clientId: text(s.clientId, 256),
      clientName: text(s.clientName, 200), technicianId: text(s.technicianId, 256), technicianName: text(s.technicianName, 200),
      reason: text(s.reason, 200), created: time(s.created), state: text(s.state, 40) || "unknown",
      endReason: text(s.endReason, 200), quality: readQuality(s.quality),
    }];
  });
}

export function readReport(value: unknown): SessionReport {
  if (!isObj(value) || !isObj(value.session) || !isObj(value.chain) || !Array.isArray(value.events)) fail();
  const s = value.session, c = value.chain;
  if (typeof s.id !== "string" || typeof c.verified !== "boolean" || !isCount(c.events)) fail();
  const q = isObj(s.quality) ? s.quality : {};
  const broken = Array.isArray(c.broken) ? c.broken.filter(isCount) : [];
  const events = value.events.map((e): ReportEvent => {
    if (!isObj(e) || !isCount(e.sequence) || typeof e.kind !== "string") fail();
    return {
      sequence: e.sequence, at: time(e.at), kind: text(e.kind, 120), actorName: text(e.actorName, 200),
      subject: text(e.subject, 200), detail: text(e.detail), hash: text(e.hash, 128), previousHash: text(e.previousHash, 128),
      valid: e.valid !== false, linked: e.linked !== false,
    };
  });
  const permissions = (Array.isArray(s.permissions) ? s.permissions.map((p) => text(p, 40)) : text(s.permissions, 200).split(","))
    .map((p) => p.trim()).filter(Boolean).join(", ");
  return {
    session: {
      id: s.id, hostId: text(s.hostId, 256), hostName: text(s.hostName, 200), clientName: text(s.clientName, 200),
      technicianName: text(s.technicianName, 200), state: text(s.state, 40) || "unknown", reason: text(s.reason, 200),
      created: time(s.created), started: time(s.started), ended: time(s.ended), endReason: text(s.endReason, 200),
      durationSeconds: measured(s.durationSeconds), recording: text(s.recording, 200),
      quality: { ...readQuality(q), averageMbps: measured(q.averageMbps), encoder: text(q.encoder, 60) },
      permissions, control: typeof s.control === "boolean" ? s.control : null, observerOf: text(s.observerOf, 256),
    },
    chain: {
      verified: c.verified, events: c.events, broken, linksChecked: isCount(c.linksChecked) ? c.linksChecked : 0,
      linksBroken: isCount(c.linksBroken) ? c.linksBroken : 0,
    },
    events, truncated: value.truncated === true,
  };
}

export function readChainCheck(value: unknown): ChainCheck {
  if (!isObj(value) || typeof value.verified !== "boolean" || !isCount(value.events)) fail();
  const seq = (v: unknown) => (isCount(v) ? v : null);
  const out: ChainCheck = {
    verified: value.verified, events: value.events, firstSequence: seq(value.firstSequence), lastSequence: seq(value.lastSequence),
    startsAtGenesis: value.startsAtGenesis === true, lastHash: text(value.lastHash, 128), checkedAt: time(value.checkedAt),
  };
  if (!value.verified) {
    if (!isCount(value.brokenAt)) fail();
    out.brokenAt = value.brokenAt;
    out.reason = text(value.reason, 300) || "The chain does not hold";
  }
  return out;
}

// One entry per sequence, a later list's entry replacing an earlier one's, newest first.
export function mergeAudit(...lists: AuditEvent[][]): AuditEvent[] {
  const bySequence = new Map<number, AuditEvent>();
  for (const list of lists) for (const e of list) bySequence.set(e.sequence, e);
  return [...bySequence.values()].sort((a, b) => b.sequence - a.sequence);
}

export interface AuditPaging { events: AuditEvent[]; end: boolean; ignoresPaging: boolean }

// The poll's first page: more than a page means the server does not page, and the list ends there.
export function firstPage(reply: AuditEvent[], older: AuditEvent[]): AuditPaging {
  const ignoresPaging = reply.length > AUDIT_PAGE;
  return { events: mergeAudit(older, reply), end: ignoresPaging || reply.length < AUDIT_PAGE, ignoresPaging };
}

// "Load older events": only events older than the oldest shown count; none ends the list (and a
// reply that was not empty then shows the server ignores `before`); a short page also ends it.
export function olderPage(shown: AuditEvent[], reply: AuditEvent[]): AuditPaging {
  const oldest = shown.length ? Math.min(...shown.map((e) => e.sequence)) : Infinity;
  const older = reply.filter((e) => e.sequence < oldest);
  if (older.length === 0) return { events: shown, end: true, ignoresPaging: reply.length > 0 };
  return { events: mergeAudit(shown, older), end: reply.length < AUDIT_PAGE, ignoresPaging: false };
}

export function olderPath(shown: AuditEvent[]): string {
  const oldest = Math.min(...shown.map((e) => e.sequence));
  return `/v1/remote/audit?before=${oldest}&limit=${AUDIT_PAGE}`;
}

export function auditEndText(listed: number, ignoresPaging: boolean): string {
  return listed >= 500 && ignoresPaging ? "This server shows the newest 500 events." : "You have reached the oldest event.";
}

export const kindText = (kind: string) => kind.replaceAll(".", " / ");

export const isPoor = (q: Quality | undefined): boolean => (q ? isPoorConnection(q) : false);
export const figuresText = (q: Quality | undefined): string => (q ? shortForm(q) : "");

export function detailsDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h} h ${m} min`;
  if (m > 0) return `${m} min ${s % 60} s`;
  return `${s} s`;
}

// "<m> min" below an hour, else "<h> h <m> min", since the session was made.
export function liveDuration(created: string, now: number): string {
  const minutes = Math.max(0, Math.floor((now - Date.parse(created)) / 60000));
  return minutes < 60 ? `${minutes} min` : `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

export function chainHeadline(chain: Chain): string {
  if (chain.events === 0) return "No events recorded";
  if (chain.broken.length === 0) return `Audit chain verified · ${plural(chain.events, "event", "events")}`;
  return `${chain.broken.length} of ${plural(chain.events, "event", "events")} failed verification`;
}

export function chainDetail(chain: Chain): string {
  const broken = chain.linksBroken > 0 ? `, ${chain.linksBroken} broken` : "";
  return `Each event’s hash recomputed on the server; ${plural(chain.linksChecked, "link", "links")} to the previous event checked${broken}.`;
}

export function eventSeal(e: ReportEvent): string {
  return `#${e.sequence} · ${e.hash.slice(0, 12)}…${e.valid ? "" : " · hash does not match"}${e.linked ? "" : " · link broken"}`;
}

export function verifiedText(c: ChainCheck, checked: string): string {
  const span = c.events > 0 && c.firstSequence !== null && c.lastSequence !== null
    ? `${plural(c.events, "event", "events")}, #${c.firstSequence} to #${c.lastSequence}${c.startsAtGenesis ? " from the first" : ""}; every hash recomputed and every link checked · last hash ${c.lastHash.slice(0, 16)}…`
    : "No events yet · ";
  return `${span}${span.endsWith(" · ") ? "" : " · "}checked ${checked}`;
}

export function brokenText(c: ChainCheck, checked: string): string {
  return `${c.reason} · ${plural(c.events, "event", "events")} before it verified · checked ${checked}`;
}

// "Export range": from the start of the first chosen local day to the last millisecond of the
// second, as ISO times; nothing when a date is unreadable or the range runs backwards.
export function exportRangePath(from: string, to: string): string | undefined {
  const day = (text: string) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
    if (!m) return undefined;
    const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
    return d.getFullYear() === Number(m[1]) && d.getMonth() === Number(m[2]) - 1 && d.getDate() === Number(m[3]) ? d : undefined;
  };
  const start = day(from), end = day(to);
  if (!start || !end || start > end) return undefined;
  const last = new Date(end.getFullYear(), end.getMonth(), end.getDate() + 1).getTime() - 1;
  return `/v1/remote/audit/export?from=${encodeURIComponent(start.toISOString())}&to=${encodeURIComponent(new Date(last).toISOString())}`;
}

// A request to join that failed: an older server without the route says so.
export function joinRequestFailure(status: number | undefined, message: string): string {
  return status === 404 && !/session/i.test(message) ? "Update the server to send requests to join." : `Could not send the request: ${message}`;
}

export const joinRequestSent = (technician: string, pc: string) =>
  `Request sent to ${technician}. When they invite you, the invitation shows at the top of your console and you join from there. The person at ${pc} sees that you are watching.`;

// "End the session with <PC>?", naming the technician who is disconnected when it is not the one asking.
export function endSessionQuestion(pc: string, technician: string, another: boolean): string {
  return `End the session with ${pc}?${another && technician ? ` ${technician} is disconnected at once.` : ""} The remote screen and control close for this session.`;
}

// The live sessions' "Recording policy": the organisation's recording mode in words.
export function recordingPolicyText(mode: unknown): { text: string; danger: boolean } {
  if (mode === "always") return { text: "Always recorded", danger: true };
  if (mode === "optional") return { text: "Technician's choice", danger: false };
  if (mode === "off") return { text: "Never recorded", danger: false };
  return { text: "Unknown", danger: false };
}
