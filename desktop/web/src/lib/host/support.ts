import { cleanText } from "../format";
import { addActivity, emptyFeed, recordingState, type Feed } from "./activity";
import type { Participant } from "./bar";

// The state of the view of the person at the PC (run-once support and the
// standalone Host) and what each `host-event` of the in-process Host does to it.

export const ORGANISATION = "Caldrith";
export const PARTICIPANTS_KEPT = 8;

export const VIEW = 1, INPUT = 2, CLIPBOARD = 4 | 8, FILES = 16 | 32, ELEVATE = 64;

export interface HostStatus { code?: string; expiresAt?: number; reconnect: boolean }

export interface ConsentRequest {
  sessionId: string; technician: string; organisation: string; reason: string; permissions: number; expiresAt?: number;
}

export interface WatcherRequest { sessionId: string; technician: string; reason: string }

export interface Granted { technician: string; organisation: string; reason: string; permissions: number }

export interface SupportState {
  hostStatus?: HostStatus;
  status: string;
  recording: boolean;
  consent?: ConsentRequest;
  watchers: WatcherRequest[];
  allow: { input: boolean; clipboard: boolean; files: boolean };
  sessionActive: boolean;
  technician: string;
  organisation: string;
  granted?: Granted;
  feed: Feed;
  participants: Participant[];
  chatSession: string;
  installRequested: boolean;
  showCode: boolean;
  supportFinished: boolean;
  // Run-once support's session dropped: its technician may still resume it.
  dropped: boolean;
  // "Get help again" stopped the Host and waits for "stopped" to get a new code.
  restartWhenStopped: boolean;
}

export const initialSupport = (): SupportState => ({
  status: "Ready to help", recording: false, watchers: [],
  allow: { input: true, clipboard: false, files: false }, sessionActive: false, technician: "", organisation: ORGANISATION,
  feed: emptyFeed(), participants: [], chatSession: "", installRequested: false, showCode: false, supportFinished: false,
  dropped: false, restartWhenStopped: false,
});

// What the window itself must do after an event.
export interface WindowEffect { onTop?: boolean; raise?: boolean; getCode?: boolean }

export interface Applied { state: SupportState; effect: WindowEffect }

type Payload = Record<string, unknown>;

const text = (v: unknown) => (typeof v === "string" ? v : "");
const bits = (v: unknown, fallback: number) =>
  typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 0xffffffff ? v : fallback;
const seconds = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

// The Host status of `start_pellwin`, `enroll_host` or `resume_host`.
export function readHostStatus(reply: unknown): HostStatus {
  const r = (reply && typeof reply === "object" ? reply : {}) as Payload;
  const code = typeof r.code === "string" && r.code ? r.code.replace(/\D/g, "") : undefined;
  return { ...(code ? { code } : {}), ...(seconds(r.expiresAt) !== undefined ? { expiresAt: seconds(r.expiresAt) } : {}), reconnect: r.reconnect === true };
}

export const STATUS = {
  waiting: "Waiting for your technician",
  reconnecting: "Your technician is reconnecting after the restart",
  expired: "The support request expired before it was answered. Nothing was shared.",
  reconnected: "Support session reconnected",
  inProgress: "Support session in progress",
  offline: "Can’t reach the support server; retrying…",
  closed: "Support closed",
  ended: "Session ended",
  dropped: "The connection to your technician dropped. They can reconnect within 5 minutes without a new code. Stop support if you no longer want help.",
} as const;

// What the end of a session clears.
const sessionCleared = { sessionActive: false, participants: [] as Participant[], consent: undefined, watchers: [] as WatcherRequest[] };

export function applyHostEvent(state: SupportState, payload: unknown, mode: string, now = Date.now()): Applied {
  if (!payload || typeof payload !== "object") throw new Error("host-event without an object");
  const p = payload as Payload;
  const same = (s: SupportState): Applied => ({ state: s, effect: {} });
  switch (p.type) {
    case "connecting": {
      const who = cleanText(p.technician) || "Your technician";
      const from = cleanText(p.organisation) || ORGANISATION;
      return same({ ...state, showCode: false, dropped: false, technician: cleanText(p.technician), organisation: from,
        status: `${who} from ${from} is connecting…` });
    }
    case "consent": {
      const requested = bits(p.permissions, VIEW);
      const consent: ConsentRequest = {
        sessionId: text(p.sessionId), technician: cleanText(p.technician), organisation: cleanText(p.organisation) || ORGANISATION,
        reason: cleanText(p.reason), permissions: requested, ...(seconds(p.expiresAt) !== undefined ? { expiresAt: seconds(p.expiresAt) } : {}),
      };
      return {
        state: { ...state, consent, allow: { input: (requested & INPUT) !== 0, clipboard: (requested & CLIPBOARD) !== 0, files: (requested & FILES) !== 0 } },
        effect: { onTop: true, raise: true },
      };
    }
    case "watcherConsent": {
      const watcher = { sessionId: text(p.sessionId), technician: cleanText(p.technician), reason: cleanText(p.reason) };
      return { state: { ...state, watchers: [...state.watchers.filter((w) => w.sessionId !== watcher.sessionId), watcher] }, effect: { raise: true } };
    }
    case "watcherConsentClosed":
      return same({ ...state, watchers: state.watchers.filter((w) => w.sessionId !== text(p.sessionId)) });
    case "consentExpired": {
      const other = state.consent !== undefined && state.consent.sessionId !== text(p.sessionId);
      return { state: { ...state, consent: other ? state.consent : undefined, status: STATUS.expired }, effect: { onTop: false } };
    }
    case "granted": {
      const granted: Granted = {
        technician: cleanText(p.technician), organisation: cleanText(p.organisation) || ORGANISATION,
        reason: cleanText(p.reason), permissions: bits(p.permissions, VIEW),
      };
      return same({ ...state, granted, feed: emptyFeed(), recording: false, dropped: false,
        ...(p.resumed === true ? { status: STATUS.reconnected } : {}) });
    }
    case "active":
      return {
        state: { ...state, sessionActive: true, recording: false, consent: undefined, supportFinished: false, dropped: false,
          chatSession: text(p.sessionId) || state.chatSession, status: STATUS.inProgress },
        effect: { onTop: true },
      };
    case "activity": {
      const kind = text(p.kind), detail = text(p.detail);
      const switched = kind === "session.recording_on" || kind === "session.recording_off";
      const recording = switched ? recordingState([kind]) : state.recording;
      return same({ ...state, feed: addActivity(state.feed, kind, detail, now), recording });
    }
    case "offline":
      // Run-once support's session goes with the server's link (the Host ends it as dropped):
      // the drop is told now, and stays told while the server cannot be reached.
      if (mode === "pellwin" && state.sessionActive) {
        return { state: { ...state, ...sessionCleared, dropped: true, status: STATUS.dropped }, effect: { onTop: false } };
      }
      if (state.dropped) return same(state);
      return same({ ...state, status: cleanText(p.message) || STATUS.offline });
    case "online":
      return same(state.status.startsWith("Can’t reach") ? { ...state, status: STATUS.waiting } : state);
    case "rejected":
      return same({ ...state, status: cleanText(p.message) });
    case "participants": {
      const list = Array.isArray(p.participants) ? p.participants : [];
      const participants = list.slice(0, PARTICIPANTS_KEPT).map((x) => {
        const e = (x && typeof x === "object" ? x : {}) as Payload;
        return { name: cleanText(e.name), primary: e.primary === true, controlling: e.controlling === true };
      });
      return same({ ...state, participants });
    }
    case "ended": {
      const cleared = { ...state, ...sessionCleared };
      if (mode === "pellwin" && p.interrupted === true) return { state: { ...cleared, dropped: true, status: STATUS.dropped }, effect: { onTop: false } };
      return {
        state: { ...cleared, dropped: false, status: cleanText(p.message) || STATUS.ended, showCode: false, supportFinished: mode === "pellwin" || state.supportFinished },
        effect: { onTop: false },
      };
    }
    case "stopped": {
      const restart = state.restartWhenStopped;
      return {
        state: { ...initialSupport(), status: cleanText(p.message) || STATUS.closed },
        effect: { onTop: false, ...(restart ? { getCode: true } : {}) },
      };
    }
    case "hostInstallRequested":
      return same({ ...state, installRequested: true });
    default:
      return same(state);
  }
}

// The bits the person allows: view always, the others as ticked, never more than asked.
export function consentMask(requested: number, allow: { input: boolean; clipboard: boolean; files: boolean }): number {
  const asked = requested === 0 ? VIEW : requested;
  return ((allow.input ? VIEW | INPUT : VIEW) | (allow.clipboard ? CLIPBOARD : 0) | (allow.files ? FILES : 0)) & asked;
}

// The check boxes of a request: view always (fixed), the others when asked for.
export function consentLines(requested: number): { key: "view" | "input" | "clipboard" | "files"; text: string }[] {
  const lines: { key: "view" | "input" | "clipboard" | "files"; text: string }[] = [{ key: "view", text: "View my screen" }];
  if (requested & INPUT) lines.push({ key: "input", text: "Use my keyboard and mouse" });
  if (requested & CLIPBOARD) lines.push({ key: "clipboard", text: "Share text clipboard in both directions" });
  if (requested & FILES) lines.push({ key: "files", text: "Browse, download and upload files your account on this PC can access" });
  return lines;
}

// What the session bar lists of the granted bits.
export function chips(permissions: number): string[] {
  const out: string[] = [];
  if (permissions & VIEW) out.push("Sees your screen");
  if (permissions & INPUT) out.push("Uses keyboard and mouse");
  if (permissions & CLIPBOARD) out.push("Shares clipboard");
  if (permissions & FILES) out.push("Can open and transfer your files");
  if (permissions & ELEVATE) out.push("Administrator prompts");
  return out;
}

// Whole seconds left, rounded up, never below zero.
export function secondsLeft(expiresAt: number, nowMs: number): number {
  return Math.max(0, Math.ceil(expiresAt - nowMs / 1000));
}

export function countdownText(expiresAt: number, nowMs: number): string {
  const left = secondsLeft(expiresAt, nowMs);
  if (left === 0) return "This request has expired";
  return `This request expires in ${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}`;
}

// A support code as groups of three digits.
export function codeGroups(code: string): string {
  return code.replace(/\D/g, "").replace(/(\d{3})(?=\d)/g, "$1 ");
}

export const WEBSITE = "https://velmora.example";

// The address of the help page: the server's own when it is plain HTTPS, else the product website's.
export function helpAddress(server: string): string {
  let origin = WEBSITE;
  try {
    const url = new URL(server);
    if (url.protocol === "https:" && url.username === "" && url.password === "") origin = url.origin;
  } catch { /* not an address: the product website */ }
  return `${origin}/support/windows-pellwin.html`;
}

export interface Invitation { token?: unknown; pellwin: false; tenantId?: unknown; clientId?: unknown; issuerKey?: unknown }

// The invitation as pasted: JSON for a standalone Host (its `pellwin` exactly false).
export function readInvitation(text: string): Invitation {
  const value: unknown = JSON.parse(text);
  if (!value || typeof value !== "object" || Array.isArray(value) || (value as Payload).pellwin !== false) {
    throw new Error("Use a standalone host enrollment.");
  }
  return value as Invitation;
}
