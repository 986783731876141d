import { describe, expect, it } from "vitest";
import {
  InvalidChart, MOST_POINTS, NO_CHART, axisLabelIndexes, chartPath, chartWidth, collectingText, columnTop, connectDetail, connectText,
  dayMonth, fixedDetail, gridValues, labelledColumn, lineRuns, measuredText, qualityTop, readConnectChart, readFixedChart,
  readQualityChart, readSessionsChart, readTechniciansChart, spokenSummary,
} from "../../../../desktop/web/src/lib/charts";
import { jsonLike, random } from "./seeded";

describe("the vertical scale", () => {
  it.each([[[], 16], [[0, 0], 16], [[3], 16], [[16], 16], [[17], 20], [[5, 41, 2], 44], [[NaN, 9], 16]])(
    "columns totalling %j top at %i", (totals, top) => { expect(columnTop(totals)).toBe(top); });
  it.each([
    [[null, null], 60, 60], [[12, 30], 60, 60], [[61], 60, 80], [[100], 60, 100], [[101], 60, 200], [[240], 100, 300],
    [[500], 100, 500], [[501], 100, 500], [[9000], 100, 500], [[40], 100, 100], [[NaN, Infinity], 100, 100],
  ])("quality values %j with floor %i top at %i", (values, floor, top) => { expect(qualityTop(values, floor)).toBe(top); });
  it("draws five grid lines from 0 to the top", () => {
    expect(gridValues(20)).toEqual([0, 5, 10, 15, 20]);
  });
});

describe("sizes and labels", () => {
  it.each([[undefined, 640], [0, 640], [NaN, 640], [100, 240], [239.6, 240], [800.7, 800]])("a container of %s draws %i wide",
    (measured, width) => { expect(chartWidth(measured)).toBe(width); });
  it("labels every column up to 8, then every ceil(n/8)-th", () => {
    const labelled = (n: number) => Array.from({ length: n }, (_, i) => i).filter((i) => labelledColumn(i, n));
    expect(labelled(8)).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    expect(labelled(14)).toEqual([0, 2, 4, 6, 8, 10, 12]);
    expect(labelled(30)).toEqual([0, 4, 8, 12, 16, 20, 24, 28]);
  });
  it.each([[0, []], [1, [0]], [2, [0, 1]], [8, [0, 3, 7]], [9, [0, 4, 8]]])("a line of %i points labels %j", (n, labels) => {
    expect(axisLabelIndexes(n)).toEqual(labels);
  });
  it.each([["2026-03-01", "1 Mar"], ["2026-12-31", "31 Dec"], ["garbage", "garbage"]])("%s is %s", (d, text) => { expect(dayMonth(d)).toBe(text); });
});

describe("breaks in a line", () => {
  const p = (...ys: (number | null)[]) => ys.map((y, x) => ({ x, y }));
  it("breaks where a value is missing and draws a lone point as a run of one", () => {
    expect(lineRuns(p(1, 2, null, 3, null, 4, 5), 1).map((r) => r.map((q) => q.y))).toEqual([[1, 2], [3], [4, 5]]);
  });
  it("breaks where two points lie further apart than the gap", () => {
    const runs = lineRuns([{ x: 0, y: 1 }, { x: 5, y: 2 }, { x: 20, y: 3 }, { x: 29, y: 4 }], 9);
    expect(runs.map((r) => r.map((q) => q.x))).toEqual([[0, 5], [20, 29]]);
  });
  it("drops points that are not numbers", () => {
    expect(lineRuns([{ x: 0, y: NaN }, { x: 1, y: 2 }, { x: NaN, y: 3 }], 1)).toEqual([[{ x: 1, y: 2 }]]);
  });
});

describe("texts", () => {
  it("speaks the latest and the highest reading, or none", () => {
    expect(spokenSummary("Frames per second", " fps", [20, null, 31.25, 25], ["a", "b", "c", "d"]))
      .toBe("Frames per second: latest 25 fps, highest 31.3 fps at c");
    expect(spokenSummary("Round trip", " ms", [null, null], ["a", "b"])).toBe("Round trip: no readings");
  });
  it.each([[1, "Collecting data, first figures after 1 hour"], [24, "Collecting data, first figures after 24 hours"]])(
    "%i hours", (h, text) => { expect(collectingText(h)).toBe(text); });
  it.each([[0.44, "0.4 s"], [2.06, "2.1 s"], [9.96, "10 s"], [10, "10 s"], [89.4, "89 s"], [90, "2 min"], [600, "10 min"]])("%s seconds to connect read %s", (s, text) => {
    expect(connectText(s)).toBe(text);
  });
  it("names the sessions counted", () => {
    expect(connectDetail({ medianSeconds: 4, label: "from the code", sampleCount: 1, collecting: false, firstFiguresAfterHours: 24 }))
      .toBe("from the code · 1 session opened with a code");
    expect(fixedDetail({ percent: 50, fixed: 1, total: 2, pending: 0, collecting: false, firstFiguresAfterHours: 168 })).toBe(" · 1 of 2 sessions");
    expect(measuredText({ weeks: 1, series: [{ weekStart: "2026-01-05", medianFps: 1, medianRttMs: 1, sessions: 3 }], truncated: true, collecting: false }))
      .toBe("3 sessions measured, the most recent 5,000 only");
  });
  it("asks for the selected client's figures", () => {
    expect(chartPath("sessions", "days=14")).toBe("/v1/remote/charts/sessions?days=14");
    expect(chartPath("quality", "weeks=8", "c 1")).toBe("/v1/remote/charts/quality?weeks=8&clientId=c%201");
  });
});

const day = { date: "2026-03-01", unattended: 1, attended: 0, pellwin: 2 };
describe("malformed chart answers are no chart", () => {
  const cases: [string, (v: unknown) => unknown, unknown][] = [
    ["sessions: not an object", readSessionsChart, []],
    ["sessions: no days", readSessionsChart, { series: [day] }],
    ["sessions: a count of the wrong type", readSessionsChart, { days: 14, series: [{ ...day, pellwin: "2" }] }],
    ["sessions: a negative count", readSessionsChart, { days: 14, series: [{ ...day, attended: -1 }] }],
    ["sessions: no date", readSessionsChart, { days: 14, series: [{ ...day, date: "yesterday" }] }],
    ["sessions: more columns than believable", readSessionsChart, { days: 14, series: Array(MOST_POINTS + 1).fill(day) }],
    ["technicians: no list", readTechniciansChart, { technicians: null }],
    ["technicians: a name missing", readTechniciansChart, { technicians: [{ sessions: 3 }] }],
    ["time to connect: a text median", readConnectChart, { medianSeconds: "4", sampleCount: 1 }],
    ["time to connect: no count", readConnectChart, { medianSeconds: 4 }],
    ["fixed: more fixed than total", readFixedChart, { percent: 10, fixed: 3, total: 2, pending: 0 }],
    ["fixed: a text percent", readFixedChart, { percent: "10", fixed: 1, total: 2, pending: 0 }],
    ["quality: a week without a start", readQualityChart, { weeks: 8, series: [{ medianFps: 1, medianRttMs: 1, sessions: 1 }] }],
    ["quality: fractional sessions", readQualityChart, { weeks: 8, series: [{ weekStart: "2026-01-05", sessions: 1.5 }] }],
  ];
  it.each(cases)("%s", (_, read, v) => {
    expect(() => read(v)).toThrow(InvalidChart);
    expect(() => read(v)).toThrow(NO_CHART);
  });
  it("reads well-formed answers, with the collecting defaults", () => {
    expect(readSessionsChart({ days: 14, series: [day], collecting: true })).toEqual({ days: 14, series: [day], collecting: true, firstFiguresAfterHours: 24 });
    expect(readTechniciansChart({ technicians: [{ name: "A\u0000B", sessions: 2 }], collecting: false, firstFiguresAfterHours: 6 }))
      .toEqual({ technicians: [{ name: "A B", sessions: 2 }], collecting: false, firstFiguresAfterHours: 6 });
    expect(readFixedChart({ percent: null, fixed: 0, total: 0, pending: 2, collecting: true }).firstFiguresAfterHours).toBe(168);
    expect(readQualityChart({ weeks: 8, series: [{ weekStart: "2026-01-05T00:00:00Z", medianFps: -1, medianRttMs: 40, sessions: 1 }] }).series)
      .toEqual([{ weekStart: "2026-01-05", medianFps: null, medianRttMs: 40, sessions: 1 }]);
    expect(readConnectChart({ medianSeconds: null, sampleCount: 0, label: "x", collecting: true, firstFiguresAfterHours: 1e9 }).firstFiguresAfterHours).toBe(24);
  });
});

const KEYS = ["days", "weeks", "series", "date", "weekStart", "unattended", "attended", "pellwin", "technicians", "name", "sessions",
  "medianSeconds", "sampleCount", "percent", "fixed", "total", "pending", "medianFps", "medianRttMs", "collecting"];

describe("random chart answers", () => {
  it("are read or refused as no chart, and what is read scales to whole, bounded numbers", () => {
    const r = random(125);
    for (let i = 0; i < 2000; i++) {
      const v = jsonLike(r, KEYS, "2026-01-05");
      for (const read of [readSessionsChart, readTechniciansChart, readConnectChart, readFixedChart, readQualityChart]) {
        try { read(v); } catch (e) { expect(e).toBeInstanceOf(InvalidChart); }
      }
      try {
        const c = readSessionsChart(v);
        const top = columnTop(c.series.map((d) => d.unattended + d.attended + d.pellwin));
        expect(Number.isSafeInteger(top) && top >= 16 && top % 4 === 0).toBe(true);
        expect(c.series.length).toBeLessThanOrEqual(MOST_POINTS);
      } catch (e) { expect(e).toBeInstanceOf(InvalidChart); }
      try {
        const q = readQualityChart(v);
        const top = qualityTop(q.series.map((w) => w.medianRttMs), 100);
        expect(top).toBeGreaterThanOrEqual(100);
        expect(top).toBeLessThanOrEqual(500);
        expect(lineRuns(q.series.map((w, x) => ({ x, y: w.medianFps })), 1).flat().length).toBeLessThanOrEqual(q.series.length);
      } catch (e) { expect(e).toBeInstanceOf(InvalidChart); }
    }
  });
});
