import { describe, expect, it, vi, afterEach } from "vitest";
import { rankItems, editDistanceOne, type PaletteItem } from "../../../../desktop/web/src/lib/palette";
import { badgeText, bellLabel, readAlerts, Latest } from "../../../../desktop/web/src/lib/alerts";
import { bannerShown, bannerLines, countdown, progressText, LATER_MS } from "../../../../desktop/web/src/lib/update";

const item = (label: string, group = "Go to", extra: Partial<PaletteItem> = {}): PaletteItem =>
  ({ id: `${group}:${label}`, group, label, run: () => {}, ...extra });

describe("palette ranking", () => {
  const items = [item("Live sessions"), item("Devices"), item("Dev-box 1", "PC"), item("Audit trail"), item("Connect to X", "PC", { connect: true })];

  it("finds Devices by one wrong letter as an edit match", () => {
    expect(rankItems(items, "devicas").map((i) => i.label)).toEqual(["Devices"]);
  });
  it("lists prefix matches ahead of substring matches", () => {
    const r = rankItems([item("Undev"), item("Devices")], "dev").map((i) => i.label);
    expect(r).toEqual(["Devices", "Undev"]);
  });
  it("matches nothing for a three-letter query with a typo", () => {
    expect(rankItems(items, "dwv")).toEqual([]);
  });
  it("leaves connect items out of the empty query", () => {
    expect(rankItems(items, "").map((i) => i.label)).not.toContain("Connect to X");
  });
  it("keeps at most six edit matches after the others", () => {
    const many = Array.from({ length: 10 }, (_, i) => item(`hostx${i}`, "PC", { search: "hosts" }));
    expect(rankItems([...many, item("hostel", "PC")], "hosts")).toHaveLength(10);
    expect(rankItems(many.map((m) => ({ ...m, search: "hostz" })), "hosts")).toHaveLength(6);
  });
  it("takes the server's user match when the text does not match", () => {
    const pc = item("Desk", "PC", { userMatch: "Exact" });
    expect(rankItems([item("Other"), pc], "jsmith")).toEqual([pc]);
  });
  it.each([["abcd", "abce", true], ["abcd", "abcd", false], ["abcd", "abcde", true], ["abcd", "ab", false], ["abcd", "bacd", false]])(
    "edit distance %s %s", (a, b, one) => expect(editDistanceOne(a, b)).toBe(one));
});

describe("alerts", () => {
  it("caps the badge and names the unread count", () => {
    const a = readAlerts({ alerts: [], unread: 150, more: 0 })!;
    expect([badgeText(a.unread), bellLabel(a), bellLabel(undefined)]).toEqual(["99+", "Alerts, 150 unread", "Alerts"]);
    expect(readAlerts({ alerts: "x" })).toBeUndefined();
  });
  it("drops replies of older requests", () => {
    const l = new Latest(); const a = l.next(); const b = l.next();
    expect([l.current(a), l.current(b)]).toEqual([false, true]);
  });
});

describe("update banner", () => {
  afterEach(() => vi.useRealTimers());
  const now = 1_000_000;
  it("hides a version for four hours after Later, and shows a newer one at once", () => {
    const later = { version: "1.2.3", until: now + LATER_MS };
    expect(bannerShown({ version: "1.2.3" }, later, now + LATER_MS - 1)).toBe(false);
    expect(bannerShown({ version: "1.2.3" }, later, now + LATER_MS)).toBe(true);
    expect(bannerShown({ version: "1.2.4" }, later, now)).toBe(true);
  });
  it("waits for live sessions instead of counting down", () => {
    expect(bannerLines({ version: "1.2.3", currentVersion: "1.2.2" }, true, 2, 60)).toEqual([
      "Velmora 1.2.3 installs automatically.", "This Viewer is 1.2.2.", "It installs once your 2 live sessions end.",
    ]);
    expect(bannerLines({ version: "1.2.3" }, false, 1, 60)[1]).toBe("Close your 1 live session first: installing restarts the Viewer.");
  });
  it("counts 60 seconds down and then starts", () => {
    vi.useFakeTimers();
    const ticks: number[] = []; let started = 0;
    countdown(60, (n) => ticks.push(n), () => started++);
    vi.advanceTimersByTime(59_000);
    expect(started).toBe(0);
    vi.advanceTimersByTime(1_000);
    expect([started, ticks[0], ticks.at(-1)]).toEqual([1, 60, 0]);
    vi.advanceTimersByTime(5_000);
    expect(ticks.at(-1)).toBe(0);
  });
  it("shows download progress in whole MB", () => {
    expect(progressText(5 * 1048576 + 1, 20 * 1048576)).toBe("Downloading: 5 MB of 20 MB");
    expect(progressText(1048576)).toBe("Downloading: 1 MB");
  });
});
