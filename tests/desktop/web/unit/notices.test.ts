import { describe, expect, it } from "vitest";
import {
  defaultMaintenanceText, lengthLabel, localInputValue, localStartIso, maintenanceShown, readMaintenance, reconnectDeadline, secondsLeft,
} from "../../../../desktop/web/src/lib/notices";

describe("the reconnecting countdown", () => {
  it.each([[{ seconds: 30 }, 30000], [{}, 10000], [null, 10000], [{ seconds: -5 }, 10000], [{ seconds: "7" }, 10000]])(
    "a notice of %j waits %i ms", (detail, ms) => { expect(reconnectDeadline(detail, 1000)).toBe(1000 + ms); });
  it("counts whole seconds down to zero", () => {
    expect([0, 1000, 9001, 10000, 12000].map((t) => secondsLeft(10000, t))).toEqual([10, 9, 1, 0, 0]);
  });
});

describe("the maintenance window", () => {
  const at = (iso: string) => Date.parse(iso);
  const w = readMaintenance({ startsAt: "2026-03-01T12:00:00Z", endsAt: "2026-03-01T12:30:00Z", message: "" });
  it.each([
    ["2026-03-01T11:29:59Z", false], ["2026-03-01T11:30:00Z", true], ["2026-03-01T12:10:00Z", true], ["2026-03-01T12:30:00Z", false],
  ])("at %s it shows: %s", (now, shown) => { expect(maintenanceShown(w, at(now))).toBe(shown); });
  it("takes only an object with a text endsAt as a window", () => {
    for (const v of [null, [], "x", { endsAt: 5 }, { startsAt: "2026-03-01T12:00:00Z" }]) expect(readMaintenance(v)).toBeNull();
    expect(maintenanceShown(null, 0)).toBe(false);
  });
  it("says when it is back, in English on a 12-hour clock", () => {
    expect(defaultMaintenanceText("2026-03-01T12:30:00")).toBe("Scheduled maintenance — back at 12:30 PM");
    expect(defaultMaintenanceText("2026-03-01T09:05:00")).toBe("Scheduled maintenance — back at 9:05 AM");
  });
});

describe("announcing a window", () => {
  it("names the lengths", () => {
    expect([15, 30, 60, 120].map(lengthLabel)).toEqual(["15 minutes", "30 minutes", "1 hour", "2 hours"]);
  });
  it("reads the local start field and refuses what it cannot", () => {
    const ms = new Date(2026, 2, 1, 14, 5).getTime();
    expect(localInputValue(ms)).toBe("2026-03-01T14:05");
    expect(localStartIso("2026-03-01T14:05")).toBe(new Date(ms).toISOString());
    for (const bad of ["", "tomorrow", "2026-03-01", "2026-13-45T99:99"]) expect(localStartIso(bad)).toBeUndefined();
  });
});
