// The session view's clipboard exchange: when the remote clipboard is asked and
// what its answers do here, the Ctrl+V paste that puts this PC's clipboard on
// the remote PC before the key press goes through, pictures and files sent,
// and the pushes on focus. Request numbers tie every answer to its request.
// Everything of the page (commands, Host messages, status line) comes in
// through `ClipboardHost`, so the machine runs under fake timers in tests.

import { errorText } from "../errors";
import type { FeatureFlags, SessionMessage } from "./types";

export const CLIPBOARD_READ = 4;
export const CLIPBOARD_WRITE = 8;
export const FILES_READ = 16;
export const FILES_WRITE = 32;

export const MAX_TEXT_BYTES = 32768;
export const MAX_AUTO_FETCH = 200 * 1024 * 1024;
export const ANSWER_WINDOW_MS = 10_000;
export const CHANGED_IGNORE_MS = 3_000;
export const RETRY_MS = 800;
export const AFTER_COPY_MS = 400;
export const TEXT_PASTE_MS = 3_000;
export const FORMATS_PASTE_MS = 60_000;
export const TRANSFER_MS = 20_000;

export const OUTSTANDING =
  "Nothing was pasted: something sent to the remote clipboard earlier had not arrived yet, and could have replaced this. Try again.";
const CHANGED_WHILE_READ = "Nothing was pasted: this PC's clipboard changed while the Ctrl+V read it. Try again.";
const NOT_NUMBERED = "Nothing was pasted: the Viewer could not number the paste. Try again.";

export interface ClipboardHost {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  // A message to the remote PC's Host.
  send(message: SessionMessage): void;
  status(text: string): void;
  // Takes `text` off the status line when the status line still shows it.
  clearStatus?(text: string): void;
  // Grows whenever all input is released.
  userActions(): number;
  // Releases all input on the remote PC.
  releaseAll(): void;
  // The strips changed.
  changed?(): void;
}

export interface ClipboardSession {
  id: string;
  features: FeatureFlags;
  permissions: number;
  ready: boolean;
  ended: boolean;
}

export interface RemoteFile { name: string; bytes?: number; path?: string }
export interface RemoteAnswer {
  sequence?: number;
  private?: boolean;
  text?: string;
  image?: { bytes?: number } | null;
  files?: RemoteFile[];
  folders?: { name: string; path?: string }[];
  bundle?: { name: string; kinds?: string } | null;
  withheld?: boolean;
}

export interface LocalKind { kind: "text" | "image" | "files"; names?: string[]; sequence: number }
export interface LocalFormats { sequence: number; private: boolean; empty: boolean; plain: boolean; kinds: string }

export interface Transfer { kind: "image" | "files"; names: string[]; sequence: number; paste: boolean }
export interface OutgoingState {
  transfer: Transfer;
  request: number;
  waiting: boolean;
  busy: boolean;
  error?: string;
}

// ---- texts

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

// "<n> folder(s) and <m> file(s): " and the first three names; folders end with a backslash.
export function listText(files: string[], folders: string[]): string {
  const parts: string[] = [];
  if (folders.length) parts.push(plural(folders.length, "folder"));
  if (files.length) parts.push(plural(files.length, "file"));
  const names = [...folders.map((f) => `${f}\\`), ...files];
  return `${parts.join(" and ")}: ${names.slice(0, 3).join(", ")}${names.length > 3 ? "…" : ""}`;
}

export function maskedText(text: string): string {
  const chars = [...text];
  return chars.slice(0, 2).join("") + "•".repeat(Math.min(24, Math.max(0, chars.length - 2)));
}

export function sizeText(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

// The remote clipboard's picture: whole kilobytes, at least 1.
export const pictureSizeText = (bytes: number) => `${Math.max(1, Math.round(bytes / 1024))} KB`;

// What a failed file action of the panel says. The Viewer's file request gives up after 30 s
// without the PC's answer, with the runtime's bare time-out text.
export function fileFailureText(error: string): string {
  return error === "deadline has elapsed" ? "The PC did not answer the file request within 30 seconds." : error;
}

const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// ---- the hold queue of input behind a running paste

// Input steps that arrive while a paste runs wait behind it, in order.
export class PasteQueue {
  private held: (() => void)[] = [];
  private running = 0;

  get busy(): boolean { return this.running > 0; }

  // Runs `step` now, or after the running paste.
  step(step: () => void): void {
    if (this.running > 0) this.held.push(step);
    else step();
  }

  // Holds input while `paste` runs; then the key press goes through when it answered true, and
  // the held steps follow in order.
  async hold(paste: () => Promise<boolean>, key: () => void): Promise<void> {
    this.running++;
    let through = false;
    try {
      through = await paste();
    } catch {
      through = false;
    }
    this.running--;
    if (through) key();
    if (this.running === 0) this.drain();
  }

  // A new layout drops the held steps.
  drop(): void { this.held = []; }

  private drain(): void {
    const held = this.held;
    this.held = [];
    for (const s of held) s();
  }
}

// ---- the machine

interface TextWait {
  request: number;
  resolve: (error: string | null) => void;
  timer: ReturnType<typeof setTimeout>;
  kind: "text" | "formats";
}

export class ClipboardSync {
  sync = true;
  lastLocal: number | null = null;
  lastPasted: number | null = null;
  lastRemote: number | null = null;
  readonly outstanding = new Map<number, "text" | "files">();
  outgoing: OutgoingState | null = null;
  incoming: RemoteAnswer | null = null;
  incomingBusy = false;
  incomingText: { text: string; shown: boolean } | null = null;

  // The answer marks of the last automatic and manual request, cleared by the answer.
  private lastAuto: number | null = null;
  private lastManual: number | null = null;
  private lastAutoRequest: number | null = null;
  private autoFromCopy = false;
  private autoFromChanged = false;
  private retried = false;
  private copyTimer: ReturnType<typeof setTimeout> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private textWait: TextWait | null = null;
  private pasteGeneration = 0;
  private pasting = 0;
  private syncBusy = false;
  private autoPaste = -1;
  private earlyConfirmation: number | null = null;
  private transferTimer: ReturnType<typeof setTimeout> | null = null;
  private watching = false;
  // The status the last transfer ended with, taken back when the next one starts.
  private transferSaid: string | null = null;

  constructor(private readonly host: ClipboardHost, private session: ClipboardSession) {}

  update(session: ClipboardSession): void {
    this.session = session;
    this.updateWatch();
  }

  private can(bits: number): boolean { return (this.session.permissions & bits) === bits; }
  private get id(): string { return this.session.id; }
  private formatsAllowed(): boolean {
    return this.session.features.clipboardFormats && this.can(CLIPBOARD_WRITE | FILES_WRITE);
  }
  private filesToRemote(): boolean { return this.session.features.clipboardFiles && this.can(FILES_WRITE); }
  private notify(): void { this.host.changed?.(); }

  // {"type": "clipboardWatch"} follows whether "clipboardChanged" notices are wanted.
  updateWatch(): void {
    const s = this.session;
    const want = s.ready && !s.ended && this.sync && s.features.clipboardFormats && this.can(CLIPBOARD_READ);
    if (want === this.watching) return;
    this.watching = want;
    this.host.send({ type: "clipboardWatch", on: want });
  }

  setSync(on: boolean): void {
    this.sync = on;
    this.updateWatch();
  }

  // ---- asking the remote clipboard

  private ask(manual: boolean): void {
    if (manual) this.lastManual = Date.now();
    else this.lastAuto = this.lastAutoRequest = Date.now();
    this.host.send(this.session.features.clipboardFormats ? { type: "clipboardFormats" } : { type: "clipboardRead" });
  }

  // A copy shortcut on the picture: the remote clipboard is asked a moment later.
  copyShortcut(): void {
    if (!this.sync || !this.can(CLIPBOARD_READ)) return;
    if (this.copyTimer) clearTimeout(this.copyTimer);
    this.copyTimer = setTimeout(() => {
      this.copyTimer = null;
      this.autoFromCopy = true;
      this.autoFromChanged = false;
      this.retried = false;
      this.ask(false);
    }, AFTER_COPY_MS);
  }

  getClipboard(): void { this.ask(true); }

  private clipboardChanged(m: Record<string, unknown>): void {
    const s = this.session;
    if (!s.ready || s.ended || !this.sync || !s.features.clipboardFormats || !this.can(CLIPBOARD_READ)) return;
    if (this.lastAutoRequest !== null && Date.now() - this.lastAutoRequest < CHANGED_IGNORE_MS) return;
    if (this.incomingBusy) return;
    if (isNumber(m.sequence) && m.sequence === this.lastRemote) return;
    this.autoFromCopy = false;
    this.autoFromChanged = true;
    this.ask(false);
  }

  private async answer(m: RemoteAnswer): Promise<void> {
    const now = Date.now();
    const manual = this.lastManual !== null && now - this.lastManual <= ANSWER_WINDOW_MS;
    const automatic = !manual && this.lastAuto !== null && now - this.lastAuto <= ANSWER_WINDOW_MS;
    this.lastManual = this.lastAuto = null;
    if (!manual && !automatic) return;
    if (m.private) {
      if (automatic) this.host.status("Not copied: the program on the remote PC marked what it copied as private");
      return;
    }
    const files = Array.isArray(m.files) ? m.files : [];
    const folders = Array.isArray(m.folders) ? m.folders : [];
    const picture = m.image ?? null;
    const hasFiles = files.length > 0 || folders.length > 0;
    if (manual) {
      if (picture || hasFiles || m.bundle) this.showOffer(m);
      else if (m.withheld && !m.text) this.host.status("The remote clipboard holds a picture or files; this session does not allow reading files");
      else if (typeof m.text === "string") {
        this.incomingText = { text: m.text, shown: false };
        this.notify();
      }
      return;
    }
    const sameAsLast = isNumber(m.sequence) && m.sequence === this.lastRemote;
    if (isNumber(m.sequence)) this.lastRemote = m.sequence;
    if (sameAsLast) {
      if (this.autoFromCopy && !this.retried) {
        this.retried = true;
        if (this.retryTimer) clearTimeout(this.retryTimer);
        this.retryTimer = setTimeout(() => {
          this.retryTimer = null;
          this.ask(false);
        }, RETRY_MS);
      }
      return;
    }
    if (m.bundle) {
      this.showOffer(m);
      if (!this.incomingBusy) await this.fetchOffer();
      return;
    }
    const total = (picture && isNumber(picture.bytes) ? picture.bytes : 0) +
      files.reduce((sum, f) => sum + (isNumber(f.bytes) ? f.bytes : 0), 0);
    if (hasFiles && !picture) {
      this.showOffer(m);
      const fromChanged = this.autoFromChanged;
      try {
        await this.host.invoke("offer_remote_files", { id: this.id, files, folders });
        this.host.status(`Copied on the remote PC: ${listText(files.map((f) => f.name), folders.map((f) => f.name))}. Paste in File Explorer on this PC to copy them here.`);
      } catch {
        if (!fromChanged && !this.incomingBusy && folders.length === 0 && total <= MAX_AUTO_FETCH) await this.fetchOffer();
      }
      return;
    }
    if (picture) {
      this.showOffer(m);
      if (total <= MAX_AUTO_FETCH && !this.incomingBusy) await this.fetchOffer();
      return;
    }
    if (typeof m.text === "string") {
      try {
        this.lastLocal = await this.host.invoke<number>("set_local_clipboard_text", { text: m.text });
        this.host.status(`Copied from the remote PC to this PC (${plural(m.text.length, "character")})`);
      } catch (e) {
        this.host.status(`The copied text could not be put on this PC's clipboard: ${errorText(e)}`);
      }
    }
  }

  private showOffer(m: RemoteAnswer): void {
    this.incoming = m;
    this.notify();
  }

  closeOffer(): void {
    this.incoming = null;
    this.notify();
  }

  // "Copy to this PC" of the offer strip.
  async fetchOffer(): Promise<void> {
    const m = this.incoming;
    if (!m || this.incomingBusy) return;
    this.incomingBusy = true;
    this.transferStarts();
    this.notify();
    try {
      if (m.bundle) {
        const got = await this.host.invoke<{ sequence: number; kinds: string }>("receive_remote_formats", { id: this.id, name: m.bundle.name });
        this.lastLocal = got.sequence;
        this.transferEnds(`Copied from the remote PC to this PC: ${got.kinds}`);
      } else {
        const files = m.files?.length ? m.files : null;
        const folders = m.folders?.length ? m.folders : null;
        const got = await this.host.invoke<{ kind: string; count: number; files: number; folder: string; folders: number }>(
          "receive_remote_clipboard", { id: this.id, image: m.image ?? null, files, folders });
        this.lastLocal = await this.host.invoke<number>("local_clipboard_sequence");
        if (got.kind === "image") this.transferEnds("The picture is on this PC's clipboard");
        else if (folders) this.transferEnds(`${got.count} item(s), ${got.files} file(s) in all, are on this PC's clipboard (kept in ${got.folder})`);
        else this.transferEnds(`${got.count} file(s) are on this PC's clipboard (kept in ${got.folder})`);
      }
      this.incoming = null;
    } catch (e) {
      this.transferEnds(errorText(e));
    } finally {
      this.incomingBusy = false;
      this.notify();
    }
  }

  // ---- answers of the Host

  onMessage(m: Record<string, unknown>): void {
    switch (m.type) {
      case "clipboard": void this.answer(m as RemoteAnswer); break;
      case "clipboardChanged": this.clipboardChanged(m); break;
      case "clipboardWritten": this.written(m); break;
      case "clipboardSent": this.sent(m); break;
      case "error": this.failed(m); break;
      case "ended": this.end(); break;
    }
  }

  // Takes the answer's request out of the outstanding ones: its own number, or the single one of
  // its kind when it carries none.
  private settle(request: unknown, kind: "text" | "files" | null): void {
    if (isNumber(request)) {
      this.outstanding.delete(request);
      return;
    }
    const matching = [...this.outstanding].filter(([, k]) => kind === null || k === kind);
    if (matching.length === 1 && (kind !== null || this.outstanding.size === 1)) this.outstanding.delete(matching[0][0]);
  }

  private written(m: Record<string, unknown>): void {
    const wait = this.textWait;
    this.settle(m.request, "text");
    if (!wait) return;
    if (!isNumber(m.request)) {
      if (wait.kind === "text") {
        this.finishText(
          "Nothing was pasted: this remote PC's Host is too old to confirm a paste (before 0.16). Update it, or turn off Ctrl+C/V sync to paste its own clipboard.");
      }
      return;
    }
    if (m.request !== wait.request) return;
    this.finishText(this.outstanding.size > 0 ? OUTSTANDING : null);
  }

  private failed(m: Record<string, unknown>): void {
    const message = typeof m.message === "string" && m.message ? m.message : "";
    const wait = this.textWait;
    const out = this.outgoing;
    const forTransfer = out && (m.request === out.request || (!isNumber(m.request) && out.waiting));
    this.settle(m.request, null);
    if (wait && m.request === wait.request) {
      this.finishText(`Nothing was pasted: the remote clipboard was not changed${message ? ` (${message})` : ""}`);
    } else if (forTransfer) {
      this.finishTransfer(message || "The remote clipboard was not changed", false);
    }
  }

  private end(): void {
    this.outstanding.clear();
    this.watching = false;
  }

  private finishText(error: string | null): void {
    const wait = this.textWait;
    if (!wait) return;
    this.textWait = null;
    clearTimeout(wait.timer);
    wait.resolve(error);
  }

  // Sends a numbered clipboard write and waits for its confirmation; the error text or null.
  private waitWritten(request: number, kind: "text" | "formats", send: () => Promise<void>): Promise<string | null> {
    this.finishText(null);
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.textWait = null;
        resolve(kind === "text"
          ? "Nothing was pasted: the remote PC did not confirm it in time. Try again."
          : "Nothing was pasted: the clipboard did not reach the remote PC in time. Try again.");
      }, kind === "text" ? TEXT_PASTE_MS : FORMATS_PASTE_MS);
      this.textWait = { request, resolve, timer, kind };
      send().catch((e) => this.finishText(`Nothing was pasted: the remote clipboard was not changed (${errorText(e)})`));
    });
  }

  private async number(): Promise<number> {
    try {
      const n = await this.host.invoke<number>("next_paste_request");
      return isNumber(n) ? n : 0;
    } catch {
      return 0;
    }
  }

  private cancelAutoPaste(): void { this.autoPaste = -1; }

  // ---- pushes of this PC's clipboard

  // The window gained the focus: this PC's clipboard goes to the remote one when it is new.
  async focused(): Promise<void> {
    const s = this.session;
    if (!s.ready || s.ended || !this.sync || !this.formatsAllowed() || this.pasting > 0 || this.syncBusy) return;
    this.syncBusy = true;
    try {
      const f = await this.host.invoke<LocalFormats>("local_clipboard_formats");
      if (f.private || f.empty || f.sequence === this.lastLocal || f.sequence === this.lastPasted) return;
      if (f.plain) {
        const text = await this.host.invoke<string>("local_clipboard_text");
        if (!text || utf8Bytes(text) > MAX_TEXT_BYTES) return;
        this.host.send({ type: "clipboardWrite", text });
        this.lastLocal = f.sequence;
      } else {
        await this.formatsPaste(f, false);
      }
    } catch {
      // Nothing to push this time; the next focus tries again.
    } finally {
      this.syncBusy = false;
    }
  }

  // Sends the rich formats; with messages (Ctrl+V) its failure is the answer, else it is quiet.
  private async formatsPaste(f: LocalFormats, messages: boolean): Promise<string | null> {
    const request = await this.number();
    if (request === 0) return messages ? NOT_NUMBERED : null;
    this.cancelAutoPaste();
    this.outstanding.set(request, "text");
    const error = await this.waitWritten(request, "formats",
      () => this.host.invoke("send_local_formats", { id: this.id, request }).then(() => {}));
    if (error) {
      this.outstanding.delete(request);
      return messages ? error : null;
    }
    this.lastLocal = f.sequence;
    if (messages) this.host.status(`Pasted from this PC: ${f.kinds}`);
    return null;
  }

  // Ctrl+V on the picture; resolves whether the held key press may go through.
  async paste(): Promise<boolean> {
    const generation = ++this.pasteGeneration;
    const actions = this.host.userActions();
    const stale = () => generation !== this.pasteGeneration || this.host.userActions() !== actions;
    this.pasting++;
    try {
      const error = await this.pasteSteps(stale);
      if (stale()) return false;
      if (error === "through") return true;
      if (error) this.host.status(error);
      return false;
    } finally {
      this.pasting--;
    }
  }

  // The paste's outcome: "through", null (dropped quietly) or an error text.
  private async pasteSteps(stale: () => boolean): Promise<string | null> {
    const sequence = await this.host.invoke<number>("local_clipboard_sequence");
    let text: string | null;
    try {
      text = await this.host.invoke<string>("local_clipboard_text");
    } catch {
      text = null;
    }
    let kind: LocalKind | null = null;
    if (!text && this.filesToRemote()) kind = await this.host.invoke<LocalKind>("local_clipboard_kind").catch(() => null);
    if (stale()) return null;
    if (kind && kind.sequence !== sequence) return CHANGED_WHILE_READ;
    const throughUnlessOutstanding = () => (this.outstanding.size > 0 ? OUTSTANDING : "through");
    if (sequence === this.lastLocal) return throughUnlessOutstanding();
    if (this.formatsAllowed()) {
      const f = await this.host.invoke<LocalFormats>("local_clipboard_formats");
      if (stale()) return null;
      if (f.sequence !== sequence) return CHANGED_WHILE_READ;
      if (f.private) return "Nothing was pasted: the program that copied this asked for it to stay on this PC";
      if (!f.empty && !f.plain) {
        if (this.outstanding.size > 0) return OUTSTANDING;
        const error = await this.formatsPaste(f, true);
        return error ?? "through";
      }
    }
    if (!text && kind && kind.kind !== "text") {
      const out = this.outgoing;
      if (out && out.transfer.paste && !out.error && (out.busy || out.waiting)) return "Still pasting the last Ctrl+V";
      if (kind.sequence === this.lastPasted) return throughUnlessOutstanding();
      const names = kind.names ?? [];
      if (kind.kind === "files" && names.length === 0) return "Nothing was pasted: copy files or folders on this PC first.";
      this.autoPaste = this.host.userActions();
      void this.sendTransfer({ kind: kind.kind, names, sequence: kind.sequence, paste: true });
      return null;
    }
    if (text === null) return "Nothing was pasted: this PC's clipboard is busy. Try again.";
    if (!text) return "Nothing was pasted: this PC's clipboard holds no text.";
    if (utf8Bytes(text) > MAX_TEXT_BYTES)
      return "Nothing was pasted: text over 32 KB needs Velmora 0.38 or later on the remote PC. Update it, or send the text as a file.";
    const request = await this.number();
    if (request === 0) return NOT_NUMBERED;
    this.cancelAutoPaste();
    this.lastPasted = null;
    this.outstanding.set(request, "text");
    const message = text;
    const error = await this.waitWritten(request, "text", async () => {
      this.host.send({ type: "clipboardWrite", text: message, request });
    });
    if (error) return error;
    this.lastLocal = sequence;
    return "through";
  }

  // "Send clipboard".
  async sendClipboard(): Promise<void> {
    if (this.filesToRemote()) {
      const kind = await this.host.invoke<LocalKind>("local_clipboard_kind").catch(() => null);
      if (kind && kind.kind !== "text") {
        if (kind.kind === "files" && !(kind.names ?? []).length) {
          this.host.status("Copy files or folders on this PC first.");
          return;
        }
        await this.sendTransfer({ kind: kind.kind, names: kind.names ?? [], sequence: kind.sequence, paste: false });
        return;
      }
    }
    let text = "";
    try {
      text = await this.host.invoke<string>("local_clipboard_text");
    } catch (e) {
      this.host.status(errorText(e));
      return;
    }
    if (!text) {
      this.host.status("Your clipboard has no text to send.");
      return;
    }
    this.cancelAutoPaste();
    const request = await this.number();
    if (request !== 0) this.outstanding.set(request, "text");
    this.host.send(request !== 0 ? { type: "clipboardWrite", text, request } : { type: "clipboardWrite", text });
    this.host.status(`Sent ${plural(text.length, "character")} to the remote clipboard`);
  }

  // ---- pictures and files sent

  // A transfer's end says how it went on the status line, until the next transfer starts: what
  // the last one said is not about the one under way.
  private transferStarts(): void {
    if (this.transferSaid !== null) this.host.clearStatus?.(this.transferSaid);
    this.transferSaid = null;
  }

  private transferEnds(text: string): void {
    this.transferSaid = text;
    this.host.status(text);
  }

  async sendTransfer(transfer: Transfer): Promise<void> {
    this.outgoing = { transfer, request: 0, waiting: false, busy: true };
    this.earlyConfirmation = null;
    this.transferStarts();
    this.notify();
    const request = await this.number();
    const mine = this.outgoing;
    if (request === 0) {
      mine.busy = false;
      mine.error = "the Viewer could not number the transfer. Try again.";
      this.notify();
      return;
    }
    mine.request = request;
    this.outstanding.set(request, "files");
    this.lastPasted = null;
    try {
      await this.host.invoke("send_local_clipboard", { id: this.id, request, sequence: transfer.sequence });
    } catch (e) {
      if (this.outgoing !== mine) return;
      this.outstanding.delete(request);
      mine.busy = false;
      mine.error = errorText(e);
      this.notify();
      return;
    }
    if (this.outgoing !== mine) return;
    mine.busy = false;
    if (this.earlyConfirmation === request) {
      this.finishTransfer(null, true);
      return;
    }
    mine.waiting = true;
    this.notify();
    this.transferTimer = setTimeout(() => {
      this.transferTimer = null;
      this.finishTransfer("the remote PC did not confirm its clipboard in time", false);
    }, TRANSFER_MS);
  }

  private sent(m: Record<string, unknown>): void {
    const out = this.outgoing;
    this.settle(m.request, "files");
    if (!out) return;
    if (isNumber(m.request) && m.request !== out.request) return;
    if (!out.waiting) {
      if (isNumber(m.request)) this.earlyConfirmation = m.request;
      return;
    }
    this.finishTransfer(null, isNumber(m.request));
  }

  private finishTransfer(error: string | null, numbered: boolean): void {
    const out = this.outgoing;
    if (!out) return;
    if (this.transferTimer) {
      clearTimeout(this.transferTimer);
      this.transferTimer = null;
    }
    out.waiting = false;
    out.busy = false;
    if (error) {
      out.error = error;
      this.notify();
      return;
    }
    const { transfer } = out;
    if (!transfer.paste || numbered) {
      this.transferEnds(transfer.kind === "image" ? "The picture is on the remote clipboard" : "The files are on the remote clipboard, ready to paste in File Explorer");
    }
    const cancelledAuto = transfer.paste && this.autoPaste === -1;
    if (numbered && !cancelledAuto) this.lastPasted = transfer.sequence;
    this.outgoing = null;
    this.notify();
    if (!transfer.paste) return;
    if (!numbered) {
      this.transferEnds("Nothing was pasted: this remote PC's Host does not say which transfer it finished (before 0.36). Paste the picture or files there yourself once they arrive.");
      return;
    }
    if (this.autoPaste === -1 || this.autoPaste !== this.host.userActions()) return;
    if (this.outstanding.size > 0) {
      this.host.status(OUTSTANDING);
      return;
    }
    this.host.releaseAll();
    void this.host.invoke("send_shortcut", { id: this.id, shortcut: "paste" }).catch((e) => this.host.status(errorText(e)));
  }

  // A key press, pointer press or typed text while an automatic paste is planned cancels it once.
  userWorked(): void {
    if (this.autoPaste === -1 || !this.outgoing?.transfer.paste) return;
    this.autoPaste = -1;
    this.host.status("The picture or files will not be pasted for you: you went on working on the remote PC first. Paste them there once they arrive.");
  }

  // "Cancel" or "Close" of the sending strip.
  cancelTransfer(): void {
    const out = this.outgoing;
    if (!out) return;
    if (this.transferTimer) {
      clearTimeout(this.transferTimer);
      this.transferTimer = null;
    }
    this.outgoing = null;
    if (out.request) void this.host.invoke("cancel_local_clipboard", { request: out.request }).catch(() => {});
    this.notify();
  }

  // "Try again" of the sending strip.
  retryTransfer(): void {
    const out = this.outgoing;
    if (!out || out.busy || out.waiting) return;
    void this.sendTransfer(out.transfer);
  }
}

// ---- drops on the files panel

export interface DroppedFilesEvent { window?: string | null; x: number; y: number; error?: string; token?: string; names?: string[] }
export interface PanelRect { left: number; top: number; right: number; bottom: number }

// Whether a drop reported by the program is for this window's files panel: its window (absent,
// or this window's label) and its point, in CSS pixels, inside the panel.
export function dropOnPanel(e: DroppedFilesEvent, label: string, panel: PanelRect | null, devicePixelRatio: number): boolean {
  if (e.window != null && e.window !== label) return false;
  if (!panel || !isNumber(e.x) || !isNumber(e.y)) return false;
  const ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  const x = e.x / ratio, y = e.y / ratio;
  return x >= panel.left && x <= panel.right && y >= panel.top && y <= panel.bottom;
}

// This window's label: the pop-out's in a session window, else "main".
export function windowLabel(sessionId: string, popout: boolean): string {
  return popout ? `session-${sessionId}` : "main";
}
