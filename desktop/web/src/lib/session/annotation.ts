// Annotation points collected into batches for the Host: a batch goes when it
// holds 64 points, when a point of another screen arrives, or when its delay
// since the last send has passed.

export type AnnotationMode = "laser" | "pen";
export interface AnnotateMessage { type: "annotate"; mode: string; screen: number; points: [number, number][]; stroke?: number }

export const BATCH_POINTS = 64;
export const LASER_DELAY = 33;
export const PEN_DELAY = 50;
const STROKE_WRAP = 4294967280;
const KEEP_ALIVE_EVERY = 1000;
const KEEP_ALIVE_AFTER = 1900;
const KEEP_ALIVE_IDLE = 15000;

interface Batch { mode: AnnotationMode; screen: number; points: [number, number][]; stroke?: number }

export class AnnotationBatcher {
  private batch: Batch | undefined;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private keepAlive: ReturnType<typeof setInterval> | undefined;
  private lastSend = -Infinity;
  private lastActivity = -Infinity;
  private last: { screen: number; x: number; y: number } | undefined;
  private stroke = 0;
  drawing = false;

  constructor(private send: (m: AnnotateMessage) => void, private now: () => number = Date.now) {}

  // Adds a point (x and y in 0-65535) to the open batch, sent after `delay` ms since the last send.
  add(mode: AnnotationMode, screen: number, x: number, y: number, delay: number): void {
    this.last = { screen, x, y };
    this.lastActivity = this.now();
    if (this.batch && (this.batch.screen !== screen || this.batch.mode !== mode)) this.flush();
    if (!this.batch) this.batch = mode === "pen" ? { mode, screen, points: [], stroke: this.stroke } : { mode, screen, points: [] };
    this.batch.points.push([x, y]);
    if (this.batch.points.length >= BATCH_POINTS) { this.flush(); return; }
    if (this.timer === undefined) {
      const wait = Math.max(0, delay - (this.now() - this.lastSend));
      this.timer = setTimeout(() => { this.timer = undefined; this.flush(); }, wait);
    }
  }

  flush(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    const b = this.batch;
    this.batch = undefined;
    if (!b || b.points.length === 0) return;
    const m: AnnotateMessage = { type: "annotate", mode: b.mode, screen: b.screen, points: b.points };
    if (b.stroke !== undefined) m.stroke = b.stroke;
    this.lastSend = this.now();
    this.send(m);
  }

  // Pointer handlers of the tiles while annotating.
  press(mode: AnnotationMode, screen: number, x: number, y: number): void {
    if (mode === "pen") {
      this.flush();
      this.stroke = (this.stroke + 1) % STROKE_WRAP;
      this.drawing = true;
      this.add("pen", screen, x, y, 0);
    } else {
      this.add("laser", screen, x, y, LASER_DELAY);
    }
  }

  move(mode: AnnotationMode, screen: number, x: number, y: number): void {
    if (mode === "laser") this.add("laser", screen, x, y, LASER_DELAY);
    else if (this.drawing) this.add("pen", screen, x, y, PEN_DELAY);
  }

  release(screen: number, x: number, y: number): void {
    if (!this.drawing) return;
    this.add("pen", screen, x, y, PEN_DELAY);
    this.drawing = false;
    this.flush();
  }

  cancel(): void {
    if (!this.drawing) return;
    this.drawing = false;
    this.flush();
  }

  // The laser dot fades on the Host unless it is sent again now and then.
  startKeepAlive(): void {
    this.stopKeepAlive();
    this.keepAlive = setInterval(() => {
      const now = this.now();
      if (!this.last || this.batch || now - this.lastSend < KEEP_ALIVE_AFTER || now - this.lastActivity >= KEEP_ALIVE_IDLE) return;
      const { screen, x, y } = this.last;
      this.batch = { mode: "laser", screen, points: [[x, y]] };
      this.flush();
    }, KEEP_ALIVE_EVERY);
  }

  stopKeepAlive(): void { clearInterval(this.keepAlive); this.keepAlive = undefined; }

  dispose(): void { this.stopKeepAlive(); clearTimeout(this.timer); this.timer = undefined; this.batch = undefined; }
}
