// Colleagues in a live session and the backup server's state: readers of the server's answers,
// which requests and invitations still show, their texts, the one-at-a-time poll that skips
// while the page is hidden, and the backup-server card's words.
import { cleanText } from "./format";
import { NOT_UNDERSTOOD } from "./audit";

export const POLL_MS = 10_000;
export const STANDBY_POLL_MS = 60_000;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const id = (v: unknown) => (typeof v === "string" && v !== "" && v.length <= 256 ? v : undefined);
function fail(): never { throw new Error(NOT_UNDERSTOOD); }
const list = (v: unknown) => (Array.isArray(v) ? v : fail());

export interface Colleague { id: string; name: string }
export type InviteKind = "watch" | "handoff";
export interface JoinRequest { id: string; sessionId: string; fromId: string; fromName: string; expires: number }
export interface Invitation {
  id: string; sessionId: string; hostId: string; hostName: string; reason: string; kind: InviteKind;
  fromName: string; permissions: string; expires: number;
}

const expiry = (v: unknown) => {
  const t = typeof v === "string" ? Date.parse(v) : typeof v === "number" && Number.isFinite(v) ? v : NaN;
  return Number.isNaN(t) ? Infinity : t;
};

export function readColleagues(v: unknown): Colleague[] {
  return list(v).flatMap((c) => {
    const cid = isObj(c) ? id(c.id) : undefined;
    return isObj(c) && cid ? [{ id: cid, name: cleanText(c.name, 120) || "Unnamed technician" }] : [];
  });
}

export function readJoinRequests(v: unknown): JoinRequest[] {
  return list(v).flatMap((r) => {
    if (!isObj(r)) return [];
    const rid = id(r.id), session = id(r.sessionId), from = id(r.fromId);
    return rid && session && from
      ? [{ id: rid, sessionId: session, fromId: from, fromName: cleanText(r.fromName, 120) || "A colleague", expires: expiry(r.expires) }] : [];
  });
}

export function readInvitations(v: unknown): Invitation[] {
  return list(v).flatMap((i) => {
    if (!isObj(i)) return [];
    const iid = id(i.id), session = id(i.sessionId);
    if (!iid || !session || (i.kind !== "watch" && i.kind !== "handoff")) return [];
    return [{
      id: iid, sessionId: session, hostId: id(i.hostId) ?? "", hostName: cleanText(i.hostName, 200) || "a PC", reason: cleanText(i.reason, 200),
      kind: i.kind, fromName: cleanText(i.fromName, 120) || "A colleague", permissions: cleanText(i.permissions, 200), expires: expiry(i.expires),
    }];
  });
}

// The requests of this session not dismissed here, split into those that stand and those expired.
export function sessionRequests(all: JoinRequest[], sessionId: string, dismissed: Set<string>, now: number) {
  const mine = all.filter((r) => r.sessionId === sessionId && !dismissed.has(r.id));
  return { standing: mine.filter((r) => now < r.expires), expired: mine.filter((r) => now >= r.expires) };
}

// The invitations still to show: not dismissed here and not expired.
export const shownInvitations = (all: Invitation[], dismissed: Set<string>, now: number) =>
  all.filter((i) => !dismissed.has(i.id) && now < i.expires);

export const invitedText = (name: string | undefined, kind: InviteKind) => {
  const who = name || "Your colleague";
  return kind === "watch"
    ? `${who} is invited to watch. They join from their console within ten minutes.`
    : `${who} is invited to take over. Your session ends when they accept.`;
};

export const requestText = (r: JoinRequest) => `${r.fromName} asks to join this session.`;
export const expiredRequestText = (r: JoinRequest) => `${r.fromName}'s request has expired. They can ask again from Live sessions.`;

export const invitationText = (i: Invitation) => (i.kind === "watch"
  ? `${i.fromName} invites you to watch the session on ${i.hostName}.`
  : `${i.fromName} asks you to take over the session on ${i.hostName}.`);

export const joinFailureText = (hostName: string, error: string) => `Could not join the session on ${hostName}: ${error}`;

// What the console keeps for an accepted invitation's session.
export function acceptedRecord(i: Invitation, localId: string) {
  return {
    id: localId, hostId: i.hostId, name: i.hostName, reason: i.reason,
    control: i.kind === "handoff" && /\b(Input|Control)\b/.test(i.permissions), watching: i.kind === "watch", autoReconnect: false,
  };
}

// A failure of the colleague list: an older server without it says so.
export const colleaguesFailure = (error: string) => (/404/.test(error) ? "Update the server to invite colleagues." : error);

// Runs `step` now, every `every` ms and when the page shows again, one at a time, skipping
// while the page is hidden. Returns the stop.
export function startPoll(step: () => Promise<unknown>, every: number, doc: Pick<Document, "hidden" | "addEventListener" | "removeEventListener">): () => void {
  let running = false, stopped = false;
  const run = () => {
    if (stopped || running || doc.hidden) return;
    running = true;
    void step().catch(() => { /* the next turn asks again */ }).finally(() => { running = false; });
  };
  run();
  const timer = setInterval(run, every);
  const shown = () => { if (!doc.hidden) run(); };
  doc.addEventListener("visibilitychange", shown);
  return () => { stopped = true; clearInterval(timer); doc.removeEventListener("visibilitychange", shown); };
}

export interface StandbyStatus { state: string; behindMinutes?: number; lastStreamingAt?: string; checkedAt?: string }

// An object with a text `state` is the backup server's state; anything else is not understood.
export function readStandby(v: unknown): StandbyStatus {
  if (!isObj(v) || typeof v.state !== "string") fail();
  const minutes = typeof v.behindMinutes === "number" && Number.isFinite(v.behindMinutes) && v.behindMinutes > 0 ? Math.ceil(v.behindMinutes) : undefined;
  const time = (x: unknown) => (typeof x === "string" && !Number.isNaN(Date.parse(x)) ? x : undefined);
  return { state: v.state, behindMinutes: minutes, lastStreamingAt: time(v.lastStreamingAt), checkedAt: time(v.checkedAt) };
}

export function standbyCard(s: StandbyStatus, when: (iso: string) => string): { pill: string; tone: string; text: string; support: boolean } {
  if (s.state === "up_to_date") return { pill: "Up to date", tone: "success", text: "The backup server is receiving every change in real time.", support: false };
  if (s.state === "behind") {
    return { pill: `${s.behindMinutes ?? 1} min behind`, tone: "warning",
      text: "The backup server is catching up automatically. No action is needed unless this keeps growing.", support: false };
  }
  if (s.state === "not_streaming") {
    return { pill: "Not streaming", tone: "danger", support: true,
      text: `The backup server stopped receiving updates${s.lastStreamingAt ? ` at ${when(s.lastStreamingAt)}` : ""}. If the main server failed right now, anything since then would be lost.` };
  }
  return { pill: "Not checked yet", tone: "", text: "The first check runs within a minute of the server starting.", support: false };
}

export const lastCheckedText = (s: StandbyStatus, when: (iso: string) => string) => `Last checked ${s.checkedAt ? when(s.checkedAt) : "not yet"}`;
