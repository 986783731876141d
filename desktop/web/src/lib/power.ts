// Power actions and scheduled power jobs on installed PCs: why an action is
// unavailable, the following of a request, and the client's work hours.

export type PowerKind = "restart" | "shutdown" | "logoff";
export const POWER_KINDS: Record<PowerKind, { verb: string; happening: string; done: string; warning: string }> = {
  restart: {
    verb: "Restart", happening: "Restarting in 1 minute", done: "is restarting. It shows as online again once Windows has started.",
    warning: "Whoever is at the PC sees a one-minute notice to save their work. Programs with unsaved work can hold up the restart.",
  },
  shutdown: {
    verb: "Shut down", happening: "Shutting down in 1 minute", done: "is shutting down.",
    warning: "Whoever is at the PC sees a one-minute notice. Once it is off, only Wake up (another PC of this client on the same network) or someone at the PC can turn it back on.",
  },
  logoff: {
    verb: "Sign out", happening: "Signing out in 30 seconds", done: "was signed out of Windows.",
    warning: "They see a 30-second notice, then Windows closes their programs. Unsaved work in them is lost.",
  },
};

// What decides whether a power action is offered, as the device list knows it.
export interface PowerFacts {
  installed: boolean; pellwin: boolean; mac: boolean; pending: boolean; clientStopped: boolean; clientMode?: string;
  restartOff?: boolean; passwordsForbidden?: boolean; passwordMode?: boolean; desktop: boolean; capabilities: readonly string[];
}

// The first reason that applies, or "" when the action is allowed.
export function powerReason(f: PowerFacts, kind: PowerKind): string {
  if (f.pellwin || !f.installed) return "A Pellwin PC is restarted from a session.";
  if (f.mac && kind !== "restart") return "This PC does not support shutdown or sign-out.";
  if (f.mac && f.restartOff) return "Remote restart is turned off for this client's Mac PCs.";
  if (f.clientStopped) return "Remote access to this client is stopped.";
  if (f.pending) {
    if (f.mac) return "Enroll this Mac into a client to restart it from here.";
    if (f.passwordsForbidden) return "This client does not allow passwords set on its PCs. Enroll the PC into a client to restart it from here.";
    if (f.passwordMode) {
      if (f.capabilities.includes("powerPassword")) return f.desktop ? "" : "A PC not enrolled is restarted with its password, in the Velmora desktop app.";
      return "Update this PC's Host to 0.36 or later to restart it with its password.";
    }
    return "Not enrolled, and no password is set on this PC. Set one in its Velmora Host window, or enroll it into a client.";
  }
  if (f.clientMode !== "Unattended") return "Restart and shut down from here need the client's unattended access.";
  if (f.capabilities.includes("power")) return "";
  return f.mac ? "Update this Mac's Velmora to restart it from here." : "Update this PC's Host to 0.29 or later to restart it from here.";
}

export const POLL_MS = 2000;
export const POLL_LIMIT_MS = 120_000;
// Whether to ask for the request's state again, `elapsed` ms after sending it.
export const pollAgain = (state: string, elapsed: number) => (state === "pending" || state === "accepted") && elapsed + POLL_MS <= POLL_LIMIT_MS;

export function pollStatus(kind: PowerKind, state: string): string {
  return state === "pending" ? "Waiting for the PC to take it…" : state === "accepted" ? `${POWER_KINDS[kind].happening}…` : "";
}

const withoutSession = (name: string) => name.replace(/ \(session \d+\)$/, "");

// The notice or failure once the wait is over.
export function powerOutcome(kind: PowerKind, pc: string, request: { state?: unknown; userName?: unknown; detail?: unknown }): { notice?: string; error?: string } {
  const state = typeof request.state === "string" ? request.state : "";
  if (state === "completed") {
    const who = kind === "logoff" && typeof request.userName === "string" && request.userName ? withoutSession(request.userName) : pc;
    return { notice: `${who} ${POWER_KINDS[kind].done}` };
  }
  if (state === "accepted") return { notice: `${pc} took the request; it has not reported back yet.` };
  if (state === "expired") return { error: "The PC did not take the request. Check it is still online and try again." };
  const detail = typeof request.detail === "string" && request.detail ? request.detail : "no reason given";
  return { error: `Windows did not ${POWER_KINDS[kind].verb.toLowerCase()}: ${detail}` };
}

export interface WorkHours { days: string[]; start: string; end: string }
export const DEFAULT_WORK_HOURS: WorkHours = { days: ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday"], start: "08:00:00", end: "17:00:00" };
const WEEK = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"];
const TIME = /^([01]\d|2[0-3]):[0-5]\d:[0-5]\d$/;

export function readWorkHours(v: unknown): WorkHours | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const w = v as Record<string, unknown>;
  if (!Array.isArray(w.days) || typeof w.start !== "string" || typeof w.end !== "string" || !TIME.test(w.start) || !TIME.test(w.end)) return undefined;
  const days = WEEK.filter((d) => (w.days as unknown[]).includes(d));
  return { days, start: w.start, end: w.end };
}

export function workHoursText(w: WorkHours): string {
  const idx = WEEK.map((d, i) => (w.days.includes(d) ? i : -1)).filter((i) => i >= 0);
  if (idx.length === 0) return "No work days";
  const parts: string[] = [];
  for (let i = 0; i < idx.length;) {
    let j = i;
    while (j + 1 < idx.length && idx[j + 1] === idx[j] + 1) j += 1;
    const short = (n: number) => WEEK[n].slice(0, 3);
    if (j - i >= 2) parts.push(`${short(idx[i])} to ${short(idx[j])}`);
    else for (let k = i; k <= j; k++) parts.push(short(idx[k]));
    i = j + 1;
  }
  return `${parts.join(", ")}, ${w.start.slice(0, 5)} to ${w.end.slice(0, 5)}`;
}

export const workHoursProblem = (w: WorkHours) => (w.start >= w.end ? "The day's start must be before its end." : undefined);
