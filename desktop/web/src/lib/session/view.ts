// The state of one session view, driven by the Host's messages.
import { clampSelected, readScreens } from "./layout";
import type { RemoteScreen } from "./layout";
import { toolResultText } from "./tools";

export const VIEW = 1, INPUT = 2, ELEVATE = 64;

export interface Unavailable { reason: string; message?: string; since: number }
export interface Participant { name: string; controlling: boolean }

export interface ViewState {
  status: string;
  ready: boolean;
  everReady: boolean;
  ended: boolean;
  endedAt?: number;
  unavailable?: Unavailable;
  ceiling: number;
  controlling: boolean;
  mac: boolean;
  controlReason?: string;
  hostActions: string[];
  features: string[];
  // The Host browses folders beyond its transfer folder.
  fileBrowser: boolean;
  // The technician tools the Host offers (by id).
  tools: string[];
  screens: RemoteScreen[];
  selected: number;
  transport: string;
  encoder: string;
  h264: boolean;
  safeMode: boolean;
  participants: Participant[];
  privacy: boolean;
}

export function initialView(): ViewState {
  return {
    status: "Connecting to the host…", ready: false, everReady: false, ended: false, ceiling: VIEW, controlling: false, mac: false,
    hostActions: [], features: [], fileBrowser: false, tools: [], screens: [], selected: 0, transport: "Connecting", encoder: "", h264: false, safeMode: false,
    participants: [], privacy: false,
  };
}

const text = (v: unknown) => (typeof v === "string" ? v : undefined);
const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

// The permission mask from a number or the server's comma-separated names.
const NAMES: Record<string, number> = {
  View: 1, Input: 2, ClipboardRead: 4, ClipboardWrite: 8, FilesRead: 16, FilesWrite: 32, Elevate: 64, SigninScreen: 128,
};
export function permissionMask(value: unknown): number | undefined {
  if (typeof value === "number" && Number.isInteger(value) && value >= 0) return value;
  if (typeof value !== "string") return undefined;
  return value.split(",").map((s) => s.trim()).reduce((m, n) => m | (NAMES[n] ?? 0), 0);
}

export function effectivePermissions(s: ViewState): number {
  return s.controlling ? s.ceiling : s.ceiling & VIEW;
}

// Whether the technician controls: ready, Input allowed, not ended and not every shown screen blocked.
export function controls(s: ViewState, allBlocked: boolean): boolean {
  return s.ready && !s.ended && (effectivePermissions(s) & INPUT) !== 0 && !allBlocked;
}

export const hasFeature = (s: ViewState, f: string) => s.features.includes(f);
export const managementAvailable = (s: ViewState) => hasFeature(s, "manage") && (s.ceiling & INPUT) !== 0 && (s.ceiling & ELEVATE) !== 0;

export type HostMessage = Record<string, unknown> & { type?: unknown };

// Applies one message; returns the state unchanged for messages this view does not read.
export function applyMessage(s: ViewState, m: HostMessage, now: number): ViewState {
  switch (m.type) {
    case "error":
      if (m.request !== undefined && m.request !== null) return s;
      return { ...s, status: text(m.message) || "The operation could not complete. Try again." };
    case "connected":
      return { ...s, status: "Encrypted connection established" };
    case "ready": {
      const screens = readScreens(m.screens);
      return {
        ...s, ready: true, everReady: true, status: "Connected", unavailable: undefined,
        mac: m.commandKey === true, controlReason: text(m.reason), hostActions: list(m.hostActions), features: list(m.features), tools: list(m.tools),
        fileBrowser: m.fileBrowser === true,
        screens, selected: clampSelected(m.selected, screens.length),
        ceiling: permissionMask(m.ceiling) ?? permissionMask(m.permissions) ?? VIEW,
        controlling: m.controlling !== false, transport: text(m.transport) || "Unknown transport",
        encoder: text(m.encoder) || "Unknown encoder", h264: list(m.videoCodecs).includes("h264"),
        safeMode: m.safeMode === true, privacy: false,
      };
    }
    case "transport":
      return m.direct === true && text(m.transport) ? { ...s, transport: text(m.transport)! } : s;
    case "screens": {
      const screens = readScreens(m.screens);
      return { ...s, screens, selected: clampSelected(m.selected ?? s.selected, screens.length) };
    }
    case "ended":
      return { ...s, ready: false, ended: true, status: text(m.message) || "Session ended", endedAt: s.endedAt ?? now };
    case "controlState": {
      const controlling = m.controlling === true;
      return {
        ...s, controlling, features: Array.isArray(m.features) ? list(m.features) : s.features,
        tools: Array.isArray(m.tools) ? list(m.tools) : s.tools,
        status: controlling ? "You have control" : "View only: your keyboard, mouse, clipboard and files are released",
      };
    }
    case "participants": {
      const people = Array.isArray(m.participants) ? m.participants : [];
      return {
        ...s, participants: people.slice(0, 8).map((p) => ({
          name: text((p as { name?: unknown })?.name) ?? "", controlling: (p as { controlling?: unknown })?.controlling === true,
        })),
      };
    }
    case "desktopUnavailable": {
      const reason = text(m.reason) ?? "";
      const u: Unavailable = { reason, message: text(m.message), since: s.unavailable?.since ?? now };
      return { ...s, ready: false, unavailable: u, status: unavailableText(reason, u.message, s.mac) };
    }
    case "desktopAvailable":
      return { ...s, unavailable: undefined, ready: s.everReady && !s.ended, status: "Connected — Windows desktop available again" };
    case "toolResult":
      return { ...s, status: toolResultText(m) };
    case "privacyResult": {
      const error = text(m.error);
      const on = m.on === true && !error;
      return {
        ...s, privacy: on,
        status: error ? `Privacy screen: ${error}`
          : on ? "Privacy screen on: the PC's monitors are black and its keyboard and mouse are blocked until Ctrl+Alt+Delete" : "Privacy screen off",
      };
    }
    default:
      return s;
  }
}

export type ReasonIcon = "lock" | "shield" | "logout" | "monitor";
interface ReasonRow { icon: ReasonIcon; text: string; elevation: boolean; withElevation?: string; without?: string }

const SIGNIN = "Reconnect with elevation to see the sign-in screen.";
const ASK_SIGNIN = "Ask them to sign in.";

export function unavailableReason(reason: string, message: string | undefined, mac: boolean): ReasonRow {
  if (mac && (reason === "locked" || reason === "no_session")) {
    return { icon: "lock", text: "The Mac is locked at the login window.", elevation: false,
      without: "Ask the person at the Mac to unlock it. Macs have no elevation option — nobody can unlock it from here." };
  }
  switch (reason) {
    case "secure_desktop":
      return { icon: "shield", text: "Windows has a security prompt waiting on the screen. It has to be answered before the screen and control come back.",
        elevation: true, without: "Ask the person at the PC to answer the prompt." };
    case "locked":
      return { icon: "lock", text: "The PC is locked at the sign-in screen. Nobody can use it until someone signs in.", elevation: true,
        withElevation: SIGNIN, without: ASK_SIGNIN };
    case "no_session":
    case "disconnected":
      return { icon: "logout", text: "Nobody is signed in. The session at the PC may have disconnected without signing out — for example, someone else signed in with Remote Desktop and then disconnected.",
        elevation: true, withElevation: SIGNIN, without: ASK_SIGNIN };
    case "remote_desktop_disconnected":
      return { icon: "logout", text: message || "The person's work is in a Remote Desktop session that is disconnected, so this PC's own screen is at the Windows sign-in.",
        elevation: true, withElevation: SIGNIN };
    case "remote_desktop_minimised":
      return { icon: "monitor", text: message || "This PC is being used through Remote Desktop, and Windows stops drawing this screen while that window is minimised.", elevation: false };
    default:
      return { icon: "monitor", text: message || "Waiting for the client to handle the Windows security prompt or unlock their desktop", elevation: false };
  }
}

export function unavailableText(reason: string, message: string | undefined, mac: boolean): string {
  return unavailableReason(reason, message, mac).text;
}

export const ASK_FIRST_DECLINED =
  "The person at the PC may have declined, or not answered within 90 seconds. Nothing was shared; connect again to ask once more.";

export interface WaitingPanel {
  icon: ReasonIcon;
  heading: string;
  text: string;
  detail?: string;
  elevate: boolean;
  pill: string;
}

export interface WaitingInputs {
  name: string;
  rebooting: boolean;
  resumingLeftMs?: number;     // set while the session is being resumed
  endedText?: string;
  askFirst: boolean;
  watching: boolean;
  mayElevate: boolean;         // the console offers reconnecting with elevation
  now: number;
}

const mss = (ms: number) => {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
};

// The panel over the stage until the first frame, after the end and while the desktop is unavailable.
export function waitingPanel(s: ViewState, w: WaitingInputs): WaitingPanel {
  const row = s.unavailable ? unavailableReason(s.unavailable.reason, s.unavailable.message, s.mac) : undefined;
  const ended = w.endedText !== undefined || s.ended;
  const heading = w.rebooting ? "Restarting…"
    : w.resumingLeftMs !== undefined ? `Reconnecting… (${mss(w.resumingLeftMs)})`
      : ended ? "Session ended" : w.name;
  const declined = ended && w.askFirst && !s.everReady;
  const text = w.rebooting ? "Restarting… reconnecting automatically"
    : w.resumingLeftMs !== undefined ? "The connection dropped. The last picture stays here until it is back; nothing reaches the PC meanwhile."
      : declined ? ASK_FIRST_DECLINED
        : row && !ended ? row.text
          : ended ? (w.endedText ?? s.status) : s.status;
  const elevate = Boolean(row?.elevation && row.withElevation) && !s.mac && (s.ceiling & ELEVATE) !== 0 && !w.watching && w.mayElevate;
  const detail = row && !ended ? (elevate ? row.withElevation : row.without) : undefined;
  const pill = ended ? "Disconnected"
    : s.unavailable ? `Session connected • screen and control paused • ${mss(w.now - s.unavailable.since)}`
      : w.askFirst && !s.everReady ? "Waiting for the person at the PC to allow access (up to 90 s)"
        : "Waiting for authorized host connection";
  return { icon: row?.icon ?? "monitor", heading, text, detail, elevate, pill };
}

export const MAC_CONTROL_REASONS: Record<string, [string, string]> = {
  accessibility: [
    "Watching only: this Mac hasn’t allowed keyboard and mouse.",
    "Someone at the Mac needs to turn on Velmora in System Settings › Privacy & Security › Device Control and Data Access (called Accessibility on macOS 14–26). This is not Remote Desktop, not Input Monitoring, and not the Accessibility item in the sidebar. You can’t change this from here. Control starts by itself once it’s on.",
  ],
  declined: ["Watching only: the person at the Mac chose this.", "They allowed you to watch but not to use the keyboard and mouse."],
};
