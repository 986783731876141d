import { readSnapshot, type ChatSnapshot } from "../chat";
import { errorText } from "../errors";
import { cleanText } from "../format";
import { addActivity, emptyFeed, recordingState, type Feed } from "./activity";
import type { Participant } from "./bar";
import { chips } from "./support";

// The installed Host's window: what it knows of the Host comes only from the
// status the service answers on its status pipe. The window asks for it every
// 2 s, opens the chat when the technician writes, and turns itself into the
// session bar while a session of this Windows user runs.

export const POLL_MS = 2000;
export const HIDE_AFTER_END_MS = 10000;
export const RELEASE_UNSEEN_MS = 30000;

export interface Activity { kind: string; detail: string; at: number }

export interface HostSession {
  id: string;
  technician: string;
  organisation: string;
  reason: string;
  permissions: string[];
  permissionBits?: number;
  participants: Participant[];
  activity: Activity[];
  canEnd: boolean;
  otherUser: boolean;
  live: boolean;
}

export interface InstalledStatus {
  enrolled: boolean;
  code: string;
  expiresAt?: number;
  online: boolean;
  active: boolean;
  paused: boolean;
  canPause: boolean;
  canResume: boolean;
  message: string;
  // Seconds since 1970 since when a PC password is set; null when none is; absent when it does not apply.
  pcPassword?: number | null;
  version: string;
  session?: HostSession;
  chat?: ChatSnapshot;
  // The window's own: the session the Host still holds has ended (the person ended it here, or it
  // stopped running after it ran), so it is shown as over while the Host lets it go.
  ending?: boolean;
}

// The native side's answers when nothing serves the Host's status pipe.
export const HOST_NOT_INSTALLED = "The Velmora Host is not installed on this PC";
export const HOST_NOT_RUNNING = "The Velmora Host service is not running on this PC";

type Fields = Record<string, unknown>;
const object = (v: unknown): Fields => (v && typeof v === "object" && !Array.isArray(v) ? v as Fields : {});
const text = (v: unknown) => (typeof v === "string" ? v : "");
const number = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

function readSession(value: unknown): HostSession | undefined {
  if (!value || typeof value !== "object" || Array.isArray(value)) return undefined;
  const s = value as Fields;
  const bits = number(s.permissionBits);
  return {
    id: text(s.id),
    technician: text(s.technician),
    organisation: text(s.organisation),
    reason: text(s.reason),
    permissions: list(s.permissions).filter((p): p is string => typeof p === "string"),
    ...(bits !== undefined && Number.isInteger(bits) && bits >= 0 ? { permissionBits: bits } : {}),
    participants: list(s.participants).map((p) => {
      const e = object(p);
      return { name: text(e.name), primary: e.primary === true, controlling: e.controlling === true };
    }),
    activity: list(s.activity).map((a) => {
      const e = object(a);
      return { kind: text(e.kind), detail: text(e.detail), at: number(e.at) ?? 0 };
    }),
    canEnd: s.canEnd === true,
    otherUser: s.otherUser === true,
    live: s.live !== false,
  };
}

export function readInstalledStatus(reply: unknown): InstalledStatus {
  const r = object(reply);
  const session = readSession(r.session);
  const chat = readSnapshot(r.chat);
  const expiresAt = number(r.expiresAt);
  const status: InstalledStatus = {
    enrolled: r.enrolled === true,
    code: text(r.code).replace(/\D/g, ""),
    online: r.online === true,
    active: r.active === true,
    paused: r.paused === true,
    canPause: r.canPause !== false,
    canResume: r.canResume !== false,
    message: text(r.message),
    version: text(r.version),
    ...(expiresAt ? { expiresAt } : {}),
    ...(session ? { session } : {}),
    ...(chat ? { chat } : {}),
  };
  if ("pcPassword" in r) status.pcPassword = number(r.pcPassword) ?? null;
  return status;
}

// The session the bar is for: running, of this Windows user, and live.
export function ownSession(status: InstalledStatus | undefined): HostSession | undefined {
  const s = status?.session;
  return status?.active && s && s.id && !s.otherUser && s.live ? s : undefined;
}

// The key of the technician's last message: the chat's session, a colon and its sequence.
export function technicianMessageKey(chat: ChatSnapshot | undefined): string {
  if (!chat || !Array.isArray(chat.messages)) return "";
  for (let i = chat.messages.length - 1; i >= 0; i--) {
    const m = chat.messages[i];
    if (m && !m.local) return `${chat.sessionId}:${m.sequence}`;
  }
  return "";
}

export const capitalised = (name: string) => name.charAt(0).toUpperCase() + name.slice(1);

// What the bar lists: the texts of the granted bits, or the permission names when the bits are not known.
export function sessionChips(session: HostSession): string[] {
  return session.permissionBits !== undefined ? chips(session.permissionBits) : session.permissions.map((p) => capitalised(cleanText(p)));
}

// The feed in the Host's order, so that a finished file is named by the begin event before it.
export function sessionFeed(activity: readonly Activity[]): Feed {
  return activity.reduce((feed, a) => addActivity(feed, a.kind, a.detail, a.at * 1000), emptyFeed());
}

export const sessionRecording = (activity: readonly Activity[]) => recordingState(activity.map((a) => a.kind));

export function heading(status: InstalledStatus | undefined): string {
  if (status?.ending) return "Support has ended.";
  if (status?.paused) return "Remote access is paused.";
  if (status?.active) return "Support is connected.";
  if (status?.enrolled) return "This PC is enrolled.";
  return "Let’s get you connected.";
}

export const MIN_PASSWORD = 8;
export const MAX_PASSWORD = 128;

// The check before a PC password reaches the Host; counted in characters, not bytes or UTF-16 units.
export function pcPasswordProblem(phrase: string, again: string): string {
  if ([...phrase].length < MIN_PASSWORD) return "Use at least 8 characters.";
  if (phrase !== again) return "The two passwords do not match.";
  return "";
}

export const needsAdministrator = (failure: string) => /administrator/i.test(failure);

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface WatchState {
  status?: InstalledStatus;
  error: string;
  busy: boolean;
  barShown: boolean;
  sessionSeen: boolean;
  // The Host's service is gone from this PC: nothing is shown of its last status.
  notInstalled?: boolean;
}

// A status the Host no longer answers for: no code to share, nothing online.
export const unanswered = (status: InstalledStatus): InstalledStatus =>
  ({ ...status, online: false, code: "", expiresAt: undefined, message: "" });

// The window's life: the poll, the chat and the session bar. Every status
// reply, the poll's or an action's, goes through `apply`.
export class InstalledHostWatch {
  state: WatchState = { error: "", busy: false, barShown: false, sessionSeen: false };
  private poll: ReturnType<typeof setInterval> | undefined;
  private hideTimer: ReturnType<typeof setTimeout> | undefined;
  private unseenTimer: ReturnType<typeof setTimeout> | undefined;
  private inFlight = false;
  private lastMessage = "";
  private barFor = "";
  // Sessions seen running, and those over for this window while the Host may still hold them.
  private readonly seenLive = new Set<string>();
  private readonly over = new Set<string>();
  private asked = 0;
  private applied = 0;
  private stopped = false;

  constructor(private readonly invoke: Invoke, private readonly launchedForSession: boolean,
    private readonly changed: (state: WatchState) => void) {}

  start(): void {
    void this.refresh();
    this.poll = setInterval(() => void this.refresh(), POLL_MS);
    if (this.launchedForSession) {
      this.unseenTimer = setTimeout(() => {
        if (!this.state.sessionSeen) this.hideBar();
      }, RELEASE_UNSEEN_MS);
    }
  }

  stop(): void {
    this.stopped = true;
    clearInterval(this.poll);
    clearTimeout(this.hideTimer);
    clearTimeout(this.unseenTimer);
  }

  async refresh(): Promise<void> {
    if (this.inFlight || this.stopped) return;
    this.inFlight = true;
    const ticket = ++this.asked;
    try {
      const reply = await this.invoke("installed_host_action", { action: "status" });
      this.apply(reply, ticket);
    } catch (e) {
      if (!this.stopped) this.unanswered(errorText(e));
    } finally {
      this.inFlight = false;
    }
  }

  // A Host that is gone shows nothing of itself; one that does not run keeps what it last said,
  // without its code or its being online; any other failure keeps the last status as it was.
  private unanswered(error: string): void {
    if (error === HOST_NOT_INSTALLED) return this.set({ status: undefined, error: "", notInstalled: true });
    const status = this.state.status;
    if (error === HOST_NOT_RUNNING && status) return this.set({ status: unanswered(status), error });
    this.set({ error });
  }

  // One action at a time: busy while it runs, its reply becomes the status, a refusal its error.
  // `accepted` runs once the Host took the action, before its reply is shown.
  async act(command: string, args: Record<string, unknown>, accepted?: () => void): Promise<boolean> {
    if (this.stopped) return false;
    this.set({ busy: true, error: "" });
    const ticket = ++this.asked;
    try {
      const reply = await this.invoke(command, args);
      accepted?.();
      this.apply(reply, ticket);
      return true;
    } catch (e) {
      if (!this.stopped) this.set({ error: errorText(e) });
      return false;
    } finally {
      if (!this.stopped) this.set({ busy: false });
    }
  }

  // The Host's actions in the window: "pause", "resume", "refreshCode", and "endSession" with its session.
  // A session the Host took the end of is over here at once, whatever the Host still holds.
  action(action: string, sessionId?: string): Promise<boolean> {
    const ended = action === "endSession" && sessionId ? () => { this.over.add(sessionId); } : undefined;
    return this.act("installed_host_action", { action, ...(sessionId ? { sessionId } : {}) }, ended);
  }

  // A new PC password (checked here, before it reaches the Host) or null to turn it off; a refusal is thrown.
  async setPcPassword(phrase: string | null, again = phrase): Promise<void> {
    if (phrase !== null) {
      const problem = pcPasswordProblem(phrase, again ?? "");
      if (problem) throw new Error(problem);
    }
    const ticket = ++this.asked;
    this.apply(await this.invoke("installed_host_pc_password", { phrase }), ticket);
  }

  private apply(reply: unknown, ticket: number): void {
    // A reply to an older request than the one shown already says nothing newer.
    if (this.stopped || ticket < this.applied) return;
    this.applied = ticket;
    const status = this.shown(readInstalledStatus(reply));
    this.set({ status, error: "", notInstalled: false });
    this.followChat(status);
    this.followSession(status);
  }

  // The status as this window shows it: a session of this user that ran and runs no more, or
  // whose end the Host took from here, is over, though the Host may hold it a while longer.
  private shown(status: InstalledStatus): InstalledStatus {
    const s = status.session;
    if (!status.active || !s?.id || s.otherUser) return status;
    if (s.live && !this.over.has(s.id)) {
      this.seenLive.add(s.id);
      return status;
    }
    if (!this.over.has(s.id) && !this.seenLive.has(s.id)) return status;
    this.over.add(s.id);
    return { ...status, active: false, session: undefined, chat: undefined, message: "", ending: true };
  }

  private followChat(status: InstalledStatus): void {
    const key = technicianMessageKey(status.chat);
    if (!key || key === this.lastMessage) return;
    this.lastMessage = key;
    this.invoke("open_chat", { id: status.chat!.sessionId }).catch(() => {});
  }

  private followSession(status: InstalledStatus): void {
    const own = ownSession(status);
    if (own) {
      clearTimeout(this.hideTimer);
      this.hideTimer = undefined;
      if (!this.state.sessionSeen) this.set({ sessionSeen: true });
      if (this.barFor === own.id) return;
      this.barFor = own.id;
      this.invoke("installed_session_bar", { show: true }).then(
        (shown) => { if (this.barFor === own.id) this.set({ barShown: shown === true }); },
        () => { if (this.barFor === own.id) this.set({ barShown: false }); },
      );
      return;
    }
    if (!this.barFor) return;
    this.barFor = "";
    if (!this.launchedForSession) return this.hideBar();
    // The session bar's own program says "Support has ended" for a while, then ends.
    this.set({ barShown: false });
    this.hideTimer ??= setTimeout(() => { this.hideTimer = undefined; this.hideBar(); }, HIDE_AFTER_END_MS);
  }

  private hideBar(): void {
    if (this.stopped) return;
    this.set({ barShown: false });
    this.invoke("installed_session_bar", { show: false }).catch(() => {});
  }

  private set(change: Partial<WatchState>): void {
    this.state = { ...this.state, ...change };
    this.changed(this.state);
  }
}
