import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BarSize, barTitle, displayName, type BarInputs, type SessionBox } from "../../../../../desktop/web/src/lib/host/bar";

// The session box as a log of what the bar asked of it.
function recordingBox() {
  const log: string[] = [];
  const box: SessionBox = {
    compact: (c) => log.push(`compact ${c}`),
    title: (t) => log.push(`title ${t}`),
    minimise: (t) => log.push(`minimise ${t}`),
    restore: (e) => log.push(`restore ${e ? "expanded" : "compact"}`),
  };
  return { log, box };
}

const base: BarInputs = { title: "Ada is connected", count: 1, attention: false, error: false, recording: false, minimiseDelay: 20000 };

function bar(inputs: Partial<BarInputs> = {}) {
  const { log, box } = recordingBox();
  let changes = 0;
  let now = { ...base, ...inputs };
  const size = new BarSize(box, now, () => changes++);
  const set = (more: Partial<BarInputs>) => { now = { ...now, ...more }; size.update(now); };
  const taken = () => log.splice(0);
  return { size, set, taken, changes: () => changes };
}

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe("the session bar's size", () => {
  it("shrinks after 10 s, minimises the box 20 s later, and an error restores it expanded", () => {
    const b = bar();
    expect(b.taken()).toEqual(["title Ada is connected"]);
    vi.advanceTimersByTime(9999);
    expect(b.size.isCompact).toBe(false);
    vi.advanceTimersByTime(1);
    expect(b.size.isCompact).toBe(true);
    expect(b.taken()).toEqual(["compact true"]);
    vi.advanceTimersByTime(19999);
    expect(b.taken()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(b.taken()).toEqual(["minimise Ada is connected"]);
    // Once only.
    vi.advanceTimersByTime(60000);
    expect(b.taken()).toEqual([]);
    b.set({ error: true });
    expect(b.size.isCompact).toBe(false);
    expect(b.taken()).toEqual(["restore expanded", "compact false"]);
    // While the error stands it stays expanded; once it is gone the wait starts again.
    vi.advanceTimersByTime(60000);
    expect(b.taken()).toEqual([]);
    b.set({ error: false });
    vi.advanceTimersByTime(10000);
    expect(b.taken()).toEqual(["compact true"]);
    expect(b.changes()).toBe(3);
  });

  it("comes back at once when something needs the person, and shrinks again after it", () => {
    const b = bar();
    vi.advanceTimersByTime(10000);
    b.taken();
    b.set({ attention: true });
    expect(b.size.isCompact).toBe(false);
    expect(b.taken()).toEqual(["compact false"]);
    b.set({ attention: false });
    expect(b.size.isCompact).toBe(false);
    vi.advanceTimersByTime(9999);
    expect(b.size.isCompact).toBe(false);
    vi.advanceTimersByTime(1);
    expect(b.taken()).toEqual(["compact true"]);
  });

  it("waits again each time the person touches the expanded bar", () => {
    const b = bar();
    vi.advanceTimersByTime(8000);
    b.size.touched();
    vi.advanceTimersByTime(8000);
    expect(b.size.isCompact).toBe(false);
    vi.advanceTimersByTime(2000);
    expect(b.size.isCompact).toBe(true);
  });

  it("stays as the person chose with the buttons and never minimises by itself", () => {
    const b = bar();
    b.size.choose(true);
    expect(b.taken()).toEqual(["title Ada is connected", "compact true"]);
    vi.advanceTimersByTime(120000);
    expect(b.taken()).toEqual([]);
    // Attention still expands it, and it goes back to the person's size after.
    b.set({ attention: true });
    expect(b.size.isCompact).toBe(false);
    b.set({ attention: false });
    expect(b.size.isCompact).toBe(true);
    expect(b.taken()).toEqual(["compact false", "compact true"]);
    b.size.choose(false);
    vi.advanceTimersByTime(120000);
    expect(b.size.isCompact).toBe(false);
  });

  it("restores a minimised box expanded when a second technician joins, with the new title", () => {
    const b = bar();
    vi.advanceTimersByTime(30000);
    expect(b.taken()).toEqual(["title Ada is connected", "compact true", "minimise Ada is connected"]);
    b.set({ count: 2, title: barTitle("Ada", 2) });
    expect(b.taken()).toEqual(["title 2 technicians are connected", "restore expanded", "compact false"]);
    // The wait starts again for the new company.
    vi.advanceTimersByTime(10000);
    expect(b.taken()).toEqual(["compact true"]);
    // Someone leaving is no reason to come back.
    vi.advanceTimersByTime(20000);
    b.taken();
    b.set({ count: 1, title: barTitle("Ada", 1) });
    expect(b.taken()).toEqual(["title Ada is connected"]);
  });

  it("restores a minimised box compact when a second technician joins after the person chose a size", () => {
    const b = bar({ minimiseDelay: 0 });
    vi.advanceTimersByTime(100000);
    expect(b.taken()).toEqual(["title Ada is connected", "compact true"]);
    // Without a delay nothing minimises.
    const c = bar();
    vi.advanceTimersByTime(30000);
    c.size.choose(true);
    c.taken();
    c.set({ count: 2, title: barTitle("Ada", 2) });
    expect(c.taken()).toEqual(["title 2 technicians are connected", "restore compact"]);
    expect(c.size.isCompact).toBe(true);
  });

  it("restores a minimised box compact when recording starts, and may minimise it again", () => {
    const b = bar();
    vi.advanceTimersByTime(30000);
    b.taken();
    b.set({ recording: true });
    expect(b.taken()).toEqual(["restore compact"]);
    expect(b.size.isCompact).toBe(true);
    vi.advanceTimersByTime(20000);
    expect(b.taken()).toEqual(["minimise Ada is connected"]);
    // Recording that was on already restores nothing.
    b.set({ recording: true, title: "Ada is connected" });
    expect(b.taken()).toEqual([]);
  });

  it("gives the main window back when it goes away while compact, and not otherwise", () => {
    const b = bar();
    vi.advanceTimersByTime(10000);
    b.taken();
    b.size.close();
    expect(b.taken()).toEqual(["compact false"]);
    vi.advanceTimersByTime(60000);
    expect(b.taken()).toEqual([]);
    const c = bar();
    c.taken();
    c.size.close();
    vi.advanceTimersByTime(60000);
    expect(c.taken()).toEqual([]);
  });
});

describe("the bar's title", () => {
  it.each([
    ["Ada", [], "Ada is connected"],
    ["Ada", [{ name: "Bea", primary: true, controlling: true }], "Bea is connected"],
    ["Ada", [{ name: "Bea", primary: false, controlling: false }], "Ada is connected"],
    ["Ada", [{ name: "Bea", primary: true, controlling: true }, { name: "Cy", primary: false, controlling: false }], "2 technicians are connected"],
  ])("%s with %j", (technician, participants, title) => {
    expect(barTitle(displayName(technician, participants), participants.length)).toBe(title);
  });
});
