import { describe, expect, it } from "vitest";
import { CursorShapes, readCursor, readFeatures, readVideoStats } from "../../../../../desktop/web/src/lib/session/events";
import { seeded } from "./random";

const rgba = (w: number, h: number) => Buffer.alloc(w * h * 4, 7).toString("base64");
const image = (pixels: Uint8ClampedArray, w: number, h: number) => `img ${w}x${h} ${pixels.length}`;

describe("Host features", () => {
  it("sets the named flags, ignores what is not a known text, and is all false without a list", () => {
    const flags = readFeatures(["video2", "cursor", 7, null, "unknown", { audio: true }, "audio"]);
    expect(Object.entries(flags).filter(([, v]) => v).map(([k]) => k)).toEqual(["video2", "cursor", "audio"]);
    expect(Object.values(readFeatures(undefined)).some(Boolean)).toBe(false);
    expect(Object.values(readFeatures("video2")).some(Boolean)).toBe(false);
  });
});

describe("videoStats", () => {
  it("reads the Host's figures with their defaults", () => {
    expect(readVideoStats({ rttMs: 12, fps: 58, targetKbps: 6500, scale: 75, width: 1920, height: 1080, encoder: "x".repeat(130) })).toEqual({
      rttMs: 12, hostFps: 58, targetMbps: 6.5, scale: 75, width: 1920, height: 1080, encoder: "x".repeat(120),
    });
    expect(readVideoStats({ rttMs: "12", fps: null, scale: Infinity, encoder: 3 })).toEqual({ hostFps: 0, scale: 100 });
  });
});

describe("cursor shapes", () => {
  const cases: [string, Record<string, unknown>, { taken: boolean; image?: boolean; hotspot?: [number, number] }][] = [
    ["a good shape", { id: "a", width: 32, height: 32, rgba: rgba(32, 32), hotspotX: 3, hotspotY: 4 }, { taken: true, image: true, hotspot: [3, 4] }],
    ["a hotspot beyond the shape", { id: "a", width: 8, height: 6, rgba: rgba(8, 6), hotspotX: 50, hotspotY: -3 }, { taken: true, image: true, hotspot: [7, 0] }],
    ["no hotspot", { id: "a", width: 8, height: 6, rgba: rgba(8, 6) }, { taken: true, image: true, hotspot: [0, 0] }],
    ["96 pixels wide", { id: "a", width: 96, height: 1, rgba: rgba(96, 1) }, { taken: true, image: true }],
    ["97 pixels wide", { id: "a", width: 97, height: 1, rgba: rgba(97, 1) }, { taken: false }],
    ["no height", { id: "a", width: 5, height: 0, rgba: "" }, { taken: false }],
    ["a numeric id", { id: 5, width: 5, height: 5, rgba: rgba(5, 5) }, { taken: false }],
    ["pixels that are not text", { id: "a", width: 5, height: 5, rgba: [1, 2] }, { taken: false }],
    ["pixels of the wrong length", { id: "a", width: 5, height: 5, rgba: rgba(5, 4) }, { taken: true, image: false }],
    ["pixels that are not base64", { id: "a", width: 1, height: 1, rgba: "!!!!!!!!" }, { taken: true, image: false }],
    ["a huge claimed size", { id: "a", width: 1e9, height: 1e9, rgba: "AAAA" }, { taken: false }],
  ];
  for (const [name, event, want] of cases) {
    it(`${want.taken ? "caches" : "ignores"} ${name}`, () => {
      const shapes = new CursorShapes(image);
      expect(shapes.take(event)).toBe(want.taken);
      const shape = shapes.get("a");
      if (!want.taken) return expect(shape).toBeUndefined();
      expect(shape!.image !== null).toBe(want.image);
      if (want.hotspot) expect([shape!.hotspotX, shape!.hotspotY]).toEqual(want.hotspot);
    });
  }

  it("leaves the shape without an image when it cannot be drawn", () => {
    const shapes = new CursorShapes(() => null);
    shapes.take({ id: "a", width: 1, height: 1, rgba: rgba(1, 1) });
    expect(shapes.get("a")).toEqual({ image: null, hotspotX: 0, hotspotY: 0 });
  });

  it("empties the cache before storing a 66th shape", () => {
    const shapes = new CursorShapes(image);
    for (let i = 0; i < 65; i++) shapes.take({ id: `s${i}`, width: 1, height: 1, rgba: rgba(1, 1) });
    expect(shapes.size).toBe(65);
    shapes.take({ id: "s65", width: 1, height: 1, rgba: rgba(1, 1) });
    expect(shapes.size).toBe(1);
    expect(shapes.get("s0")).toBeUndefined();
    expect(shapes.get("s65")).toBeDefined();
  });
});

describe("cursor events", () => {
  const shapes = new CursorShapes(image);
  shapes.take({ id: "arrow", width: 4, height: 4, rgba: rgba(4, 4), hotspotX: 1, hotspotY: 2 });
  const cases: [string, Record<string, unknown>, unknown][] = [
    ["a known shape", { shape: "arrow", x: 100, y: 200, visible: true }, { x: 100, y: 200, visible: true, image: "img 4x4 64", hotspotX: 1, hotspotY: 2 }],
    ["coordinates out of range", { shape: "arrow", x: -5, y: 70000, visible: true }, { x: 0, y: 65535, visible: true, image: "img 4x4 64", hotspotX: 1, hotspotY: 2 }],
    ["visible only when exactly true", { shape: "arrow", x: 1, y: 1, visible: "true" }, { x: 1, y: 1, visible: false, image: "img 4x4 64", hotspotX: 1, hotspotY: 2 }],
    ["an unknown shape", { shape: "beam", x: 1, y: 1, visible: true }, { x: 1, y: 1, visible: true, image: null, hotspotX: 0, hotspotY: 0 }],
    ["no shape text", { shape: 3, x: 1, y: 1 }, null],
  ];
  for (const [name, event, want] of cases) {
    it(`reads ${name}`, () => expect(readCursor(event, shapes)).toEqual(want));
  }
});

describe("random session events", () => {
  it("never make a reader throw", () => {
    const r = seeded(4903);
    const values = [null, undefined, true, false, 0, -1, 1.5, 97, 1e9, NaN, "", "a", "AAAA", [], {}, ["video2"], rgba(2, 2)];
    const pick = () => values[r.int(values.length)];
    const shapes = new CursorShapes(image);
    for (let i = 0; i < 5000; i++) {
      const event: Record<string, unknown> = {
        id: pick(), width: r.next() < 0.5 ? 2 : pick(), height: r.next() < 0.5 ? 2 : pick(), rgba: pick(),
        hotspotX: pick(), hotspotY: pick(), shape: r.next() < 0.5 ? "a" : pick(), x: pick(), y: pick(), visible: pick(),
        rttMs: pick(), fps: pick(), targetKbps: pick(), scale: pick(), encoder: pick(), features: pick(),
      };
      expect(() => {
        shapes.take(event);
        const cursor = readCursor(event, shapes);
        if (cursor) {
          expect(cursor.x).toBeGreaterThanOrEqual(0);
          expect(cursor.y).toBeLessThanOrEqual(65535);
        }
        readVideoStats(event);
        readFeatures(event.features);
      }).not.toThrow();
      expect(shapes.size).toBeLessThanOrEqual(65);
    }
  });
});
