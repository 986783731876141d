import { describe, expect, it } from "vitest";
import { EdgeScroll, edgeDepth } from "../../../../../desktop/web/src/lib/session/edgeScroll";

describe("edge zones", () => {
  const cases: [string, [number, number, number, number, boolean], number][] = [
    ["the middle", [500, 1000, 100, 500, false], 0],
    ["the right edge", [1000, 1000, 100, 500, false], 1],
    ["halfway into the right zone of 72 pixels", [964, 1000, 100, 500, false], 0.5],
    ["the left edge", [0, 1000, 100, 500, false], -1],
    ["the left edge with nothing more to scroll", [0, 1000, 0, 500, false], 0],
    ["the right edge scrolled to the end", [1000, 1000, 500, 500, false], 0],
    ["a small stage's zone of a sixth", [290, 300, 10, 500, false], 0.8],
    ["outside before scrolling", [1100, 1000, 100, 500, false], 0],
    ["outside while scrolling", [1100, 1000, 100, 500, true], 1],
  ];
  for (const [name, args, want] of cases) it(`gives ${want} at ${name}`, () => expect(edgeDepth(...args)).toBeCloseTo(want));
});

describe("edge scrolling", () => {
  const stage = { width: 1000, height: 600, left: 100, top: 100, maxLeft: 900, maxTop: 500 };

  it("starts 200 ms after the pointer entered a zone, ramps up over 350 ms and then runs at full speed", () => {
    const e = new EdgeScroll();
    const at = { x: 1000, y: 300 };
    expect(e.step(0, at, stage, false)).toBeNull();
    expect(e.step(200, at, stage, false)).toBeNull();
    // Halfway through the ramp the smoothstep is 0.5; each frame counts at most 50 ms.
    const half = e.step(375, at, stage, false)!;
    expect(half.left).toBeCloseTo(100 + 1500 * 0.5 * 0.05);
    expect(half.top).toBe(100);
    const full = e.step(1000, at, { ...stage, left: half.left }, false)!;
    expect(full.left - half.left).toBeCloseTo(1500 * 0.05);
  });

  it("runs at 120 pixels a second at the inner end of the zone, towards the start with a negative depth", () => {
    const e = new EdgeScroll();
    const at = { x: 500, y: 0.0001 };
    e.step(0, at, stage, false);
    e.step(990, at, stage, false);
    const next = e.step(1000, at, stage, false)!;
    expect(next.top).toBeCloseTo(100 - 1500 * 0.01, 1);
    const inner = new EdgeScroll();
    const edge = { x: 500, y: 72 - 1e-9 };
    inner.step(0, edge, stage, false);
    inner.step(990, edge, stage, false);
    expect(inner.step(1000, edge, stage, false)!.top).toBeCloseTo(100 - 120 * 0.01, 3);
  });

  it("stops during a local drag, outside the zones and at the end of the picture", () => {
    const e = new EdgeScroll();
    e.step(0, { x: 1000, y: 300 }, stage, false);
    expect(e.step(600, { x: 1000, y: 300 }, stage, true)).toBeNull();
    expect(e.active).toBe(false);
    expect(e.step(700, { x: 500, y: 300 }, stage, false)).toBeNull();
    const end = new EdgeScroll();
    end.step(0, { x: 1000, y: 300 }, { ...stage, left: 899.5 }, false);
    end.step(600, { x: 1000, y: 300 }, { ...stage, left: 899.5 }, false);
    expect(end.step(650, { x: 1000, y: 300 }, { ...stage, left: 899.5 }, false)!.left).toBe(900);
  });

  it("takes over a scroll position something else changed", () => {
    const e = new EdgeScroll();
    const at = { x: 1000, y: 300 };
    e.step(0, at, stage, false);
    e.step(600, at, stage, false);
    const next = e.step(650, at, { ...stage, left: 400 }, false)!;
    expect(next.left).toBeCloseTo(400 + 1500 * 0.05);
  });
});
