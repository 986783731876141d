// The in-session recorder: the Host tells the person at the PC first, then the
// canvas is recorded as WebM and each chunk goes, in order, to the native
// recorder, which seals it with the organisation's recording key.

import { errorText } from "../errors";
import { CHUNK_MS, PROGRESS_MS, keyChangedText, readRecordingSettings, type RecordingMode } from "./recording";

export interface MediaSink {
  start(timesliceMs: number): void;
  stop(): void;
  ondata: ((chunk: Blob) => void) | null;
  onstop: (() => void) | null;
}

export interface RecorderDeps {
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  append: (chunk: Blob) => Promise<unknown>;
  // `send_command` itself: its failure text tells whether the Host takes progress.
  sendDirect: (command: Record<string, unknown>) => Promise<void>;
  // The view's own send, which reports failures itself.
  send: (command: Record<string, unknown>) => void;
  // A recorder of the canvas; undefined when there is none to record.
  capture: () => MediaSink | undefined;
  onChange: () => void;
  // A new text for the session's status line, said once as the recorder's state changes.
  announce: (text: string) => void;
  sessionId: string;
  host: string;
  wait?: (ms: number) => Promise<void>;
  setInterval?: typeof setInterval;
  clearInterval?: typeof clearInterval;
  setTimeout?: typeof setTimeout;
  clearTimeout?: typeof clearTimeout;
}

export const NOTICE_MS = 15_000;
const ALREADY = "already being recorded";

export class SessionRecorder {
  mode: RecordingMode = "off";
  recording = false;
  busy = false;
  // Why the last recording stopped early: a chunk that could not be saved.
  failure: string | undefined;
  // The last text announced for the status line.
  status = "";
  // The last start was refused because the organisation's key changed: accepting it starts again.
  keyRefused = false;
  private file = "";
  // Where this PC keeps the recordings, as the native side names it; empty when it did not say.
  private folder = "";
  private sink: MediaSink | undefined;
  private chain: Promise<void> = Promise.resolve();
  private total = 0;
  private progressTimer: ReturnType<typeof setInterval> | undefined;
  private tellHost = true;
  private waitingResult: { resolve: (r: { on: boolean; error?: string }) => void } | undefined;

  constructor(private d: RecorderDeps) {}

  private where(): string { return this.folder ? ` (${this.folder})` : ""; }

  private say(text: string): void {
    this.status = text;
    this.d.announce(text);
  }

  async load(): Promise<void> {
    try { this.mode = readRecordingSettings(await this.d.invoke("recording_settings", {})).mode; } catch { this.mode = "off"; }
    this.d.onChange();
  }

  // The Host's "recordingResult".
  result(on: boolean, error?: string): void {
    const w = this.waitingResult;
    this.waitingResult = undefined;
    w?.resolve({ on, error });
  }

  async start(handedOver: boolean): Promise<void> {
    if (this.recording || this.busy) return;
    const probe = this.d.capture();
    if (!probe) {
      this.say("Recording starts once the picture is showing");
      if (handedOver) this.d.send({ type: "recording", on: false });
      this.d.onChange();
      return;
    }
    this.busy = true;
    this.failure = undefined;
    this.keyRefused = false;
    this.d.onChange();
    let confirmed = false;
    try {
      const settings = readRecordingSettings(await this.d.invoke("recording_settings", {}));
      if (settings.keyChanged) {
        this.keyRefused = true;
        throw keyChangedText(settings.acceptedFingerprint, settings.fingerprint);
      }
      const progress = await this.notice();
      confirmed = true;
      this.file = await this.startFile();
      this.begin(probe, progress);
      this.folder = settings.folder;
      this.say(`Recording to ${this.file}${this.where()}, sealed to your organisation's recording key`);
    } catch (e) {
      const text = errorText(e);
      this.say(`Recording not started: ${text}`);
      if ((confirmed || handedOver) && !text.includes(ALREADY)) this.d.send({ type: "recording", on: false });
    } finally {
      this.busy = false;
      this.d.onChange();
    }
  }

  // The organisation's new key was accepted (in this view or another): a start that it refused
  // goes again, as the technician or the organisation wanted the session recorded.
  keyAccepted(): void {
    if (this.keyRefused) void this.start(false);
  }

  // Asks the Host to tell the person; whether it reports progress.
  private async notice(): Promise<boolean> {
    // Called unbound: the page's timer functions refuse another `this`.
    const set = this.d.setTimeout ?? setTimeout, clear = this.d.clearTimeout ?? clearTimeout;
    const timers = { set: (f: () => void, ms: number) => set(f, ms), clear: (t: ReturnType<typeof setTimeout> | undefined) => clear(t) };
    let timer: ReturnType<typeof setTimeout> | undefined;
    const answer = new Promise<{ on: boolean; error?: string }>((resolve, reject) => {
      this.waitingResult = { resolve };
      timer = timers.set(() => { this.waitingResult = undefined; reject("the remote PC did not confirm its notice"); }, NOTICE_MS);
    });
    answer.catch(() => {});
    let progress = true;
    try {
      await this.d.sendDirect({ type: "recording", on: true, progress: true });
    } catch (e) {
      if (!errorText(e).includes("does not support")) { timers.clear(timer); this.waitingResult = undefined; throw e; }
      progress = false;
      this.d.send({ type: "recording", on: true });
    }
    try {
      const r = await answer;
      if (r.error) throw r.error;
      if (!r.on) throw "the remote PC did not show its notice";
    } finally {
      timers.clear(timer);
    }
    return progress;
  }

  private async startFile(): Promise<string> {
    const wait = this.d.wait ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
    for (let attempt = 0; ; attempt++) {
      try {
        const name = await this.d.invoke("recording_start", { id: this.d.sessionId, host: this.d.host });
        return typeof name === "string" ? name : "the recording";
      } catch (e) {
        if (!errorText(e).includes(ALREADY) || attempt >= 5) throw e;
        await wait(1000);
      }
    }
  }

  private begin(sink: MediaSink, progress: boolean): void {
    this.sink = sink;
    this.total = 0;
    this.tellHost = true;
    this.recording = true;
    let failed = false;
    // The recorder hands over its last chunk after stop(); it is kept too.
    sink.ondata = (chunk) => {
      if (chunk.size === 0) return;
      this.chain = this.chain.then(async () => {
        if (failed) return;
        try {
          const total = await this.d.append(chunk);
          if (typeof total === "number" && Number.isFinite(total)) this.total = total;
        } catch (e) {
          failed = true;
          this.failure = errorText(e);
          this.stop(true);
        }
      });
    };
    sink.onstop = () => { void this.finish(); };
    if (progress) {
      this.progressTimer = (this.d.setInterval ?? setInterval)(() => {
        this.d.send({ type: "recordingProgress", bytes: this.total });
      }, PROGRESS_MS);
    }
    sink.start(CHUNK_MS);
  }

  stop(tellHost: boolean): void {
    this.stopProgress();
    if (!this.sink || !this.recording) return;
    this.tellHost = tellHost;
    this.recording = false;
    this.sink.stop();
    this.d.onChange();
  }

  private stopProgress(): void {
    if (this.progressTimer !== undefined) (this.d.clearInterval ?? clearInterval)(this.progressTimer);
    this.progressTimer = undefined;
  }

  private async finish(): Promise<void> {
    this.stopProgress();
    this.recording = false;
    await this.chain;
    try {
      await this.d.invoke("recording_stop", { id: this.d.sessionId });
      // A chunk that could not be saved stopped it: the alert tells the rest.
      this.say(this.failure !== undefined ? failureAlert(this.mode, this.failure)[0] : `Recording stopped and saved: ${this.file}${this.where()}`);
    } catch (e) {
      this.say(`Recording: ${errorText(e)}`);
    }
    if (this.tellHost) this.d.send({ type: "recording", on: false });
    this.sink = undefined;
    this.d.onChange();
  }
}

export function failureAlert(mode: RecordingMode, failure: string): string[] {
  return [
    mode === "always" ? "This session is no longer being recorded." : "Recording stopped.",
    `A part of the recording could not be saved (${failure}), so the recording was stopped and the person at the PC was told.${mode === "always" ? " Your organisation records every session: record again, or end the session." : ""}`,
  ];
}
