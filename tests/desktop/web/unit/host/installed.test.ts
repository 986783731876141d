import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  HIDE_AFTER_END_MS, HOST_NOT_INSTALLED, HOST_NOT_RUNNING, InstalledHostWatch, POLL_MS, RELEASE_UNSEEN_MS, heading, needsAdministrator, ownSession, readInstalledStatus,
  sessionChips, sessionFeed, sessionRecording, technicianMessageKey, type WatchState,
} from "../../../../../desktop/web/src/lib/host/installed";

type Call = [string, Record<string, unknown> | undefined];
type Handler = (args: Record<string, unknown> | undefined) => unknown;

// The native side as the window sees it: a status the test changes between polls, and a recorded call list.
class FakeHost {
  calls: Call[] = [];
  status: Record<string, unknown> = { enrolled: false, online: true, active: false, paused: false, code: "123456789", message: "Ready" };
  failStatus: string | undefined;
  handlers: Record<string, Handler> = {};
  invoke = (command: string, args?: Record<string, unknown>): Promise<unknown> => {
    this.calls.push([command, args]);
    const handler = this.handlers[command];
    if (handler) {
      try { return Promise.resolve(handler(args)); } catch (e) { return Promise.reject(e); }
    }
    if (command === "installed_host_action" && args?.action === "status") {
      return this.failStatus ? Promise.reject(this.failStatus) : Promise.resolve(structuredClone(this.status));
    }
    if (command === "installed_session_bar") return Promise.resolve(args?.show === true ? true : null);
    return Promise.resolve(null);
  };
  named = (command: string) => this.calls.filter(([c]) => c === command).map(([, a]) => a);
  get polls() { return this.calls.filter(([c, a]) => c === "installed_host_action" && a?.action === "status").length; }
  session(extra: Record<string, unknown> = {}) {
    this.status = { ...this.status, active: true, session: { id: "s1", technician: "Dana", permissions: ["view"], ...extra } };
  }
  ended() { this.status = { ...this.status, active: false, session: null }; }
}

let host: FakeHost;
let states: WatchState[];
let watch: InstalledHostWatch;
const last = () => states[states.length - 1];
const make = (launchedForSession: boolean) => {
  watch = new InstalledHostWatch(host.invoke, launchedForSession, (s) => states.push(s));
  watch.start();
};
const tick = (ms = POLL_MS) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers();
  host = new FakeHost();
  states = [];
});
afterEach(() => { watch?.stop(); vi.useRealTimers(); });

describe("status poll", () => {
  it("asks at once and every 2 s; a reply replaces the status", async () => {
    make(false);
    await tick(0);
    expect(host.polls).toBe(1);
    expect(last().status?.code).toBe("123456789");
    host.status = { ...host.status, paused: true };
    await tick(POLL_MS - 1);
    expect(host.polls).toBe(1);
    await tick(1);
    expect(host.polls).toBe(2);
    expect(last().status?.paused).toBe(true);
  });

  it("skips a poll while the previous request is in flight", async () => {
    let answer: (v: unknown) => void = () => {};
    host.handlers.installed_host_action = () => new Promise((r) => { answer = r; });
    make(false);
    await tick(3 * POLL_MS);
    expect(host.polls).toBe(1);
    answer(host.status);
    await tick(POLL_MS);
    expect(host.polls).toBe(2);
  });

  it("a failure keeps the last status and shows its text; the next reply clears it", async () => {
    make(false);
    await tick(0);
    host.failStatus = "The Host is not running";
    await tick();
    expect(last().error).toBe("The Host is not running");
    expect(last().status?.code).toBe("123456789");
    host.failStatus = undefined;
    await tick();
    expect(last().error).toBe("");
  });

  it("an older request's reply does not replace a newer one", async () => {
    let answer: (v: unknown) => void = () => {};
    host.handlers.installed_host_action = (a) => a?.action === "status" ? new Promise((r) => { answer = r; }) : { paused: true };
    make(false);
    await tick(0);
    await watch.action("pause");
    answer({ paused: false });
    await tick(0);
    expect(last().status?.paused).toBe(true);
  });
});

// Each state of the window follows the Host's: a session over is over at once, a Host that does
// not run shares no code, and one that is gone shows nothing of what it was.
describe("following the Host", () => {
  it("a session ended from the window is over with the Host's answer, though the Host still holds it", async () => {
    host.session({ live: true, canEnd: true });
    make(false);
    await tick(0);
    expect(heading(last().status)).toBe("Support is connected.");
    // The Host answers the end with the status it had, the session still held and running.
    host.handlers.installed_host_action = () => structuredClone(host.status);
    expect(await watch.action("endSession", "s1")).toBe(true);
    expect(heading(last().status)).toBe("Support has ended.");
    expect(last().status?.session).toBeUndefined();
    expect(ownSession(last().status)).toBeUndefined();
    // The polls that follow while the Host lets it go say the same; its end brings the usual status.
    await tick();
    expect(last().status?.ending).toBe(true);
    host.ended();
    await tick();
    expect(last().status?.ending).toBeUndefined();
    expect(heading(last().status)).toBe("Let’s get you connected.");
  });

  it("a session that ran and runs no more is over; one not yet running is not", async () => {
    host.session({ live: false });
    make(false);
    await tick(0);
    expect(heading(last().status)).toBe("Support is connected.");
    host.session({ live: true });
    await tick();
    host.session({ live: false });
    await tick();
    expect(heading(last().status)).toBe("Support has ended.");
    expect(last().status?.message).toBe("");
  });

  it("the session bar goes at the end taken from it", async () => {
    host.session({ live: true, canEnd: true });
    make(false);
    await tick(0);
    expect(last().barShown).toBe(true);
    host.handlers.installed_host_action = () => structuredClone(host.status);
    await watch.action("endSession", "s1");
    expect(last().barShown).toBe(false);
    expect(host.named("installed_session_bar")).toContainEqual({ show: false });
  });

  it("a Host that is gone shows nothing to share; one that comes back is shown again", async () => {
    make(false);
    await tick(0);
    host.failStatus = HOST_NOT_INSTALLED;
    await tick();
    expect(last()).toMatchObject({ notInstalled: true, error: "" });
    expect(last().status).toBeUndefined();
    host.failStatus = undefined;
    await tick();
    expect(last().notInstalled).toBe(false);
    expect(last().status?.code).toBe("123456789");
  });

  it("a Host that does not run keeps what it said, without its code or being online", async () => {
    make(false);
    await tick(0);
    host.failStatus = HOST_NOT_RUNNING;
    await tick();
    expect(last().error).toBe(HOST_NOT_RUNNING);
    expect(last().status).toMatchObject({ code: "", online: false, message: "", enrolled: false });
  });
});

describe("chat", () => {
  const chat = (messages: [number, boolean][], active = true) =>
    ({ sessionId: "c9", peer: "Dana", active, messages: messages.map(([sequence, local]) => ({ sequence, local, text: "hi" })) });

  it("opens once per new technician message, never for the person's own", async () => {
    make(false);
    await tick(0);
    expect(host.named("open_chat")).toEqual([]);
    host.status = { ...host.status, chat: chat([[1, true]]) };
    await tick();
    expect(host.named("open_chat")).toEqual([]);
    host.status = { ...host.status, chat: chat([[1, true], [2, false]]) };
    await tick();
    await tick();
    expect(host.named("open_chat")).toEqual([{ id: "c9" }]);
    host.status = { ...host.status, chat: chat([[1, true], [2, false], [3, true]]) };
    await tick();
    expect(host.named("open_chat")).toHaveLength(1);
    host.status = { ...host.status, chat: chat([[1, true], [2, false], [3, true], [4, false]]) };
    await tick();
    host.status = { ...host.status, chat: chat([[1, true], [2, false], [3, true], [4, false], [5, false]]) };
    await tick();
    expect(host.named("open_chat")).toEqual([{ id: "c9" }, { id: "c9" }, { id: "c9" }]);
  });

  it("a failing open is ignored and not retried for the same message", async () => {
    host.handlers.open_chat = () => { throw "no window"; };
    host.status = { ...host.status, chat: chat([[7, false]]) };
    make(false);
    await tick(0);
    await tick();
    expect(host.named("open_chat")).toHaveLength(1);
    expect(last().error).toBe("");
  });

  it.each([
    [undefined, ""],
    [chat([]), ""],
    [chat([[3, false], [4, true]]), "c9:3"],
  ])("message key of %j is %j", (snapshot, key) => {
    expect(technicianMessageKey(snapshot)).toBe(key);
  });
});

describe("session bar", () => {
  const bar = () => host.named("installed_session_bar");

  it("is shown while an own session runs, asked once per session", async () => {
    make(false);
    await tick(0);
    host.session();
    await tick();
    await tick();
    expect(bar()).toEqual([{ show: true }]);
    expect(last()).toMatchObject({ barShown: true, sessionSeen: true });
  });

  it.each([
    ["the native side declines", () => false],
    ["the native side fails", () => { throw "no box"; }],
  ])("stays off when %s", async (_, answer) => {
    host.handlers.installed_session_bar = answer;
    host.session();
    make(false);
    await tick(0);
    expect(last().barShown).toBe(false);
  });

  it.each([
    ["another Windows user's session", { otherUser: true }],
    ["a session that is not live", { live: false }],
    ["a session without an id", { id: "" }],
  ])("is not shown for %s", async (_, extra) => {
    host.session(extra);
    make(false);
    await tick(0);
    await tick();
    expect(bar()).toEqual([]);
  });

  it("in the status window goes away at once when the session ends", async () => {
    host.session();
    make(false);
    await tick(0);
    host.ended();
    await tick();
    expect(bar()).toEqual([{ show: true }, { show: false }]);
    expect(last().barShown).toBe(false);
  });

  it("started for a session: released 10 s after its end, showing that support has ended meanwhile", async () => {
    host.session();
    make(true);
    await tick(0);
    host.ended();
    await tick();
    expect(last()).toMatchObject({ barShown: false, sessionSeen: true });
    expect(bar()).toEqual([{ show: true }]);
    await tick(HIDE_AFTER_END_MS - 1);
    expect(bar()).toEqual([{ show: true }]);
    await tick(1);
    expect(bar()).toEqual([{ show: true }, { show: false }]);
  });

  it("started for a session: a new session within the 10 s keeps the bar", async () => {
    host.session();
    make(true);
    await tick(0);
    host.ended();
    await tick();
    host.session({ id: "s2" });
    await tick();
    await tick(HIDE_AFTER_END_MS);
    expect(bar()).toEqual([{ show: true }, { show: true }]);
    expect(last().barShown).toBe(true);
  });

  it("started for a session: released after 30 s when none was seen", async () => {
    make(true);
    await tick(RELEASE_UNSEEN_MS - 1);
    expect(bar()).toEqual([]);
    await tick(1);
    expect(bar()).toEqual([{ show: false }]);
  });

  it("started for a session: not released at 30 s once one was seen", async () => {
    make(true);
    await tick(4 * POLL_MS);
    host.session();
    await tick(RELEASE_UNSEEN_MS);
    expect(bar()).toEqual([{ show: true }]);
  });
});

describe("actions", () => {
  it.each([
    ["pause", undefined, { action: "pause" }],
    ["resume", undefined, { action: "resume" }],
    ["refreshCode", undefined, { action: "refreshCode" }],
    ["endSession", "s1", { action: "endSession", sessionId: "s1" }],
  ])("%s sends its name; the reply becomes the status", async (action, sessionId, args) => {
    make(false);
    await tick(0);
    host.handlers.installed_host_action = (a) => a?.action === "status" ? host.status : { code: "555000111", paused: action === "pause" };
    const seen = states.length;
    expect(await watch.action(action, sessionId)).toBe(true);
    expect(host.calls[host.calls.length - 1]).toEqual(["installed_host_action", args]);
    expect(states[seen].busy).toBe(true);
    expect(last()).toMatchObject({ busy: false, error: "" });
    expect(last().status?.code).toBe("555000111");
  });

  it("a refusal is shown as its text and leaves the status as it was", async () => {
    make(false);
    await tick(0);
    host.handlers.installed_host_action = (a) => { if (a?.action === "status") return host.status; throw "Another Windows user paused remote access"; };
    expect(await watch.action("resume")).toBe(false);
    expect(last()).toMatchObject({ busy: false, error: "Another Windows user paused remote access" });
    expect(last().status?.code).toBe("123456789");
  });
});

describe("PC password", () => {
  it.each([
    ["seven characters", "1234567", "1234567", "Use at least 8 characters."],
    ["seven characters of two bytes each", "ééééééé", "ééééééé", "Use at least 8 characters."],
    ["fields that differ", "correct horse", "correct hors", "The two passwords do not match."],
  ])("%s is refused before any native call", async (_, phrase, again, problem) => {
    make(false);
    await tick(0);
    await expect(watch.setPcPassword(phrase, again)).rejects.toThrow(problem);
    expect(host.named("installed_host_pc_password")).toEqual([]);
  });

  it("eight characters outside the basic plane are enough; the reply becomes the status", async () => {
    make(false);
    await tick(0);
    host.handlers.installed_host_pc_password = () => ({ ...host.status, pcPassword: 1_800_000_000 });
    const phrase = "🔑".repeat(8);
    await watch.setPcPassword(phrase, phrase);
    expect(host.named("installed_host_pc_password")).toEqual([{ phrase }]);
    expect(last().status?.pcPassword).toBe(1_800_000_000);
  });

  it("turning it off sends null; a refusal needing an administrator is recognised", async () => {
    make(false);
    await tick(0);
    host.handlers.installed_host_pc_password = () => { throw "Only a Windows Administrator can change the PC password"; };
    const failure = await watch.setPcPassword(null).then(() => "", (e: unknown) => String(e));
    expect(host.named("installed_host_pc_password")).toEqual([{ phrase: null }]);
    expect(needsAdministrator(failure)).toBe(true);
    expect(needsAdministrator("The Host is not running")).toBe(false);
  });
});

describe("status reply", () => {
  it.each([
    [{}, undefined],
    [{ pcPassword: null }, null],
    [{ pcPassword: 1700000000 }, 1700000000],
    [{ pcPassword: "soon" }, null],
  ])("pcPassword of %j reads as %j", (reply, value) => {
    const status = readInstalledStatus(reply);
    expect(status.pcPassword).toBe(value);
    expect("pcPassword" in status).toBe("pcPassword" in reply);
  });

  it.each([
    [{ paused: true, active: true, enrolled: true }, "Remote access is paused."],
    [{ active: true, enrolled: true }, "Support is connected."],
    [{ enrolled: true }, "This PC is enrolled."],
    [{}, "Let’s get you connected."],
  ])("heading of %j", (reply, text) => {
    expect(heading(readInstalledStatus(reply))).toBe(text);
  });

  it("keeps only the digits of a code and ignores a malformed session", () => {
    const status = readInstalledStatus({ code: "123 456-789", active: true, session: ["s1"] });
    expect(status.code).toBe("123456789");
    expect(ownSession(status)).toBeUndefined();
  });

  it("chips: the texts of the granted bits, else the names with a capital", () => {
    const named = readInstalledStatus({ active: true, session: { id: "s", permissions: ["view", "input", "clipboardRead"] } }).session!;
    expect(sessionChips(named)).toEqual(["View", "Input", "ClipboardRead"]);
    const bits = readInstalledStatus({ active: true, session: { id: "s", permissions: ["view"], permissionBits: 3 } }).session!;
    expect(sessionChips(bits)).toEqual(["Sees your screen", "Uses keyboard and mouse"]);
  });

  it("activity: newest first at the Host's times, a finished file named, recording from the kinds", () => {
    const activity = [
      { kind: "session.recording_on", detail: "", at: 100 },
      { kind: "file.received", detail: "Begin file: report.pdf (2048 bytes)", at: 110 },
      { kind: "file.received", detail: "", at: 120 },
    ];
    const feed = sessionFeed(activity);
    expect(feed.entries.map((e) => [e.at, e.text])).toEqual([
      [120000, "Your technician finished sending “report.pdf” to this PC"],
      [110000, "Your technician started sending “report.pdf” to this PC"],
      [100000, "Your technician started recording this session"],
    ]);
    expect(sessionRecording(activity)).toBe(true);
    expect(sessionRecording([...activity, { kind: "session.recording_off", detail: "", at: 130 }])).toBe(false);
    expect(sessionFeed(Array.from({ length: 9 }, (_, i) => ({ kind: "x", detail: `d${i}`, at: i }))).entries).toHaveLength(6);
  });
});
