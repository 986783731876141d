// One command on many PCs at once: the PCs it may go to, the plan of a run and its results.

import { commandProblem, FINAL, type ResultState, type RunResult, type Shell } from "./commands";
import type { Client, Host } from "./devices";

export const MAX_RUN_PCS = 200;
export const CONFIRM_ABOVE = 10;
export const POLL_MS = 2000;
export const ANNOUNCE_MS = 10_000;

export interface ManyPc { id: string; name: string; clientId: string; clientName: string; mac: boolean; online: boolean; capable: boolean; commandsOff: boolean }

// The PCs a command may be sent to: installed, enrolled, neither Pellwin nor integrated, by name.
export function manyPcs(hosts: readonly Host[], clients: readonly Client[]): ManyPc[] {
  const byId = new Map(clients.map((c) => [c.id, c]));
  return hosts.filter((h) => h.installed && !h.pendingEnrollment && !h.pellwin && !h.integrated).map((h) => {
    const client = h.clientId ? byId.get(h.clientId) : undefined;
    return {
      id: h.id, name: h.name, clientId: h.clientId ?? "", clientName: client?.name ?? "", mac: h.platform === "mac", online: h.online === true,
      capable: h.capabilities?.includes("commands") ?? false, commandsOff: client?.commandsAllowed === false,
    };
  }).sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: "base" }) || a.id.localeCompare(b.id));
}

export function findPcs(pcs: readonly ManyPc[], find: string): ManyPc[] {
  const q = find.trim().toLowerCase();
  return q ? pcs.filter((p) => p.name.toLowerCase().includes(q) || p.clientName.toLowerCase().includes(q)) : [...pcs];
}

// The PCs grouped by client, the clients by name.
export function byClient(pcs: readonly ManyPc[]): { clientId: string; clientName: string; pcs: ManyPc[] }[] {
  const groups = new Map<string, { clientId: string; clientName: string; pcs: ManyPc[] }>();
  for (const p of pcs) {
    const g = groups.get(p.clientId) ?? { clientId: p.clientId, clientName: p.clientName, pcs: [] };
    g.pcs.push(p);
    groups.set(p.clientId, g);
  }
  return [...groups.values()].sort((a, b) => a.clientName.localeCompare(b.clientName, undefined, { sensitivity: "base" }));
}

export const skipReason = (p: ManyPc) => (p.commandsOff ? `Commands are switched off for ${p.clientName}.` : !p.capable ? "This PC's Velmora is too old for commands; update it." : undefined);

export interface Plan { chosen: number; windows: ManyPc[]; macs: ManyPc[]; skipped: { pc: ManyPc; reason: string }[]; offline: number; old: number; off: number }

export function planRun(chosen: readonly ManyPc[]): Plan {
  const plan: Plan = { chosen: chosen.length, windows: [], macs: [], skipped: [], offline: 0, old: 0, off: 0 };
  for (const p of chosen) {
    const reason = skipReason(p);
    if (reason) { plan.skipped.push({ pc: p, reason }); if (p.commandsOff) plan.off += 1; else plan.old += 1; continue; }
    (p.mac ? plan.macs : plan.windows).push(p);
    if (!p.online) plan.offline += 1;
  }
  return plan;
}
export const runnable = (plan: Plan) => plan.windows.length + plan.macs.length;

const pcs = (n: number) => `${n} ${n === 1 ? "PC" : "PCs"}`;

export function planText(plan: Plan): string {
  if (plan.chosen === 0) return "Choose the PCs to run it on.";
  const r = runnable(plan), s = plan.skipped.length;
  let text = s ? `Runs on ${r} of the ${plan.chosen} PCs (${s} ${s === 1 ? "is" : "are"} skipped, see below)` : `Runs on ${pcs(r)}`;
  if (plan.windows.length && plan.macs.length) {
    const w = plan.windows.length, m = plan.macs.length;
    text += `: ${w} Windows ${w === 1 ? "PC" : "PCs"} and ${m} ${m === 1 ? "Mac" : "Macs"}`;
  }
  return `${text}, as SYSTEM (root on a Mac).`;
}

export function planNotes(plan: Plan): string[] {
  const notes: string[] = [];
  if (plan.offline) notes.push(`${plan.offline} ${plan.offline === 1 ? "PC is" : "PCs are"} offline: each runs it only if it comes online within 10 minutes.`);
  if (plan.old) notes.push(`${plan.old} ${plan.old === 1 ? "PC has" : "PCs have"} a Velmora too old for commands; they are skipped.`);
  if (plan.off) notes.push(`${plan.off} ${plan.off === 1 ? "PC belongs" : "PCs belong"} to a client with commands switched off; they are skipped.`);
  notes.push("Each client's policy must allow unattended access with control and elevation.");
  return notes;
}

export function runButton(plan: Plan): string {
  if (plan.chosen === 0) return "Choose PCs first";
  const r = runnable(plan);
  if (r === 0) return "No chosen PC can run it";
  return plan.skipped.length ? `Run on ${r} of ${plan.chosen} PCs` : `Run on ${pcs(plan.chosen)}`;
}

export const tooManyText = (n: number) => `A run covers at most ${MAX_RUN_PCS} PCs and you chose ${n}. Clear some, or run it again for the rest.`;

export interface ManyForm { windowsShell: Exclude<Shell, "zsh">; windowsText: string; macText: string; timeout: number }

// Why the run cannot be sent yet, or undefined when it can (the typed count aside); an
// empty text for a command not typed yet, which nothing needs to say.
export function planProblem(plan: Plan, form: ManyForm): string | undefined {
  const r = runnable(plan);
  if (r === 0) return runButton(plan);
  if (r > MAX_RUN_PCS) return tooManyText(r);
  if (plan.windows.length && (!form.windowsText.trim() || commandProblem(form.windowsText, form.windowsShell))) return commandProblem(form.windowsText, form.windowsShell) ?? "";
  if (plan.macs.length && (!form.macText.trim() || commandProblem(form.macText, "zsh"))) return commandProblem(form.macText, "zsh") ?? "";
  if (!Number.isInteger(form.timeout) || form.timeout < 10 || form.timeout > 600) return "The timeout is 10 to 600 seconds.";
  return undefined;
}

// POST /v1/remote/commands: a Windows run and a Mac run, both as the system.
export function manyBody(plan: Plan, form: ManyForm): Record<string, unknown> {
  const runs: Record<string, unknown>[] = [];
  if (plan.windows.length) runs.push({ shell: form.windowsShell, runAs: "system", text: form.windowsText, hostIds: plan.windows.map((p) => p.id) });
  if (plan.macs.length) runs.push({ shell: "zsh", runAs: "system", text: form.macText, hostIds: plan.macs.map((p) => p.id) });
  const r = runnable(plan);
  return { runs, timeout: form.timeout, ...(r > CONFIRM_ABOVE ? { confirmCount: r } : {}) };
}

export const sentText = (sent: number, skipped: number) => `Sent to ${pcs(sent)}${skipped ? `; ${skipped} skipped` : ""}.`;

// The skipped PCs as result rows of their own, kept beside the runs' results.
export const skippedRows = (plan: Plan): RunResult[] => plan.skipped.map(({ pc, reason }) => ({
  hostId: pc.id, hostName: pc.name, state: "skipped", timedOut: false, reason, readableBytes: 0, truncated: false, outputDropped: 0, outputIncomplete: false,
}));

const ORDER: [string, (r: RunResult) => boolean][] = [
  ["waiting", (r) => r.state === "waiting"], ["running", (r) => r.state === "running"], ["stopping", (r) => r.state === "cancel_requested"],
  ["finishing", (r) => r.state === "finishing"], ["done", (r) => r.state === "done"], ["failed", (r) => r.state === "failed" && !r.timedOut],
  ["timed out", (r) => r.state === "failed" && r.timedOut], ["missed", (r) => r.state === "missed"], ["skipped", (r) => r.state === "skipped"],
  ["cancelled", (r) => r.state === "cancelled"], ["cancelled, not confirmed", (r) => r.state === "cancelled_unconfirmed"],
];

// "<n PCs> · <count> <state> · …" in the order of the states.
export function summary(results: readonly RunResult[]): string {
  const parts = [pcs(results.length)];
  for (const [label, match] of ORDER) {
    const n = results.filter(match).length;
    if (n) parts.push(`${n} ${label}`);
  }
  return parts.join(" · ");
}
export const allFinal = (results: readonly RunResult[]) => results.every((r) => (FINAL as readonly ResultState[]).includes(r.state));

// What to announce now, if anything: the summary at most every 10 s while the run goes
// on, and at once when it has finished.
export function announcement(results: readonly RunResult[], lastAt: number | undefined, now: number): string | undefined {
  if (results.length && allFinal(results)) return `Finished: ${summary(results)}`;
  return lastAt === undefined || now - lastAt >= ANNOUNCE_MS ? summary(results) : undefined;
}

// The pause before the next poll of the many-PC results, and what a failed poll says.
export function pollAfter(lastDelay: number, failure: { status?: number; text: string } | undefined): { delay: number; note?: string } {
  if (!failure) return { delay: POLL_MS };
  const delay = Math.min(30_000, Math.max(lastDelay, POLL_MS) * 2);
  return failure.status === 429 ? { delay } : { delay, note: `Some results could not be read: ${failure.text}` };
}
