// Edge scrolling of a picture shown at its actual size: a pointer held near a
// side of the stage that can still scroll moves the stage that way, slowly at
// first and faster the nearer the side.

const START_MS = 200;
const RAMP_MS = 350;
const MAX_STEP_MS = 50;
const TAKEN_OVER_PX = 1.5;

export interface StageScroll {
  width: number;
  height: number;
  left: number;
  top: number;
  maxLeft: number;
  maxTop: number;
}

// Depth 0 to 1 into the zone towards the end (negative towards the start) of one axis.
export function edgeDepth(position: number, size: number, scroll: number, max: number, active: boolean): number {
  if (!(size > 0)) return 0;
  if ((position < 0 || position > size) && !active) return 0;
  const zone = Math.min(72, size / 6);
  if (position < zone && scroll > 0) return -Math.min(1, (zone - position) / zone);
  if (position > size - zone && scroll < max) return Math.min(1, (position - (size - zone)) / zone);
  return 0;
}

const smoothstep = (t: number) => t * t * (3 - 2 * t);

export class EdgeScroll {
  private entered: number | null = null;
  private last: number | null = null;
  private x = 0;
  private y = 0;

  get active(): boolean {
    return this.entered !== null;
  }

  // One animation frame: the new scroll position, or null when nothing moves.
  // `pointer` is relative to the stage (null once it left and nothing scrolls).
  step(now: number, pointer: { x: number; y: number } | null, stage: StageScroll, dragging: boolean): { left: number; top: number } | null {
    const dx = pointer && !dragging ? edgeDepth(pointer.x, stage.width, stage.left, stage.maxLeft, this.active) : 0;
    const dy = pointer && !dragging ? edgeDepth(pointer.y, stage.height, stage.top, stage.maxTop, this.active) : 0;
    if (dx === 0 && dy === 0) {
      this.entered = null;
      this.last = null;
      return null;
    }
    if (this.entered === null) {
      this.entered = now;
      this.x = stage.left;
      this.y = stage.top;
    }
    const elapsed = Math.min(MAX_STEP_MS, this.last === null ? 0 : now - this.last);
    this.last = now;
    // Scrolled by anything else meanwhile: carry on from there.
    if (Math.abs(stage.left - this.x) > TAKEN_OVER_PX) this.x = stage.left;
    if (Math.abs(stage.top - this.y) > TAKEN_OVER_PX) this.y = stage.top;
    const ramp = smoothstep(Math.max(0, Math.min(1, (now - this.entered - START_MS) / RAMP_MS)));
    if (ramp === 0 || elapsed === 0) return null;
    const move = (depth: number) => Math.sign(depth) * (120 + 1380 * depth * depth) * ramp * (elapsed / 1000);
    this.x = Math.max(0, Math.min(stage.maxLeft, this.x + move(dx)));
    this.y = Math.max(0, Math.min(stage.maxTop, this.y + move(dy)));
    return { left: this.x, top: this.y };
  }
}
