// Where pop-out and screen windows open, remembered per Host (and per screen).
import type { RemoteScreen } from "./layout";

export interface Placement { x: number; y: number; width: number; height: number; maximized: boolean }

export const PLACEMENT_PREFIX = "tarnis.popout.";

export function placementKey(hostId: string | undefined | null, name: string, screen?: number): string {
  return `${hostId || name}${screen === undefined ? "" : `#screen${screen}`}`;
}

export function readPlacement(storage: Storage | undefined, key: string): Placement | null {
  let value: unknown;
  try { value = JSON.parse(storage?.getItem(PLACEMENT_PREFIX + key) ?? "null"); } catch { return null; }
  const o = value as Record<string, unknown> | null;
  if (!o || typeof o !== "object") return null;
  const { x, y, width, height } = o;
  if (![x, y, width, height].every((v) => Number.isInteger(v))) return null;
  if ((width as number) <= 0 || (height as number) <= 0) return null;
  return { x: x as number, y: y as number, width: width as number, height: height as number, maximized: o.maximized === true };
}

export function writePlacement(storage: Storage | undefined, key: string, p: Placement): void {
  try { storage?.setItem(PLACEMENT_PREFIX + key, JSON.stringify(p)); } catch { /* a placement is a nicety */ }
}

// The size of a new window for a screen, and the placement stored for it.
export function popoutPlacement(storage: Storage | undefined, key: string, screen: Pick<RemoteScreen, "width" | "height"> | undefined) {
  const usable = screen && screen.width > 0 && screen.height > 0;
  const width = Math.round(usable ? Math.min(1280, Math.max(800, screen.width)) : 1280);
  const height = Math.round(width * (usable ? screen.height / screen.width : 9 / 16)) + 96;
  return { width, height, saved: readPlacement(storage, key) };
}

export interface WindowState { fullscreen: boolean; maximized: boolean; x: number; y: number; width: number; height: number }

// What to store for the window's state now; undefined stores nothing.
export function placementToStore(state: WindowState, stored: Placement | null): Placement | undefined {
  if (state.fullscreen) return undefined;
  if (state.maximized) return stored ? { ...stored, maximized: true } : undefined;
  return { x: Math.round(state.x), y: Math.round(state.y), width: Math.round(state.width), height: Math.round(state.height), maximized: false };
}

export const PLACEMENT_SETTLE_MS = 400;

// Stores the placement once the window has not moved for 400 ms.
export class PlacementKeeper {
  private timer: ReturnType<typeof setTimeout> | undefined;
  constructor(private storage: Storage | undefined, private key: string, private read: () => Promise<WindowState>) {}
  moved(): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => { void this.save(); }, PLACEMENT_SETTLE_MS);
  }
  private async save(): Promise<void> {
    try {
      const p = placementToStore(await this.read(), readPlacement(this.storage, this.key));
      if (p) writePlacement(this.storage, this.key, p);
    } catch { /* the window state could not be read */ }
  }
  dispose(): void { clearTimeout(this.timer); }
}
