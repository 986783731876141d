import { describe, expect, it } from "vitest";
import { diffText, lineDiff, nextFullHour, runAllowed, tooManyPcsText, type DiffLine } from "../../../../desktop/web/src/lib/scripts";

const show = (d: DiffLine[]) => d.map(diffText);

describe("the line diff", () => {
  it.each<[string, string, string, string[]]>([
    ["the same text", "a\nb", "a\nb", ["  a", "  b"]],
    ["a line added in the middle", "a\nc", "a\nb\nc", ["  a", "+ b", "  c"]],
    ["a line changed", "a\nb\nc", "a\nx\nc", ["  a", "- b", "+ x", "  c"]],
    ["lines moved", "x\na\nb\ny", "x\nb\na\ny", ["  x", "- a", "  b", "+ a", "  y"]],
    ["from nothing", "", "a", ["- ", "+ a"]],
    ["a line removed at the end", "a\nb", "a", ["  a", "- b"]],
  ])("%s", (_, a, b, want) => expect(show(lineDiff(a, b))).toEqual(want));

  it("gives deletions then additions above a million cells", () => {
    const a = Array.from({ length: 1200 }, (_, i) => `old ${i}`).join("\n");
    const b = Array.from({ length: 1200 }, (_, i) => `new ${i}`).join("\n");
    const d = lineDiff(`top\n${a}\nend`, `top\n${b}\nend`);
    expect(d[0]).toEqual({ kind: "same", text: "top" });
    expect(d.slice(1, 1201).every((l) => l.kind === "del")).toBe(true);
    expect(d.slice(1201, 2401).every((l) => l.kind === "add")).toBe(true);
    expect(d.at(-1)).toEqual({ kind: "same", text: "end" });
  });

  it("keeps every line of both sides, in order, on random texts", () => {
    let seed = 5;
    const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    const text = () => Array.from({ length: Math.floor(rand() * 30) }, () => "abcde"[Math.floor(rand() * 5)]).join("\n");
    for (let n = 0; n < 300; n++) {
      const a = text(), b = text();
      const d = lineDiff(a, b);
      expect(d.filter((l) => l.kind !== "add").map((l) => l.text).join("\n")).toBe(a);
      expect(d.filter((l) => l.kind !== "del").map((l) => l.text).join("\n")).toBe(b);
    }
  });
});

describe("a run on many PCs", () => {
  const now = Date.parse("2024-05-01T10:00:00Z");
  const ok = { pcs: 3, timeout: "60", reviewNeeded: false, reviewed: false };
  it.each<[string, Partial<typeof ok & { startAt: number }>, boolean]>([
    ["now", {}, true],
    ["no PC", { pcs: 0 }, false],
    ["200 PCs", { pcs: 200 }, true],
    ["201 PCs", { pcs: 201 }, false],
    ["30 s in the past", { startAt: now - 30_000 }, true],
    ["two minutes in the past", { startAt: now - 120_000 }, false],
    ["a timeout of 9", { timeout: "9" }, false],
    ["a timeout of 600", { timeout: "600" }, true],
    ["an edit not reviewed", { reviewNeeded: true }, false],
    ["an edit reviewed", { reviewNeeded: true, reviewed: true }, true],
  ])("%s", (_, change, allowed) => expect(runAllowed({ ...ok, ...change }, now)).toBe(allowed));

  it("says when too many are chosen and starts at the next full hour", () => {
    expect(tooManyPcsText(250)).toBe("A run covers at most 200 PCs and you chose 250. Clear some, or run it again for the rest.");
    const next = nextFullHour(new Date(2024, 4, 1, 10, 15, 30));
    expect([next.getHours(), next.getMinutes(), next.getSeconds()]).toEqual([11, 0, 0]);
  });
});
