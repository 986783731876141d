// A PC's usage history: the reader of the server's answer (an answer that does not hold counts as
// no chart), the axis of 5-minute buckets up to now, the lines of processor, memory and disk use,
// and the texts of the latest disk reading. Nothing is sized from a number it did not check: a
// period holds at most its days × 288 buckets, a reading at most 26 drives.
import { type Collecting, type LinePoint, collecting, fail, isCount, isObj } from "./charts";
import { cleanText, plural } from "./format";

export const BUCKET_MS = 5 * 60 * 1000;
export const BUCKETS_PER_DAY = 288;
// A line breaks where two readings lie more than this many buckets apart.
export const USAGE_GAP = 9;
export const CHARTED_DRIVES = 4;
export const MOST_DRIVES = 26;
export type UsageDays = 1 | 7 | 30;
export const USAGE_RANGES: readonly { days: UsageDays; label: string }[] = [
  { days: 1, label: "24 hours" }, { days: 7, label: "7 days" }, { days: 30, label: "30 days" }];
export const USAGE_OFF = "CPU, memory and disk readings are not being recorded for this organisation yet.";
export const NO_DISK_READING = "No disk reading in this period.";
export const DISK_SERIES = "Disk used (each reading shown when it was taken)";

export interface UsagePoint { bucket: number; cpuPercent: number | null; memoryUsedBytes: number | null; memoryTotalBytes: number | null }
export interface Drive { drive: string; totalBytes: number; freeBytes: number }
export interface DiskReading { observedAt: number; drives: Drive[] }
export interface LatestDisk extends DiskReading { stale: boolean }
export interface UsageHistory extends Collecting {
  collectionEnabled: boolean; days: UsageDays; points: UsagePoint[]; disks: DiskReading[]; latestDisk: LatestDisk | null;
}

export const usagePath = (hostId: string, days: UsageDays) =>
  `/v1/remote/hosts/${encodeURIComponent(hostId)}/vitals-history?days=${days}`;

const isDays = (v: unknown): v is UsageDays => v === 1 || v === 7 || v === 30;
// A figure a reading may lack: absent or null is none; anything but a whole count is no chart.
const figure = (v: unknown): number | null => (v === undefined || v === null ? null : isCount(v) ? v : fail());
const bounded = (v: unknown, most: number): unknown[] => (Array.isArray(v) && v.length <= most ? v : fail());

function readTime(v: unknown): number {
  if (typeof v !== "string" || !/^\d{4}-\d{2}-\d{2}T/.test(v)) fail();
  const ms = Date.parse(v);
  return Number.isFinite(ms) && ms >= 0 ? ms : fail();
}

function readDrives(v: unknown): Drive[] {
  return bounded(v, MOST_DRIVES).map((d) => {
    if (!isObj(d) || typeof d.drive !== "string" || !isCount(d.totalBytes) || !isCount(d.freeBytes) || d.freeBytes > d.totalBytes) fail();
    const drive = cleanText(d.drive, 32);
    return drive ? { drive, totalBytes: d.totalBytes, freeBytes: d.freeBytes } : fail();
  });
}

export function readUsageHistory(v: unknown): UsageHistory {
  if (!isObj(v) || !isDays(v.days) || typeof v.collectionEnabled !== "boolean") fail();
  // One more than the period's buckets: the server's now may have moved on by one.
  const most = v.days * BUCKETS_PER_DAY + 1;
  let previous = -1;
  const points = bounded(v.points, most).map((p) => {
    if (!isObj(p) || !isCount(p.bucket) || p.bucket <= previous) fail();
    previous = p.bucket;
    return { bucket: p.bucket, cpuPercent: figure(p.cpuPercent), memoryUsedBytes: figure(p.memoryUsedBytes), memoryTotalBytes: figure(p.memoryTotalBytes) };
  });
  let before = -1;
  const disks = (v.disks === undefined || v.disks === null ? [] : bounded(v.disks, most)).map((d) => {
    if (!isObj(d)) fail();
    const observedAt = readTime(d.observedAt);
    if (observedAt < before) fail();
    before = observedAt;
    return { observedAt, drives: readDrives(d.drives) };
  });
  let latestDisk: LatestDisk | null = null;
  if (v.latestDisk !== null && v.latestDisk !== undefined) {
    const l = v.latestDisk;
    if (!isObj(l) || typeof l.stale !== "boolean") fail();
    latestDisk = { observedAt: readTime(l.observedAt), drives: readDrives(l.drives), stale: l.stale };
  }
  return { collectionEnabled: v.collectionEnabled, days: v.days, points, disks, latestDisk, ...collecting(v, 1) };
}

// The horizontal axis: the period's days × 288 buckets, the last one the bucket of now.
export interface UsageAxis { first: number; last: number; count: number }
export function usageAxis(days: UsageDays, nowMs: number): UsageAxis {
  const last = Math.floor(nowMs / BUCKET_MS);
  const count = days * BUCKETS_PER_DAY;
  return { first: last - count + 1, last, count };
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const two = (n: number) => String(n).padStart(2, "0");
// A bucket's start as the axis names it: the time of day over 24 hours, else the day and short
// month, at `offsetMinutes` east of UTC (the browser's own by default).
export function bucketLabel(bucket: number, days: UsageDays, offsetMinutes?: number): string {
  const ms = bucket * BUCKET_MS;
  const offset = offsetMinutes ?? -new Date(ms).getTimezoneOffset();
  const at = new Date(ms + offset * 60_000);
  return days === 1 ? `${two(at.getUTCHours())}:${two(at.getUTCMinutes())}` : `${at.getUTCDate()} ${MONTHS[at.getUTCMonth()]}`;
}

// A line's points on the axis: x counts buckets from the axis' start; readings outside it are left out.
const onAxis = (axis: UsageAxis, bucket: number) => bucket >= axis.first && bucket <= axis.last;

export function cpuLine(points: UsagePoint[], axis: UsageAxis): LinePoint[] {
  return points.filter((p) => onAxis(axis, p.bucket))
    .map((p) => ({ x: p.bucket - axis.first, y: p.cpuPercent === null ? null : Math.min(100, p.cpuPercent) }));
}

export const usedPercent = (used: number, total: number): number | null => (total > 0 && used <= total ? (used / total) * 100 : null);

export function memoryLine(points: UsagePoint[], axis: UsageAxis): LinePoint[] {
  return points.filter((p) => onAxis(axis, p.bucket)).map((p) => ({
    x: p.bucket - axis.first,
    y: p.memoryUsedBytes === null || p.memoryTotalBytes === null ? null : usedPercent(p.memoryUsedBytes, p.memoryTotalBytes),
  }));
}

export interface DiskLines { lines: { series: string; points: LinePoint[] }[]; charted: number; drives: number }
// The used share of each drive at each reading, for the first four drives (in the order the
// readings name them, each series "Drive C" for "C:"); a drive a reading leaves out has no point there.
export function diskLines(disks: DiskReading[], axis: UsageAxis): DiskLines {
  const names: string[] = [];
  for (const r of disks) for (const d of r.drives) if (!names.includes(d.drive)) names.push(d.drive);
  const charted = names.slice(0, CHARTED_DRIVES);
  const lines = charted.map((name) => ({
    series: `Drive ${name.replace(/:$/, "")}`,
    points: disks.filter((r) => onAxis(axis, Math.floor(r.observedAt / BUCKET_MS))).flatMap((r) => {
      const d = r.drives.find((x) => x.drive === name);
      return d ? [{ x: Math.floor(r.observedAt / BUCKET_MS) - axis.first, y: usedPercent(d.totalBytes - d.freeBytes, d.totalBytes) }] : [];
    }),
  }));
  return { lines, charted: charted.length, drives: names.length };
}

export const drivesNote = (l: DiskLines) =>
  l.drives > l.charted ? `The chart shows the first ${l.charted} of ${plural(l.drives, "drive", "drives")}; every drive's latest reading is listed below.` : "";

// GB (of 1024³ bytes) with one decimal below 100 GB, whole GB from 100 GB.
export function gbText(bytes: number): string {
  const gb = Math.max(0, bytes) / 1024 ** 3;
  return gb < 100 ? `${gb.toFixed(1)} GB` : `${Math.round(gb)} GB`;
}

export const driveText = (d: Drive) => `${d.drive} ${gbText(d.totalBytes - d.freeBytes)} used of ${gbText(d.totalBytes)}`;

export const diskReadText = (l: LatestDisk, date: (ms: number) => string) =>
  l.stale ? `Last disk reading at ${date(l.observedAt)}` : `Disk read at ${date(l.observedAt)}`;
