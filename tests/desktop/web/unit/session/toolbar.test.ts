import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { requestCtrlAltDelete } from "../../../../../desktop/web/src/lib/session/actions";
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

describe("Ctrl+Alt+Delete", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  function run(states: (string | Error)[], alive = () => true) {
    const said: string[] = [], paths: string[] = [];
    let polls = 0;
    const api = async <T,>(path: string, method = "GET", body?: unknown): Promise<T> => {
      paths.push(`${method} ${path} ${body ? JSON.stringify(body) : ""}`.trim());
      if (method === "POST") return { id: "a 1" } as T;
      const next = states[Math.min(polls++, states.length - 1)];
      if (next instanceof Error) throw next;
      return { state: next, detail: next === "failed" ? "" : undefined } as T;
    };
    const done = requestCtrlAltDelete(api, "s/1", alive, (t) => said.push(t));
    return { done, said, paths, polls: () => polls };
  }

  it("polls every 500 ms until Windows accepted it", async () => {
    const r = run(["pending", "pending", "completed"]);
    await vi.advanceTimersByTimeAsync(1500);
    await r.done;
    expect(r.said).toEqual(["Requesting Ctrl+Alt+Delete…", "Ctrl+Alt+Delete request sent to Windows"]);
    expect(r.paths).toEqual([
      'POST /v1/remote/sessions/s%2F1/actions {"kind":"sas"}',
      ...Array(3).fill("GET /v1/remote/sessions/s%2F1/actions/a%201"),
    ]);
  });

  it.each([
    [["failed"], "Windows could not send Ctrl+Alt+Delete"],
    [[new Error("Session not found")], "Session not found"],
  ])("ends with %j", async (states, text) => {
    const r = run(states);
    await vi.advanceTimersByTimeAsync(500);
    await r.done;
    expect(r.said.at(-1)).toBe(text);
  });

  it("a request still pending after 90 polls expires", async () => {
    const r = run(["pending"]);
    await vi.advanceTimersByTimeAsync(45_000);
    await r.done;
    expect(r.polls()).toBe(90);
    expect(r.said.at(-1)).toBe("Ctrl+Alt+Delete request expired");
  });

  it("stops silently when the view goes", async () => {
    let alive = true;
    const r = run(["pending"], () => alive);
    await vi.advanceTimersByTimeAsync(1000);
    alive = false;
    await vi.advanceTimersByTimeAsync(45_000);
    await r.done;
    expect(r.said).toEqual(["Requesting Ctrl+Alt+Delete…"]);
  });
});
