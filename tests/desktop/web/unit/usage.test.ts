import { describe, expect, it } from "vitest";
import { InvalidChart, NO_CHART, lineRuns } from "../../../../desktop/web/src/lib/charts";
import {
  BUCKET_MS, MOST_DRIVES, USAGE_GAP, bucketLabel, cpuLine, diskLines, diskReadText, driveText, drivesNote, gbText, memoryLine,
  readUsageHistory, usageAxis, usagePath, type DiskReading, type UsagePoint,
} from "../../../../desktop/web/src/lib/usage";
import { jsonLike, random } from "./seeded";

const GIB = 1024 ** 3;
// 2026-03-01 12:00 UTC, a bucket's start.
const NOW = Date.UTC(2026, 2, 1, 12, 0, 0);
const NOW_BUCKET = NOW / BUCKET_MS;
const point = (bucket: number, cpuPercent: number | null = 10, memoryUsedBytes: number | null = 2, memoryTotalBytes: number | null = 8): UsagePoint =>
  ({ bucket, cpuPercent, memoryUsedBytes, memoryTotalBytes });
const reading = (ms: number, ...drives: [string, number, number][]): DiskReading =>
  ({ observedAt: ms, drives: drives.map(([drive, totalBytes, freeBytes]) => ({ drive, totalBytes, freeBytes })) });
const answer = (more: Record<string, unknown> = {}) => ({
  collectionEnabled: true, days: 1, points: [{ bucket: NOW_BUCKET, cpuPercent: 12, memoryUsedBytes: 1, memoryTotalBytes: 4 }],
  disks: [{ observedAt: "2026-03-01T11:50:00.000Z", drives: [{ drive: "C:", totalBytes: 100, freeBytes: 25 }] }],
  latestDisk: { observedAt: "2026-03-01T11:50:00.000Z", drives: [{ drive: "C:", totalBytes: 100, freeBytes: 25 }], stale: false },
  collecting: false, firstFiguresAfterHours: 1, ...more,
});

describe("the axis", () => {
  it.each([[1, 288], [7, 2016], [30, 8640]] as const)("%i days span %i buckets up to now's", (days, count) => {
    const axis = usageAxis(days, NOW + 299_999);
    expect(axis).toEqual({ first: NOW_BUCKET - count + 1, last: NOW_BUCKET, count });
  });
  it.each([
    [NOW_BUCKET, 1, 0, "12:00"], [NOW_BUCKET + 1, 1, 0, "12:05"], [NOW_BUCKET, 1, 120, "14:00"], [NOW_BUCKET, 1, -750, "23:30"],
    [NOW_BUCKET, 7, 0, "1 Mar"], [NOW_BUCKET, 30, -750, "28 Feb"], [NOW_BUCKET - 288 * 29, 30, 0, "31 Jan"],
  ] as const)("bucket %i over %i days at %i minutes east reads %s", (bucket, days, offset, text) => {
    expect(bucketLabel(bucket, days, offset)).toBe(text);
  });
  it("asks for the PC's history over the chosen days", () => {
    expect(usagePath("pc 1/2", 7)).toBe("/v1/remote/hosts/pc%201%2F2/vitals-history?days=7");
  });
});

describe("the lines", () => {
  const axis = usageAxis(1, NOW);
  it("places each bucket on the axis, leaves out what lies outside it and caps the processor at 100 %", () => {
    const points = [point(axis.first - 1, 50), point(axis.first, 20), point(NOW_BUCKET - 1, 255), point(NOW_BUCKET, null), point(NOW_BUCKET + 1, 5)];
    expect(cpuLine(points, axis)).toEqual([{ x: 0, y: 20 }, { x: 286, y: 100 }, { x: 287, y: null }]);
  });
  it.each([
    [2, 8, 25], [8, 8, 100], [0, 8, 0], [9, 8, null], [1, 0, null], [null, 8, null], [4, null, null],
  ] as const)("memory %s used of %s is %s %", (used, total, percent) => {
    expect(memoryLine([point(NOW_BUCKET, 1, used, total)], axis)).toEqual([{ x: 287, y: percent }]);
  });
  it("breaks a line where readings lie more than 9 buckets apart, or where a bucket lacks the figure", () => {
    const points = [0, 9, 18, 28, 29, 30].map((x) => point(axis.first + x, x === 29 ? null : 40));
    const runs = lineRuns(cpuLine(points, axis), USAGE_GAP).map((r) => r.map((p) => p.x));
    expect(runs).toEqual([[0, 9, 18], [28], [30]]);
  });
  it("charts each drive's used share at each reading, the first four drives, in the order the readings name them", () => {
    const at = (x: number) => (axis.first + x) * BUCKET_MS + 1234;
    const disks = [
      reading(at(-5), ["Z:", 10, 0]),
      reading(at(0), ["C:", 100, 25], ["D:", 200, 200]),
      reading(at(3), ["D:", 200, 100], ["E:", 0, 0], ["F:", 10, 1], ["G:", 10, 2]),
      reading(at(20), ["C:", 100, 50]),
    ];
    const l = diskLines(disks, axis);
    expect(l.lines.map((x) => x.series)).toEqual(["Drive Z", "Drive C", "Drive D", "Drive E"]);
    expect(l.lines[1].points).toEqual([{ x: 0, y: 75 }, { x: 20, y: 50 }]);
    expect(l.lines[2].points).toEqual([{ x: 0, y: 0 }, { x: 3, y: 50 }]);
    expect(l.lines[3].points).toEqual([{ x: 3, y: null }]);
    expect(l.lines[0].points).toEqual([]);
    expect(lineRuns(l.lines[1].points, USAGE_GAP)).toHaveLength(2);
    expect(drivesNote(l)).toBe("The chart shows the first 4 of 6 drives; every drive's latest reading is listed below.");
    expect(drivesNote(diskLines(disks.slice(1, 2), axis))).toBe("");
  });
});

describe("the disk texts", () => {
  it.each([
    [0, "0.0 GB"], [GIB / 2, "0.5 GB"], [99.94 * GIB, "99.9 GB"], [99.96 * GIB, "100.0 GB"], [100 * GIB, "100 GB"],
    [476.9 * GIB, "477 GB"], [2048 * GIB, "2048 GB"], [-5, "0.0 GB"],
  ])("%d bytes read %s", (bytes, text) => { expect(gbText(bytes)).toBe(text); });
  it("names the drive, its used bytes and its size", () => {
    expect(driveText({ drive: "C:", totalBytes: 476.9 * GIB, freeBytes: 400.4 * GIB })).toBe("C: 76.5 GB used of 477 GB");
  });
  it("says when the disks were read, with a warning form when the reading is stale", () => {
    const date = (ms: number) => new Date(ms).toISOString();
    expect(diskReadText({ observedAt: NOW, drives: [], stale: false }, date)).toBe("Disk read at 2026-03-01T12:00:00.000Z");
    expect(diskReadText({ observedAt: NOW, drives: [], stale: true }, date)).toBe("Last disk reading at 2026-03-01T12:00:00.000Z");
  });
});

describe("the usage history answer", () => {
  it("reads a well-formed answer, with the times as milliseconds and the texts cleaned", () => {
    const read = readUsageHistory(answer({ disks: [{ observedAt: "2026-03-01T11:50:00.000Z", drives: [{ drive: "C:\u0000", totalBytes: 100, freeBytes: 25 }] }] }));
    expect(read.points).toEqual([{ bucket: NOW_BUCKET, cpuPercent: 12, memoryUsedBytes: 1, memoryTotalBytes: 4 }]);
    expect(read.disks).toEqual([{ observedAt: NOW - 600_000, drives: [{ drive: "C:", totalBytes: 100, freeBytes: 25 }] }]);
    expect(read.latestDisk).toEqual({ observedAt: NOW - 600_000, drives: [{ drive: "C:", totalBytes: 100, freeBytes: 25 }], stale: false });
    expect(read).toMatchObject({ collectionEnabled: true, days: 1, collecting: false, firstFiguresAfterHours: 1 });
  });
  it("takes an absent figure as none, an absent list of disks as none and the collecting default", () => {
    const read = readUsageHistory({ collectionEnabled: false, days: 30, points: [{ bucket: 3 }], latestDisk: null });
    expect(read).toEqual({ collectionEnabled: false, days: 30, points: [point(3, null, null, null)], disks: [], latestDisk: null,
      collecting: false, firstFiguresAfterHours: 1 });
  });
  const cases: [string, unknown][] = [
    ["not an object", []],
    ["days not 1, 7 or 30", answer({ days: 14 })],
    ["days as text", answer({ days: "7" })],
    ["no collection flag", answer({ collectionEnabled: undefined })],
    ["no points", answer({ points: undefined })],
    ["more buckets than the period holds", answer({ points: Array.from({ length: 290 }, (_, i) => ({ bucket: i })) })],
    ["buckets out of order", answer({ points: [{ bucket: 5 }, { bucket: 4 }] })],
    ["a bucket twice", answer({ points: [{ bucket: 5 }, { bucket: 5 }] })],
    ["a fractional bucket", answer({ points: [{ bucket: 1.5 }] })],
    ["a negative figure", answer({ points: [{ bucket: 1, cpuPercent: -1 }] })],
    ["a text figure", answer({ points: [{ bucket: 1, memoryUsedBytes: "4" }] })],
    ["a figure beyond whole numbers", answer({ points: [{ bucket: 1, memoryTotalBytes: 2 ** 53 }] })],
    ["a reading without a time", answer({ disks: [{ drives: [] }] })],
    ["a reading at a date only", answer({ disks: [{ observedAt: "2026-03-01", drives: [] }] })],
    ["readings out of order", answer({ disks: [{ observedAt: "2026-03-01T11:50:00Z", drives: [] }, { observedAt: "2026-03-01T11:00:00Z", drives: [] }] })],
    ["more free than the drive holds", answer({ disks: [{ observedAt: "2026-03-01T11:50:00Z", drives: [{ drive: "C:", totalBytes: 1, freeBytes: 2 }] }] })],
    ["a drive without a name", answer({ disks: [{ observedAt: "2026-03-01T11:50:00Z", drives: [{ drive: " ", totalBytes: 1, freeBytes: 0 }] }] })],
    ["more drives than letters", answer({ latestDisk: { observedAt: "2026-03-01T11:50:00Z", stale: false,
      drives: Array.from({ length: MOST_DRIVES + 1 }, () => ({ drive: "C:", totalBytes: 1, freeBytes: 0 })) } })],
    ["a latest reading without its flag", answer({ latestDisk: { observedAt: "2026-03-01T11:50:00Z", drives: [] } })],
  ];
  it.each(cases)("%s is no chart", (_, v) => {
    expect(() => readUsageHistory(v)).toThrow(InvalidChart);
    expect(() => readUsageHistory(v)).toThrow(NO_CHART);
  });
  it("believes a 30-day period's buckets, and one more", () => {
    const points = Array.from({ length: 30 * 288 + 1 }, (_, i) => ({ bucket: i }));
    expect(readUsageHistory(answer({ days: 30, points })).points).toHaveLength(8641);
  });
});

const KEYS = ["collectionEnabled", "days", "points", "bucket", "cpuPercent", "memoryUsedBytes", "memoryTotalBytes", "disks",
  "observedAt", "drives", "drive", "totalBytes", "freeBytes", "latestDisk", "stale", "collecting", "firstFiguresAfterHours"];

// A drive list of mostly well-formed drives with random sizes, names and stray members.
function randomDrives(r: () => number): unknown {
  const pick = <T,>(xs: T[]) => xs[Math.floor(r() * xs.length)];
  const size = () => (r() < 0.9 ? pick([0, 1, 5e11, 2e12, Math.floor(r() * 1e12)]) : pick([-1, NaN, 2 ** 53, 1.5, "9"]));
  return Array.from({ length: Math.floor(r() * 4) }, () => (r() < 0.9
    ? ((total) => ({ drive: pick(["C:", "D:", "", "\u0000", "x".repeat(600), 3]), totalBytes: total,
      freeBytes: r() < 0.8 && typeof total === "number" ? Math.floor(total * r()) : size() }))(size())
    : jsonLike(r, KEYS)));
}
function randomDisks(r: () => number): unknown {
  const at = (hour: number) => (r() < 0.9 ? `2026-03-01T${String(hour).padStart(2, "0")}:00:00Z` : jsonLike(r, KEYS));
  return {
    collectionEnabled: true, days: 1, points: [],
    disks: Array.from({ length: Math.floor(r() * 4) }, (_, k) => ({ observedAt: at(k), drives: randomDrives(r) })),
    latestDisk: r() < 0.2 ? null : { observedAt: at(11), drives: randomDrives(r), stale: r() < 0.5 },
  };
}

describe("random usage answers", () => {
  it("are read or refused as no chart, and what is read stays within its period and between 0 and 100 %", () => {
    const r = random(16125);
    let readable = 0, withDisks = 0;
    for (let i = 0; i < 3000; i++) {
      const v = jsonLike(r, KEYS, "2026-03-01T11:50:00Z");
      // Now and then a well-formed skeleton around the random parts, so that the readers get past the head.
      const shaped = i % 4 === 3 ? randomDisks(r) : i % 2 === 0 ? v : { collectionEnabled: true, days: [1, 7, 30][i % 3], points: [], ...(typeof v === "object" && v !== null && !Array.isArray(v) ? v : {}) };
      let read;
      try { read = readUsageHistory(shaped); } catch (e) { expect(e).toBeInstanceOf(InvalidChart); continue; }
      readable += 1;
      if (read.disks.some((d) => d.drives.length) || read.latestDisk?.drives.length) withDisks += 1;
      const axis = usageAxis(read.days, NOW);
      expect(read.points.length).toBeLessThanOrEqual(axis.count + 1);
      expect(read.disks.length).toBeLessThanOrEqual(axis.count + 1);
      const lines = [cpuLine(read.points, axis), memoryLine(read.points, axis), ...diskLines(read.disks, axis).lines.map((l) => l.points)];
      for (const line of lines) {
        for (const p of line) {
          expect(Number.isSafeInteger(p.x) && p.x >= 0 && p.x < axis.count).toBe(true);
          if (p.y !== null) expect(p.y >= 0 && p.y <= 100).toBe(true);
        }
        expect(lineRuns(line, USAGE_GAP).flat().length).toBeLessThanOrEqual(line.length);
      }
      expect(diskLines(read.disks, axis).lines.length).toBeLessThanOrEqual(4);
      for (const d of read.latestDisk?.drives ?? []) expect(driveText(d)).toMatch(/ used of \d+(\.\d)? GB$/);
    }
    // The seed reaches past the head often enough to mean something.
    expect(readable).toBeGreaterThan(100);
    expect(withDisks).toBeGreaterThan(20);
  });
});
