import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AnnotationBatcher, type AnnotateMessage } from "../../../../../desktop/web/src/lib/session/annotation";
import { OVERFLOW_ORDER, inMenu, overflowStep, type OverflowState, type ToolbarMeasure } from "../../../../../desktop/web/src/lib/session/overflow";

describe("annotation batcher", () => {
  let sent: [number, AnnotateMessage][];
  let b: AnnotationBatcher;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
    sent = [];
    b = new AnnotationBatcher((m) => sent.push([Date.now() - 1_000_000, m]));
  });
  afterEach(() => { b.dispose(); vi.useRealTimers(); });

  it("sends 64 laser points at once without waiting 33 ms", () => {
    for (let i = 0; i < 64; i++) b.move("laser", 0, i, i);
    expect(sent).toHaveLength(1);
    expect(sent[0][0]).toBe(0);
    expect(sent[0][1].points).toHaveLength(64);
    expect(sent[0][1]).toMatchObject({ type: "annotate", mode: "laser", screen: 0 });
    expect(sent[0][1]).not.toHaveProperty("stroke");
  });

  it("laser moves wait 33 ms, counted from the last send", () => {
    b.move("laser", 0, 1, 1); // nothing sent before: no wait
    vi.advanceTimersByTime(0);
    expect(sent.map(([t, m]) => [t, m.points])).toEqual([[0, [[1, 1]]]]);
    vi.advanceTimersByTime(20);
    b.move("laser", 0, 2, 2);
    b.move("laser", 0, 3, 3);
    vi.advanceTimersByTime(12);
    expect(sent).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sent.map(([t, m]) => [t, m.points])).toEqual([[0, [[1, 1]]], [33, [[2, 2], [3, 3]]]]);
  });

  it("a point of another screen sends the open batch", () => {
    b.move("laser", 0, 1, 1);
    b.move("laser", 1, 2, 2);
    expect(sent.map(([, m]) => [m.screen, m.points])).toEqual([[0, [[1, 1]]]]);
    vi.advanceTimersByTime(33);
    expect(sent.map(([, m]) => m.screen)).toEqual([0, 1]);
  });

  it("a pen stroke: press at once, moves every 50 ms, release sends at once; strokes count up", () => {
    b.move("pen", 0, 9, 9); // not drawing: ignored
    b.press("pen", 0, 1, 1);
    expect(sent).toHaveLength(0);
    vi.advanceTimersByTime(0);
    expect(sent.map(([t, m]) => [t, m.stroke, m.points])).toEqual([[0, 1, [[1, 1]]]]);
    b.move("pen", 0, 2, 2);
    vi.advanceTimersByTime(10);
    b.release(0, 3, 3);
    expect(sent.map(([, m]) => [m.mode, m.stroke, m.points])).toEqual([["pen", 1, [[1, 1]]], ["pen", 1, [[2, 2], [3, 3]]]]);
    b.press("pen", 0, 4, 4);
    vi.advanceTimersByTime(0);
    expect(sent[2][1].stroke).toBe(2);
    b.cancel();
    expect(b.drawing).toBe(false);
  });

  it("the laser keep-alive repeats the last point while the pointer rests, for 15 s", () => {
    b.startKeepAlive();
    b.move("laser", 0, 7, 7);
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveLength(1); // 1900 ms have not passed
    vi.advanceTimersByTime(1000);
    expect(sent.map(([t, m]) => [t, m.points])).toEqual([[0, [[7, 7]]], [2000, [[7, 7]]]]);
    vi.advanceTimersByTime(30_000);
    expect(sent.map(([t]) => t)).toEqual([0, 2000, 4000, 6000, 8000, 10000, 12000, 14000]);
  });
});

describe("toolbar overflow", () => {
  const all = [...OVERFLOW_ORDER];
  const widths = { clipboard: 40, files: 40, sas: 60, tools: 50, window: 70, chat: 30 };
  const measure = (overflow: number, spacer: number): ToolbarMeasure => ({ overflow, spacer, widths });

  it("narrowing moves chat first, then window, tools…", () => {
    let s: OverflowState = { moved: 0, wrapped: false };
    const order: string[][] = [];
    for (let i = 0; i < 3; i++) { s = overflowStep(s, measure(10, 0), all)!; order.push(inMenu(s, all)); }
    expect(order).toEqual([["chat"], ["window", "chat"], ["tools", "window", "chat"]]);
  });

  it.each([
    ["0.5 px is not an overflow", { moved: 0, wrapped: false }, measure(0.5, 0), undefined],
    ["all in the menu: the toolbar wraps", { moved: 6, wrapped: false }, measure(3, 0), { moved: 6, wrapped: true }],
    ["wrapped stays", { moved: 6, wrapped: true }, measure(3, 0), undefined],
    ["chat returns with 24 px to spare", { moved: 1, wrapped: false }, measure(0, 54), { moved: 0, wrapped: false }],
    ["not with 23", { moved: 1, wrapped: false }, measure(0, 53), undefined],
    ["window comes back before chat", { moved: 2, wrapped: false }, measure(0, 94), { moved: 1, wrapped: false }],
  ])("%s", (_, state, m, want) => expect(overflowStep(state, m, all)).toEqual(want));

  it("absent groups take no place in the order", () => {
    const present = ["clipboard", "window"] as const;
    expect(inMenu({ moved: 1, wrapped: false }, present)).toEqual(["window"]);
    expect(overflowStep({ moved: 2, wrapped: false }, measure(1, 0), present)).toEqual({ moved: 2, wrapped: true });
  });
});
