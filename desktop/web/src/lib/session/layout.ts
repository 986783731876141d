// Which remote screens a session view shows, where, and at what size.
import type { CanvasScreen, Sizing } from "./types";

export interface Size { width: number; height: number }

// One of the Host's screens, in desktop coordinates.
export interface RemoteScreen { name: string; width: number; height: number; x: number; y: number }

// Where a stream is drawn inside the tiles' box, in CSS pixels.
export interface ScreenTile { key: string; screen: number | null; left: number; top: number; width: number; height: number }

// The tiles' box and the tiles in it.
export interface ScreenLayout { width: number; height: number; tiles: ScreenTile[] }

export const MAX_SHOWN = 4;
export const SINGLE_KEY = "one";

export function streamKey(screen: number | null): string {
  return screen === null ? SINGLE_KEY : String(screen);
}

const positive = (s: { width: number; height: number } | undefined) =>
  Boolean(s) && Number.isFinite(s!.width) && Number.isFinite(s!.height) && s!.width > 0 && s!.height > 0;

// Screens from the Host: anything not a number becomes 0, names fall back to "Screen <n>".
export function readScreens(list: unknown): RemoteScreen[] {
  if (!Array.isArray(list)) return [];
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return list.map((s, i) => {
    const o = (s && typeof s === "object" ? s : {}) as Record<string, unknown>;
    return {
      name: typeof o.name === "string" && o.name ? o.name : `Screen ${i + 1}`,
      width: num(o.width), height: num(o.height), x: num(o.x), y: num(o.y),
    };
  });
}

export function clampSelected(selected: unknown, count: number): number {
  const n = typeof selected === "number" && Number.isInteger(selected) ? selected : 0;
  return Math.max(0, Math.min(n, Math.max(0, count - 1)));
}

// Fit: the largest size with the picture's proportions inside the stage; it may grow beyond the picture.
export function fitSize(stage: Size, picture: Size): Size {
  const factor = Math.min(stage.width / picture.width, stage.height / picture.height);
  if (!(factor > 0) || !Number.isFinite(factor)) return { width: 0, height: 0 };
  return { width: Math.floor(picture.width * factor), height: Math.floor(picture.height * factor) };
}

// 1:1: one remote pixel to one device pixel.
export function actualSize(descriptor: Size | undefined, picture: Size, scalePercent: number | undefined, dpr: number): Size {
  let base: Size;
  if (positive(descriptor)) base = descriptor!;
  else {
    const scale = typeof scalePercent === "number" && Number.isFinite(scalePercent) ? Math.min(100, Math.max(10, scalePercent)) : 100;
    base = { width: (picture.width * 100) / scale, height: (picture.height * 100) / scale };
  }
  const ratio = dpr > 0 ? dpr : 1;
  return { width: Math.max(1, Math.round(base.width / ratio)), height: Math.max(1, Math.round(base.height / ratio)) };
}

export function singleSize(mode: Sizing, stage: Size, picture: Size | undefined, descriptor: Size | undefined, scalePercent: number | undefined, dpr: number): Size {
  if (mode === "stretch" || !positive(picture)) return { width: stage.width, height: stage.height };
  if (mode === "fit") return fitSize(stage, picture!);
  return actualSize(descriptor, picture!, scalePercent, dpr);
}

// Several screens in their real arrangement, scaled into the stage with a 6-pixel gap.
export function tiledLayout(screens: RemoteScreen[], streams: number[], stage: Size): ScreenLayout {
  const shown = streams.filter((i) => positive(screens[i]));
  if (shown.length === 0) return { width: 0, height: 0, tiles: [] };
  const left = Math.min(...shown.map((i) => screens[i].x));
  const top = Math.min(...shown.map((i) => screens[i].y));
  const right = Math.max(...shown.map((i) => screens[i].x + screens[i].width));
  const bottom = Math.max(...shown.map((i) => screens[i].y + screens[i].height));
  const factor = Math.min(stage.width / (right - left), stage.height / (bottom - top));
  if (!(factor > 0)) return { width: 0, height: 0, tiles: [] };
  const tiles: ScreenTile[] = shown.map((i) => {
    const s = screens[i];
    return {
      key: streamKey(i), screen: i,
      left: Math.round((s.x - left) * factor + 3), top: Math.round((s.y - top) * factor + 3),
      width: Math.max(1, Math.floor(s.width * factor - 6)), height: Math.max(1, Math.floor(s.height * factor - 6)),
    };
  });
  return { width: Math.floor((right - left) * factor), height: Math.floor((bottom - top) * factor), tiles };
}

// The layout the canvas draws: tiles for two or more streams, else one picture sized by the mode.
export function viewLayout(opts: {
  screens: RemoteScreen[]; streams: (number | null)[]; stage: Size; mode: Sizing;
  picture?: Size; scalePercent?: number; dpr: number;
}): ScreenLayout {
  const { screens, streams, stage } = opts;
  if (streams.length > 1) return tiledLayout(screens, streams.filter((s): s is number => s !== null), stage);
  if (streams.length === 0) return { width: 0, height: 0, tiles: [] };
  const screen = streams[0];
  const descriptor = screen === null ? undefined : screens[screen];
  const size = singleSize(opts.mode, stage, opts.picture, descriptor, opts.scalePercent, opts.dpr);
  return { width: size.width, height: size.height, tiles: [{ key: streamKey(screen), screen, left: 0, top: 0, ...size }] };
}

// The canvas's tiles of a layout; only tiled layouts label their tiles.
export function canvasScreens(layout: ScreenLayout): CanvasScreen[] {
  const tiled = layout.tiles.length > 1;
  return layout.tiles.map((t) => ({
    index: t.screen,
    ...(tiled && t.screen !== null ? { label: `Screen ${t.screen + 1}` } : {}),
    style: { left: t.left, top: t.top, width: t.width, height: t.height },
  }));
}

// Multi-screen mode: the chosen screens, never empty, never beyond the list.
export function normalShown(shown: number[], selected: number, count: number): number[] {
  const last = Math.max(0, count - 1);
  let out = [...new Set(shown.filter((i) => Number.isInteger(i) && i >= 0 && i < count))].sort((a, b) => a - b);
  if (out.length === 0) out = [Math.min(selected, last)];
  return out;
}

export function streamsOf(shown: number[], popped: number[], count: number): number[] {
  return shown.filter((i) => i < count && !popped.includes(i));
}

export function screensLabel(shown: number[], count: number): string {
  if (count > 1 && shown.length === count) return "All screens";
  if (shown.length === 1) return `Screen ${shown[0] + 1}`;
  if (shown.length === 2) return `Screens ${shown[0] + 1}, ${shown[1] + 1}`;
  return "Screens";
}

export function canUntick(shown: number[], index: number): boolean {
  return !(shown.length === 1 && shown[0] === index);
}

export function canTick(shown: number[], popped: number[], index: number): boolean {
  if (shown.includes(index)) return true;
  return new Set([...shown, ...popped]).size < MAX_SHOWN;
}

export function toggled(shown: number[], index: number, on: boolean): number[] {
  const next = on ? [...shown, index] : shown.filter((i) => i !== index);
  return [...new Set(next)].sort((a, b) => a - b);
}

// "All screens" off keeps the first shown screen.
export function allScreens(shown: number[], count: number, on: boolean): number[] {
  if (on) return Array.from({ length: Math.min(count, MAX_SHOWN) }, (_, i) => i);
  return [shown[0] ?? 0];
}

// The screen "Switch" goes to, or undefined when there is none.
export function switchTarget(opts: { count: number; selected: number; multi: boolean; shown: number[]; popped: number[] }): number | undefined {
  const { count, selected, multi, shown, popped } = opts;
  if (count < 2) return undefined;
  if (!multi) return (selected + 1) % count;
  const start = shown.length ? shown[shown.length - 1] : selected;
  for (let step = 1; step <= count; step++) {
    const i = (start + step) % count;
    if (popped.includes(i)) continue;
    if (shown.length === 1 && shown[0] === i) continue;
    return i;
  }
  return undefined;
}

// The status after "screens" changed the selected screen.
export function screensChangedText(before: RemoteScreen | undefined, after: RemoteScreen | undefined): string | undefined {
  if (!before || !after) return undefined;
  if (before.name === after.name && before.width === after.width && before.height === after.height) return undefined;
  const size = `${after.width} × ${after.height}`;
  return after.name.includes(size)
    ? `The remote screens changed. Now showing ${after.name}.`
    : `The remote screens changed. Now showing ${after.name} (${size}).`;
}

// The first screen of a saved view, for the size of a new window.
export function firstScreenSize(view: { events?: unknown }): Size | undefined {
  const events = Array.isArray(view?.events) ? view.events : [];
  let found: { screens: unknown; selected: unknown } | undefined;
  for (const e of events) {
    const type = (e as { type?: unknown })?.type;
    if (type === "ready" || type === "screens") found = e as { screens: unknown; selected: unknown };
  }
  if (!found) return undefined;
  const list = readScreens(found.screens);
  const index = typeof found.selected === "number" ? found.selected : 0;
  const s = list[index] ?? list[0];
  return positive(s) ? { width: s.width, height: s.height } : undefined;
}
