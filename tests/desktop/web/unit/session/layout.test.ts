import { memoryStorage } from "./memory";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  actualSize, allScreens, canTick, canUntick, canvasScreens, firstScreenSize, fitSize, normalShown, readScreens, screensChangedText, screensLabel,
  streamsOf, switchTarget, tiledLayout, viewLayout,
} from "../../../../../desktop/web/src/lib/session/layout";
import { readDisplayModes, resolutionResultText } from "../../../../../desktop/web/src/lib/session/resolution";
import { LayoutGate, type LayoutSeen } from "../../../../../desktop/web/src/lib/session/acknowledgement";
import {
  PLACEMENT_PREFIX, PlacementKeeper, placementKey, placementToStore, popoutPlacement, readPlacement, type WindowState,
} from "../../../../../desktop/web/src/lib/session/placement";

const hd = (x: number, y = 0, name = "Screen") => ({ name, width: 1920, height: 1080, x, y });

describe("tiles", () => {
  it("two side-by-side 1920 × 1080 screens in 1000 × 600 give a 1000 × 281 grid of 494 × 275 tiles", () => {
    const l = tiledLayout([hd(0), hd(1920)], [0, 1], { width: 1000, height: 600 });
    expect([l.width, l.height]).toEqual([1000, 281]);
    expect(l.tiles).toEqual([
      { key: "0", screen: 0, left: 3, top: 3, width: 494, height: 275 },
      { key: "1", screen: 1, left: 503, top: 3, width: 494, height: 275 },
    ]);
  });

  it.each([
    ["stacked screens", [hd(0), hd(0, 1080)], [0, 1], { width: 1000, height: 600 }, [533, 600]],
    ["a screen left of the origin", [hd(0), hd(-1920)], [0, 1], { width: 1000, height: 600 }, [1000, 281]],
    ["a screen without a size is left out", [hd(0), { name: "x", width: 0, height: 0, x: 1920, y: 0 }], [0, 1], { width: 1000, height: 600 }, [1000, 562]],
    ["an empty stage", [hd(0), hd(1920)], [0, 1], { width: 0, height: 0 }, [0, 0]],
  ])("%s", (_, screens, streams, stage, grid) => {
    const l = tiledLayout(screens, streams, stage);
    expect([l.width, l.height]).toEqual(grid);
  });

  it("tiles only with two or more streams; one stream is sized by the mode", () => {
    const one = viewLayout({ screens: [hd(0)], streams: [null], stage: { width: 1000, height: 600 }, mode: "fit", picture: { width: 1920, height: 1080 }, dpr: 1 });
    expect(one.tiles).toEqual([{ key: "one", screen: null, left: 0, top: 0, width: 1000, height: 562 }]);
    const stretch = viewLayout({ screens: [hd(0)], streams: [0], stage: { width: 1000, height: 600 }, mode: "stretch", picture: { width: 1920, height: 1080 }, dpr: 1 });
    expect(stretch.tiles[0]).toMatchObject({ key: "0", width: 1000, height: 600 });
    const nothing = viewLayout({ screens: [hd(0)], streams: [0], stage: { width: 800, height: 500 }, mode: "fit", dpr: 1 });
    expect(nothing.tiles[0]).toMatchObject({ width: 800, height: 500 });
  });
});

describe("canvas tiles", () => {
  it("place each tile by its style and label them only when tiled", () => {
    const tiled = tiledLayout([hd(0), hd(1920)], [0, 1], { width: 1000, height: 600 });
    expect(canvasScreens(tiled)).toEqual([
      { index: 0, label: "Screen 1", style: { left: 3, top: 3, width: 494, height: 275 } },
      { index: 1, label: "Screen 2", style: { left: 503, top: 3, width: 494, height: 275 } },
    ]);
    const one = viewLayout({ screens: [hd(0)], streams: [null], stage: { width: 1000, height: 600 }, mode: "fit", picture: { width: 1920, height: 1080 }, dpr: 1 });
    expect(canvasScreens(one)).toEqual([{ index: null, style: { left: 0, top: 0, width: 1000, height: 562 } }]);
    const window = viewLayout({ screens: [hd(0), hd(1920)], streams: [1], stage: { width: 1000, height: 600 }, mode: "stretch", dpr: 1 });
    expect(canvasScreens(window)).toEqual([{ index: 1, style: { left: 0, top: 0, width: 1000, height: 600 } }]);
  });
});

describe("sizing", () => {
  it.each([
    [{ width: 1000, height: 600 }, { width: 1920, height: 1080 }, { width: 1000, height: 562 }],
    [{ width: 3000, height: 3000 }, { width: 800, height: 600 }, { width: 3000, height: 2250 }],
    [{ width: 0, height: 600 }, { width: 800, height: 600 }, { width: 0, height: 0 }],
  ])("fit %j of %j", (stage, picture, want) => expect(fitSize(stage, picture)).toEqual(want));

  it.each([
    [{ width: 1920, height: 1080 }, { width: 960, height: 540 }, 50, 2, { width: 960, height: 540 }],
    [undefined, { width: 960, height: 540 }, 50, 1, { width: 1920, height: 1080 }],
    [undefined, { width: 960, height: 540 }, 5, 1, { width: 9600, height: 5400 }],
    [undefined, { width: 960, height: 540 }, undefined, 1.5, { width: 640, height: 360 }],
    [{ width: 0, height: 0 }, { width: 1, height: 1 }, 100, 4, { width: 1, height: 1 }],
  ])("1:1 of %j, picture %j, scale %s, ratio %s", (descriptor, picture, scale, dpr, want) => {
    expect(actualSize(descriptor, picture, scale, dpr)).toEqual(want);
  });
});

describe("layout acknowledgement", () => {
  function gate(enabled = true) {
    const sent: LayoutSeen[] = [];
    const g = new LayoutGate(enabled, (m) => sent.push(m));
    return { g, sent };
  }

  type Step = ["ready"] | ["screens", unknown] | ["select"] | ["streams", string[]] | ["drawn", string] | ["marker", string, number];
  const run = (g: LayoutGate, steps: Step[]) => {
    for (const s of steps) {
      if (s[0] === "ready") g.ready(true, false);
      else if (s[0] === "screens") g.screens(s[1]);
      else if (s[0] === "select") g.selectScreen();
      else if (s[0] === "streams") g.setStreams(s[1]);
      else if (s[0] === "drawn") g.frameDrawn(s[1]);
      else g.layoutShown(s[1], s[2]);
    }
  };

  it.each<[string, Step[], string, boolean, LayoutSeen[]]>([
    ["no frame yet", [["ready"], ["streams", ["one"]]], "one", true, [{ type: "layoutSeen", layout: 0 }]],
    ["first frame of layout 0", [["ready"], ["streams", ["one"]], ["marker", "one", 0]], "one", false,
      [{ type: "layoutSeen", layout: 0 }, { type: "layoutSeen", layout: 0 }]],
    ["a frame without a marker", [["ready"], ["streams", ["one"]], ["drawn", "one"]], "one", false, [{ type: "layoutSeen", layout: 0 }]],
    ["a screen switch is pending", [["ready"], ["streams", ["one"]], ["drawn", "one"], ["select"]], "one", true, [{ type: "layoutSeen", layout: 0 }]],
    ["screens ends the switch", [["ready"], ["streams", ["one"]], ["drawn", "one"], ["select"], ["screens", 0]], "one", false, [{ type: "layoutSeen", layout: 0 }]],
    ["a new layout blocks until its marker is drawn", [["ready"], ["streams", ["0"]], ["marker", "0", 0], ["screens", 2]], "0", true,
      [{ type: "layoutSeen", layout: 0 }, { type: "layoutSeen", layout: 0, screen: 0 }]],
    ["the marker of the new layout opens it", [["ready"], ["streams", ["0"]], ["marker", "0", 0], ["screens", 2], ["marker", "0", 2]], "0", false,
      [{ type: "layoutSeen", layout: 0 }, { type: "layoutSeen", layout: 0, screen: 0 }, { type: "layoutSeen", layout: 2, screen: 0 }]],
    ["a marker of 3 after 5 was announced acknowledges 3", [["ready"], ["streams", ["one"]], ["screens", 5], ["marker", "one", 3]], "one", true,
      [{ type: "layoutSeen", layout: 0 }, { type: "layoutSeen", layout: 3 }]],
    ["a marker ahead of the announcement waits for it", [["ready"], ["streams", ["one"]], ["marker", "one", 4], ["screens", 4]], "one", false,
      [{ type: "layoutSeen", layout: 0 }, { type: "layoutSeen", layout: 0 }, { type: "layoutSeen", layout: 4 }]],
    ["values only grow per key", [["ready"], ["streams", ["one"]], ["marker", "one", 2], ["screens", 2], ["marker", "one", 1], ["screens", 1]], "one", false,
      [{ type: "layoutSeen", layout: 0 }, { type: "layoutSeen", layout: 0 }, { type: "layoutSeen", layout: 2 }]],
    ["screens without a layout number changes nothing", [["ready"], ["streams", ["one"]], ["drawn", "one"], ["select"], ["screens", undefined]], "one", true,
      [{ type: "layoutSeen", layout: 0 }]],
  ])("%s", (_, steps, key, blocked, sent) => {
    const t = gate();
    run(t.g, steps);
    expect(t.g.blocked(key)).toBe(blocked);
    expect(t.sent).toEqual(sent);
  });

  it("tells only a stream's first drawn frame, which may open it", () => {
    const t = gate();
    run(t.g, [["ready"], ["streams", ["0", "1"]]]);
    expect(t.g.frameDrawn("0")).toBe(true);
    expect(t.g.blockedKeys()).toEqual(["1"]);
    expect(t.g.frameDrawn("0")).toBe(false);
  });

  it("a Host without layoutAck never blocks and is never told", () => {
    const t = gate(false);
    t.g.ready(false, false);
    run(t.g, [["streams", ["one", "1"]], ["select"], ["screens", 4], ["marker", "one", 4]]);
    expect(t.g.blocked("one")).toBe(false);
    expect(t.g.allBlocked()).toBe(false);
    expect(t.sent).toEqual([]);
  });

  it("a replayed ready keeps what was shown; a tile that goes forgets its key", () => {
    const t = gate();
    run(t.g, [["ready"], ["streams", ["0", "1"]], ["marker", "0", 0], ["marker", "1", 0]]);
    t.g.ready(true, true);
    expect(t.g.blockedKeys()).toEqual([]);
    t.g.setStreams(["0"]);
    t.g.setStreams(["0", "1"]);
    expect(t.g.blockedKeys()).toEqual(["1"]);
    expect(t.g.allBlocked()).toBe(false);
    t.g.screens(1);
    expect(t.g.allBlocked()).toBe(true);
  });
});

describe("screens", () => {
  it.each([
    [[0, 1], 2, "All screens"], [[1], 3, "Screen 2"], [[0, 2], 3, "Screens 1, 3"], [[0, 1, 2], 4, "Screens"], [[0], 1, "Screen 1"],
  ])("label of %j of %i", (shown, count, label) => expect(screensLabel(shown, count)).toBe(label));

  it("with five screens a fifth box cannot be ticked once four are shown or popped", () => {
    expect(canTick([0, 1, 2], [3], 4)).toBe(false);
    expect(canTick([0, 1, 2], [], 4)).toBe(true);
    expect(canTick([0, 1, 2, 3], [], 3)).toBe(true);
    expect(canUntick([2], 2)).toBe(false);
    expect(canUntick([1, 2], 2)).toBe(true);
    expect(allScreens([2, 3], 5, true)).toEqual([0, 1, 2, 3]);
    expect(allScreens([2, 3], 5, false)).toEqual([2]);
  });

  it.each([
    [[], 1, 3, [1]], [[7, 1, 1], 0, 3, [1]], [[], 5, 2, [1]], [[9], 0, 0, [0]],
  ])("shown %j with selected %i of %i", (shown, selected, count, want) => expect(normalShown(shown, selected, count)).toEqual(want));

  it("streams leave out popped screens and indices beyond the list", () => {
    expect(streamsOf([0, 1, 3], [1], 3)).toEqual([0]);
  });

  it.each([
    [{ count: 3, selected: 2, multi: false, shown: [], popped: [] }, 0],
    [{ count: 3, selected: 0, multi: true, shown: [0], popped: [1] }, 2],
    [{ count: 2, selected: 0, multi: true, shown: [0], popped: [1] }, undefined],
    [{ count: 3, selected: 0, multi: true, shown: [0, 1], popped: [] }, 2],
    [{ count: 1, selected: 0, multi: false, shown: [], popped: [] }, undefined],
  ])("switch from %j", (opts, want) => expect(switchTarget(opts)).toBe(want));

  it("says when the selected screen changed", () => {
    const a = { ...hd(0), name: "DISPLAY1" }, b = { ...hd(0), name: "DISPLAY2", width: 1280, height: 1024 };
    expect(screensChangedText(a, a)).toBeUndefined();
    expect(screensChangedText(a, b)).toBe("The remote screens changed. Now showing DISPLAY2 (1280 × 1024).");
    expect(screensChangedText(a, { ...b, name: "Dell 1280 × 1024" })).toBe("The remote screens changed. Now showing Dell 1280 × 1024.");
  });

  it("reads untrusted screen lists", () => {
    expect(readScreens([{ name: 3, width: "x", height: 10 }, null])).toEqual([
      { name: "Screen 1", width: 0, height: 10, x: 0, y: 0 }, { name: "Screen 2", width: 0, height: 0, x: 0, y: 0 },
    ]);
    expect(readScreens("nope")).toEqual([]);
  });

  it("finds the first screen of a saved view", () => {
    const ready = { type: "ready", screens: [hd(0), { ...hd(1920), width: 2560, height: 1440 }] };
    expect(firstScreenSize({ events: [ready] })).toEqual({ width: 1920, height: 1080 });
    expect(firstScreenSize({ events: [ready, { type: "screens", screens: ready.screens, selected: 1 }] })).toEqual({ width: 2560, height: 1440 });
    expect(firstScreenSize({ events: [{ type: "screens", screens: [{ width: 0, height: 0 }] }] })).toBeUndefined();
    expect(firstScreenSize({ events: "x" })).toBeUndefined();
  });
});

describe("placements", () => {

  it.each([
    ["h1", "PC", undefined, "h1"], [undefined, "PC", undefined, "PC"], ["h1", "PC", 0, "h1#screen0"], [null, "PC", 2, "PC#screen2"],
  ])("key of %s %s %s", (host, name, screen, key) => expect(placementKey(host, name, screen)).toBe(key));

  it.each([
    [{ width: 1920, height: 1080 }, 1280, 816],
    [{ width: 640, height: 480 }, 800, 696],
    [{ width: 1000, height: 0 }, 1280, 816],
    [undefined, 1280, 816],
  ])("window size for %j", (screen, width, height) => {
    expect(popoutPlacement(undefined, "k", screen)).toEqual({ width, height, saved: null });
  });

  it.each([
    ["a width of 0 is ignored", { x: 1, y: 2, width: 0, height: 5 }, null],
    ["fractions are ignored", { x: 1.5, y: 2, width: 9, height: 5 }, null],
    ["maximized only when true", { x: 1, y: 2, width: 9, height: 5, maximized: "yes" }, { x: 1, y: 2, width: 9, height: 5, maximized: false }],
  ])("stored placement: %s", (_, stored, want) => {
    expect(readPlacement(memoryStorage({ [`${PLACEMENT_PREFIX}k`]: JSON.stringify(stored) }), "k")).toEqual(want);
  });

  it.each<[string, WindowState, boolean, unknown]>([
    ["full screen stores nothing", { fullscreen: true, maximized: false, x: 0, y: 0, width: 9, height: 9 }, true, undefined],
    ["maximised without a stored placement stores nothing", { fullscreen: false, maximized: true, x: 0, y: 0, width: 9, height: 9 }, false, undefined],
    ["maximised keeps the normal window's place", { fullscreen: false, maximized: true, x: 0, y: 0, width: 9, height: 9 }, true,
      { x: 10, y: 20, width: 800, height: 600, maximized: true }],
    ["a normal window stores its place", { fullscreen: false, maximized: false, x: 5, y: 6, width: 700, height: 500 }, true,
      { x: 5, y: 6, width: 700, height: 500, maximized: false }],
  ])("%s", (_, state, hasStored, want) => {
    const stored = hasStored ? { x: 10, y: 20, width: 800, height: 600, maximized: false } : null;
    expect(placementToStore(state, stored)).toEqual(want);
  });

  describe("keeper", () => {
    beforeEach(() => { vi.useFakeTimers(); });
    afterEach(() => { vi.useRealTimers(); });

    it("stores once the window has been still for 400 ms", async () => {
      const storage = memoryStorage();
      let reads = 0;
      const k = new PlacementKeeper(storage, "h1", async () => { reads++; return { fullscreen: false, maximized: false, x: reads, y: 0, width: 900, height: 700 }; });
      k.moved();
      await vi.advanceTimersByTimeAsync(300);
      k.moved();
      await vi.advanceTimersByTimeAsync(399);
      expect(reads).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(reads).toBe(1);
      expect(readPlacement(storage, "h1")).toEqual({ x: 1, y: 0, width: 900, height: 700, maximized: false });
      k.dispose();
    });
  });
});

describe("resolution", () => {
  it("reads the Host's modes and skips the unreadable ones", () => {
    expect(readDisplayModes({ screen: 1, modes: [{ width: 1920, height: 1080 }, { width: -1, height: 5 }, "x"], current: { width: 1920, height: 1080 }, changed: 1 }))
      .toEqual({ screen: 1, modes: [{ width: 1920, height: 1080 }], current: { width: 1920, height: 1080 }, own: undefined, changed: false, error: undefined });
    expect(readDisplayModes({ screen: "1" })).toBeUndefined();
  });

  it.each([
    [{ error: "not allowed" }, "Resolution: not allowed"],
    [{ changed: true, current: { width: 1280, height: 720 }, own: { width: 1920, height: 1080 } }, "DISPLAY1 now shows 1280 × 720 for this session. It goes back when the session ends."],
    [{ changed: false, current: { width: 1920, height: 1080 }, own: { width: 2560, height: 1440 } }, "DISPLAY1 is back to its own resolution, 2560 × 1440."],
    [{ changed: false, current: { width: 1920, height: 1080 } }, "DISPLAY1 is back to its own resolution, 1920 × 1080."],
  ])("answer %j", (m, text) => expect(resolutionResultText("DISPLAY1", m)).toBe(text));
});
