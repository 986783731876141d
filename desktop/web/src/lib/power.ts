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

// Scheduled power jobs.
export type JobKind = "update-restart" | "restart" | "shutdown";
export const JOB_KINDS: Record<JobKind, { label: string; button: string }> = {
  "update-restart": { label: "Install updates and restart", button: "Schedule updates" },
  restart: { label: "Restart", button: "Schedule restart" },
  shutdown: { label: "Shut down", button: "Schedule shutdown" },
};
const FINAL = new Set(["completed", "failed", "missed", "skipped", "cancelled"]);
export const isFinal = (state: string) => FINAL.has(state);

export interface JobTarget {
  hostId: string; state: string; runAt?: string; localRunAt?: string; detail?: string; installed: string[]; failed: string[];
}
export interface PowerJob { id: string; kind: JobKind; rule: string; targets: JobTarget[] }

const text = (v: unknown) => (typeof v === "string" ? v : undefined);
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((t): t is string => typeof t === "string") : []);

// A job as the server lists it; anything without an id, a known kind or a target list is dropped.
export function readPowerJob(v: unknown): PowerJob | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const j = v as Record<string, unknown>;
  const kind = text(j.kind);
  if (!text(j.id) || !kind || !(kind in JOB_KINDS) || !Array.isArray(j.targets)) return undefined;
  const targets: JobTarget[] = [];
  for (const t of j.targets) {
    if (typeof t !== "object" || t === null) continue;
    const r = t as Record<string, unknown>;
    const hostId = text(r.hostId); const state = text(r.state);
    if (!hostId || !state) continue;
    targets.push({ hostId, state, runAt: text(r.runAt), localRunAt: text(r.localRunAt), detail: text(r.detail), installed: texts(r.installed), failed: texts(r.failed) });
  }
  return { id: j.id as string, kind: kind as JobKind, rule: text(j.rule) ?? "", targets };
}

// The newest job with a target on this host; the server lists the newest first.
export function jobOfHost(list: unknown, hostId: string): PowerJob | undefined {
  if (!Array.isArray(list)) return undefined;
  for (const v of list) {
    const job = readPowerJob(v);
    if (job?.targets.some((t) => t.hostId === hostId)) return { ...job, targets: job.targets.filter((t) => t.hostId === hostId) };
  }
  return undefined;
}

// The PC's wall-clock time is formatted as written: the zone is UTC only so that no local shift applies.
const WEEKDAY = new Intl.DateTimeFormat("en-AU", { weekday: "short", timeZone: "UTC" });
const MONTH = new Intl.DateTimeFormat("en-AU", { month: "short", timeZone: "UTC" });
const LOCAL = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/;

// The run time as written on the PC ("Tue 3 Feb, 17:00 on the PC"), else in UTC.
function runTime(t: JobTarget): string {
  const m = t.localRunAt ? LOCAL.exec(t.localRunAt) : null;
  if (m) {
    const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
    if (mo >= 1 && mo <= 12 && d >= 1 && d <= 31) {
      const day = new Date(Date.UTC(y, mo - 1, d));
      return `${WEEKDAY.format(day)} ${d} ${MONTH.format(day)}, ${m[4]}:${m[5]} on the PC`;
    }
  }
  const utc = t.runAt ? new Date(t.runAt) : undefined;
  if (utc && !Number.isNaN(utc.getTime())) return `${utc.toISOString().slice(0, 16).replace("T", " ")} UTC`;
  return "a time not reported";
}

export function jobText(job: PowerJob, t: JobTarget): string {
  const label = JOB_KINDS[job.kind].label;
  switch (t.state) {
    case "waiting": return job.rule === "now" ? `${label}: waiting for the PC` : `${label}: ${runTime(t)}`;
    case "accepted": return `${label}: the PC has taken it`;
    case "installing": return "Installing updates…";
    case "postponed": return "Postponed for an hour by the person at the PC";
    case "restarting": return job.kind === "shutdown" ? "Shutting down…" : "Restarting…";
    default: return `${label}: ${t.state}${t.detail ? `. ${t.detail}` : ""}`;
  }
}

export interface ScheduleFacts {
  platform?: string; installed: boolean; pellwin: boolean; pending: boolean; clientStopped: boolean; clientMode?: string; capabilities: readonly string[];
}

export function scheduleReason(f: ScheduleFacts, kind: JobKind): string {
  if (f.platform === "mac") return "Scheduling a restart is not available on a Mac yet.";
  if (f.pellwin || !f.installed) return "Only an installed Host can be scheduled.";
  if (f.pending) return "Enroll this PC into a client to schedule it.";
  if (f.clientStopped) return "Remote access to this client is stopped.";
  if (f.clientMode !== "Unattended") return "Scheduling needs the client's unattended access.";
  if (!f.capabilities.includes("powerJobs")) return "Update this PC's Velmora to schedule it.";
  if (kind === "update-restart" && !f.capabilities.includes("updates")) return "Update this PC's Velmora to install updates from here.";
  return "";
}

export interface TimeZone { id: string; offsetMinutes: number }
export function readTimeZone(v: unknown): TimeZone | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const z = v as Record<string, unknown>;
  if (typeof z.id !== "string" || !z.id || !Number.isInteger(z.offsetMinutes) || Math.abs(z.offsetMinutes as number) > 18 * 60) return undefined;
  return { id: z.id, offsetMinutes: z.offsetMinutes as number };
}
export function timeZoneText(z: TimeZone): string {
  const m = Math.abs(z.offsetMinutes);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${z.id} (UTC${z.offsetMinutes < 0 ? "-" : "+"}${two(Math.floor(m / 60))}:${two(m % 60)})`;
}

export type WhenChoice = "now" | "after17" | "next03" | "at";
// The choices the PC's time zone allows; a choice it does not allow falls back to "now".
export const whenChoices = (zone: boolean): WhenChoice[] => (zone ? ["now", "after17", "next03", "at"] : ["now", "at"]);
export const allowedWhen = (choice: WhenChoice, zone: boolean): WhenChoice => (whenChoices(zone).includes(choice) ? choice : "now");

// The server's `when`, or the failure to show.
export function whenValue(choice: WhenChoice, at: string, zone: boolean): { when?: string; error?: string } {
  if (choice !== "at") return { when: allowedWhen(choice, zone) };
  if (!at) return { error: "Choose the date and time." };
  return { when: `${zone ? "local" : "utc"}:${at}` };
}
