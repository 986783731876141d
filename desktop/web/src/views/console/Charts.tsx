import { useEffect, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { apiRequest } from "../../lib/api";
import {
  InvalidChart, MARGIN, NO_CHART, axisLabelIndexes, chartPath, chartWidth, collectingText, columnTitle, columnTop, connectDetail,
  connectText, dayMonth, fixedDetail, gridValues, labelledColumn, lineRuns, measuredText, qualityTop, readConnectChart,
  readFixedChart, readQualityChart, readSessionsChart, readTechniciansChart, spokenSummary, type LinePoint,
} from "../../lib/charts";
import { errorText, hasStatus } from "../../lib/errors";
import {
  DISK_SERIES, NO_DISK_READING, USAGE_GAP, USAGE_OFF, USAGE_RANGES, bucketLabel, cpuLine, diskLines, diskReadText, driveText,
  drivesNote, memoryLine, readUsageHistory, usageAxis, usagePath, type UsageDays,
} from "../../lib/usage";

const HEIGHT = 160;
type ChartState<T> = { kind: "loading" } | { kind: "missing" } | { kind: "failed"; text: string } | { kind: "ready"; data: T };

// A chart's answer: loaded when shown and on "Try again"; a 404 or an answer that does not hold is no chart.
function useChart<T>(path: string, read: (v: unknown) => T): [ChartState<T>, () => void] {
  const [state, setState] = useState<ChartState<T>>({ kind: "loading" });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    setState({ kind: "loading" });
    apiRequest(path).then(
      (r) => { if (live) { try { setState({ kind: "ready", data: read(r) }); } catch { setState({ kind: "missing" }); } } },
      (e) => { if (live) setState(hasStatus(e, 404) || e instanceof InvalidChart ? { kind: "missing" } : { kind: "failed", text: errorText(e) }); });
    return () => { live = false; };
  }, [path, tick]);
  return [state, () => setTick((t) => t + 1)];
}

function useWidth(): [preact.RefObject<HTMLDivElement | null>, number] {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState<number | undefined>(undefined);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => setWidth(el.clientWidth));
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  return [ref, chartWidth(width)];
}

function ChartCard<T>({ title, subtitle, controls, state, retry, collecting, children }: {
  title: string; subtitle?: string; controls?: ComponentChildren; state: ChartState<T>; retry: () => void; collecting?: number;
  children?: (data: T) => ComponentChildren;
}) {
  return (
    <section class="panel chart-card" aria-label={title}>
      <h3>{title}</h3>{subtitle && <p class="muted">{subtitle}</p>}{controls}
      {state.kind === "loading" ? <p>Loading the chart…</p>
        : state.kind === "missing" ? <p class="muted">{NO_CHART}</p>
          : state.kind === "failed" ? <p role="alert">The chart could not be loaded: {state.text} <button type="button" class="button" onClick={retry}>Try again</button></p>
            : collecting !== undefined ? <p class="muted">{collectingText(collecting)}</p>
              : children?.(state.data)}
    </section>
  );
}

interface Column { label: string; parts: { series: string; value: number }[] }

export function ColumnChart({ columns, series, label }: { columns: Column[]; series: string[]; label: string }) {
  const [ref, width] = useWidth();
  const top = columnTop(columns.map((c) => c.parts.reduce((n, p) => n + p.value, 0)));
  const inner = width - MARGIN.left - MARGIN.right, tall = HEIGHT - MARGIN.top - MARGIN.bottom;
  const step = columns.length ? inner / columns.length : inner;
  const y = (v: number) => MARGIN.top + tall - (v / top) * tall;
  return (
    <div ref={ref} class="chart">
      <svg width={width} height={HEIGHT} viewBox={`0 0 ${width} ${HEIGHT}`} role="img" aria-label={label}>
        {gridValues(top).map((g) => <g key={g}><line x1={MARGIN.left} x2={width - MARGIN.right} y1={y(g)} y2={y(g)} class="grid" />
          <text x={MARGIN.left - 4} y={y(g) + 4} text-anchor="end">{g}</text></g>)}
        {columns.map((c, i) => {
          let base = 0;
          return (
            <g key={i}>
              {c.parts.map((p, k) => {
                const from = base; base += p.value;
                return p.value > 0 ? <rect key={k} class={`series-${series.indexOf(p.series)}`} x={MARGIN.left + i * step + step * 0.15}
                  width={step * 0.7} y={y(base)} height={y(from) - y(base)}><title>{columnTitle(c.label, p.series, p.value)}</title></rect> : null;
              })}
              {labelledColumn(i, columns.length) && <text x={MARGIN.left + (i + 0.5) * step} y={HEIGHT - 6} text-anchor="middle">{c.label}</text>}
            </g>
          );
        })}
      </svg>
      <ul class="legend">{series.map((s, i) => <li key={s} class={`series-${i}`}>{s}</li>)}</ul>
    </div>
  );
}

export function LineChart({ series, unit, labels, values, floor, gap = 1 }: {
  series: string; unit: string; labels: string[]; values: (number | null)[]; floor: number; gap?: number;
}) {
  return <Lines lines={[{ series, points: values.map((v, i) => ({ x: i, y: v })) }]} count={values.length} unit={unit}
    top={qualityTop(values, floor)} gap={gap} label={(i) => labels[i] ?? ""} />;
}

// Lines over an axis of `count` places (x from 0 to count − 1), each broken where a value is
// missing or two points lie more than `gap` apart; `label` names a place.
export function Lines({ lines, count, unit, top, gap, label }: {
  lines: { series: string; points: LinePoint[] }[]; count: number; unit: string; top: number; gap: number; label: (x: number) => string;
}) {
  const [ref, width] = useWidth();
  const inner = width - MARGIN.left - MARGIN.right, tall = HEIGHT - MARGIN.top - MARGIN.bottom;
  const x = (i: number) => MARGIN.left + (count > 1 ? (i / (count - 1)) * inner : inner / 2);
  const y = (v: number) => MARGIN.top + tall - (Math.min(v, top) / top) * tall;
  const summary = lines.map((l) => spokenSummary(l.series, unit, l.points.map((p) => p.y), l.points.map((p) => label(p.x)))).join("; ");
  const last = count - 1;
  return (
    <div ref={ref} class="chart">
      <svg width={width} height={HEIGHT} viewBox={`0 0 ${width} ${HEIGHT}`} role="img" aria-label={summary}>
        {gridValues(top).map((g) => <g key={g}><line x1={MARGIN.left} x2={width - MARGIN.right} y1={y(g)} y2={y(g)} class="grid" />
          <text x={MARGIN.left - 4} y={y(g) + 4} text-anchor="end">{g}</text></g>)}
        {lines.map((l, k) => lineRuns(l.points, gap).map((run, i) => (run.length === 1
          ? <circle key={`${k}-${i}`} cx={x(run[0].x)} cy={y(run[0].y)} r={3} class={`series-${k}`} />
          : <polyline key={`${k}-${i}`} class={`line series-${k}`} fill="none" points={run.map((p) => `${x(p.x)},${y(p.y)}`).join(" ")} />)))}
        {axisLabelIndexes(count).map((i) => (
          <text key={i} x={x(i)} y={HEIGHT - 6} text-anchor={i === 0 ? "start" : i === last ? "end" : "middle"}>{label(i)}</text>))}
      </svg>
      {lines.length > 1 && <ul class="legend">{lines.map((l, i) => <li key={l.series} class={`series-${i}`}>{l.series}</li>)}</ul>}
    </div>
  );
}

// The devices page: sessions per day, stacked by kind.
export function SessionsPerDay({ clientId }: { clientId?: string }) {
  const [state, retry] = useChart(chartPath("sessions", "days=14", clientId), readSessionsChart);
  const data = state.kind === "ready" ? state.data : undefined;
  return (
    <ChartCard title="Sessions per day" subtitle={`Last 14 days${clientId ? ", this client" : ""}`} state={state} retry={retry}
      collecting={data?.collecting ? data.firstFiguresAfterHours : undefined}>
      {(d) => <ColumnChart label="Sessions per day" series={["Unattended", "Attended", "Pellwin"]}
        columns={d.series.map((day) => ({ label: dayMonth(day.date), parts: [
          { series: "Unattended", value: day.unattended }, { series: "Attended", value: day.attended }, { series: "Pellwin", value: day.pellwin }] }))} />}
    </ChartCard>
  );
}

// The sessions page's team charts, for the selected client or all of them.
export function TeamCharts({ clientId }: { clientId?: string }) {
  const [techs, retryTechs] = useChart(chartPath("technicians", "days=30", clientId), readTechniciansChart);
  const [quality, retryQuality] = useChart(chartPath("quality", "weeks=8", clientId), readQualityChart);
  const [connect, retryConnect] = useChart(chartPath("time-to-connect", "days=30", clientId), readConnectChart);
  const [fixed, retryFixed] = useChart(chartPath("fixed", "days=30", clientId), readFixedChart);
  const t = techs.kind === "ready" ? techs.data : undefined;
  const c = connect.kind === "ready" ? connect.data : undefined;
  const f = fixed.kind === "ready" ? fixed.data : undefined;
  return (
    <div class="team-charts">
      {!(t && t.technicians.length === 1) && (
        <ChartCard title="Sessions handled" subtitle="Per technician, last 30 days" state={techs} retry={retryTechs}
          collecting={t?.collecting ? t.firstFiguresAfterHours : undefined}>
          {(d) => {
            const most = Math.max(1, ...d.technicians.map((x) => x.sessions));
            return <ul class="bars">{d.technicians.map((x) => (
              <li key={x.name}><span>{x.name}</span><span class="bar" style={{ width: `${(x.sessions / most) * 100}%` }} /> <strong>{x.sessions}</strong></li>))}</ul>;
          }}
        </ChartCard>
      )}
      <ChartCard title="Connection quality" subtitle="Median per week, last 8 weeks" state={quality} retry={retryQuality}>
        {(d) => (d.collecting ? <p class="muted">No connection figures yet. They arrive as each session ends, from Viewers on 0.44.4 or later.</p> : (
          <>
            <h4>Frames per second</h4>
            <LineChart series="Frames per second" unit=" fps" floor={60} labels={d.series.map((w) => `w/c ${dayMonth(w.weekStart)}`)}
              values={d.series.map((w) => w.medianFps)} />
            <h4>Round trip (ms)</h4>
            <LineChart series="Round trip" unit=" ms" floor={100} labels={d.series.map((w) => `w/c ${dayMonth(w.weekStart)}`)}
              values={d.series.map((w) => w.medianRttMs)} />
            <p class="muted">{measuredText(d)}</p>
            <p class="muted">Each Viewer measures the frame rate while the picture changes, and the round trip, and sends both when the session ends.</p>
          </>
        ))}
      </ChartCard>
      <ChartCard title="Time to connect" subtitle="Median, last 30 days" state={connect} retry={retryConnect}
        collecting={c?.collecting ? c.firstFiguresAfterHours : undefined}>
        {(d) => <p><strong>{d.medianSeconds === null ? "—" : connectText(d.medianSeconds)}</strong> <span class="muted">{connectDetail(d)}</span></p>}
      </ChartCard>
      <ChartCard title="Fixed in one session" subtitle={`${clientId ? "This client" : "All clients"}, sessions older than 7 days`} state={fixed}
        retry={retryFixed} collecting={f?.collecting ? f.firstFiguresAfterHours : undefined}>
        {(d) => (
          <>
            <p><strong>{d.percent === null ? "—" : `${Math.round(d.percent)}%`}</strong>{fixedDetail(d)}{d.pending > 0 ? ` · pending (${d.pending})` : ""}</p>
            <p class="muted">A session counts as fixed when no other session to the same PC follows within 7 days.</p>
          </>
        )}
      </ChartCard>
    </div>
  );
}

// A PC's usage history over the last day, week or month: processor, memory and each drive's use.
export function UsageHistory({ hostId }: { hostId: string }) {
  const [days, setDays] = useState<UsageDays>(1);
  const [state, retry] = useChart(usagePath(hostId, days), readUsageHistory);
  const data = state.kind === "ready" ? state.data : undefined;
  const ranges = (
    <div class="filters" role="group" aria-label="Usage history range">
      {USAGE_RANGES.map((r) => (
        <button type="button" key={r.days} class={`chip ${days === r.days ? "current" : ""}`} aria-pressed={days === r.days}
          onClick={() => setDays(r.days)}>{r.label}</button>))}
    </div>
  );
  return (
    <ChartCard title="Usage history" controls={ranges} state={state} retry={retry}
      collecting={data?.collectionEnabled && data.collecting ? data.firstFiguresAfterHours : undefined}>
      {(d) => {
        if (!d.collectionEnabled) return <p class="muted">{USAGE_OFF}</p>;
        const axis = usageAxis(d.days, Date.now());
        const label = (x: number) => bucketLabel(axis.first + x, d.days);
        const disks = diskLines(d.disks, axis);
        const note = drivesNote(disks);
        const date = (ms: number) => new Date(ms).toLocaleString();
        return (
          <>
            <h4>CPU used</h4>
            <Lines lines={[{ series: "CPU used", points: cpuLine(d.points, axis) }]} count={axis.count} unit="%" top={100} gap={USAGE_GAP} label={label} />
            <h4>Memory used</h4>
            <Lines lines={[{ series: "Memory used", points: memoryLine(d.points, axis) }]} count={axis.count} unit="%" top={100} gap={USAGE_GAP} label={label} />
            <h4>{DISK_SERIES}</h4>
            {disks.lines.length > 0 && <Lines lines={disks.lines} count={axis.count} unit="%" top={100} gap={USAGE_GAP} label={label} />}
            {note && <p class="muted">{note}</p>}
            {d.latestDisk ? (
              <div class="latest-disk">
                <ul class="plain">{d.latestDisk.drives.map((drive) => <li key={drive.drive}>{driveText(drive)}</li>)}</ul>
                {d.latestDisk.stale ? <p class="alert warning" role="status">{diskReadText(d.latestDisk, date)}</p> : <p class="muted">{diskReadText(d.latestDisk, date)}</p>}
              </div>
            ) : <p class="muted">{NO_DISK_READING}</p>}
          </>
        );
      }}
    </ChartCard>
  );
}
