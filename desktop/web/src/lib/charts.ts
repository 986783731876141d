// The console's charts: readers of the server's chart answers (an answer that does not hold
// counts as no chart), and the drawing's arithmetic — sizes, the vertical scale, the labels, the
// breaks in a line and the spoken summary. Nothing here is sized from a number it did not check.
import { cleanText, plural } from "./format";

export const MARGIN = { left: 38, right: 12, top: 10, bottom: 24 } as const;
export const GRID_LINES = 5;
export const UNMEASURED_WIDTH = 640;
export const NARROWEST = 240;
export const NO_CHART = "This server does not offer this chart yet.";
// The most columns or points a chart draws: a server that sends more is not believed.
export const MOST_POINTS = 400;

type Obj = Record<string, unknown>;
export const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
export const isCount = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
const value = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);
const hours = (v: unknown, fallback: number) => (isCount(v) && v <= 24 * 365 ? v : fallback);

export class InvalidChart extends Error { constructor() { super(NO_CHART); } }
export function fail(): never { throw new InvalidChart(); }
const list = (v: unknown): unknown[] => (Array.isArray(v) && v.length <= MOST_POINTS ? v : fail());

export interface Collecting { collecting: boolean; firstFiguresAfterHours: number }
export interface DaySessions { date: string; unattended: number; attended: number; pellwin: number }
export interface SessionsChart extends Collecting { days: number; series: DaySessions[] }
export interface TechniciansChart extends Collecting { technicians: { name: string; sessions: number }[] }
export interface ConnectChart extends Collecting { medianSeconds: number | null; label: string; sampleCount: number }
export interface FixedChart extends Collecting { percent: number | null; fixed: number; total: number; pending: number }
export interface QualityWeek { weekStart: string; medianFps: number | null; medianRttMs: number | null; sessions: number }
export interface QualityChart { weeks: number; series: QualityWeek[]; truncated: boolean; collecting: boolean }

export const collecting = (v: Obj, fallback: number): Collecting =>
  ({ collecting: v.collecting === true, firstFiguresAfterHours: hours(v.firstFiguresAfterHours, fallback) });
const isDate = (v: unknown): v is string => typeof v === "string" && /^\d{4}-\d{2}-\d{2}/.test(v) && !Number.isNaN(Date.parse(v.slice(0, 10)));

export function readSessionsChart(v: unknown): SessionsChart {
  if (!isObj(v) || !isCount(v.days)) fail();
  const series = list(v.series).map((d) => {
    if (!isObj(d) || !isDate(d.date) || !isCount(d.unattended) || !isCount(d.attended) || !isCount(d.pellwin)) fail();
    return { date: d.date.slice(0, 10), unattended: d.unattended, attended: d.attended, pellwin: d.pellwin };
  });
  return { days: v.days, series, ...collecting(v, 24) };
}

export function readTechniciansChart(v: unknown): TechniciansChart {
  if (!isObj(v)) fail();
  const technicians = list(v.technicians).map((t) => {
    if (!isObj(t) || typeof t.name !== "string" || !isCount(t.sessions)) fail();
    return { name: cleanText(t.name, 120) || "Unknown technician", sessions: t.sessions };
  });
  return { technicians, ...collecting(v, 24) };
}

export function readConnectChart(v: unknown): ConnectChart {
  if (!isObj(v) || !isCount(v.sampleCount) || !(v.medianSeconds === null || value(v.medianSeconds) !== null)) fail();
  return { medianSeconds: value(v.medianSeconds), label: cleanText(v.label, 120), sampleCount: v.sampleCount, ...collecting(v, 24) };
}

export function readFixedChart(v: unknown): FixedChart {
  if (!isObj(v) || !isCount(v.fixed) || !isCount(v.total) || !isCount(v.pending) || v.fixed > v.total) fail();
  const percent = v.percent === null ? null : value(v.percent);
  if (percent === null && v.percent !== null) fail();
  return { percent: percent === null ? null : Math.min(100, percent), fixed: v.fixed, total: v.total, pending: v.pending, ...collecting(v, 168) };
}

export function readQualityChart(v: unknown): QualityChart {
  if (!isObj(v) || !isCount(v.weeks)) fail();
  const series = list(v.series).map((w) => {
    if (!isObj(w) || !isDate(w.weekStart) || !isCount(w.sessions)) fail();
    return { weekStart: w.weekStart.slice(0, 10), medianFps: value(w.medianFps), medianRttMs: value(w.medianRttMs), sessions: w.sessions };
  });
  return { weeks: v.weeks, series, truncated: v.truncated === true, collecting: v.collecting === true };
}

// The drawing's width: its container's, at least 240, and 640 before it was measured.
export const chartWidth = (measured: number | undefined) =>
  measured === undefined || !Number.isFinite(measured) || measured <= 0 ? UNMEASURED_WIDTH : Math.max(NARROWEST, Math.floor(measured));

// A column chart's top: four times max(4, ceil(largest / 4)), so its five grid lines fall on whole numbers.
export function columnTop(totals: number[]): number {
  const largest = totals.reduce((m, t) => (Number.isFinite(t) && t > m ? t : m), 0);
  return 4 * Math.max(4, Math.ceil(largest / 4));
}

// The quality charts' top: rounded up to a step of 20 up to 100, of 100 up to 500, else 500;
// never below the chart's floor (60 for frame rates, 100 for round trips).
export function qualityTop(values: (number | null)[], floor: number): number {
  const largest = Math.max(floor, ...values.filter((v): v is number => v !== null && Number.isFinite(v)));
  if (largest <= 100) return Math.ceil(largest / 20) * 20;
  if (largest <= 500) return Math.ceil(largest / 100) * 100;
  return 500;
}

// The five grid lines' values, from 0 to the top.
export const gridValues = (top: number) => Array.from({ length: GRID_LINES }, (_, i) => (top * i) / (GRID_LINES - 1));

// With more than 8 columns only every ceil(n/8)-th is labelled.
export const labelledColumn = (index: number, count: number) => count <= 8 || index % Math.ceil(count / 8) === 0;

// A line chart's labels: the first, middle and last point.
export function axisLabelIndexes(count: number): number[] {
  if (count <= 0) return [];
  return [...new Set([0, Math.floor((count - 1) / 2), count - 1])];
}

export interface LinePoint { x: number; y: number | null }
// The runs of a line: broken where a value is missing or two points lie further apart than `gap`.
// A run of one point is drawn as a dot.
export function lineRuns(points: LinePoint[], gap: number): { x: number; y: number }[][] {
  const runs: { x: number; y: number }[][] = [];
  let run: { x: number; y: number }[] = [];
  let lastX: number | undefined;
  for (const p of points) {
    if (p.y === null || !Number.isFinite(p.y) || !Number.isFinite(p.x)) {
      if (run.length) runs.push(run);
      run = []; lastX = undefined;
      continue;
    }
    if (lastX !== undefined && p.x - lastX > gap && run.length) { runs.push(run); run = []; }
    run.push({ x: p.x, y: p.y });
    lastX = p.x;
  }
  if (run.length) runs.push(run);
  return runs;
}

// "<series>: latest <v><unit>, highest <v><unit> at <x label>", or "<series>: no readings".
export function spokenSummary(series: string, unit: string, values: (number | null)[], labels: string[]): string {
  let latest: number | undefined, highest: number | undefined, at = "";
  values.forEach((v, i) => {
    if (v === null || !Number.isFinite(v)) return;
    latest = v;
    if (highest === undefined || v > highest) { highest = v; at = labels[i] ?? ""; }
  });
  if (latest === undefined || highest === undefined) return `${series}: no readings`;
  const show = (v: number) => String(Math.round(v * 10) / 10);
  return `${series}: latest ${show(latest)}${unit}, highest ${show(highest)}${unit} at ${at}`;
}

export const collectingText = (hoursLeft: number) => `Collecting data, first figures after ${plural(hoursLeft, "hour", "hours")}`;

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
// "<day> <short month>" of a UTC date "YYYY-MM-DD".
export function dayMonth(date: string): string {
  const [, m, d] = date.split("-").map(Number);
  return m >= 1 && m <= 12 && d >= 1 ? `${d} ${MONTHS[m - 1]}` : date;
}

// Tenths below 10 s: a connection takes seconds, and "0 s" would read as none at all.
export function connectText(seconds: number): string {
  const tenths = Math.round(seconds * 10) / 10;
  if (tenths < 10) return `${tenths.toFixed(1)} s`;
  return seconds < 90 ? `${Math.round(seconds)} s` : `${Math.round(seconds / 60)} min`;
}

export function connectDetail(c: ConnectChart): string {
  return `${c.label ? `${c.label} · ` : ""}${plural(c.sampleCount, "session", "sessions")} opened with a code`;
}

export const fixedDetail = (f: FixedChart) => ` · ${f.fixed} of ${plural(f.total, "session", "sessions")}`;

export function measuredText(q: QualityChart): string {
  const sessions = q.series.reduce((n, w) => n + w.sessions, 0);
  return `${plural(sessions, "session", "sessions")} measured${q.truncated ? ", the most recent 5,000 only" : ""}`;
}

// The column tooltips: "<label>: <series> <value>".
export const columnTitle = (label: string, series: string, v: number) => `${label}: ${series} ${v}`;

// The path of a chart, with the selected client when there is one.
export function chartPath(chart: string, span: string, clientId?: string): string {
  return `/v1/remote/charts/${chart}?${span}${clientId ? `&clientId=${encodeURIComponent(clientId)}` : ""}`;
}
