// From the technician's pointer, wheel, keys and text to the Host's input
// messages: coordinates over 0-65535, Windows virtual-key codes with PC scan
// codes, wheel notches and text chunks.

import type { SessionMessage } from "./types";

// PC/AT scan code set 1 make codes by the browser's key `code`: [scan, extended].
const PLAIN: Record<string, number> = {
  Escape: 1, Minus: 12, Equal: 13, Backspace: 14, Tab: 15, BracketLeft: 26, BracketRight: 27, Enter: 28,
  ControlLeft: 29, Semicolon: 39, Quote: 40, Backquote: 41, ShiftLeft: 42, Backslash: 43, Comma: 51, Period: 52,
  Slash: 53, ShiftRight: 54, NumpadMultiply: 55, AltLeft: 56, Space: 57, CapsLock: 58, ScrollLock: 70,
  Numpad7: 71, Numpad8: 72, Numpad9: 73, NumpadSubtract: 74, Numpad4: 75, Numpad5: 76, Numpad6: 77, NumpadAdd: 78,
  Numpad1: 79, Numpad2: 80, Numpad3: 81, Numpad0: 82, NumpadDecimal: 83, IntlBackslash: 86, F11: 87, F12: 88,
  IntlRo: 115, IntlYen: 125,
};
for (let d = 1; d <= 9; d++) PLAIN[`Digit${d}`] = d + 1;
PLAIN.Digit0 = 11;
"QWERTYUIOP".split("").forEach((c, i) => (PLAIN[`Key${c}`] = 16 + i));
"ASDFGHJKL".split("").forEach((c, i) => (PLAIN[`Key${c}`] = 30 + i));
"ZXCVBNM".split("").forEach((c, i) => (PLAIN[`Key${c}`] = 44 + i));
for (let f = 1; f <= 10; f++) PLAIN[`F${f}`] = 58 + f;

const EXTENDED: Record<string, number> = {
  NumpadEnter: 28, ControlRight: 29, NumpadDivide: 53, PrintScreen: 55, AltRight: 56, Home: 71, ArrowUp: 72,
  PageUp: 73, ArrowLeft: 75, ArrowRight: 77, End: 79, ArrowDown: 80, PageDown: 81, Insert: 82, Delete: 83,
  MetaLeft: 91, MetaRight: 92, ContextMenu: 93,
};

export function scanCode(code: string): { scan: number; extended: boolean } | null {
  if (Object.hasOwn(PLAIN, code)) return { scan: PLAIN[code], extended: false };
  if (Object.hasOwn(EXTENDED, code)) return { scan: EXTENDED[code], extended: true };
  return null;
}

export const MODIFIERS: ReadonlySet<number> = new Set([16, 17, 18, 20, 91, 92, 93]);
const WINDOWS_KEYS: ReadonlySet<number> = new Set([91, 92]);

export interface KeyRecord {
  code: number;
  scan?: number;
  extended?: boolean;
}

export function keyRecord(code: number, keyCode: string, keyScan: boolean): KeyRecord {
  const record: KeyRecord = { code };
  const scan = keyScan ? scanCode(keyCode) : null;
  if (scan) {
    record.scan = scan.scan;
    record.extended = scan.extended;
  }
  return record;
}

export function clamp16(v: number): number {
  return Number.isFinite(v) ? Math.max(0, Math.min(65535, Math.round(v))) : 0;
}

export function pointerPosition(clientX: number, clientY: number, rect: { left: number; top: number; width: number; height: number }) {
  return {
    x: clamp16(rect.width > 0 ? ((clientX - rect.left) / rect.width) * 65535 : 0),
    y: clamp16(rect.height > 0 ? ((clientY - rect.top) / rect.height) * 65535 : 0),
  };
}

// The protocol's button of a browser button; null when it is not sent.
export function protocolButton(button: number, xbutton: boolean): number | null {
  switch (button) {
    case 0: return 1;
    case 2: return 2;
    case 1: return 3;
    case 3: return xbutton ? 4 : null;
    case 4: return xbutton ? 5 : null;
    default: return null;
  }
}

const LINE_PX = 40;
const PAGE_PX = 800;
const NOTCH_PX = 100;

// Turns wheel deltas into whole notches, keeping the rest for the next event.
export class WheelSteps {
  private vertical = 0;
  private horizontal = 0;

  take(deltaX: number, deltaY: number, mode: number, hwheel: boolean): SessionMessage[] {
    const px = (d: number) => (Number.isFinite(d) ? d : 0) * (mode === 1 ? LINE_PX : mode === 2 ? PAGE_PX : 1);
    const out: SessionMessage[] = [];
    this.vertical += px(deltaY);
    const down = Math.trunc(this.vertical / NOTCH_PX);
    if (down !== 0) {
      this.vertical -= down * NOTCH_PX;
      out.push({ type: "wheel", delta: down * -120 });
    }
    if (hwheel) {
      this.horizontal += px(deltaX);
      const right = Math.trunc(this.horizontal / NOTCH_PX);
      if (right !== 0) {
        this.horizontal -= right * NOTCH_PX;
        out.push({ type: "wheel", delta: right * 120, horizontal: true });
      }
    }
    return out;
  }

  get remainder(): { vertical: number; horizontal: number } {
    return { vertical: this.vertical, horizontal: this.horizontal };
  }
}

export const TEXT_CHUNK = 200;

// Chunks of at most `max` UTF-16 units; a surrogate pair is never split.
export function textChunks(text: string, max = TEXT_CHUNK): string[] {
  const out: string[] = [];
  let at = 0;
  while (at < text.length) {
    let end = Math.min(text.length, at + max);
    if (end < text.length && end - at > 1) {
      const last = text.charCodeAt(end - 1);
      if (last >= 0xd800 && last <= 0xdbff) end--;
    }
    out.push(text.slice(at, end));
    at = end;
  }
  return out;
}

export function textMessages(text: string, keys = false): SessionMessage[] {
  return textChunks(text).map((t) => (keys ? { type: "text", text: t, keys: true } : { type: "text", text: t }));
}

// The keyboard in front of the technician and the Host behind the picture.
export interface KeyContext {
  macKeyboard: boolean | null;
  macHost: boolean;
  ctrlAsCommand: boolean;
}

// Command and Control between Mac and Windows keyboards and Hosts: the
// virtual-key code to send and the key `code` whose scan code goes with it.
export function mapKey(keyCode: number, code: string, ctx: KeyContext): { keyCode: number; code: string } {
  const isCommand = code === "MetaLeft" || code === "MetaRight" || code === "OSLeft" || code === "OSRight";
  if (ctx.macKeyboard === true && isCommand) {
    return { keyCode: 17, code: code.endsWith("Right") ? "ControlRight" : "ControlLeft" };
  }
  if (ctx.macKeyboard === false && ctx.macHost && ctx.ctrlAsCommand) {
    if (code === "ControlRight") return { keyCode: 92, code: "MetaRight" };
    if (code === "ControlLeft" || (code === "" && keyCode === 17)) return { keyCode: 91, code: "MetaLeft" };
  }
  return { keyCode, code };
}

export interface KeyEventLike {
  type: "keydown" | "keyup";
  code: string;
  key: string;
  keyCode: number;
  repeat: boolean;
  isComposing: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  altGraph?: boolean;
  preventDefault(): void;
}

// Keys this PC keeps: the Mac's own Command shortcuts and input-method keys.
export function localKey(e: KeyEventLike, macKeyboard: boolean | null): boolean {
  if (e.isComposing || e.keyCode === 229) return true;
  if (macKeyboard !== false && e.metaKey && ["KeyQ", "KeyH", "KeyM", "Tab", "Space"].includes(e.code)) return true;
  return false;
}

export interface KeyboardOptions {
  send(message: SessionMessage): void;
  keyScan(): boolean;
  macHost(): boolean;
  ctrlAsCommand(): boolean;
  onPacketKey?(): void;
}

// The keyboard half of the session view's input: every press sent is matched
// by a release, at the latest when releaseAll runs.
export class KeyboardInput {
  private pressed = new Map<string, KeyRecord>();
  private heldWindows = new Map<string, { code: string; keyCode: number }>();
  private queue: KeyEventLike[] = [];
  private platform: boolean | null = null;
  private settled = false;
  private highSurrogate = "";

  constructor(private readonly options: KeyboardOptions) {}

  // The platform's answer, or null when it did not come in time; queued keys run now.
  settle(macKeyboard: boolean | null): void {
    if (macKeyboard !== null) this.platform = macKeyboard;
    if (this.settled) return;
    this.settled = true;
    const waiting = this.queue;
    this.queue = [];
    for (const e of waiting) this.step(e);
  }

  private context(): KeyContext {
    return { macKeyboard: this.platform, macHost: this.options.macHost(), ctrlAsCommand: this.options.ctrlAsCommand() };
  }

  // Returns whether the event was taken for the remote PC (its default action then prevented).
  handle(e: KeyEventLike): boolean {
    if (e.type === "keydown" && !e.code && e.keyCode === 231 && !usableKey(e.key)) {
      this.options.onPacketKey?.();
      return false;
    }
    if (localKey(e, this.platform)) return false;
    e.preventDefault();
    if (!this.settled) this.queue.push(e);
    else this.step(e);
    return true;
  }

  private step(e: KeyEventLike): void {
    const ctx = this.context();
    const ctrlAsWindows = ctx.macKeyboard === false && ctx.macHost && ctx.ctrlAsCommand;
    if (ctrlAsWindows && e.code === "ControlLeft" && e.altGraph) return;
    if (ctrlAsWindows && e.code === "AltRight" && e.type === "keydown") {
      const left = this.pressed.get("ControlLeft");
      if (left && left.code === 91) {
        this.pressed.delete("ControlLeft");
        this.options.send({ type: "key", ...left, down: false });
      }
    }
    const id = e.code || `vk${e.keyCode}`;
    if (!e.code && (e.keyCode === 0 || e.keyCode === 231) && usableKey(e.key)) {
      if (e.type === "keydown") this.typeKey(e.key);
      return;
    }
    const mapped = mapKey(e.keyCode, e.code, ctx);
    if (mapped.keyCode < 1 || mapped.keyCode > 255) return;
    if (e.type === "keydown") this.press(id, mapped, e.keyCode);
    else this.release(id, mapped, e.keyCode);
  }

  private typeKey(key: string): void {
    const units = this.highSurrogate + key;
    this.highSurrogate = "";
    let text = "";
    for (let i = 0; i < units.length; i++) {
      const unit = units.charCodeAt(i);
      if (unit >= 0xd800 && unit <= 0xdbff) {
        const next = units.charCodeAt(i + 1);
        if (next >= 0xdc00 && next <= 0xdfff) {
          text += units.slice(i, i + 2);
          i++;
        } else if (i === units.length - 1) {
          this.highSurrogate = units[i];
        }
      } else if (unit < 0xdc00 || unit > 0xdfff) {
        text += units[i];
      }
      // A lone low surrogate has nothing to pair with and is dropped.
    }
    for (const m of textMessages(text)) this.options.send(m);
  }

  private press(id: string, mapped: { keyCode: number; code: string }, original: number): void {
    if (this.platform === null && WINDOWS_KEYS.has(original)) {
      this.heldWindows.set(id, { code: mapped.code, keyCode: mapped.keyCode });
      return;
    }
    if (!MODIFIERS.has(mapped.keyCode) && this.heldWindows.size > 0) {
      for (const [heldId, held] of this.heldWindows) this.sendPress(heldId, held);
      this.heldWindows.clear();
    }
    this.sendPress(id, mapped);
  }

  private sendPress(id: string, mapped: { keyCode: number; code: string }): void {
    const record = this.pressed.get(id) ?? keyRecord(mapped.keyCode, mapped.code, this.options.keyScan());
    this.pressed.set(id, record);
    this.options.send({ type: "key", ...record, down: true });
  }

  private release(id: string, mapped: { keyCode: number; code: string }, original: number): void {
    if (this.heldWindows.delete(id)) return;
    const record = this.pressed.get(id);
    if (!record) return;
    this.pressed.delete(id);
    const command = WINDOWS_KEYS.has(original) || original === 93 || mapped.code.startsWith("Meta");
    const sentAsControl = record.code === 17 && original !== 17;
    const others: KeyRecord[] = [];
    if (command && (sentAsControl || this.platform !== false)) {
      for (const [otherId, other] of this.pressed) {
        if (MODIFIERS.has(other.code)) continue;
        others.push(other);
        this.pressed.delete(otherId);
      }
    }
    for (const other of others) this.options.send({ type: "key", ...other, down: false });
    this.options.send({ type: "key", ...record, down: false });
  }

  // Releases every pressed key, modifiers last; `quiet` only forgets them (the session ended).
  releaseAll(quiet = false): void {
    const records = [...this.pressed.values()];
    this.pressed.clear();
    this.heldWindows.clear();
    this.queue = [];
    if (quiet) return;
    for (const record of uniqueReleases(records)) this.options.send({ type: "key", ...record, down: false });
  }

  get pressedCount(): number {
    return this.pressed.size;
  }
}

// One release per key identity (code, scan, extended), modifiers last.
export function uniqueReleases(records: KeyRecord[]): KeyRecord[] {
  const seen = new Set<string>();
  const unique = records.filter((r) => {
    const key = `${r.code}/${r.scan ?? ""}/${r.extended ?? ""}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  return [...unique.filter((r) => !MODIFIERS.has(r.code)), ...unique.filter((r) => MODIFIERS.has(r.code))];
}

function usableKey(key: string): boolean {
  return typeof key === "string" && key.length >= 1 && key.length <= 2;
}

// The hint line under the picture while the technician controls.
export function keyboardHint(o: { lockInForce: boolean; sasOffered: boolean; macKeyboard: boolean; macHost: boolean; ctrlAsCommand: boolean }): string {
  let text = o.lockInForce
    ? "Keyboard locked to this session: Windows shortcuts go to the remote PC · Ctrl+Alt+Home releases it"
    : "Press Ctrl+Alt+Home to release the keyboard";
  if (o.sasOffered) text += " · Ctrl+Alt+End sends Ctrl+Alt+Delete";
  if (o.macKeyboard) text += " · ⌘ acts as Ctrl; the Windows key is in Windows keys";
  if (o.macHost && o.ctrlAsCommand) text += " · Ctrl acts as ⌘ on the Mac";
  return text;
}
