// Session recordings: the recording key's fingerprint, the verdicts on an
// opened file, the session's events lined up along the video, and the readers
// of the native recording commands' answers.

import { emit, onEvent } from "../bridge";
import { cleanText } from "../format";
import { store } from "./settings";

export type RecordingMode = "off" | "optional" | "always";
export const readMode = (v: unknown): RecordingMode => (v === "optional" || v === "always" ? v : "off");

// Capture settings of the in-session recorder.
export const CAPTURE_FPS = 10;
export const BITS_PER_SECOND = 1_500_000;
export const CHUNK_MS = 5000;
export const PROGRESS_MS = 10_000;
export const MIME_TYPES = ["video/webm;codecs=vp9", "video/webm;codecs=vp8", "video/webm"] as const;
export const chooseMimeType = (supported: (type: string) => boolean) => MIME_TYPES.find(supported);

export const HANDOFF_PREFIX = "tarnis.recordingHandoff.";
export const HANDOFF_MS = 60_000;
export function freshHandoff(stored: string | null, now: number): boolean {
  const at = stored === null ? NaN : Number(stored);
  return Number.isFinite(at) && now - at >= 0 && now - at < HANDOFF_MS;
}

function base64Bytes(text: string): Uint8Array | undefined {
  try {
    const raw = atob(text.trim());
    return Uint8Array.from(raw, (c) => c.charCodeAt(0));
  } catch {
    return undefined;
  }
}

// The SHA-256 of the raw 32-byte key, its first 16 bytes in eight groups of
// four upper-case hexadecimal digits; undefined for a key that is not 32 bytes.
export async function keyFingerprint(publicKey: string, digest: (data: Uint8Array<ArrayBuffer>) => Promise<ArrayBuffer> =
  (d) => crypto.subtle.digest("SHA-256", d)): Promise<string | undefined> {
  const raw = base64Bytes(publicKey);
  if (!raw || raw.length !== 32) return undefined;
  const hash = new Uint8Array(await digest(new Uint8Array(raw)));
  const hex = [...hash.subarray(0, 16)].map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join("");
  return hex.match(/.{4}/g)!.join(" ");
}

export const isFingerprint = (text: string) => /^[0-9a-fA-F]{32}$/.test(text.replace(/\s+/g, ""));

export interface Verdict { text: string; warning: boolean }

const clock = (seconds: number) => new Date(seconds * 1000).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });

// What the opened file says of itself, then what the PC's record says of it.
export function verdicts(result: unknown, time: (seconds: number) => string = clock): Verdict[] {
  const r = isRecord(result) ? result : {};
  const out: Verdict[] = [];
  const version = typeof r.version === "number" ? r.version : 2;
  if (version < 2) {
    out.push(r.complete === true
      ? { text: "Made by a Viewer before 0.26: it was closed properly, but the file cannot show whether parts were taken out.", warning: false }
      : { text: "Not closed properly: the Viewer closed before it finished.", warning: true });
  } else if (r.integrity === "cut") {
    out.push({ text: "Cut: chunks missing or out of order. It was opened up to the first gap.", warning: true });
  } else if (r.integrity === "notClosed") {
    out.push({ text: "Not closed properly: it ends without its closing record (the Viewer closed, or the end was cut off).", warning: true });
  } else {
    out.push({ text: "Closed properly: every part is there, in order.", warning: false });
  }
  if (isRecord(r.check)) {
    const c = r.check;
    const from = typeof c.from === "number" ? time(c.from) : undefined;
    const to = typeof c.to === "number" ? time(c.to) : undefined;
    const range = from === undefined ? "" : to === undefined ? `from ${from}` : `${from}–${to}`;
    const frames = Number.isSafeInteger(c.frames) ? `, the PC sent ${c.frames} frames` : "";
    const minutes = Number.isSafeInteger(c.minutes) && (c.minutes as number) > 0 ? (c.minutes as number) : 1;
    if (c.status === "match") out.push({ text: `Matches the PC's record (${range}${frames})`, warning: false });
    else if (c.status === "shorter" || c.status === "longer") {
      out.push({ text: `${c.status === "shorter" ? "Shorter" : "Longer"} than the PC's record by ${minutes} min (the PC recorded ${range})`, warning: true });
    } else if (c.status === "noRecord") out.push({ text: "The PC has no record of this recording", warning: true });
    else {
      const error = typeof c.error === "string" && c.error ? ` (${cleanText(c.error)})` : "";
      out.push({ text: `Not checked against the PC's record: the server could not be reached${error}`, warning: true });
    }
  }
  return out;
}

const LABELS: Record<string, string> = {
  "session.requested": "Connection requested", "consent.accepted": "Connection accepted", "consent.denied": "Connection declined",
  "session.started": "Session started", "session.direct": "Connected directly", "session.reconnected": "Reconnected",
  "session.handoff_offered": "Handover offered", "session.handed_over": "Handed over", "session.control_taken": "Control taken",
  "session.control_released": "Control released", "file.sent": "File sent", "file.received": "File received",
  "clipboard.read": "Clipboard read", "clipboard.write": "Clipboard written", "tool.run": "Tool run", "manage.view": "Manage: viewed",
  "manage.process.end": "Manage: process ended", "manage.service.control": "Manage: service changed",
  "manage.app.uninstall": "Manage: app uninstalled", "manage.printer": "Manage: printer", "manage.registry.write": "Manage: registry changed",
  "manage.cleanup": "Manage: clean-up", "manage.command": "Command run", "manage.script": "Script run", "host.reboot": "PC restarted",
  "host.restarting": "PC restarting", "session.safe_mode_restart": "Safe Mode restart", "session.recording_on": "Recording on",
  "session.recording_off": "Recording off", "session.recording_stalled": "Recording stalled", "session.recording_resumed": "Recording resumed",
  "session.unrecorded": "Not recorded", "session.privacy_on": "Privacy screen on", "session.privacy_off": "Privacy screen off",
  "session.watcher_joined": "Colleague joined", "session.watcher_left": "Colleague left", "session.watch_invited": "Colleague invited",
  "session.watch_joined": "Colleague joined", "session.audio_on": "Sound on", "session.audio_off": "Sound off",
  "session.primary_left": "Technician left", "session.left": "Technician left", "session.interrupted": "Connection lost",
  "session.ended": "Session ended", "session.summarised": "Summary written",
};

export function eventLabel(kind: string): string {
  if (Object.hasOwn(LABELS, kind)) return LABELS[kind];
  const host = /^host\.([a-z0-9_]+?)_(requested|accepted|completed|failed)$/.exec(kind);
  if (host) {
    const text = `${host[1].replaceAll("_", " ")} ${host[2]}`;
    return text.charAt(0).toUpperCase() + text.slice(1);
  }
  return kind.replaceAll(".", " / ").replaceAll("_", " ");
}

export type Marker = "recording" | "privacy" | "control" | "colleague" | "audio" | "file" | "clipboard" | "manage" | "ended" | "connect" | "other";

const ENDED_KINDS = ["session.ended", "session.interrupted", "session.primary_left", "session.left", "consent.denied"];
const CONNECT_KINDS = ["session.requested", "session.started", "session.direct", "session.reconnected", "session.handoff_offered", "session.handed_over"];

export function markerKind(kind: string): Marker {
  if (kind.startsWith("session.recording_") || kind === "session.unrecorded") return "recording";
  if (kind.startsWith("session.privacy_")) return "privacy";
  if (kind.startsWith("session.control_")) return "control";
  if (kind.startsWith("session.watch")) return "colleague";
  if (kind.startsWith("session.audio_")) return "audio";
  if (kind.startsWith("file.")) return "file";
  if (kind.startsWith("clipboard.")) return "clipboard";
  if (kind.startsWith("manage.") || kind.startsWith("host.") || kind === "tool.run" || kind === "session.safe_mode_restart") return "manage";
  if (ENDED_KINDS.includes(kind)) return "ended";
  if (kind.startsWith("consent.") || CONNECT_KINDS.includes(kind)) return "connect";
  return "other";
}

export interface TimedEvent { sequence: number; at: number; kind: string; actor: string; detail: string }

// Events of the server's answer with a readable time; times in seconds.
export function readTimedEvents(list: unknown): TimedEvent[] {
  const out: TimedEvent[] = [];
  for (const e of Array.isArray(list) ? list : []) {
    if (!isRecord(e) || typeof e.kind !== "string") continue;
    const at = typeof e.at === "number" ? e.at : typeof e.at === "string" ? Date.parse(e.at) / 1000 : NaN;
    if (!Number.isFinite(at)) continue;
    out.push({
      sequence: Number.isSafeInteger(e.sequence) ? (e.sequence as number) : 0, at, kind: cleanText(e.kind, 120),
      actor: cleanText(e.actorName ?? e.actor, 120), detail: cleanText(e.detail, 500),
    });
  }
  return out;
}

// Lines the events up with the PC's record of when recording started: the
// nearest "session.recording_on" within 300 s of the file's start, when it is
// more than 5 s away; the file's start otherwise.
export function alignClock(events: readonly TimedEvent[], startedAt: number): { origin: number; note?: string } {
  let nearest: TimedEvent | undefined;
  for (const e of events) {
    if (e.kind !== "session.recording_on" || Math.abs(e.at - startedAt) > 300) continue;
    if (!nearest || Math.abs(e.at - startedAt) < Math.abs(nearest.at - startedAt)) nearest = e;
  }
  if (!nearest || Math.abs(nearest.at - startedAt) <= 5) return { origin: startedAt };
  const ahead = Math.round(startedAt - nearest.at);
  return {
    origin: nearest.at,
    note: `This Viewer's clock was ${Math.abs(ahead)} s ${ahead >= 0 ? "ahead of" : "behind"} the server's when it recorded. The events are lined up with the PC's record of when recording started.`,
  };
}

export type Phase = "before" | "during" | "after";
export interface PlacedEvent extends TimedEvent { offset: number; phase: Phase }

export function placeEvents(events: readonly TimedEvent[], origin: number, duration: number): PlacedEvent[] {
  const length = Number.isFinite(duration) && duration > 0 ? duration : 0;
  return [...events].sort((a, b) => a.at - b.at || a.sequence - b.sequence).map((e) => {
    const raw = e.at - origin;
    const phase: Phase = raw < -5 ? "before" : raw > length + 5 ? "after" : "during";
    return { ...e, offset: phase === "during" ? Math.min(length, Math.max(0, raw)) : raw, phase };
  });
}

// The index of the last event during the recording at or before the position.
export function currentEvent(placed: readonly PlacedEvent[], position: number): number {
  let found = -1;
  placed.forEach((e, i) => { if (e.phase === "during" && e.offset <= position + 0.05) found = i; });
  return found;
}

// Where a key moves the focus in a row of `count` items: the timeline's markers take the four
// arrows, the event list Up, Down, Home and End; -1 for a key that moves nothing.
export function moveIndex(key: string, index: number, count: number, list: boolean): number {
  if (count <= 0 || !Number.isSafeInteger(index)) return -1;
  const at = Math.min(count - 1, Math.max(0, index));
  const next = key === "ArrowDown" || (!list && key === "ArrowRight");
  const back = key === "ArrowUp" || (!list && key === "ArrowLeft");
  if (next) return Math.min(count - 1, at + 1);
  if (back) return Math.max(0, at - 1);
  if (list && key === "Home") return 0;
  if (list && key === "End") return count - 1;
  return -1;
}

export function timeText(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(r)}` : `${m}:${two(r)}`;
}

export function searchEvents<T extends TimedEvent>(events: readonly T[], search: string, time: (e: T) => string): T[] {
  const words = search.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return [...events];
  return events.filter((e) => {
    const hay = [eventLabel(e.kind), e.kind, e.detail, e.actor, time(e)].join("\n").toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export function countText(shown: number, total: number, searching: boolean, truncated: boolean): string {
  const base = searching ? `${shown} of ${total} events` : `${total} ${total === 1 ? "event" : "events"}`;
  return truncated ? `${base} (only the first events of a long session)` : base;
}

export interface RecordingFile { name: string; bytes: number; decrypted: boolean }
export function readRecordingsList(v: unknown): { folder: string; recordings: RecordingFile[] } {
  const r = isRecord(v) ? v : {};
  const recordings: RecordingFile[] = [];
  for (const x of Array.isArray(r.recordings) ? r.recordings : []) {
    if (!isRecord(x) || typeof x.name !== "string" || !x.name || /[\\/]/.test(x.name)) continue;
    recordings.push({ name: x.name, bytes: Number.isSafeInteger(x.bytes) && (x.bytes as number) >= 0 ? (x.bytes as number) : 0, decrypted: x.decrypted === true });
  }
  return { folder: typeof r.folder === "string" ? cleanText(r.folder, 1000) : "", recordings };
}

export const recordingOption = (f: RecordingFile) =>
  `${f.name} (${Math.max(1, Math.round(f.bytes / 1048576))} MB)${f.decrypted ? " · opened" : ""}`;

// `folder`: where this PC keeps the recordings, empty when the native side did not say.
export interface RecordingSettings { mode: RecordingMode; fingerprint: string; acceptedFingerprint: string; keyChanged: boolean; folder: string }
export function readRecordingSettings(v: unknown): RecordingSettings {
  const r = isRecord(v) ? v : {};
  const text = (x: unknown) => (typeof x === "string" ? cleanText(x, 100) : "");
  return {
    mode: readMode(r.mode), fingerprint: text(r.fingerprint), acceptedFingerprint: text(r.acceptedFingerprint), keyChanged: r.keyChanged === true,
    folder: typeof r.folder === "string" ? cleanText(r.folder, 1000) : "",
  };
}

// The organisation's settings as GET and PUT /v1/remote/recording answer them; a key that is
// not text is no key, and the server holds the key unless it says it does not.
export interface ServerRecording { mode: RecordingMode; publicKey: string; managed: boolean }
export function readServerRecording(v: unknown): ServerRecording {
  const r = isRecord(v) ? v : {};
  const publicKey = typeof r.publicKey === "string" && r.publicKey.length <= 100 ? r.publicKey.trim() : "";
  return { mode: readMode(r.mode), publicKey, managed: r.managed !== false };
}

// The technician accepted the organisation's new key: told to every view of the program, the
// other windows through web storage (its event fires only in the others) and this one directly.
export const KEY_ACCEPTED = "tarnis.recordingKeyAccepted";
export function tellKeyAccepted(): void {
  store(KEY_ACCEPTED, String(Date.now()));
  emit(KEY_ACCEPTED);
}
export function onKeyAccepted(handler: () => void): () => void {
  const other = (e: StorageEvent) => { if (e.key === KEY_ACCEPTED) handler(); };
  window.addEventListener("storage", other);
  const here = onEvent(KEY_ACCEPTED, handler);
  return () => { window.removeEventListener("storage", other); here(); };
}

export const keyChangedText = (accepted: string, now: string) =>
  `Your organisation's recording key has changed (it was ${accepted}, it is now ${now}). Nothing is recorded until you accept the new key under Recordings; check it with your administrator first`;

export const needsOlderKey = (error: string) => /does not hold|holds no recording key|no longer read/.test(error);

export function savedSettingsText(mode: RecordingMode): string {
  return mode === "off" ? "Recording is off." : mode === "always" ? "Recording is on for every session." : "Recording is available to technicians.";
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
