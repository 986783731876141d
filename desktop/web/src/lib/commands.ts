// Commands on installed PCs without a session: the limits of a command's text,
// the states of a run on each PC, and the following of a run's output.

export const MAX_COMMAND_BYTES = 16384;
export const MAX_CMD_CHARS = 8000;
export const TOO_LONG = "A command is at most 16 KB. Save it as a library script, or shorten it.";
export const CMD_ONE_LINE = "Command Prompt takes one line. Use PowerShell for several lines.";
export const CMD_TOO_LONG = "Command Prompt takes at most 8,000 characters; use PowerShell for longer commands.";
export const TIMEOUT_TEXT = "The timeout is 10 to 600 seconds.";
export const GONE_TEXT = "This run no longer exists. Runs are kept for 30 days.";
export const TOO_MANY = "Too many commands or lists in the last 10 minutes. Wait a little, then try again.";
export const SWITCHED_OFF = "Commands are switched off on this server.";

export type Shell = "powershell" | "cmd" | "zsh";

export const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;

// Why the text cannot be sent, or undefined when it can.
export function commandProblem(text: string, shell: Shell): string | undefined {
  if (utf8Bytes(text) > MAX_COMMAND_BYTES) return TOO_LONG;
  if (shell === "cmd") {
    if (/[\r\n]/.test(text.replace(/[\r\n]+$/, ""))) return CMD_ONE_LINE;
    if (text.length > MAX_CMD_CHARS) return CMD_TOO_LONG;
  }
  return undefined;
}

// The help line's size note, above 80 % of the limit.
export function sizeNote(text: string): string {
  const bytes = utf8Bytes(text);
  return bytes > MAX_COMMAND_BYTES * 0.8 ? ` ${Math.ceil(bytes / 1024)} KB of 16 KB.` : "";
}

export function timeoutValid(text: string): boolean {
  return /^\d+$/.test(text.trim()) && Number(text) >= 10 && Number(text) <= 600;
}

export function failureText(status: number | undefined, text: string): string {
  return status === 429 ? TOO_MANY : status === 404 ? SWITCHED_OFF : text;
}

export type ResultState = "waiting" | "running" | "cancel_requested" | "finishing" | "done" | "failed" | "missed" | "skipped" | "cancelled" | "cancelled_unconfirmed";
const STATES: Record<ResultState, [string, "plain" | "warning" | "success" | "danger"]> = {
  waiting: ["Waiting", "plain"], running: ["Running", "plain"], cancel_requested: ["Stopping", "warning"], finishing: ["Finishing", "plain"],
  done: ["Done", "success"], failed: ["Failed", "danger"], missed: ["Missed", "danger"], skipped: ["Skipped", "warning"],
  cancelled: ["Cancelled", "plain"], cancelled_unconfirmed: ["Cancelled, not confirmed", "danger"],
};
export const FINAL: readonly ResultState[] = ["done", "failed", "missed", "skipped", "cancelled", "cancelled_unconfirmed"];
export const readState = (v: unknown): ResultState | undefined => (typeof v === "string" && Object.hasOwn(STATES, v) ? v as ResultState : undefined);
export const isFinal = (s: ResultState | undefined) => s !== undefined && FINAL.includes(s);

export interface ResultFacts { state: ResultState; exitCode?: number; timedOut?: boolean; reason?: string; timeout: number }

export function stateLabel(r: Pick<ResultFacts, "state" | "timedOut">): { label: string; style: string } {
  const [label, style] = STATES[r.state];
  return { label: r.state === "failed" && r.timedOut ? "Timed out" : label, style };
}

export function stateSentence(r: ResultFacts): string {
  const reason = r.reason ? ` ${r.reason}` : "";
  switch (r.state) {
    case "waiting": return "Waiting for the PC to start it.";
    case "running": return "Running.";
    case "cancel_requested": return "Stop requested. Waiting for the PC to confirm it stopped.";
    case "finishing": return "Finishing. The last of the output is still arriving.";
    case "done": return `Done. Exit code ${r.exitCode ?? 0}.`;
    case "failed": return `${r.timedOut ? `Timed out after ${r.timeout} s.` : r.exitCode !== undefined ? `Failed. Exit code ${r.exitCode}.` : "Failed."}${reason}`;
    case "missed": return "Missed. The PC did not start it within 10 minutes.";
    case "skipped": return `Skipped.${reason}`;
    case "cancelled": return "Cancelled.";
    default: return "Cancel was requested, but the PC did not confirm it stopped. The command may still be running. Check Processes, or restart the PC.";
  }
}

// The kept output and the next offset asked for.
export interface OutputState { text: string; next: number }
export interface OutputChunk { from: number; next: number; data: string; readableBytes: number }

export function readChunk(v: unknown): OutputChunk | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const o = v as Record<string, unknown>;
  const n = (x: unknown) => (Number.isSafeInteger(x) && (x as number) >= 0 ? (x as number) : undefined);
  const from = n(o.from), next = n(o.next), readable = n(o.readableBytes);
  if (from === undefined || next === undefined || typeof o.data !== "string") return undefined;
  return { from, next, data: o.data, readableBytes: readable ?? next };
}

// A chunk is taken only where the kept output ends, and only when it brings more.
export function mergeOutput(state: OutputState, chunk: OutputChunk | undefined): { state: OutputState; added: boolean; caughtUp: boolean } {
  if (!chunk) return { state, added: false, caughtUp: true };
  const added = chunk.from === state.next && chunk.next > state.next;
  const next = added ? { text: state.text + chunk.data, next: chunk.next } : state;
  return { state: next, added, caughtUp: next.next >= chunk.readableBytes };
}

// The pause after a refusal: twice the last, from 1 s, at most 30 s.
export const nextBackoff = (last: number) => Math.min(30_000, last > 0 ? last * 2 : 1000);

export function downloadName(runId: string, pc: string, partial: boolean): string {
  return `Velmora-command-${runId.replaceAll("-", "").slice(0, 8)}-${pc.replace(/[^A-Za-z0-9_-]/g, "-")}${partial ? "-partial" : ""}.txt`;
}

// Why a PC cannot run commands (or, for tools, list processes and services), the
// first reason that applies; undefined when it can.
export interface CommandPc {
  installed?: boolean; pellwin?: boolean; pendingEnrollment?: boolean; integrated?: boolean; capabilities?: string[];
}
export function whyNoCommands(pc: CommandPc, client: { name: string; stopped?: boolean; mode?: string; commandsAllowed?: boolean } | undefined,
  online: boolean, tools = false): string | undefined {
  if (!pc.installed || pc.pellwin || pc.pendingEnrollment) return "Only an installed, enrolled PC runs commands without a session.";
  if (pc.integrated) return "This PC is managed by Quessar, which runs its own tasks.";
  if (client?.stopped || client?.mode === "Off") return "Remote access to this client is stopped.";
  if (client?.commandsAllowed === false) return `Commands are switched off for ${client.name}. An administrator can switch them on in the client's policy.`;
  const capable = pc.capabilities?.includes(tools ? "tools" : "commands") ?? false;
  if (capable) return online ? undefined : "This PC is offline. Commands run only while it is online.";
  return tools ? "This PC's Velmora is too old to list processes and services; update it." : "This PC's Velmora is too old for commands; update it.";
}

export const shellLabel = (s: Shell) => (s === "cmd" ? "Command Prompt" : s === "zsh" ? "zsh" : "PowerShell");

// "SYSTEM" ("root" for zsh), else the Windows session's name without its session suffix.
export function runAsLabel(shell: Shell, runAs: string, sessionName?: string): string {
  if (runAs === "system") return shell === "zsh" ? "root" : "SYSTEM";
  const name = sessionName?.replace(/ \(session \d+\)$/, "");
  return `as ${name || "the signed-in person"}`;
}

const TOOLS: Record<string, string> = {
  processes: "Listed processes", services: "Listed services", end_process: "Ended a process", service_start: "Started a service",
  service_stop: "Stopped a service", service_restart: "Restarted a service", show_fix_steps: "Sent fix steps",
};
export function toolName(tool: unknown, preview: unknown): string {
  let name = typeof tool === "string" && Object.hasOwn(TOOLS, tool) ? TOOLS[tool] : "A tool";
  try {
    const p = typeof preview === "string" ? JSON.parse(preview) : undefined;
    if (p && typeof p === "object" && typeof p.name === "string") {
      name += `: ${p.name}`;
      if (Number.isSafeInteger(p.pid)) name += ` (PID ${p.pid})`;
    }
  } catch { /* a preview that is not JSON names nothing */ }
  return name;
}

export interface RunResult {
  hostId: string; hostName: string; state: ResultState; exitCode?: number; timedOut: boolean; reason: string; account?: string;
  startedAt?: number; finishedAt?: number; readableBytes: number; truncated: boolean; outputDropped: number; outputIncomplete: boolean;
}
export interface CommandRun {
  id: string; kind: "command" | "tool"; tool?: string; textPreview: string; unreadable: boolean; text?: string; shell: Shell;
  runAs: "system" | "user"; timeout: number; active: boolean; createdByName: string; createdAt?: number; targetCount: number; results: RunResult[];
}

const text = (v: unknown, max = 500) => (typeof v === "string" ? v.slice(0, max) : "");
const size = (v: unknown) => (Number.isSafeInteger(v) && (v as number) >= 0 ? (v as number) : 0);
const time = (v: unknown) => {
  const t = typeof v === "number" ? (v < 1e12 ? v * 1000 : v) : typeof v === "string" ? Date.parse(v) : NaN;
  return Number.isFinite(t) ? t : undefined;
};

function readRunResult(v: unknown): RunResult | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const r = v as Record<string, unknown>;
  const state = readState(r.state);
  if (typeof r.hostId !== "string" || !state) return undefined;
  return {
    hostId: r.hostId, hostName: text(r.hostName, 200) || r.hostId, state,
    ...(Number.isInteger(r.exitCode) ? { exitCode: r.exitCode as number } : {}), timedOut: r.timedOut === true, reason: text(r.reason),
    ...(typeof r.account === "string" ? { account: r.account } : {}),
    startedAt: time(r.startedAt), finishedAt: time(r.finishedAt), readableBytes: size(r.readableBytes),
    truncated: r.truncated === true, outputDropped: size(r.outputDropped), outputIncomplete: r.outputIncomplete === true,
  };
}

export function readCommandRun(v: unknown): CommandRun | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const r = v as Record<string, unknown>;
  if (typeof r.id !== "string" || !r.id) return undefined;
  const shell: Shell = r.shell === "cmd" || r.shell === "zsh" ? r.shell : "powershell";
  const timeout = size(r.timeout);
  return {
    id: r.id, kind: r.kind === "tool" ? "tool" : "command", ...(typeof r.tool === "string" ? { tool: r.tool } : {}),
    textPreview: text(r.textPreview, 2000), unreadable: r.unreadable === true, ...(typeof r.text === "string" ? { text: r.text } : {}),
    shell, runAs: r.runAs === "user" ? "user" : "system", timeout: timeout >= 10 && timeout <= 600 ? timeout : 60, active: r.state === "active",
    createdByName: text(r.createdByName, 200), createdAt: time(r.createdAt), targetCount: size(r.targetCount),
    results: Array.isArray(r.results) ? r.results.map(readRunResult).filter((x): x is RunResult => x !== undefined) : [],
  };
}

export const readCommandRuns = (v: unknown): CommandRun[] => {
  const list = Array.isArray(v) ? v : typeof v === "object" && v !== null && Array.isArray((v as { runs?: unknown }).runs) ? (v as { runs: unknown[] }).runs : [];
  return list.map(readCommandRun).filter((x): x is CommandRun => x !== undefined);
};

// "<n s | m min s s>" of a run that has been running.
export const runningFor = (ms: number) => { const s = Math.max(0, Math.floor(ms / 1000)); return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${s % 60} s`; };

// A PC's output as shown: its lines and tabs kept, every other control, zero-width and
// bidirectional-override character dropped so it cannot reorder what is shown.
const OUTPUT_HIDDEN = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff]/g;
export const outputText = (text: string) => text.replace(/\r\n?/g, "\n").replace(OUTPUT_HIDDEN, "");

// What following one PC's result of a run shows: the run as last read, the output so
// far, and a status line (a pause, a failure, or the end of the run's reading).
export interface Followed { run?: CommandRun; output: OutputState; status: string; failed: boolean; unreadable: boolean; ended: boolean; toolResult?: unknown }

export interface FollowIo {
  get: (from: number) => Promise<unknown>;
  sleep: (ms: number) => Promise<void>;
  visible: () => Promise<void>;  // resolves once the page is shown
  stopped: () => boolean;
  update: (f: Followed) => void;
}

const statusOf = (e: unknown) => (typeof e === "object" && e !== null && typeof (e as { status?: unknown }).status === "number" ? (e as { status: number }).status : undefined);
const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^API_ERROR:\d+:/, "");
export const UNREADABLE = "This command can no longer be read.";

// Reads a run's output for one PC from the last offset: at once while there is more of
// a finished run, every second while it runs, with a growing pause after refusals.
export async function followRun(hostId: string, io: FollowIo): Promise<Followed> {
  let f: Followed = { output: { text: "", next: 0 }, status: "", failed: false, unreadable: false, ended: false };
  let backoff = 0;
  const show = (change: Partial<Followed>) => { f = { ...f, ...change }; if (!io.stopped()) io.update(f); };
  while (!io.stopped()) {
    await io.visible();
    if (io.stopped()) break;
    let answer: unknown;
    try {
      answer = await io.get(f.output.next);
    } catch (e) {
      const status = statusOf(e), text = messageOf(e);
      if (status === 409 || /can no longer be read|could not be read/.test(text)) { show({ unreadable: true, ended: true, status: UNREADABLE, failed: true }); break; }
      if (status === 404) { show({ ended: true, status: GONE_TEXT, failed: true }); break; }
      backoff = nextBackoff(backoff);
      show(status === 429 ? { status: `The server asked for a pause. Trying again in ${Math.round(backoff / 1000)} s.`, failed: false }
        : { status: `The result could not be read: ${failureText(status, text)}`, failed: true });
      await io.sleep(backoff);
      continue;
    }
    backoff = 0;
    const a = typeof answer === "object" && answer !== null ? answer as Record<string, unknown> : {};
    const run = readCommandRun(a.run) ?? f.run;
    const merged = mergeOutput(f.output, readChunk(a.output));
    const result = run?.results.find((r) => r.hostId === hostId);
    const final = isFinal(result?.state);
    show({ run, output: merged.state, status: "", failed: false, ...(a.toolResult !== undefined ? { toolResult: a.toolResult } : {}),
      ...(run?.unreadable ? { unreadable: true } : {}) });
    if (run?.unreadable || (final && (merged.caughtUp || !merged.added))) { show({ ended: true }); break; }
    if (!final) await io.sleep(1000);
  }
  return f;
}
