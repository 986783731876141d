// Layout acknowledgement: input to a stream is dropped until the stream has
// drawn a frame of the Host's latest screen layout and told the Host so.
import { SINGLE_KEY } from "./layout";

export type LayoutSeen = { type: "layoutSeen"; layout: number; screen?: number };

export class LayoutGate {
  private latest: number | undefined;
  private shown = new Map<string, number>();
  private acked = new Map<string, number>();
  private drawn = new Set<string>();
  private switching = false;
  private keys: string[] = [];
  epoch = 0;

  constructor(private enabled: boolean, private send: (message: LayoutSeen) => void) {}

  // A "ready" turns acknowledgement on or off; a replay of saved events keeps what was shown.
  ready(enabled: boolean, replay: boolean): void {
    this.enabled = enabled;
    if (!enabled) { this.latest = undefined; return; }
    this.latest = 0;
    if (!replay) { this.shown.clear(); this.acked.clear(); this.switching = false; }
    this.send({ type: "layoutSeen", layout: 0 });
  }

  // A "screens" message; one without a layout number changes nothing.
  screens(layout: unknown): void {
    if (!this.enabled || typeof layout !== "number" || !Number.isFinite(layout)) return;
    this.latest = Math.max(layout, this.latest ?? 0);
    this.switching = false;
    this.epoch += 1;
    for (const key of this.keys) this.acknowledge(key);
  }

  selectScreen(): void { if (this.enabled) this.switching = true; }

  setStreams(keys: string[]): void {
    for (const key of this.keys) if (!keys.includes(key)) { this.drawn.delete(key); this.shown.delete(key); this.acked.delete(key); }
    this.keys = [...keys];
  }

  // A frame was drawn in this stream; true the first time, when the blocked list may change.
  frameDrawn(key: string): boolean {
    if (this.drawn.has(key)) return false;
    this.drawn.add(key);
    return true;
  }

  // A layout marker's first frame was drawn in this stream.
  layoutShown(key: string, layout: number): void {
    if (!Number.isFinite(layout)) return;
    this.drawn.add(key);
    this.shown.set(key, Math.max(layout, this.shown.get(key) ?? -1));
    this.acknowledge(key);
  }

  private acknowledge(key: string): void {
    if (!this.enabled || this.latest === undefined) return;
    const shown = this.shown.get(key);
    if (shown === undefined) return;
    const layout = Math.min(shown, this.latest);
    if (layout <= (this.acked.get(key) ?? -1)) return;
    this.acked.set(key, layout);
    this.send(key === SINGLE_KEY ? { type: "layoutSeen", layout } : { type: "layoutSeen", layout, screen: Number(key) });
  }

  blocked(key: string): boolean {
    if (!this.enabled || this.latest === undefined) return false;
    if (key === SINGLE_KEY && this.switching) return true;
    if (!this.drawn.has(key)) return true;
    return (this.shown.get(key) ?? 0) < this.latest;
  }

  blockedKeys(): string[] { return this.keys.filter((k) => this.blocked(k)); }

  allBlocked(): boolean { return this.keys.length > 0 && this.keys.every((k) => this.blocked(k)); }
}
