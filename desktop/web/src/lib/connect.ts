// Opening sessions: launch links taken from the native side, the connect
// request for a PC or a support code, and the retry after a Windows sign-in
// changed on the PC.
import { isWindowsSessionChanged } from "./errors";
import { toMillis } from "./console";
import type { Client, Host, WindowsSession } from "./devices";
import { INPUT, VIEW, permissionMask } from "./session/view";

export interface LaunchRecord {
  id: string; hostId?: string; name?: string; reason?: string; permissions?: string;
  technician?: string; tenant?: string; confirm?: boolean; foreign: boolean;
}

export function isForeign(launchTenant: string | undefined, knownTenant: string | null): boolean {
  return !knownTenant || knownTenant !== launchTenant;
}

// The server's comma-separated names or a mask; none means View alone.
export function hasInput(permissions: unknown): boolean {
  return ((permissionMask(permissions) ?? VIEW) & INPUT) !== 0;
}

export interface LaunchPassDeps {
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  knownTenant: () => string | null;
  onConnectLink: (hostId: string) => void;
  onError: (text: string) => void;
  open: (launch: LaunchRecord) => void;
  queue: (launch: LaunchRecord) => void;
}

// One pass over the waiting launches; a pass that starts while another runs
// does nothing.
export function launchTaker(deps: LaunchPassDeps): () => Promise<void> {
  let running = false;
  return async () => {
    if (running) return;
    running = true;
    try {
      try {
        const link = await deps.invoke("next_connect", {});
        if (typeof link === "string" && link !== "") deps.onConnectLink(link);
      } catch { /* a failing next_connect counts as no link */ }
      for (;;) {
        let reply: unknown;
        try { reply = await deps.invoke("open_launch", { tenant: deps.knownTenant() }); } catch { return; }
        if (!reply || typeof reply !== "object") return;
        const r = reply as Record<string, unknown>;
        if (typeof r.error === "string") { deps.onError(`The session could not be opened: ${r.error}`); continue; }
        if (typeof r.id !== "string") return;
        const text = (k: string) => (typeof r[k] === "string" ? (r[k] as string) : undefined);
        const launch: LaunchRecord = {
          id: r.id, hostId: text("hostId"), name: text("name"), reason: text("reason"),
          permissions: text("permissions"), technician: text("technician"), tenant: text("tenant"),
          confirm: r.confirm === true, foreign: isForeign(text("tenant"), deps.knownTenant()),
        };
        if (launch.confirm) deps.queue(launch); else deps.open(launch);
      }
    } finally {
      running = false;
    }
  };
}

export function confirmText(l: LaunchRecord): string {
  const who = l.technician ? `, as ${l.technician}` : "";
  return `It opens a live session to ${l.name || "a remote PC"} for organisation ${l.tenant ?? ""}${who}. Connect only if you expected it. Clipboard sync starts off for this session.`;
}

export interface ConnectForm {
  host?: Host; // undefined when connecting with a code only
  effective?: Host;
  client?: Client;
  usePassword: boolean;
  password: string;
  code: string;
  reason: string;
  windowsChoice: string; // "<id>:<epoch>" or ""
}

export const digits = (code: string) => code.replace(/\s+/g, "");

export function needsCode(host: Host | undefined): boolean {
  return !host || Boolean(host.pellwin || host.pendingEnrollment);
}

export function formProblem(f: ConnectForm): string | undefined {
  const code = digits(f.code);
  if (f.usePassword && code === "" && f.password === "") return "Enter the PC's password.";
  if (needsCode(f.host) && !f.usePassword && !/^\d{9}$/.test(code)) return "Enter the nine-digit code shared by the client.";
  if (f.reason.trim() === "") return "Enter the reason for connecting.";
  return undefined;
}

export function chosenSession(sessions: WindowsSession[] | undefined, choice: string): WindowsSession | undefined | null {
  if (!sessions || sessions.length === 0) return undefined;
  if (sessions.length === 1) return sessions[0];
  const found = sessions.find((s) => `${s.id}:${s.epoch}` === choice);
  return found ?? null; // null: a choice is needed
}

export const CHOOSE_SESSION = "Choose the current Windows user session to support.";
export const SEVERAL_SESSIONS = "Several Windows sign-ins are now on this PC. Choose which one to support, then Connect again.";

export interface SessionRequest {
  hostId: string | null; code: string | null; pcPassword: string | null; reason: string;
  permissions: null; viewerKey: string; windowsTarget: { id: string; epoch: string } | null;
}

export interface ConnectDeps {
  api: (path: string, method?: string, body?: unknown) => Promise<unknown>;
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  reloadHost: (hostId: string) => Promise<Host | undefined>;
}

export interface Connected {
  localId: string; session: { id: string; hostId?: string; grant: unknown; permissions?: string | number; observerOf?: unknown };
  joined?: string; windowsCleared?: boolean;
}

// The connect request, sealed password and all; throws the text to show.
export async function requestConnection(f: ConnectForm, deps: ConnectDeps): Promise<Connected> {
  const code = digits(f.code);
  const problem = formProblem(f);
  if (problem) throw new Error(problem);
  const withPassword = f.usePassword && code === "" && f.host !== undefined;
  let pcPassword: string | null = null;
  if (withPassword && f.host) {
    const sealed = await deps.invoke("seal_pc_password", {
      hostKey: f.host.publicKey, tenantId: f.client?.id ?? f.host.clientId ?? "", hostId: f.host.id, phrase: f.password,
    });
    if (typeof sealed !== "string" || sealed === "") throw new Error("This PC cannot take its password yet; use its code.");
    pcPassword = sealed;
  }
  const viewerKey = String(await deps.invoke("identity_key", {}));
  const target = code === "" ? (f.effective ?? f.host) : undefined;
  let windowsTarget: { id: string; epoch: string } | null = null;
  if (target) {
    const chosen = chosenSession(target.windowsSessions, f.windowsChoice);
    if (chosen === null) throw new Error(CHOOSE_SESSION);
    if (chosen) windowsTarget = { id: chosen.id, epoch: chosen.epoch };
  }
  const body: SessionRequest = {
    hostId: code !== "" ? null : withPassword ? f.host!.id : (target?.id ?? null),
    code: code !== "" && !withPassword ? code : null,
    pcPassword, reason: f.reason.trim(), permissions: null, viewerKey, windowsTarget,
  };
  type Reply = { session: Connected["session"]; issuerKey: string; ticket: string; joined?: string };
  let reply: Reply;
  try {
    reply = (await deps.api("/v1/remote/sessions", "POST", body)) as Reply;
  } catch (error) {
    if (!isWindowsSessionChanged(error) || code !== "" || !target) throw error;
    const fresh = await deps.reloadHost(target.id);
    const sessions = fresh?.windowsSessions ?? [];
    if (sessions.length === 1) {
      reply = (await deps.api("/v1/remote/sessions", "POST", {
        ...body, windowsTarget: { id: sessions[0].id, epoch: sessions[0].epoch },
      })) as Reply;
    } else if (sessions.length > 1) {
      throw Object.assign(new Error(SEVERAL_SESSIONS), { windowsCleared: true });
    } else {
      throw error;
    }
  }
  let localId: unknown;
  try {
    localId = await deps.invoke("connect_viewer", { grant: reply.session.grant, issuer: reply.issuerKey, ticket: reply.ticket });
  } catch (error) {
    await deps.api(`/v1/remote/sessions/${encodeURIComponent(reply.session.id)}/end`, "POST", {}).catch(() => {});
    throw error;
  }
  return { localId: String(localId), session: reply.session, joined: reply.joined };
}

export interface ServerSession { id: string; hostId?: string; hostName?: string; reason?: string; created?: unknown; reconnectable?: boolean }

// When a session was made, in milliseconds (the server may send seconds, milliseconds or a date
// text), or undefined when it cannot be read.
export function sessionCreated(s: { created?: unknown }): number | undefined {
  const at = toMillis(s.created);
  return Number.isFinite(at) ? at : undefined;
}

// The reconnectable sessions, newest first, one per PC, at most eight.
export function recentSessions(list: unknown): ServerSession[] {
  if (!Array.isArray(list)) return [];
  const seen = new Set<string>();
  return (list as ServerSession[])
    .filter((s) => s && typeof s === "object" && s.reconnectable === true && typeof s.id === "string")
    .sort((a, b) => (sessionCreated(b) ?? 0) - (sessionCreated(a) ?? 0))
    .filter((s) => { const key = s.hostId ?? `session:${s.id}`; if (seen.has(key)) return false; seen.add(key); return true; })
    .slice(0, 8);
}
