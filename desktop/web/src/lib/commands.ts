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
