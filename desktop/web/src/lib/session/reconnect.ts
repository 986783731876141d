// The notices that carry a session across a dropped connection, a restart of
// the PC, a restart by the person at a Pellwin PC and a colleague's hand-over.
// Each works on a copy of its record, runs one try at a time and checks its
// stopped flag after every awaited step; a session it created but cannot use
// is ended again on the server.
import { errorText, hasStatus, isNewCodeNeeded, isWindowsSessionChanged, isWindowsSessionRequired } from "../errors";
import {
  ASK_FIRST_WAIT, FINAL_RESUME_STATUSES, REJOIN_WINDOW, RESTART_WAIT, SECOND, replacedBy, retryDelay, type OpenSession,
} from "./record";
import { ASK_FIRST_DECLINED } from "./view";

export interface SessionServices {
  now(): number;
  api<T = unknown>(path: string, method?: string, body?: unknown): Promise<T>;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

// What a notice asks of the console.
export interface NoticeHooks {
  status(text: string): void;
  replace(next: OpenSession): void;
  giveUp(text: string): void;
  stop(text: string): void;
}

interface SessionReply { session: { id: string; grant: unknown; observerOf?: unknown }; issuerKey: string; ticket: string }

// The server made a session that this Viewer could not connect to (already ended again).
export class ConnectFailed extends Error {
  constructor(readonly cause: unknown) { super(errorText(cause)); }
}

const sessionPath = (id: string, tail: string) => `/v1/remote/sessions/${encodeURIComponent(id)}/${tail}`;

export function endOnServer(svc: SessionServices, id: string): Promise<void> {
  return svc.api(sessionPath(id, "end"), "POST", {}).then(() => {}, () => {});
}

// Asks the server for a session with `request`, then connects to it. Returns
// the new record, or undefined when the caller stopped meanwhile.
async function connectThrough(
  svc: SessionServices, r: OpenSession, request: (viewerKey: string) => Promise<SessionReply>, isStopped: () => boolean,
): Promise<{ record: OpenSession; observer: boolean } | undefined> {
  const viewerKey = String(await svc.invoke("identity_key", {}));
  const reply = await request(viewerKey);
  if (isStopped()) { await endOnServer(svc, reply.session.id); return undefined; }
  let id: string;
  try {
    id = String(await svc.invoke("connect_viewer", { grant: reply.session.grant, issuer: reply.issuerKey, ticket: reply.ticket }));
  } catch (error) {
    await endOnServer(svc, reply.session.id);
    throw new ConnectFailed(error);
  }
  if (isStopped()) { await svc.invoke("end_session", { id }).catch(() => {}); return undefined; }
  const observer = reply.session.observerOf !== undefined && reply.session.observerOf !== null;
  return { record: replacedBy(r, id, observer), observer };
}

export function openSameSession(svc: SessionServices, r: OpenSession, isStopped: () => boolean) {
  return connectThrough(svc, r, (viewerKey) => svc.api<SessionReply>("/v1/remote/sessions", "POST", {
    hostId: r.hostId ?? null, code: null, reason: r.reason ?? "", permissions: null, viewerKey, windowsTarget: null,
  }), isStopped);
}

function delay(ms: number, timers: Set<ReturnType<typeof setTimeout>>): Promise<void> {
  return new Promise((resolve) => {
    const t = setTimeout(() => { timers.delete(t); resolve(); }, ms);
    timers.add(t);
  });
}

abstract class Notice {
  protected halted = false;
  protected timers = new Set<ReturnType<typeof setTimeout>>();
  constructor(protected svc: SessionServices, protected r: OpenSession, protected hooks: NoticeHooks) {}
  protected readonly isStopped = () => this.halted;
  protected wait(ms: number) { return delay(ms, this.timers); }
  protected later(ms: number, run: () => void) {
    const t = setTimeout(() => { this.timers.delete(t); run(); }, ms);
    this.timers.add(t);
  }
  // Ends every timer; late answers find the stopped flag set.
  halt(): void {
    this.halted = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }
  protected stop(text: string) { if (this.halted) return; this.halt(); this.hooks.stop(text); }
  protected giveUp(text: string) { if (this.halted) return; this.halt(); this.hooks.giveUp(text); }
  protected replace(next: OpenSession) { if (this.halted) return; this.halt(); this.hooks.replace(next); }
  protected status(text: string) { if (!this.halted) this.hooks.status(text); }
}

export const DROP_TIMED_OUT = "The connection dropped and could not be resumed in time. Reconnect to ask the PC again.";
export const DROP_SIGNIN_CHANGED = "Windows sign-in changed. Press Reconnect to connect to the new sign-in.";
export const DROP_SEVERAL_SIGNINS = "Several Windows sign-ins are now on this PC. Press Reconnect, then choose which one to support.";
export const DROP_NOT_RESUMED = "The connection could not be resumed. Reconnect to ask the PC again.";
export const DROP_REFUSED = "The PC did not resume the session. Reconnect to ask the person at the PC again.";
export const DROP_NOT_BACK = "The PC is not back yet.";
export const RECONNECT_CANCELLED = "Reconnect cancelled";
const SIGNIN_SWITCH_WAIT = 7 * SECOND;

export class DropReconnect extends Notice {
  private tries = 0;
  private running = false;
  private switched = false;

  start(): void { this.schedule(); }

  private schedule(): void {
    const wait = Math.max(retryDelay(this.tries), (this.r.reconnectAfter ?? 0) - this.svc.now());
    this.later(wait, () => { void this.attempt(); });
  }

  async attempt(): Promise<void> {
    if (this.running || this.halted) return;
    const now = this.svc.now();
    if (this.r.reconnectAfter !== undefined && now < this.r.reconnectAfter) { this.schedule(); return; }
    if (this.r.reconnectUntil !== undefined && now >= this.r.reconnectUntil) { this.giveUp(DROP_TIMED_OUT); return; }
    this.running = true;
    try {
      const got = await connectThrough(this.svc, this.r, (viewerKey) => {
        const body: { viewerKey: string; droppedSecondsAgo?: number } = { viewerKey };
        if (this.r.droppedAt !== undefined) body.droppedSecondsAgo = Math.max(0, Math.floor((this.svc.now() - this.r.droppedAt) / SECOND));
        return this.svc.api<SessionReply>(sessionPath(this.r.id, "reconnect"), "POST", body);
      }, this.isStopped);
      if (!got) return;
      const watching = Boolean(this.r.watching) || got.observer;
      const next: OpenSession = { ...got.record, watching };
      if (watching) { next.rejoined = this.svc.now(); next.autoReconnect = false; delete next.reconnected; }
      else next.reconnected = true;
      // Until the PC is back the resume stays in the drop's window: one that never reaches the PC
      // ends there, not in a new window of its own.
      if (!watching && this.r.reconnectUntil !== undefined) next.resumingUntil = this.r.reconnectUntil;
      this.replace(next);
    } catch (error) {
      await this.failed(error);
    } finally {
      this.running = false;
    }
  }

  private async failed(error: unknown): Promise<void> {
    if (this.halted) return;
    const unattended = !this.r.attended;
    if (error instanceof ConnectFailed) {
      if (unattended && await this.signinSwitch()) return;
      this.giveUp(DROP_NOT_RESUMED);
    } else if (isWindowsSessionChanged(error)) {
      if (unattended && await this.signinSwitch()) return;
      this.giveUp(DROP_SIGNIN_CHANGED);
    } else if (isWindowsSessionRequired(error)) {
      this.giveUp(DROP_SEVERAL_SIGNINS);
    } else if (isNewCodeNeeded(error)) {
      // The PC's support is over: nothing to reconnect to, and the server says why.
      this.stop(errorText(error));
    } else if (FINAL_RESUME_STATUSES.some((s) => hasStatus(error, s))) {
      if (this.r.reconnected && await this.consentDenied()) {
        if (unattended && await this.signinSwitch()) return;
        this.giveUp(DROP_REFUSED);
      } else {
        this.giveUp(errorText(error));
      }
    } else {
      this.status(DROP_NOT_BACK);
      this.tries += 1;
      this.schedule();
    }
  }

  private async consentDenied(): Promise<boolean> {
    try {
      const list = await this.svc.api<{ id?: string; endReason?: string }[]>("/v1/remote/sessions");
      return Array.isArray(list) && list.some((s) => s?.id === this.r.id && s.endReason === "Consent denied");
    } catch {
      return false;
    }
  }

  // A fresh session to the new Windows sign-in, once per notice; a stop counts as taken over.
  private async signinSwitch(): Promise<boolean> {
    if (this.switched || !this.r.hostId || this.halted) return this.halted;
    this.switched = true;
    this.status(this.r.signinScreen ? "Signing in…" : "Windows sign-in changed. Connecting to the new sign-in…");
    await this.wait(SIGNIN_SWITCH_WAIT);
    if (this.halted) return true;
    try {
      const got = await openSameSession(this.svc, this.r, this.isStopped);
      if (!got) return true;
      const next = { ...got.record };
      delete next.reconnected; delete next.signinScreen;
      this.replace(next);
      return true;
    } catch {
      return this.halted;
    }
  }

  cancel(): void {
    void endOnServer(this.svc, this.r.id);
    this.stop(RECONNECT_CANCELLED);
  }
}

// An ask-first session's wait for the PC to let it in ends at its limit with what that means:
// the wait names 90 seconds, and a PC that is gone never answers. `reached` says whether the
// session reached the PC ("connected") meanwhile.
export class AskFirstWait extends Notice {
  constructor(svc: SessionServices, r: OpenSession, hooks: NoticeHooks, private readonly reached: () => boolean) {
    super(svc, r, hooks);
  }
  start(): void {
    if (!this.r.askFirst || this.r.ended !== undefined || this.reached()) return;
    this.later(ASK_FIRST_WAIT, () => { if (!this.reached()) this.stop(ASK_FIRST_DECLINED); });
  }
}

export const REBOOT_NO_PC = "Restart requested. Start a new session when the PC is back online.";
export const REBOOT_TIMED_OUT = "The PC did not come back online within 20 minutes. Start a new session when it is online.";
export const REBOOT_PC_GONE = "This PC is no longer listed in Devices.";
export const REBOOT_OFFLINE = "Restarting… waiting for the PC to come back online";
export const REBOOT_SHUTTING_DOWN = "Restarting… waiting for Windows to shut down";
export const REBOOT_BACK = "The PC is back online. Starting a new session…";
export const REBOOT_CONNECT_FAILED = "The new connection failed. Start a new session.";
export const REBOOT_NOT_READY = "The PC is not ready yet. Checking again shortly…";
export const REBOOT_INITIAL = "Restarting… reconnecting automatically";
const POLL = 5 * SECOND;

export class RebootReconnect extends Notice {
  private seenOffline = false;
  private polling = false;
  private until = 0;

  start(): void {
    this.until = this.r.rebootUntil ?? this.svc.now() + RESTART_WAIT;
    void this.poll();
  }

  private next(): void { this.later(POLL, () => { void this.poll(); }); }

  async poll(): Promise<void> {
    if (this.polling || this.halted) return;
    if (!this.r.hostId) { this.stop(REBOOT_NO_PC); return; }
    if (this.svc.now() > this.until) { this.stop(REBOOT_TIMED_OUT); return; }
    this.polling = true;
    try {
      const hosts = await this.svc.api<{ id?: string; online?: boolean }[]>("/v1/remote/hosts");
      if (this.halted) return;
      const pc = (Array.isArray(hosts) ? hosts : []).find((h) => h?.id === this.r.hostId);
      if (!pc) { this.stop(REBOOT_PC_GONE); return; }
      if (!pc.online) { this.seenOffline = true; this.status(REBOOT_OFFLINE); this.next(); return; }
      if (!this.seenOffline) { this.status(REBOOT_SHUTTING_DOWN); this.next(); return; }
      this.status(REBOOT_BACK);
      const got = await openSameSession(this.svc, this.r, this.isStopped);
      if (!got) return;
      await this.svc.invoke("end_session", { id: this.r.id }).catch(() => {});
      this.replace(got.record);
    } catch (error) {
      if (this.halted) return;
      if (error instanceof ConnectFailed) this.stop(REBOOT_CONNECT_FAILED);
      else if ([400, 401, 403, 404].some((s) => hasStatus(error, s))) this.stop(errorText(error));
      else { this.status(REBOOT_NOT_READY); this.next(); }
    } finally {
      this.polling = false;
    }
  }

  cancel(): void { this.stop(RECONNECT_CANCELLED); }
}

export const USER_RESTART_TIMED_OUT =
  "The PC did not come back online within 20 minutes. Ask the person at the PC, or start a new session with a fresh code.";
export const USER_RESTART_STOPPED = "Stopped waiting for the restart";

export class UserRestartWait extends Notice {
  private until = 0;
  start(): void {
    this.until = this.r.userRestartUntil ?? this.svc.now() + RESTART_WAIT;
    this.check();
  }
  private check(): void {
    if (this.halted) return;
    if (this.svc.now() > this.until) { this.stop(USER_RESTART_TIMED_OUT); return; }
    this.later(POLL, () => this.check());
  }
  cancel(): void { this.stop(USER_RESTART_STOPPED); }
}

const REJOIN_REASONS = ["The session being watched ended", "Consent denied", "Ended by Host"];
export const REJOIN_NOTE = "The colleague session had ended; connected you again";
export const REJOIN_STATUS = "The colleague session had ended. Connecting you again…";

// One rejoin attempt per session id for the page's life.
const rejoinHandled = new Set<string>();

export function rejoinDue(r: OpenSession, connected: boolean, now: number): boolean {
  return r.ended !== undefined && r.rejoined !== undefined && Boolean(r.hostId) && !connected &&
    !rejoinHandled.has(r.id) && now - r.rejoined <= REJOIN_WINDOW;
}

export class ColleagueRejoin extends Notice {
  // Runs the rejoin when it is due; `connected` says whether the session ever reached "connected" or "ready".
  async consider(connected: boolean): Promise<void> {
    if (this.halted || !rejoinDue(this.r, connected, this.svc.now())) return;
    rejoinHandled.add(this.r.id);
    try {
      const list = await this.svc.api<{ id?: string; endReason?: string }[]>("/v1/remote/sessions");
      if (this.halted) return;
      const mine = (Array.isArray(list) ? list : []).find((s) => s?.id === this.r.id);
      if (!mine || !REJOIN_REASONS.includes(mine.endReason ?? "")) return;
      this.status(REJOIN_STATUS);
      const got = await openSameSession(this.svc, this.r, this.isStopped);
      if (!got) return;
      const next: OpenSession = { ...got.record, watching: got.observer, autoReconnect: !got.observer, reconnectNote: REJOIN_NOTE };
      delete next.rejoined;
      this.replace(next);
    } catch (error) {
      this.stop(`The colleague session had ended and connecting again failed: ${errorText(error)}. Start a new session.`);
    }
  }
}

export const RECONNECT_ATTENDED = "Reconnect asks the person at the PC to allow the session again, with the same reason. No new code is needed.";
export const RECONNECT_UNATTENDED = "Reconnect opens a new session to this PC.";

// The Reconnect offer: a fresh session after the person at the PC allows it again.
export async function reconnectWithConsent(svc: SessionServices, r: OpenSession): Promise<OpenSession> {
  const viewerKey = String(await svc.invoke("identity_key", {}));
  const reply = await svc.api<SessionReply>(sessionPath(r.id, "reconnect-consent"), "POST", { viewerKey, reason: r.reason ?? "" });
  let id: string;
  try {
    id = String(await svc.invoke("connect_viewer", { grant: reply.session.grant, issuer: reply.issuerKey, ticket: reply.ticket }));
  } catch (error) {
    await endOnServer(svc, reply.session.id);
    throw error;
  }
  const joined = reply.session.observerOf !== undefined && reply.session.observerOf !== null;
  const next = replacedBy(r, id, joined);
  for (const f of ["offerReconnect", "reconnected", "rejoined"] as const) delete next[f];
  next.autoReconnect = !joined;
  next.askFirst = Boolean(r.askFirst || r.attended);
  return next;
}
