import { describe, expect, it } from "vitest";
import {
  BAND_ROWS, PictureDrawer, changedRects, coefficients, matrixOf, type Matrix,
} from "../../../../../desktop/web/src/lib/session/picture";
import { Picture, Screen, pictureExports as exportsOf } from "./pictures";
import { seeded } from "./random";

// The exact colour of each pixel, rounded.
function exact(p: Picture, m: Matrix): Uint8ClampedArray {
  const c = coefficients(m);
  const out = new Uint8ClampedArray(p.displayWidth * p.displayHeight * 4);
  for (let j = 0; j < p.displayHeight; j++) for (let i = 0; i < p.displayWidth; i++) {
    const y = p.y[j * p.displayWidth + i] - c.y0, u = p.u[(j >> 1) * p.cw + (i >> 1)] - 128, v = p.v[(j >> 1) * p.cw + (i >> 1)] - 128;
    const at = (j * p.displayWidth + i) * 4;
    out[at] = Math.round(c.cy * y + c.crv * v);
    out[at + 1] = Math.round(c.cy * y + c.cgu * u + c.cgv * v);
    out[at + 2] = Math.round(c.cy * y + c.cbu * u);
    out[at + 3] = 255;
  }
  return out;
}

function worstDifference(a: Uint8ClampedArray, b: Uint8ClampedArray): number {
  let worst = 0;
  for (let i = 0; i < a.length; i++) worst = Math.max(worst, Math.abs(a[i] - b[i]));
  return worst;
}

const MATRICES = [
  { name: "BT.601, limited range", colorSpace: { matrix: "smpte170m", fullRange: false } },
  { name: "BT.601, full range", colorSpace: { matrix: "bt470bg", fullRange: true } },
  { name: "BT.709, limited range", colorSpace: { matrix: "bt709", fullRange: false } },
  { name: "BT.709, full range", colorSpace: { matrix: "bt709", fullRange: true } },
];

describe("picture converter", () => {
  for (const build of ["simd", "plain"] as const) {
    for (const { name, colorSpace } of MATRICES) {
      it(`${build}: every colour within 1 of exact ${name}, at odd and even sizes`, async () => {
        const random = seeded(7).next;
        for (const [w, h] of [[2, 2], [3, 5], [17, 9], [33, 31], [64, 48], [1921 % 97, 13]]) {
          const p = new Picture(w, h, colorSpace).noise(random);
          const screen = new Screen(w, h);
          await new PictureDrawer(await exportsOf(build)).draw(p, screen);
          expect(screen.puts).toEqual([{ x: 0, y: 0, w, h }]);
          expect(worstDifference(screen.pixels, exact(p, matrixOf(colorSpace)))).toBeLessThanOrEqual(1);
        }
      });
    }
  }

  it("gives the same bytes with and without SIMD", async () => {
    const p = new Picture(123, 45, { matrix: "bt709", fullRange: false }).noise(seeded(3).next);
    const screens = await Promise.all((["simd", "plain"] as const).map(async (build) => {
      const screen = new Screen(123, 45);
      await new PictureDrawer(await exportsOf(build)).draw(p, screen);
      return screen.pixels;
    }));
    expect(worstDifference(screens[0], screens[1])).toBe(0);
  });
});

describe("drawing only what changed", () => {
  // Each case changes the picture before it; the canvas must then show the new picture exactly
  // as a whole conversion would, having put only the bands that changed.
  const cases: { name: string; w: number; h: number; change(p: Picture): void; rects: { x: number; y: number; w: number; h: number }[] }[] = [
    { name: "nothing", w: 64, h: 40, change: () => {}, rects: [] },
    { name: "the top left pixel", w: 64, h: 40, change: (p) => { p.y[0] ^= 0x40; }, rects: [{ x: 0, y: 0, w: 1, h: 16 }] },
    { name: "the bottom right pixel of an odd size", w: 37, h: 35, change: (p) => { p.y[37 * 35 - 1] ^= 0x40; },
      rects: [{ x: 36, y: 32, w: 1, h: 3 }] },
    { name: "the last column", w: 37, h: 35, change: (p) => { for (let j = 0; j < 35; j++) p.y[j * 37 + 36] ^= 1; },
      rects: [{ x: 36, y: 0, w: 1, h: 35 }] },
    { name: "the first row", w: 50, h: 20, change: (p) => { for (let i = 0; i < 50; i++) p.y[i] ^= 1; },
      rects: [{ x: 0, y: 0, w: 50, h: 16 }] },
    { name: "only chroma, at the right edge of an odd width", w: 37, h: 20, change: (p) => { p.v[p.cw - 1] ^= 0x20; },
      rects: [{ x: 36, y: 0, w: 1, h: 16 }] },
    { name: "only chroma in the middle", w: 64, h: 40, change: (p) => { p.u[10 * p.cw + 5] ^= 0x20; },
      rects: [{ x: 10, y: 16, w: 2, h: 16 }] },
    { name: "a square over two bands", w: 96, h: 64, change: (p) => { p.fill(40, 10, 20, 20, [200, 90, 60]); },
      rects: [{ x: 40, y: 0, w: 20, h: 32 }] },
    { name: "two squares far apart", w: 96, h: 80, change: (p) => { p.fill(3, 1, 5, 5, [200, 90, 60]).fill(70, 66, 9, 9, [30, 200, 20]); },
      rects: [{ x: 2, y: 0, w: 6, h: 16 }, { x: 70, y: 64, w: 10, h: 16 }] },
    { name: "the whole picture", w: 45, h: 33, change: (p) => { p.noise(seeded(11).next); }, rects: [{ x: 0, y: 0, w: 45, h: 33 }] },
  ];
  for (const build of ["simd", "plain"] as const) {
    for (const c of cases) {
      it(`${build}: ${c.name}`, async () => {
        const before = new Picture(c.w, c.h).noise(seeded(5).next);
        const after = before.clone();
        c.change(after);
        const screen = new Screen(c.w, c.h);
        const drawer = new PictureDrawer(await exportsOf(build));
        await drawer.draw(before, screen);
        screen.puts = [];
        const rects = await drawer.draw(after, screen);
        expect(rects).toEqual(c.rects);
        // The puts start on an even column, so a chroma sample is never split.
        for (const [i, r] of rects.entries()) expect(screen.puts[i]).toEqual({ ...r, x: r.x & ~1, w: r.w + (r.x & 1) });
        expect(worstDifference(screen.pixels, exact(after, matrixOf(after.colorSpace)))).toBeLessThanOrEqual(1);
      });
    }
  }

  it("puts a picture whole after a size change, a new matrix or forget()", async () => {
    const drawer = new PictureDrawer(await exportsOf("simd"));
    const small = new Picture(20, 10).noise(seeded(1).next);
    await drawer.draw(small, new Screen(20, 10));
    expect(await drawer.draw(small, new Screen(20, 10))).toEqual([]);
    const large = new Picture(30, 20).noise(seeded(2).next);
    expect(await drawer.draw(large, new Screen(30, 20))).toEqual([{ x: 0, y: 0, w: 30, h: 20 }]);
    const other = large.clone();
    Object.defineProperty(other, "colorSpace", { value: { matrix: "bt709", fullRange: false } });
    expect(await drawer.draw(other, new Screen(30, 20))).toEqual([{ x: 0, y: 0, w: 30, h: 20 }]);
    drawer.forget();
    expect(await drawer.draw(other, new Screen(30, 20))).toEqual([{ x: 0, y: 0, w: 30, h: 20 }]);
    expect(await drawer.draw(other, new Screen(30, 20))).toEqual([]);
  });

  it("takes only I420 pictures", async () => {
    const drawer = new PictureDrawer(await exportsOf("plain"));
    expect(drawer.accepts(new Picture(4, 4))).toBe(true);
    expect(drawer.accepts({ ...new Picture(4, 4), format: "NV12", copyTo: () => Promise.resolve() })).toBe(false);
    expect(drawer.accepts({ displayWidth: 4, displayHeight: 4, close() {} })).toBe(false);
  });

  it("joins consecutive changed bands across their columns", () => {
    const bands = Int32Array.from([-1, -1, 4, 9, 2, 5, -1, -1, 7, 7]);
    expect(changedRects(bands, 5, BAND_ROWS, 70)).toEqual([{ x: 2, y: 16, w: 8, h: 32 }, { x: 7, y: 64, w: 1, h: 6 }]);
  });
});
