// A Mac's readiness for remote support beyond its table row: the fix steps sent to the person
// signed in (what may be sent, when again, and what came of it) and the printed report.
import { whyNoCommands, type ResultState } from "./commands";
import { macFix, needsFix, permissionState, type Client, type Host } from "./devices";

export type FixPermission = "screenRecording" | "accessibility";
const NAMES: Record<FixPermission, string> = { screenRecording: "Screen Recording", accessibility: "Accessibility" };

export const FIX_AGAIN_MS = 5 * 60_000;
export const FIX_RECENT = "Steps were sent to this Mac in the last 5 minutes.";

// The Mac's denied permissions, in the order the steps walk through them.
export function deniedPermissions(host: Host): FixPermission[] {
  const p = host.inventory?.data?.permissions;
  return (["screenRecording", "accessibility"] as const).filter((k) => p?.[k] === "denied");
}

export const permissionsText = (list: readonly FixPermission[]) => list.map((k) => NAMES[k]).join(" and ");

// What this page remembers of the steps it sent to one Mac: the run (absent when the server
// refused because steps went out a moment ago), the permissions, and when it may send again.
export interface SentSteps { runId?: string; permissions: FixPermission[]; at: number; again: number }

// When a refusal for sending too often says it may be sent again: the first "after HH:MM UTC"
// of its text, today or, when that is more than a minute past, tomorrow; else five minutes on.
export function againAfterRefusal(text: string, now: number): number {
  const m = /after (\d{1,2}):(\d{2}) UTC/.exec(text);
  const hours = m ? Number(m[1]) : NaN, minutes = m ? Number(m[2]) : NaN;
  if (!m || hours > 23 || minutes > 59) return now + FIX_AGAIN_MS;
  const day = new Date(now);
  const at = Date.UTC(day.getUTCFullYear(), day.getUTCMonth(), day.getUTCDate(), hours, minutes);
  return at < now - 60_000 ? at + 86_400_000 : at;
}

// Why the steps cannot be sent now, the first reason that applies; `hhmm` writes a time.
export function fixStepsBlock(host: Host, client: Client | undefined, online: boolean, sent: SentSteps | undefined, now: number,
  hhmm: (t: number) => string): string | undefined {
  // The commands' own reasons, but not theirs about the Host's age or the PC being offline: a Mac
  // that shows fix steps need not list processes, and being offline is said the Mac's way.
  const why = whyNoCommands({ ...host, capabilities: [...(host.capabilities ?? []), "tools"] }, client, true, true);
  if (why) return why;
  if (!host.capabilities?.includes("fixSteps")) return "Host too old: update this Mac's Velmora";
  if (!online) return "Offline: steps can be sent while the Mac is online.";
  if (sent && now < sent.again) return `Sent. You can send again at ${hhmm(sent.again)}.`;
  return undefined;
}

export interface FixRun { state: ResultState; final: boolean; reason: string; finishedAt?: number }
export interface FixLine { text: string; tone: "success" | "neutral" | "warning" }

// What came of the steps sent: `run` is the Mac's result as last read (absent before the first
// reading); the Mac counts as fixed once a report newer than the run's end has every
// permission sent granted.
export function fixStepsLine(sent: SentSteps, run: FixRun | undefined, host: Host, hhmm: (t: number) => string): FixLine {
  if (!sent.runId) return { text: FIX_RECENT, tone: "warning" };
  const reported = host.inventory?.updatedAt;
  const granted = sent.permissions.every((k) => host.inventory?.data?.permissions?.[k] === "granted");
  if (run?.final && granted && typeof reported === "number" && reported * 1000 > (run.finishedAt ?? sent.at)) {
    return { text: `Fixed ${hhmm(reported * 1000)}`, tone: "success" };
  }
  if (!run || !run.final) return { text: "Waiting for the Mac", tone: "neutral" };
  switch (run.state) {
    case "done": return { text: `Shown on the Mac ${hhmm(run.finishedAt ?? sent.at)}`, tone: "success" };
    case "missed": return { text: "Missed: the Mac did not pick up the steps within 2 minutes", tone: "warning" };
    case "skipped": return { text: `Not sent: ${run.reason}`, tone: "warning" };
    default: {
      const nobody = /nobody is signed in|isn't running for the signed-in person/i.test(run.reason);
      return { text: run.reason || "The Mac did not confirm it showed the steps", tone: nobody ? "neutral" : "warning" };
    }
  }
}

// ---- the printed report

const PLAIN: [prefix: string, plain: string][] = [
  ["Turn on Velmora", "Needs a setting turned on so support can see and use the screen"],
  ["Update the Host", "Needs the Velmora update"],
  ["No report yet", "Hasn't reported yet"],
  ["Offline 7+ days", "Hasn't been online for over a week"],
  ["Nobody signed in", "Nobody signed in, so it can't be checked yet"],
];
export const plainFix = (fix: string) => PLAIN.find(([prefix]) => fix.startsWith(prefix))?.[1] ?? "Ready";

export function reportSummary(fixes: readonly string[]): string {
  const n = fixes.length;
  const needing = fixes.filter(needsFix).length;
  if (needing === 0) return n === 1 ? "All 1 Mac is set up for remote support." : `All ${n} Macs are set up for remote support.`;
  const ready = fixes.filter((f) => f === "Ready").length;
  return `${ready} of ${n} Macs are ready for remote support. ${needing} ${needing === 1 ? "needs" : "need"} attention.`;
}

export interface ReportRow { mac: string; screenRecording: string; accessibility: string; macOs: string; lastSeen: string; needed: string }

const known = (s: string) => (s === "Unknown" ? "Not known" : s);

export function reportRows(macs: readonly Host[], online: (h: Host) => boolean, now: number, date: (t: number) => string): ReportRow[] {
  return macs.map((m) => {
    const on = online(m);
    const p = m.inventory?.data?.permissions;
    return {
      mac: m.name, screenRecording: known(permissionState(p?.screenRecording)), accessibility: known(permissionState(p?.accessibility)),
      macOs: m.inventory?.data?.os?.version || "Not known",
      lastSeen: on ? "Online now" : typeof m.lastSeen === "number" ? date(m.lastSeen * 1000) : "Not known",
      needed: plainFix(macFix(m, on, now)),
    };
  });
}
