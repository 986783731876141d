// The built-in tools a PC runs without a session: its process and service lists, the
// actions on them, and the shell history an administrator reads.

import { cleanText } from "./format";
import { isRecord, readProcess, searchRows, type ProcessSort } from "./session/manage";
import { stateLabel, stateSentence, type ResultFacts } from "./commands";

export type ToolKind = "processes" | "services";
export const MAX_TOOL_ROWS = 200;

export interface ToolProcess { pid: number; name: string; user: string; memory?: number; cpu?: number; startTime?: string }
export interface ToolService { name: string; displayName: string; state: string; startType: string }
export interface ToolList<T> { rows: T[]; total: number; truncated: boolean }

const whole = (v: unknown) => (Number.isSafeInteger(v) && (v as number) >= 0 ? (v as number) : undefined);

function readToolProcess(v: unknown): ToolProcess | undefined {
  const base = readProcess(v);
  if (!base || !isRecord(v)) return undefined;
  const cpu = typeof v.cpu === "number" && Number.isFinite(v.cpu) && v.cpu >= 0 ? v.cpu : undefined;
  return {
    pid: base.pid, name: base.name, user: base.user, ...(base.memory !== undefined ? { memory: base.memory } : {}),
    ...(cpu !== undefined ? { cpu } : {}), ...(typeof v.startTime === "string" && v.startTime ? { startTime: v.startTime.slice(0, 64) } : {}),
  };
}

function readToolService(v: unknown): ToolService | undefined {
  if (!isRecord(v) || typeof v.name !== "string" || !v.name) return undefined;
  const name = cleanText(v.name, 256);
  const text = (x: unknown) => (typeof x === "string" ? cleanText(x, 256) : "");
  return { name, displayName: text(v.displayName) || name, state: text(v.state) || "unknown", startType: text(v.startType) };
}

// The list in a tool run's `toolResult` {rows, total, truncated}; rows without what
// identifies them are dropped, and the total is never less than the rows sent.
export function readToolList(kind: "processes", v: unknown): ToolList<ToolProcess> | undefined;
export function readToolList(kind: "services", v: unknown): ToolList<ToolService> | undefined;
export function readToolList(kind: ToolKind, v: unknown): ToolList<ToolProcess | ToolService> | undefined {
  if (!isRecord(v) || !Array.isArray(v.rows)) return undefined;
  const read: (row: unknown) => ToolProcess | ToolService | undefined = kind === "processes" ? readToolProcess : readToolService;
  const rows = v.rows.map(read).filter((r): r is ToolProcess | ToolService => r !== undefined);
  return { rows, total: Math.max(rows.length, whole(v.total) ?? 0), truncated: v.truncated === true };
}

// Processes by CPU (highest first, unknown last), memory (the same) or name.
export function sortToolProcesses(rows: readonly ToolProcess[], by: ProcessSort): ToolProcess[] {
  const out = [...rows];
  const high = (a?: number, b?: number) => (a === undefined ? (b === undefined ? 0 : 1) : b === undefined ? -1 : b - a);
  if (by === "name") out.sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: "base" }) || a.pid - b.pid);
  else if (by === "memory") out.sort((a, b) => high(a.memory, b.memory) || a.pid - b.pid);
  else out.sort((a, b) => high(a.cpu, b.cpu) || a.pid - b.pid);
  return out;
}

export const searchToolRows = (kind: ToolKind, rows: readonly (ToolProcess | ToolService)[], search: string) =>
  kind === "processes"
    ? searchRows(rows as ToolProcess[], search, (r) => [r.name, r.user, String(r.pid)])
    : searchRows(rows as ToolService[], search, (r) => [r.name, r.displayName, serviceState(r.state).label]);

// What the list shows of `matched` (the rows the search kept) and its note.
export function toolListNote(kind: ToolKind, list: ToolList<unknown>, matched: number, search: string): string | undefined {
  const cut = list.truncated ? `The PC sent the first ${list.rows.length} of ${list.total}.` : "";
  if (matched === 0) return search.trim() ? `No ${kind} match "${search.trim()}". Clear the search to see all ${list.rows.length}.` : `The PC reported no ${kind}.`;
  if (matched > MAX_TOOL_ROWS) return `Showing ${MAX_TOOL_ROWS} of ${matched}. Search to narrow the list.${cut ? ` ${cut}` : ""}`;
  return cut || undefined;
}

// Memory: GB with one decimal from 1 GiB, whole MB from 1 MiB, else whole KB.
export function memoryText(bytes: number | undefined): string {
  if (bytes === undefined || !Number.isFinite(bytes) || bytes < 0) return "—";
  if (bytes >= 1073741824) return `${(bytes / 1073741824).toFixed(1)} GB`;
  if (bytes >= 1048576) return `${Math.round(bytes / 1048576)} MB`;
  return `${Math.round(bytes / 1024)} KB`;
}
export const cpuText = (cpu: number | undefined) => (cpu === undefined ? "—" : `${cpu.toFixed(1)} %`);

const SERVICE_STATES: Record<string, string> = {
  running: "Running", stopped: "Stopped", starting: "Starting", stopping: "Stopping", resuming: "Resuming", pausing: "Pausing", paused: "Paused",
};
export function serviceState(state: string): { label: string; style: string } {
  const label = Object.hasOwn(SERVICE_STATES, state) ? SERVICE_STATES[state] : "Unknown";
  return { label, style: state === "running" ? "success" : "plain" };
}
const START_TYPES: Record<string, string> = {
  automatic: "Automatic", automaticDelayed: "Automatic (delayed)", automatic_delayed: "Automatic (delayed)", manual: "Manual",
  disabled: "Disabled", boot: "Boot / system", system: "Boot / system", unknown: "—", "": "—",
};
export const startTypeText = (raw: string) => (Object.hasOwn(START_TYPES, raw) ? START_TYPES[raw] : raw);

// Only a process above the system's own (PIDs 0 to 4) offers "End task".
export const endable = (p: ToolProcess) => p.pid > 4;

export type ToolAction =
  | { tool: "end_process"; pid: number; startTime: string; name: string }
  | { tool: "service_start" | "service_stop" | "service_restart"; name: string; display: string };

export function actionTexts(a: ToolAction): { doing: string; done: string } {
  if (a.tool === "end_process") return { doing: `Ending ${a.name} (PID ${a.pid})`, done: `${a.name} (PID ${a.pid}) ended` };
  const [doing, done] = a.tool === "service_start" ? ["Starting", "started"] : a.tool === "service_stop" ? ["Stopping", "stopped"] : ["Restarting", "restarted"];
  return { doing: `${doing} ${a.display}`, done: `${a.display} ${done}` };
}

// The body of the action's tool run, the typed name with it where one is asked.
export function actionBody(a: ToolAction, typed: string): Record<string, unknown> {
  if (a.tool === "end_process") return { tool: a.tool, pid: a.pid, startTime: a.startTime, name: a.name, confirm: typed };
  return a.tool === "service_stop" ? { tool: a.tool, name: a.name, confirm: typed } : { tool: a.tool, name: a.name };
}

// How an action's run ended, as the list's status line says it.
export function actionOutcome(a: ToolAction, result: ResultFacts | undefined): string {
  const { doing, done } = actionTexts(a);
  if (!result) return `${doing} could not be followed. Refresh the list to see where it stands.`;
  return result.state === "done" ? `${done}.` : `${doing} did not go through. ${stateSentence(result)}`;
}

// Why a list could not be read.
export function listFailure(kind: ToolKind, why: { unreadable: true } | { error: string } | { ended: ResultFacts }): string {
  if ("unreadable" in why) return `The ${kind} list could not be read: it may be damaged, or the output key may have changed. Press Refresh to read the PC again.`;
  if ("error" in why) return `${why.error} Press Refresh to read the ${kind} again.`;
  return `The ${kind} list could not be read. ${stateSentence(why.ended)}`;
}

// The shell history of a PC's people, as an administrator reads it once.
export interface HistoryPerson { user: string; shell: string; skipped?: string; lines: string[]; redacted: number; truncated: boolean }
export interface ShellHistory { people: HistoryPerson[]; leftOut: number }

const MAX_HISTORY_LINES = 10_000;
function readPerson(v: unknown): HistoryPerson | undefined {
  if (!isRecord(v) || typeof v.user !== "string" || !v.user) return undefined;
  const lines = Array.isArray(v.lines) ? v.lines.slice(0, MAX_HISTORY_LINES).filter((l): l is string => typeof l === "string").map((l) => cleanText(l, 4000)) : [];
  return {
    user: cleanText(v.user, 200), shell: typeof v.shell === "string" ? cleanText(v.shell, 60) : "",
    ...(typeof v.skipped === "string" ? { skipped: cleanText(v.skipped, 300) } : {}),
    lines, redacted: whole(v.redacted) ?? 0, truncated: v.truncated === true,
  };
}
export function readShellHistory(v: unknown): ShellHistory | undefined {
  if (!isRecord(v) || !Array.isArray(v.people)) return undefined;
  return { people: v.people.map(readPerson).filter((p): p is HistoryPerson => p !== undefined), leftOut: whole(v.leftOut) ?? 0 };
}

// The names the history goes by on a Mac and on Windows.
export const historyNames = (mac: boolean) => (mac
  ? { heading: "Shell history", name: "shell history", shells: "zsh or bash" }
  : { heading: "PowerShell history", name: "PowerShell history", shells: "PowerShell" });

export const leftOutText = (n: number) => `${n} more ${n === 1 ? "history" : "histories"} not read: the answer was full.`;

export function personNote(p: HistoryPerson): string {
  const parts: string[] = [];
  if (p.redacted > 0) parts.push(`${p.redacted} likely ${p.redacted === 1 ? "secret" : "secrets"} hidden`);
  if (p.truncated) parts.push("older lines left out");
  return parts.join(" · ");
}

// A history read that ended other than done.
export function historyEndText(result: Pick<ResultFacts, "state" | "timedOut" | "reason">): string {
  if (result.state === "failed") return `The history could not be read: ${result.reason || "the PC did not say why"}`;
  return `${stateLabel(result).label}: ${result.reason || "the history was not read"}`;
}
