// Putting the Host on PCs and Macs: what the console asks the server for
// (enrolments, deployment keys, one-time Mac tokens), the enrolment record it
// hands on, the Mac token's countdown and the texts of the deployment keys.
// The server makes every token; the console only requests, shows and passes it on.
import { apiRequest } from "./api";
import { invoke } from "./bridge";
import { errorText, hasStatus } from "./errors";
import { cleanText } from "./format";
import type { OpenSession } from "./session/record";

export interface Enrollment {
  token: string; expires?: string | number | null; reusable?: boolean; maxUses?: number | null; clientId?: string;
  [other: string]: unknown;
}

export interface MacToken { token: string; expiresAt: number }
export interface MacKey { token: string; expires?: string | number | null; maxUses?: number | null }

export interface DeploymentKey {
  id: string; platform?: string; clientName?: string | null; uses: number; maxUses?: number | null;
  expires?: string | number | null; createdBy?: string | null; finished?: boolean;
}

// "1 day", "7 days"; numbers with thousands separators ("1,000 PCs").
export function counted(n: number, one: string, many: string): string {
  return `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;
}

export const WINDOWS_VALIDITY: readonly { label: string; days: number | null }[] = [
  { label: "One PC, 30 minutes", days: null },
  { label: "Several PCs, 7 days", days: 7 },
  { label: "Several PCs, 30 days", days: 30 },
  { label: "Several PCs, 90 days", days: 90 },
];
export const WINDOWS_LIMITS = [25, 100, 1000, 10000] as const;
export const WINDOWS_DEFAULT_LIMIT = 1000;
export const MAC_DAYS = [1, 7, 30, 90] as const;
export const MAC_DEFAULT_DAYS = 7;
export const MAC_LIMITS = [1, 5, 10, 25, 50, 100, 250, 1000] as const;
export const MAC_DEFAULT_LIMIT = 25;

// One PC for 30 minutes names neither how long nor how many: the server decides both.
export function windowsEnrollmentBody(clientId: string, days: number | null, maxUses: number) {
  return { clientId, days, maxUses: days === null ? null : maxUses };
}
export const macKeyBody = (clientId: string, days: number, maxUses: number) => ({ clientId, days, maxUses, platform: "mac" });
export const macTokenBody = (clientId: string) => ({ clientId, platform: "mac" });

// The server's answers, checked for the one member the console cannot do without.
export async function createEnrollment(clientId: string, days: number | null, maxUses: number): Promise<Enrollment> {
  const e = await apiRequest<Enrollment>("/v1/remote/enrollments", "POST", windowsEnrollmentBody(clientId, days, maxUses));
  if (typeof e?.token !== "string") throw new Error("The server sent no enrollment.");
  return e;
}
export async function createMacKey(clientId: string, days: number, maxUses: number): Promise<MacKey> {
  const k = await apiRequest<MacKey>("/v1/remote/enrollments", "POST", macKeyBody(clientId, days, maxUses));
  if (typeof k?.token !== "string") throw new Error("The server sent no Mac deployment key.");
  return k;
}
export async function createMacToken(clientId: string): Promise<MacToken> {
  const t = await apiRequest<MacToken>("/v1/remote/enrollment-tokens", "POST", macTokenBody(clientId));
  if (typeof t?.token !== "string" || typeof t.expiresAt !== "number") throw new Error("The server sent no Mac token.");
  return { token: t.token, expiresAt: t.expiresAt };
}

// The record the enrolment file and the automation data carry: the server's reply with `server` added.
export function enrollmentRecord(enrollment: Enrollment, server: string): Record<string, unknown> {
  return { ...enrollment, server: server.replace(/\/+$/, "") };
}
export const enrollmentText = (record: Record<string, unknown>) => JSON.stringify(record, null, 2);

export const FILE_SAVED = "Enrollment file saved. Protect it for Administrators and SYSTEM before RMM deployment.";

// The desktop program writes the file through its save dialog; the website downloads it.
export async function saveEnrollment(record: Record<string, unknown>, desktop: boolean,
  download: (name: string, type: string, text: string) => void = browserDownload): Promise<string> {
  if (desktop) await invoke("save_enrollment_file", { enrollment: record });
  else download("Velmora-enrollment.json", "application/json", enrollmentText(record));
  return FILE_SAVED;
}

function browserDownload(name: string, type: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = Object.assign(document.createElement("a"), { href: url, download: name });
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export function whenText(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === "") return "an unknown time";
  const at = new Date(typeof value === "number" && value < 1e12 ? value * 1000 : value);
  return Number.isNaN(at.getTime()) ? cleanText(value) : at.toLocaleString();
}

export function readyText(e: Enrollment): string {
  const until = whenText(e.expires);
  if (e.reusable) {
    const limit = typeof e.maxUses === "number" && e.maxUses > 0 ? ` Once all ${e.maxUses.toLocaleString("en-US")} are used it moves to Finished.` : "";
    return `Deployment key ready. Every PC installed with it until ${until} is enrolled into this client; revoke it in Settings at any time.${limit}`;
  }
  return `Enrollment ready. Expires ${until}. It can be used once.`;
}

// Seconds a Mac token has left: never below zero, whole seconds.
export const secondsLeft = (expiresAt: number, nowMs: number) => Math.max(0, Math.floor(expiresAt - nowMs / 1000));

export function expiresInText(seconds: number): string {
  return `Expires in ${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// Ticks at once and then every second until the token reaches zero; returns the stop.
export function startCountdown(expiresAt: number, tick: (seconds: number) => void, now: () => number = Date.now): () => void {
  let timer: ReturnType<typeof setInterval> | undefined;
  const stop = () => { if (timer !== undefined) clearInterval(timer); timer = undefined; };
  const step = () => {
    const left = secondsLeft(expiresAt, now());
    tick(left);
    if (left === 0) stop();
  };
  step();
  if (secondsLeft(expiresAt, now()) > 0) timer = setInterval(step, 1000);
  return stop;
}

export function macKeyWarning(days: number, macs: number, expires: string | number | null | undefined): string {
  return `You won’t see this key again. Valid ${counted(days, "day", "days")}, until ${whenText(expires)}, for up to ${counted(macs, "Mac", "Macs")}. `
    + `Once all ${macs.toLocaleString("en-US")} are used it moves to Finished. Revoke it in Settings › Deployment keys when the rollout is done.`;
}

// Deployment keys as the server lists them; anything unreadable is left out.
export function readDeploymentKeys(value: unknown): DeploymentKey[] {
  if (!Array.isArray(value)) return [];
  return value.filter((k): k is DeploymentKey => typeof k === "object" && k !== null && typeof (k as DeploymentKey).id === "string")
    .map((k) => ({ ...k, uses: Number.isSafeInteger(k.uses) && k.uses >= 0 ? k.uses : 0 }));
}

// A server without the newer enrolment routes answers 404: none, or no panel.
export const isMissingRoute = (error: unknown) =>
  hasStatus(error, 404) || String(error).includes("404") || errorText(error).includes("404");

export async function loadDeploymentKeys(request: (path: string) => Promise<unknown>): Promise<DeploymentKey[]> {
  try {
    return readDeploymentKeys(await request("/v1/remote/deployment-keys"));
  } catch (error) {
    if (isMissingRoute(error)) return [];
    throw new Error(`Deployment keys could not be loaded: ${errorText(error)}`);
  }
}

export const isMacKey = (k: DeploymentKey) => k.platform === "mac";
export const keyClient = (k: DeploymentKey) => (k.clientName ? cleanText(k.clientName) : "");

export function installedText(k: DeploymentKey): string {
  const unit = isMacKey(k) ? ["Mac", "Macs"] : ["PC", "PCs"];
  const limited = typeof k.maxUses === "number" && k.maxUses > 0;
  const counting = limited ? k.maxUses! : k.uses;
  return `${k.uses.toLocaleString("en-US")}${limited ? ` of ${k.maxUses!.toLocaleString("en-US")}` : ""} ${counting === 1 ? unit[0] : unit[1]}`;
}

export function revokeLabel(k: DeploymentKey): string {
  return `Revoke the ${isMacKey(k) ? "Mac " : ""}deployment key for ${keyClient(k) || "the removed client"}`;
}

export function revokeQuestion(k: DeploymentKey): string {
  const who = isMacKey(k)
    ? " Macs enrolling with it from now on are refused; Macs already enrolled keep working."
    : " PCs installed with it from now on are refused; PCs already enrolled keep working.";
  return `${revokeLabel(k)}?${who} This cannot be undone.`;
}

// Enrolling a PC that already has the Host: the code it shows, digits and spaces, 9 to 11
// characters, sent without the spaces; empty only where the organisation allows no code.
export function codeAccepted(text: string, optional: boolean): boolean {
  if (text === "") return optional;
  return /^[0-9 ]{9,11}$/.test(text);
}
export const codeToSend = (text: string): string | null => (text.replace(/ /g, "") || null);

export async function reenrollHost(hostId: string, replaces: string, code: string): Promise<void> {
  await apiRequest(`/v1/remote/hosts/${encodeURIComponent(hostId)}/reenroll`, "POST", { replaces, code: codeToSend(code) });
}
// Whether the organisation lets administrators enroll without the code; no answer means no.
export async function enrollsWithoutCode(): Promise<boolean> {
  try {
    return (await apiRequest<{ withoutCode?: unknown }>("/v1/remote/assignment-settings"))?.withoutCode === true;
  } catch {
    return false;
  }
}

export const modeWord = (mode: string | undefined) =>
  mode === "Off" ? "access off" : mode === "AskFirst" ? "asks first" : "unattended";

export function assignedNotice(pc: string, client: string | undefined): string {
  return `${pc} will be enrolled into ${client || "the client"} when it next checks in (usually within a minute; up to 7 days if it is off).`;
}

export function askedNotice(pc: string, client: string | undefined): string {
  return `Enrollment requested. The person at ${pc} approves it on screen; the session then ends, and ${pc} is in ${client || "the client"}. Reconnect from Devices.`;
}

// The person at the PC can only be asked through a session of this window that is still
// running and is the technician's own: a watcher or a launch link's session cannot offer it.
export function ownLiveSession(hostId: string, tabs: readonly Pick<OpenSession, "id" | "hostId" | "ended" | "watching" | "launched">[]): string | undefined {
  return tabs.find((t) => t.hostId === hostId && !t.ended && !t.watching && !t.launched)?.id;
}

export const ASK_PERSON = "Ask the person at the PC (you are connected)";
export const otherChoice = (withoutCode: boolean) => (withoutCode ? "Enroll it from here" : "Type the code the PC shows");

export interface AssignChoice {
  hostId: string; pc: string;
  sessionId: string | undefined; ask: boolean;
  clientId: string; clientName: string | undefined;
  code: string; withoutCode: boolean;
}

export type AssignPlan =
  | { ready: false }
  | { ready: true; path: string; body: { clientId: string; code?: string | null }; notice: string };

// What "Enroll" sends and then says: asking needs only the client, while enrolling from the
// console needs the code unless the organisation waives it.
export function assignPlan(c: AssignChoice): AssignPlan {
  if (c.clientId === "") return { ready: false };
  if (c.sessionId !== undefined && c.ask) {
    return { ready: true, path: `/v1/remote/sessions/${encodeURIComponent(c.sessionId)}/enrollment`, body: { clientId: c.clientId },
      notice: askedNotice(c.pc, c.clientName) };
  }
  if (!codeAccepted(c.code, c.withoutCode)) return { ready: false };
  return { ready: true, path: `/v1/remote/hosts/${encodeURIComponent(c.hostId)}/assign`, body: { clientId: c.clientId, code: codeToSend(c.code) },
    notice: assignedNotice(c.pc, c.clientName) };
}

export async function sendAssign(plan: AssignPlan & { ready: true }): Promise<string> {
  await apiRequest(plan.path, "POST", plan.body);
  return plan.notice;
}

export function reenrollText(old: string, reason: string | undefined, client: string | undefined): string {
  return `This PC says it is ${old}, which lost its identity${reason === "tpm" ? " after a TPM reset" : ""}. Anyone can claim that, so check it is the PC you expect. `
    + `It joins ${client || "the same client"} as ${old}, and the old identity is revoked now.`;
}

export function reenrolledNotice(pc: string, old: string, client: string | undefined): string {
  return `${pc} will take ${old}'s place in ${client || "its client"} when it next checks in. ${old}'s old identity was revoked.`;
}
