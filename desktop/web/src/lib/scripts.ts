// The script library: the line diff of a script's history and the limits of a
// run on many PCs.

export type DiffLine = { kind: "same" | "del" | "add"; text: string };

export const MAX_DIFF_CELLS = 1_000_000;

// Lines compared as a longest common subsequence of the changed middle; above a
// million cells the old middle is all deleted and the new one all added.
export function lineDiff(before: string, after: string): DiffLine[] {
  const a = before.split("\n"), b = after.split("\n");
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head += 1;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail += 1;
  const am = a.slice(head, a.length - tail), bm = b.slice(head, b.length - tail);
  const out: DiffLine[] = a.slice(0, head).map((text) => ({ kind: "same", text }));
  if ((am.length + 1) * (bm.length + 1) > MAX_DIFF_CELLS) {
    for (const text of am) out.push({ kind: "del", text });
    for (const text of bm) out.push({ kind: "add", text });
  } else {
    const w = bm.length + 1;
    // A length is at most the shorter side, under 1000 lines within a million cells.
    const table = new Uint16Array((am.length + 1) * w);
    for (let i = am.length - 1; i >= 0; i--) {
      for (let j = bm.length - 1; j >= 0; j--) {
        table[i * w + j] = am[i] === bm[j] ? table[(i + 1) * w + j + 1] + 1 : Math.max(table[(i + 1) * w + j], table[i * w + j + 1]);
      }
    }
    let i = 0, j = 0;
    while (i < am.length && j < bm.length) {
      if (am[i] === bm[j]) { out.push({ kind: "same", text: am[i] }); i += 1; j += 1; }
      else if (table[(i + 1) * w + j] >= table[i * w + j + 1]) { out.push({ kind: "del", text: am[i] }); i += 1; }
      else { out.push({ kind: "add", text: bm[j] }); j += 1; }
    }
    for (; i < am.length; i++) out.push({ kind: "del", text: am[i] });
    for (; j < bm.length; j++) out.push({ kind: "add", text: bm[j] });
  }
  for (const text of a.slice(a.length - tail)) out.push({ kind: "same", text });
  return out;
}

export const diffText = (line: DiffLine) => `${line.kind === "add" ? "+ " : line.kind === "del" ? "- " : "  "}${line.text}`;

export const MAX_RUN_PCS = 200;
export const PAST_LIMIT_MS = 60_000;

export function tooManyPcsText(n: number): string {
  return `A run covers at most ${MAX_RUN_PCS} PCs and you chose ${n}. Clear some, or run it again for the rest.`;
}

export interface RunChoice { pcs: number; startAt?: number; timeout: string; reviewNeeded: boolean; reviewed: boolean }

// Whether "Run on <n> PCs" may start the run now.
export function runAllowed(c: RunChoice, now: number): boolean {
  const t = c.timeout.trim();
  const timeoutOk = /^\d+$/.test(t) && Number(t) >= 10 && Number(t) <= 600;
  const startOk = c.startAt === undefined || (Number.isFinite(c.startAt) && c.startAt >= now - PAST_LIMIT_MS);
  return c.pcs >= 1 && c.pcs <= MAX_RUN_PCS && timeoutOk && startOk && (!c.reviewNeeded || c.reviewed);
}

// The default start: the next full hour.
export function nextFullHour(now: Date): Date {
  const d = new Date(now);
  d.setMinutes(0, 0, 0);
  d.setHours(d.getHours() + 1);
  return d;
}

// What the library page, the run dialog and the runs list read from the server.
// Readers skip rows they cannot use rather than fail the whole list.

export type LibraryShell = "powerShell" | "cmd";
export const shellName = (shell: LibraryShell, editor = false) =>
  shell === "cmd" ? (editor ? "Command Prompt (one line)" : "Command Prompt") : "PowerShell";

export interface LibraryScript {
  id: string; name: string; description: string; shell: LibraryShell; text: string;
  revision: number; sha256: string; updated: number; updatedBy: string; signed?: unknown;
}
export interface ScriptVersion { revision: number; text: string; shell: LibraryShell; editorName: string; at: number; current: boolean }

const rec = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown, max: number) => (typeof v === "string" ? v.slice(0, max) : "");
const count = (v: unknown) => (Number.isSafeInteger(v) && (v as number) >= 0 ? (v as number) : undefined);
const when = (v: unknown) => {
  const t = typeof v === "number" ? (v < 1e12 ? v * 1000 : v) : typeof v === "string" ? Date.parse(v) : NaN;
  return Number.isFinite(t) ? t : NaN;
};
const listOf = (v: unknown, key: string): unknown[] =>
  Array.isArray(v) ? v : rec(v) && Array.isArray(v[key]) ? v[key] as unknown[] : [];

export function readLibrary(v: unknown): LibraryScript[] {
  const out: LibraryScript[] = [];
  for (const s of listOf(v, "scripts")) {
    if (!rec(s) || typeof s.id !== "string" || !s.id || typeof s.text !== "string") continue;
    out.push({
      id: s.id, name: str(s.name, 120) || s.id, description: str(s.description, 500), shell: s.shell === "cmd" ? "cmd" : "powerShell",
      text: s.text, revision: count(s.revision) ?? 0, sha256: str(s.sha256, 64), updated: when(s.updated), updatedBy: str(s.updatedBy, 200),
      ...(s.signed !== undefined ? { signed: s.signed } : {}),
    });
  }
  return out.sort((a, b) => a.name.localeCompare(b.name, undefined, { numeric: true, sensitivity: "base" }));
}

// Newest first, whatever order the server sent.
export function readVersions(v: unknown): ScriptVersion[] {
  const out: ScriptVersion[] = [];
  for (const x of listOf(v, "versions")) {
    if (!rec(x) || count(x.revision) === undefined || typeof x.text !== "string") continue;
    out.push({ revision: x.revision as number, text: x.text, shell: x.shell === "cmd" ? "cmd" : "powerShell",
      editorName: str(x.editorName, 200), at: when(x.at), current: x.current === true });
  }
  return out.sort((a, b) => b.revision - a.revision);
}

export const DAY_MS = 24 * 3600 * 1000;
export const changedRecently = (s: Pick<LibraryScript, "updated">, now: number) =>
  Number.isFinite(s.updated) && now - s.updated < DAY_MS;

// The version a chosen one is compared with: the one saved just before it.
export function versionBefore(versions: ScriptVersion[], revision: number): ScriptVersion | undefined {
  return versions.filter((v) => v.revision < revision).sort((a, b) => b.revision - a.revision)[0];
}

export type RunState = "scheduled" | "running" | "done" | "cancelled" | "superseded" | "cancelled-rollback" | "paused-edited";
export type JobResultState = "waiting" | "running" | "done" | "failed" | "missed" | "skipped";
export const RUN_STATES: Record<RunState, string> = {
  scheduled: "Scheduled", running: "Running", done: "Finished", cancelled: "Cancelled",
  superseded: "Replaced by an edit", "cancelled-rollback": "Cancelled", "paused-edited": "Paused: script edited",
};
export const JOB_RESULT_STATES: Record<JobResultState, string> = {
  waiting: "Waiting", running: "Running", done: "Done", failed: "Failed", missed: "Missed", skipped: "Skipped",
};
export function pillStyle(state: string): string {
  return state === "done" ? "success" : state === "failed" || state === "missed" ? "danger" : state === "paused-edited" ? "warning" : "";
}

export interface JobResult {
  hostId: string; hostName: string; state: JobResultState; reason: string; exitCode?: number;
  startedAt: number; finishedAt: number; hasOutput: boolean; outputDropped: boolean; truncated: boolean; output?: string;
}
export interface ScriptRun {
  id: string; scriptId: string; scriptName: string; state: RunState; runAt: number; repeat: "none" | "daily" | "weekly";
  timeout: number; createdByName: string; cancelledBy: string; targetCount: number; results?: JobResult[];
  counts: Partial<Record<JobResultState, number>>;
}

function readResult(r: unknown): JobResult | undefined {
  if (!rec(r) || typeof r.hostId !== "string" || !Object.hasOwn(JOB_RESULT_STATES, String(r.state))) return undefined;
  const exit = typeof r.exitCode === "number" && Number.isInteger(r.exitCode) ? r.exitCode : undefined;
  return {
    hostId: r.hostId, hostName: str(r.hostLabel, 200) || str(r.hostName, 200) || r.hostId, state: r.state as JobResultState,
    reason: str(r.reason, 500), ...(exit !== undefined ? { exitCode: exit } : {}), startedAt: when(r.startedAt), finishedAt: when(r.finishedAt),
    hasOutput: r.hasOutput === true, outputDropped: r.outputDropped === true, truncated: r.truncated === true,
    ...(typeof r.output === "string" ? { output: r.output } : {}),
  };
}

export function readRun(v: unknown): ScriptRun | undefined {
  const r = rec(v) && rec(v.run) ? v.run : v;
  if (!rec(r) || typeof r.id !== "string" || !r.id || !Object.hasOwn(RUN_STATES, String(r.state))) return undefined;
  const results = Array.isArray(r.results) ? r.results.map(readResult).filter((x): x is JobResult => x !== undefined) : undefined;
  const counts: Partial<Record<JobResultState, number>> = {};
  if (results) for (const x of results) counts[x.state] = (counts[x.state] ?? 0) + 1;
  else if (rec(r.counts)) for (const k of Object.keys(JOB_RESULT_STATES) as JobResultState[]) { const n = count(r.counts[k]); if (n) counts[k] = n; }
  const repeat = r.repeat === "daily" || r.repeat === "weekly" ? r.repeat : "none";
  return {
    id: r.id, scriptId: str(r.scriptId, 200), scriptName: str(r.scriptName, 120) || "A removed script", state: r.state as RunState,
    runAt: when(r.runAt), repeat, timeout: count(r.timeout) ?? 60, createdByName: str(r.createdByName, 200), cancelledBy: str(r.cancelledBy, 200),
    targetCount: count(r.targetCount) ?? results?.length ?? 0, ...(results ? { results } : {}), counts,
  };
}

export const readRuns = (v: unknown): ScriptRun[] =>
  listOf(v, "jobs").concat(rec(v) && Array.isArray(v.runs) ? v.runs : []).map(readRun).filter((x): x is ScriptRun => x !== undefined);

// "<n> PCs · <k> done · <k> failed …", in the order of the state table.
export function countLine(run: Pick<ScriptRun, "targetCount" | "counts">): string {
  const parts = [`${run.targetCount} ${run.targetCount === 1 ? "PC" : "PCs"}`];
  for (const [k, label] of Object.entries(JOB_RESULT_STATES) as [JobResultState, string][]) {
    const n = run.counts[k];
    if (n) parts.push(`${n} ${label.toLowerCase()}`);
  }
  return parts.join(" · ");
}

export function runDuration(startedAt: number, finishedAt: number): string {
  if (!Number.isFinite(startedAt) || !Number.isFinite(finishedAt) || finishedAt < startedAt) return "";
  const s = Math.round((finishedAt - startedAt) / 1000);
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${s % 60} s`;
}

// The runs list reloads every 5 s while a run is running or about to start.
export const RUNS_POLL_MS = 5000;
export const runsNeedPolling = (runs: ScriptRun[], now: number) =>
  runs.some((r) => r.state === "running" || (r.state === "scheduled" && Number.isFinite(r.runAt) && r.runAt - now <= 60_000));

export const cancellable = (r: ScriptRun) => (r.state === "scheduled" || r.state === "running" || r.state === "paused-edited") && !r.cancelledBy;

// A recently edited script run on more than one PC asks for a review first.
export const reviewNeeded = (s: Pick<LibraryScript, "updated">, pcs: number, now: number) => pcs > 1 && changedRecently(s, now);

const pcs = (n: number) => `${n} ${n === 1 ? "PC" : "PCs"}`;

export interface RunSummary { name: string; pcs: number; startAt?: string; repeat: "none" | "daily" | "weekly"; offline: number; tooOld: number; integrated: boolean }
export function runSummary(s: RunSummary): string[] {
  const lines = [`Runs "${s.name}" as SYSTEM on ${pcs(s.pcs)} ${s.startAt ? `at ${s.startAt}` : "now"}${
    s.repeat === "daily" ? ", then every day at that time" : s.repeat === "weekly" ? ", then every week at that time" : ""}.`];
  if (s.offline) lines.push(`${s.offline} ${s.offline === 1 ? "PC is" : "PCs are"} offline: each runs it when it comes online within 24 hours.`);
  if (s.tooOld) lines.push(`${s.tooOld} ${s.tooOld === 1 ? "PC has" : "PCs have"} a Host too old to run scripts without a session; they are skipped.`);
  if (s.integrated) lines.push("PCs managed by Quessar are not listed: Quessar runs their scripts as its own tasks.");
  lines.push("The client's policy must allow unattended access with control and elevation. A PC that has not started it when the script is changed skips it; a repeating run uses the new version next time.");
  return lines;
}

export const scriptEligible = (h: { installed?: boolean; pellwin?: boolean; pendingEnrollment?: boolean; integrated?: boolean }) =>
  Boolean(h.installed) && !h.pellwin && !h.pendingEnrollment && !h.integrated;

// The one script the console offers in its "Built in" group.
export const BUILT_IN_SCRIPT = {
  id: "power-balanced-never-sleep",
  name: "Power: Balanced, never sleep or turn the screen off",
  description: "Makes Balanced the active power plan (restoring it if it was deleted) and sets screen off, sleep and hibernate to never, plugged in and on battery, including the lock screen's screen-off and the sleep after a remote wake.",
  shell: "powerShell" as const,
  text: String.raw`$ErrorActionPreference = 'Stop'
$balanced = '381b4222-f694-41f0-9685-ff5bb260df2e'
if (-not ((powercfg.exe /list) -match $balanced)) {
  powercfg.exe /duplicatescheme $balanced $balanced | Out-Null
  if ($LASTEXITCODE -ne 0) { throw 'The Balanced plan could not be restored' }
  'Balanced plan was missing: restored'
}
$settings = @(
  @{ Name = 'Turn off the screen'; Sub = 'SUB_VIDEO'; Key = 'VIDEOIDLE'; Required = $true },
  @{ Name = 'Sleep'; Sub = 'SUB_SLEEP'; Key = 'STANDBYIDLE'; Required = $true },
  @{ Name = 'Hibernate'; Sub = 'SUB_SLEEP'; Key = 'HIBERNATEIDLE'; Required = $true },
  @{ Name = 'Screen off at the lock screen'; Sub = 'SUB_VIDEO'; Key = 'VIDEOCONLOCK'; Required = $false },
  @{ Name = 'Unattended sleep'; Sub = 'SUB_SLEEP'; Key = 'UNATTENDSLEEP'; Required = $false }
)
$present = @()
foreach ($s in $settings) {
  powercfg.exe /qh $balanced $s.Sub $s.Key 2>$null | Out-Null
  if ($LASTEXITCODE -ne 0) {
    if ($s.Required) { throw "$($s.Name): not on this PC" }
    "$($s.Name): not on this PC, skipped"
    continue
  }
  powercfg.exe /setacvalueindex $balanced $s.Sub $s.Key 0
  if ($LASTEXITCODE -ne 0) { throw "$($s.Name) could not be set when plugged in" }
  powercfg.exe /setdcvalueindex $balanced $s.Sub $s.Key 0
  if ($LASTEXITCODE -ne 0) { throw "$($s.Name) could not be set on battery" }
  $present += $s
}
powercfg.exe /setactive $balanced
if ($LASTEXITCODE -ne 0) { throw 'Balanced could not be made the active plan' }
"Active plan: $(powercfg.exe /getactivescheme)"
function Show-Value([int]$seconds) { if ($seconds -eq 0) { 'never' } else { 'after ' + [math]::Round($seconds / 60, 1) + ' min' } }
foreach ($s in $present) {
  $values = @((powercfg.exe /qh $balanced $s.Sub $s.Key) | Select-String -Pattern '0x[0-9a-fA-F]+\s*$' | ForEach-Object { [Convert]::ToInt32(($_.Line -split ':')[-1].Trim(), 16) })
  $ac = $values[-2]; $dc = $values[-1]
  "$($s.Name): plugged in $(Show-Value $ac), on battery $(Show-Value $dc)"
}
$policy = 'HKLM:\SOFTWARE\Policies\Microsoft\Power\PowerSettings'
if (Test-Path $policy) {
  'WARNING: Group Policy sets power options on this PC and may undo these settings:'
  Get-ChildItem $policy | ForEach-Object { $_.PSChildName }
  'ActivePowerScheme = ' + (Get-ItemProperty $policy -ErrorAction SilentlyContinue).ActivePowerScheme
}
if (-not ((powercfg.exe /getactivescheme) -match $balanced)) { throw 'Balanced is not the active plan' }
`,
};
