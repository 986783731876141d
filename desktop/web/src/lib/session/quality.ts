// The connection figures of one session, measured once a second while its picture shows, and
// shared between this program's windows of the same session through web storage: one view owns
// the stored record; the others hand their readings over through a tail entry.
import { errorText, hasStatus } from "../errors";
import type { StreamStats } from "./types";

export const QUALITY_PREFIX = "tarnis.quality.";
const KEEP = 3600;
const STALE_MS = 2 * 24 * 3600 * 1000;

export interface Samples { values: number[]; every: number; seen: number }

export interface QualitySummary {
  seconds: number; medianFps: number | null; medianRttMs: number | null; averageMbps: number; droppedFrames: number;
  encoder: string;
}

interface Stored { fps: Samples; rtt: Samples; seconds: number; megabits: number; dropped: number; encoder: string; at: number; owner: string }
interface Tail { at: number; readings: StreamStats[] }

export const newSamples = (): Samples => ({ values: [], every: 1, seen: 0 });

// A reading is kept when the count seen so far is a multiple of `every`; past KEEP kept values,
// every other one goes (the first stays) and `every` doubles, so the kept ones stay evenly spread.
export function addSample(s: Samples, value: number): void {
  if (s.seen % s.every === 0) {
    s.values.push(value);
    if (s.values.length > KEEP) {
      s.values = s.values.filter((_, i) => i % 2 === 0);
      s.every *= 2;
    }
  }
  s.seen += 1;
}

const round = (v: number, places: number) => Math.round(v * 10 ** places) / 10 ** places;

export function median(values: number[]): number | null {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return round(sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2, 1);
}

// Letters, digits, spaces and . , + ( ) / _ - only, trimmed, at most 60 characters.
export function cleanEncoder(text: string | undefined, previous: string): string {
  const kept = (text ?? "").replace(/[^\p{L}\p{N} .,+()/_-]/gu, "").trim().slice(0, 60);
  return kept || previous;
}

export const isPoorConnection = (s: Pick<QualitySummary, "medianFps" | "medianRttMs">) =>
  (s.medianRttMs !== null && s.medianRttMs >= 150) || (s.medianFps !== null && s.medianFps < 10);

export function shortForm(s: Pick<QualitySummary, "medianFps" | "medianRttMs">): string {
  return [s.medianFps !== null ? `${s.medianFps} fps` : "", s.medianRttMs !== null ? `${s.medianRttMs} ms` : ""].filter(Boolean).join(" · ");
}

export function lengthText(seconds: number): string {
  if (seconds < 60) return `${Math.round(seconds)} s`;
  const minutes = seconds / 60;
  if (minutes < 60) return `${Math.round(minutes)} min`;
  const whole = Math.floor(minutes);
  return `${Math.floor(whole / 60)} h ${whole % 60} min`;
}

function validSamples(v: unknown): v is Samples {
  const s = v as Samples;
  return typeof s === "object" && s !== null && Array.isArray(s.values) && s.values.length <= KEEP &&
    s.values.every((x) => typeof x === "number" && Number.isFinite(x)) &&
    Number.isSafeInteger(s.every) && s.every >= 1 && Number.isSafeInteger(s.seen) && s.seen >= 0;
}

function readStored(text: string | null): Stored | undefined {
  if (!text) return undefined;
  try {
    const v = JSON.parse(text) as Stored;
    if (!validSamples(v.fps) || !validSamples(v.rtt) || !(typeof v.seconds === "number" && v.seconds > 0)) return undefined;
    if (typeof v.megabits !== "number" || typeof v.dropped !== "number" || typeof v.owner !== "string") return undefined;
    return { ...v, encoder: typeof v.encoder === "string" ? cleanEncoder(v.encoder, "") : "" };
  } catch { return undefined; }
}

function readTail(text: string | null): Tail | undefined {
  if (!text) return undefined;
  try {
    const v = JSON.parse(text) as Tail;
    return Array.isArray(v.readings) ? { at: Number(v.at) || 0, readings: v.readings.filter((r) => typeof r === "object" && r !== null) } : undefined;
  } catch { return undefined; }
}

export class QualityRecord {
  private fps = newSamples();
  private rtt = newSamples();
  private seconds = 0;
  private megabits = 0;
  private dropped = 0;
  private encoder = "";
  private unsaved: StreamStats[] = [];
  private tailTaken = 0;
  private done = false;
  private readonly owner: string;
  private readonly key: string | undefined;

  // Without a session id the record keeps nothing in storage (a screen window's own).
  constructor(sessionId: string | undefined, private readonly storage: Storage | undefined, private readonly now: () => number = Date.now,
    owner: string = Math.random().toString(36).slice(2)) {
    this.owner = owner;
    this.key = sessionId ? QUALITY_PREFIX + sessionId : undefined;
    if (!this.key) return;
    this.sweep();
    const stored = readStored(this.get(this.key));
    if (stored) this.adopt(stored);
    this.write();
  }

  add(reading: StreamStats): void {
    if (this.done) return;
    this.unsaved.push(reading);
    this.record(reading);
    if (this.seconds % 5 === 0) this.save();
  }

  // The figures at the end: a stored record another view owns is adopted, with this view's
  // unsaved readings on top, then the tail.
  latest(): QualitySummary | null {
    if (this.key && !this.done) {
      const stored = readStored(this.get(this.key));
      if (stored && stored.owner !== this.owner) {
        const mine = this.unsaved;
        this.adopt(stored);
        for (const r of mine) this.record(r);
        this.unsaved = [];
      }
      this.takeTail();
    }
    return this.summary();
  }

  summary(): QualitySummary | null {
    if (this.seconds === 0) return null;
    return {
      seconds: this.seconds, medianFps: median(this.fps.values), medianRttMs: median(this.rtt.values),
      averageMbps: round(this.megabits / this.seconds, 2), droppedFrames: this.dropped, encoder: this.encoder,
    };
  }

  save(): void {
    if (!this.key || this.done) return;
    const stored = readStored(this.get(this.key));
    if (stored && stored.owner !== this.owner) {
      const tailKey = `${this.key}.tail`;
      const tail = readTail(this.get(tailKey)) ?? { at: this.now(), readings: [] };
      this.set(tailKey, JSON.stringify({ at: this.now(), readings: [...tail.readings, ...this.unsaved] }));
      this.unsaved = [];
      return;
    }
    this.takeTail();
    this.write();
    this.remove(`${this.key}.tail`);
    this.tailTaken = 0;
    this.unsaved = [];
  }

  forget(): void {
    if (this.key) { this.remove(this.key); this.remove(`${this.key}.tail`); }
    this.done = true;
  }

  private record(r: StreamStats): void {
    this.seconds += 1;
    this.megabits += Number.isFinite(r.mbps) ? r.mbps : 0;
    this.dropped += Number.isFinite(r.dropped) ? r.dropped : 0;
    if (Number.isFinite(r.fps) && r.fps > 0) addSample(this.fps, r.fps);
    if (typeof r.rttMs === "number" && Number.isFinite(r.rttMs)) addSample(this.rtt, r.rttMs);
    this.encoder = cleanEncoder(r.encoder, this.encoder);
  }

  private adopt(s: Stored): void {
    this.fps = { values: [...s.fps.values], every: s.fps.every, seen: s.fps.seen };
    this.rtt = { values: [...s.rtt.values], every: s.rtt.every, seen: s.rtt.seen };
    this.seconds = s.seconds; this.megabits = s.megabits; this.dropped = s.dropped; this.encoder = s.encoder;
  }

  private takeTail(): void {
    if (!this.key) return;
    const tail = readTail(this.get(`${this.key}.tail`));
    if (!tail) return;
    for (const r of tail.readings.slice(this.tailTaken)) this.record(r);
    this.tailTaken = tail.readings.length;
  }

  private write(): void {
    if (!this.key) return;
    const s: Stored = { fps: this.fps, rtt: this.rtt, seconds: this.seconds, megabits: this.megabits, dropped: this.dropped,
      encoder: this.encoder, at: this.now(), owner: this.owner };
    this.set(this.key, JSON.stringify(s));
  }

  // Entries under the prefix older than two days go whenever a record is made.
  private sweep(): void {
    if (!this.storage) return;
    try {
      const keys: string[] = [];
      for (let i = 0; i < this.storage.length; i++) { const k = this.storage.key(i); if (k?.startsWith(QUALITY_PREFIX)) keys.push(k); }
      for (const k of keys) {
        let at = NaN;
        try { at = Number((JSON.parse(this.storage.getItem(k) ?? "null") as { at?: unknown } | null)?.at); } catch { /* unreadable */ }
        if (!(this.now() - at <= STALE_MS)) this.storage.removeItem(k);
      }
    } catch { /* storage failures keep the figures in memory only */ }
  }

  private get(k: string): string | null { try { return this.storage?.getItem(k) ?? null; } catch { return null; } }
  private set(k: string, v: string): void { try { this.storage?.setItem(k, v); } catch { /* memory only */ } }
  private remove(k: string): void { try { this.storage?.removeItem(k); } catch { /* memory only */ } }
}

export type SaveState = "saving" | "saved" | "older" | "nothing" | "watcher" | { failed: string };

const RETRY_MS = 2000;
const RETRIES = 5;

// The figures go to the session's record once; a server still closing the session answers 425
// and is asked again, a server without the route is an older one, and 409 means already saved.
export async function saveQuality(request: (path: string, method: string, body: unknown) => Promise<unknown>, sessionId: string,
  summary: QualitySummary, wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))): Promise<SaveState> {
  for (let attempt = 0; ; attempt++) {
    try {
      await request(`/v1/remote/sessions/${encodeURIComponent(sessionId)}/quality`, "POST", summary);
      return "saved";
    } catch (e) {
      if (hasStatus(e, 425) && attempt < RETRIES) { await wait(RETRY_MS); continue; }
      if (hasStatus(e, 404) && errorText(e) !== "session not found") return "older";
      if (hasStatus(e, 409)) return "saved";
      return { failed: errorText(e) };
    }
  }
}
