// Readers of the Host's session events the picture uses: the feature list,
// "videoStats", "cursorShape" and "cursor". Every reader takes untrusted data.

import type { CursorShape, CursorState, FeatureFlags, HostVideoStats } from "./types";

const FLAGS = [
  "video2", "cursor", "keyScan", "text", "hwheel", "xbutton", "screens2", "clipboardFiles", "audio", "control",
  "annotate", "resolution", "clipboardFormats",
] as const;

export function noFeatures(): FeatureFlags {
  return Object.fromEntries(FLAGS.map((f) => [f, false])) as unknown as FeatureFlags;
}

export function readFeatures(list: unknown): FeatureFlags {
  const flags = noFeatures();
  if (!Array.isArray(list)) return flags;
  for (const item of list) {
    if (typeof item === "string" && (FLAGS as readonly string[]).includes(item)) flags[item as keyof FeatureFlags] = true;
  }
  return flags;
}

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function noHostStats(): HostVideoStats {
  return { hostFps: 0, scale: 100 };
}

export function readVideoStats(event: Record<string, unknown>): HostVideoStats {
  const out: HostVideoStats = { hostFps: isNumber(event.fps) ? event.fps : 0, scale: isNumber(event.scale) ? event.scale : 100 };
  if (isNumber(event.rttMs)) out.rttMs = event.rttMs;
  if (isNumber(event.targetKbps)) out.targetMbps = event.targetKbps / 1000;
  if (isNumber(event.width)) out.width = event.width;
  if (isNumber(event.height)) out.height = event.height;
  if (typeof event.encoder === "string") out.encoder = event.encoder.slice(0, 120);
  return out;
}

// Turns RGBA pixels into an image URL; null when they cannot be drawn.
export type PixelsToImage = (rgba: Uint8ClampedArray, width: number, height: number) => string | null;

export function canvasImage(rgba: Uint8ClampedArray, width: number, height: number): string | null {
  try {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    if (!context) return null;
    context.putImageData(new ImageData(rgba as Uint8ClampedArray<ArrayBuffer>, width, height), 0, 0);
    return canvas.toDataURL("image/png");
  } catch {
    return null;
  }
}

const MAX_SHAPE = 96;
const MAX_CACHED = 64;

function base64Bytes(text: string, expected: number): Uint8ClampedArray | null {
  // Only a text of the right encoded length is decoded, so nothing is sized from the sender's word.
  if (text.length !== Math.ceil(expected / 3) * 4) return null;
  try {
    const raw = atob(text);
    if (raw.length !== expected) return null;
    const out = new Uint8ClampedArray(expected);
    for (let i = 0; i < expected; i++) out[i] = raw.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

export class CursorShapes {
  private shapes = new Map<string, CursorShape>();

  constructor(private readonly toImage: PixelsToImage = canvasImage) {}

  get size(): number {
    return this.shapes.size;
  }

  get(id: string): CursorShape | undefined {
    return this.shapes.get(id);
  }

  // Stores a "cursorShape" event; returns whether it was taken.
  take(event: Record<string, unknown>): boolean {
    const { id, width, height, rgba } = event;
    if (typeof id !== "string" || typeof rgba !== "string") return false;
    if (!Number.isInteger(width) || !Number.isInteger(height)) return false;
    const w = width as number, h = height as number;
    if (w < 1 || w > MAX_SHAPE || h < 1 || h > MAX_SHAPE) return false;
    const hotspot = (v: unknown, max: number) => (isNumber(v) ? Math.max(0, Math.min(max, Math.round(v))) : 0);
    const pixels = base64Bytes(rgba, w * h * 4);
    const image = pixels ? this.toImage(pixels, w, h) : null;
    if (this.shapes.size > MAX_CACHED) this.shapes.clear();
    this.shapes.set(id, { image, hotspotX: hotspot(event.hotspotX, w - 1), hotspotY: hotspot(event.hotspotY, h - 1) });
    return true;
  }
}

export function hiddenCursor(): CursorState {
  return { x: 0, y: 0, visible: false, image: null, hotspotX: 0, hotspotY: 0 };
}

// The cursor state of a "cursor" event with a text shape, else null.
export function readCursor(event: Record<string, unknown>, shapes: CursorShapes): CursorState | null {
  if (typeof event.shape !== "string") return null;
  const coordinate = (v: unknown) => (isNumber(v) ? Math.max(0, Math.min(65535, v)) : 0);
  const shape = shapes.get(event.shape);
  return {
    x: coordinate(event.x),
    y: coordinate(event.y),
    visible: event.visible === true,
    image: shape?.image ?? null,
    hotspotX: shape?.hotspotX ?? 0,
    hotspotY: shape?.hotspotY ?? 0,
  };
}

// Whether an event with a `screen` field is for the tile of `screen` (null: single-screen mode).
export function forScreen(event: Record<string, unknown>, screen: number | null): boolean {
  return screen === null || event.screen === screen;
}
