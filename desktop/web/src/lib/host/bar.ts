// The session bar's size: expanded, a one-line pill, or the main window
// minimised as the session box. The bar shrinks by itself when nobody looks at
// it and comes back when something needs the person; once the person picked a
// size with the buttons it stays as they chose.

export const COMPACT_AFTER_MS = 10000;
export const MINIMISE_AFTER_MS = 20000;

export interface Participant { name: string; primary: boolean; controlling: boolean }

// What the bar asks of the native session box; each failure is the shell's to ignore.
export interface SessionBox {
  compact(compact: boolean): void;
  title(title: string): void;
  minimise(title: string): void;
  restore(expanded: boolean): void;
}

export interface BarInputs {
  title: string;
  count: number;
  attention: boolean;
  error: boolean;
  recording: boolean;
  minimiseDelay: number;
}

export function displayName(technician: string, participants: readonly Participant[]): string {
  return participants.find((p) => p.primary)?.name ?? technician;
}

export function barTitle(name: string, count: number): string {
  return count > 1 ? `${count} technicians are connected` : `${name} is connected`;
}

// One pending timeout that runs while a condition holds: `hold(true)` starts it unless it
// runs already, `hold(false)` cancels it.
class Wait {
  private timer: ReturnType<typeof setTimeout> | undefined;
  constructor(private readonly fire: () => void) {}
  hold(on: boolean, ms: number): void {
    if (!on) return this.cancel();
    if (this.timer !== undefined) return;
    this.timer = setTimeout(() => { this.timer = undefined; this.fire(); }, ms);
  }
  cancel(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }
}

export class BarSize {
  private compact = false;
  private chosen = false;
  private minimised = false;
  private inputs: BarInputs;
  private shownCompact = false;
  private readonly toCompact = new Wait(() => { this.compact = true; this.sync(); });
  private readonly toMinimise = new Wait(() => { this.minimised = true; this.box.minimise(this.inputs.title); });
  private closed = false;

  // `changed` is called whenever the shown size changes.
  constructor(private readonly box: SessionBox, inputs: BarInputs, private readonly changed: () => void) {
    this.inputs = inputs;
    box.title(inputs.title);
    this.sync();
  }

  // Compact as shown: never while something needs the person.
  get isCompact(): boolean {
    return this.compactWith(this.inputs);
  }

  // The same for inputs not taken yet (a render ahead of `update`).
  compactWith(inputs: BarInputs): boolean {
    return this.compact && !inputs.attention && !inputs.error;
  }

  update(next: BarInputs): void {
    if (this.closed) return;
    const before = this.inputs;
    this.inputs = next;
    if (next.title !== before.title) this.box.title(next.title);
    const needsPerson = (i: BarInputs) => i.attention || i.error;
    if (needsPerson(next) && !needsPerson(before)) {
      // Back to full size; the wait to shrink starts again once it is over.
      if (!this.chosen) this.compact = false;
      this.toCompact.cancel();
      if (this.minimised) this.restore(true);
    }
    if (next.count > before.count && next.count > 1) {
      if (!this.chosen) {
        this.compact = false;
        this.toCompact.cancel();
        if (this.minimised) this.restore(true);
      } else if (this.minimised) {
        this.restore(false);
      }
    }
    if (next.recording && !before.recording && this.minimised) this.restore(false);
    this.sync();
  }

  // A press or a key in the expanded bar: the person is looking at it.
  touched(): void {
    if (this.closed || this.isCompact) return;
    this.toCompact.cancel();
    this.sync();
  }

  // The collapse and expand buttons: from now on the size is the person's.
  choose(compact: boolean): void {
    if (this.closed) return;
    this.chosen = true;
    this.compact = compact;
    this.clearTimers();
    this.sync();
  }

  // The bar goes away: a window that shows the pill becomes the main window again.
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.clearTimers();
    if (this.shownCompact) this.box.compact(false);
  }

  private restore(expanded: boolean): void {
    this.minimised = false;
    if (expanded && !this.chosen) this.compact = false;
    if (!expanded) this.compact = true;
    this.box.restore(expanded);
  }

  private clearTimers(): void {
    this.toCompact.cancel();
    this.toMinimise.cancel();
  }

  // Brings the timers and the native box in line with the state.
  private sync(): void {
    const i = this.inputs;
    // A cancelled wait (touch, attention, a new technician) starts again from here.
    this.toCompact.hold(!this.chosen && !this.compact && !i.attention && !i.error, COMPACT_AFTER_MS);
    const shown = this.isCompact;
    if (shown !== this.shownCompact) {
      this.shownCompact = shown;
      this.box.compact(shown);
      this.toMinimise.cancel();
      this.changed();
    }
    this.toMinimise.hold(shown && !this.chosen && i.minimiseDelay > 0 && !this.minimised, i.minimiseDelay);
  }
}
