import { memoryStorage } from "./memory";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  gaveUp, notices, rebootRequested, restartRequested, resumingEnds, retryDelay, sessionEnded, sessionReady, stopped, userRestartRequested,
  type OpenSession,
} from "../../../../../desktop/web/src/lib/session/record";
import {
  AskFirstWait, ColleagueRejoin, DROP_NOT_BACK, DROP_NOT_RESUMED, DROP_REFUSED, DROP_SEVERAL_SIGNINS, DROP_SIGNIN_CHANGED, DROP_TIMED_OUT,
  DropReconnect, REBOOT_BACK, REBOOT_CONNECT_FAILED, REBOOT_OFFLINE, REBOOT_PC_GONE, REBOOT_SHUTTING_DOWN, REBOOT_TIMED_OUT,
  REJOIN_NOTE, RebootReconnect, USER_RESTART_TIMED_OUT, UserRestartWait, reconnectWithConsent, type NoticeHooks, type SessionServices,
} from "../../../../../desktop/web/src/lib/session/reconnect";
import { TwoHourWarnings, clockText } from "../../../../../desktop/web/src/lib/session/clock";
import { LAUNCHED_KEY, launchedFor, rememberLaunched } from "../../../../../desktop/web/src/lib/session/launched";
import { ApiError } from "../../../../../desktop/web/src/lib/errors";
import { ASK_FIRST_DECLINED } from "../../../../../desktop/web/src/lib/session/view";

const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);
const base: OpenSession = { id: "s1", hostId: "h1", name: "PC", reason: "printer", control: true, autoReconnect: true };

type Route = (body: unknown) => unknown;

// Services whose server answers from a table of routes (a function, a value, or a thrown error).
function services(routes: Record<string, Route | unknown>, commands: Record<string, Route | unknown> = {}) {
  const calls: [string, unknown][] = [];
  const answer = async (table: Record<string, Route | unknown>, key: string, body: unknown) => {
    calls.push([key, body]);
    if (!(key in table)) throw new Error(`unexpected ${key}`);
    const r = table[key];
    const v = typeof r === "function" ? (r as Route)(body) : r;
    if (v instanceof Error) throw v;
    return v;
  };
  const svc: SessionServices = {
    now: () => Date.now(),
    api: (path, method = "GET", body) => answer(routes, `${method} ${path}`, body) as Promise<never>,
    invoke: (command, args) => answer({ identity_key: "viewer-key", end_session: null, ...commands }, command, args),
  };
  return { svc, calls };
}

function hooks() {
  const seen: { status: string[]; replaced: OpenSession[]; gaveUp: string[]; stopped: string[] } = { status: [], replaced: [], gaveUp: [], stopped: [] };
  const h: NoticeHooks = {
    status: (t) => seen.status.push(t), replace: (r) => seen.replaced.push(r),
    giveUp: (t) => seen.gaveUp.push(t), stop: (t) => seen.stopped.push(t),
  };
  return { h, seen };
}

// Fields a record must not carry at all.
function lacks(r: object, ...keys: string[]) {
  for (const k of keys) expect(r).not.toHaveProperty(k);
}

const created = (id: string, extra: Record<string, unknown> = {}) => ({ session: { id, grant: `grant-${id}`, ...extra }, issuerKey: "issuer", ticket: "ticket" });

beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(T0); });
afterEach(() => { vi.useRealTimers(); });

describe("record transitions", () => {
  it.each([
    ["drop with resumeUntil", base, { recoverable: true, resumeUntil: T0 + 120_000 }, { droppedAt: T0, reconnectUntil: T0 + 120_000 }],
    ["drop without resumeUntil waits the 5 minute default", base, { recoverable: true }, { droppedAt: T0, reconnectUntil: T0 + 300_000 }],
    ["unreadable resumeUntil", base, { recoverable: true, resumeUntil: "soon" }, { droppedAt: T0, reconnectUntil: T0 + 300_000 }],
    ["resumeUntil in seconds", base, { recoverable: true, resumeUntil: (T0 + 60_000) / 1000 }, { droppedAt: T0, reconnectUntil: T0 + 60_000 }],
    ["end that is not recoverable", base, {}, { droppedAt: undefined, reconnectUntil: undefined }],
    ["watcher never resumes", { ...base, autoReconnect: false }, { recoverable: true }, { droppedAt: T0, reconnectUntil: undefined }],
    ["rebooting is not resumed", { ...base, rebooting: true }, { recoverable: true }, { reconnectUntil: undefined }],
    ["restarting drops keep no drop time", { ...base, restarting: true }, { recoverable: true }, { droppedAt: undefined, reconnectUntil: T0 + 300_000 }],
    ["an earlier drop time is kept", { ...base, droppedAt: T0 - 5000 }, { recoverable: true }, { droppedAt: T0 - 5000 }],
    ["a set deadline is kept", { ...base, reconnectUntil: T0 + 1000 }, { recoverable: true, resumeUntil: T0 + 9e5 }, { reconnectUntil: T0 + 1000 }],
    ["a tab the page stopped takes the end's own text", { ...base, askFirst: true, ended: ASK_FIRST_DECLINED }, {}, {}],
  ])("ended: %s", (_, r, event, want) => {
    const got = sessionEnded(r as OpenSession, event, T0);
    for (const [k, v] of Object.entries(want)) expect(got[k as keyof OpenSession]).toBe(v);
    expect(got.ended).toBe("Session ended");
  });

  it("a launched session without automatic reconnect points back to its integration", () => {
    const r = { ...base, autoReconnect: false, launched: { tenant: "t", foreign: false } };
    expect(sessionEnded(r, { message: "Ended by Host" }, T0).ended).toBe("Ended by Host. Open it again from Quessar to reconnect.");
  });

  it("restart, reboot and user restart set their windows", () => {
    expect(restartRequested(base, T0)).toMatchObject({ restarting: true, reconnectAfter: T0 + 60_000, reconnectUntil: T0 + 600_000 });
    expect(restartRequested({ ...base, autoReconnect: false, reconnectUntil: 5 }, T0).reconnectUntil).toBeUndefined();
    const rebooting = rebootRequested({ ...base, reconnectUntil: 5 }, T0);
    expect(rebooting).toMatchObject({ rebooting: true, rebootRequestedAt: T0, rebootUntil: T0 + 1_200_000 });
    lacks(rebooting, "reconnectUntil");
    const launched = { ...base, launched: { foreign: false } };
    expect(rebootRequested(launched, T0)).toBe(launched);
    expect(userRestartRequested(base, T0)).toMatchObject({ userRestarting: true, userRestartUntil: T0 + 1_200_000 });
  });

  it("stop clears every reconnect and restart field; give up offers Reconnect", () => {
    const busy = { ...base, droppedAt: 1, reconnectUntil: 2, reconnectAfter: 3, restarting: true, rebooting: true, rebootUntil: 4, userRestarting: true };
    const s = stopped(busy, "Reconnect cancelled");
    expect(s).toEqual({ ...base, ended: "Reconnect cancelled" });
    const given = gaveUp(busy, "x");
    expect(given).toMatchObject({ ended: "x", restarting: false, offerReconnect: true, rebooting: true });
    lacks(given, "reconnectUntil", "reconnectAfter");
    expect(gaveUp({ ...busy, watching: true }, "x").offerReconnect).toBe(false);
    expect(gaveUp({ ...busy, hostId: undefined }, "x").offerReconnect).toBe(false);
  });

  it.each([
    [{ ended: "x", reconnectUntil: 1 }, ["drop"]],
    [{ ended: "x", offerReconnect: true }, ["offer"]],
    [{ ended: "x", reconnectUntil: 1, offerReconnect: true }, ["drop"]],
    [{ rebooting: true }, ["reboot"]],
    [{ userRestarting: true }, ["userRestart"]],
    [{ rejoined: 1 }, ["rejoin"]],
    [{ reconnectNote: "n" }, ["rejoin"]],
    [{}, []],
  ])("notices of %j", (change, want) => {
    expect(notices({ ...base, ...change } as OpenSession)).toEqual(want);
  });
});

describe("drop reconnect", () => {
  const dropped: OpenSession = { ...base, ended: "Connection lost", droppedAt: T0, reconnectUntil: T0 + 300_000 };

  it("waits 1, 2, 5 and 10 seconds between failed tries", async () => {
    const tries: number[] = [];
    const { svc } = services({ "POST /v1/remote/sessions/s1/reconnect": () => { tries.push(Date.now() - T0); return new ApiError("Host offline", 503); } });
    const { h, seen } = hooks();
    new DropReconnect(svc, dropped, h).start();
    await vi.advanceTimersByTimeAsync(1000 + 2000 + 5000 + 10000 + 10000);
    expect(tries).toEqual([1000, 3000, 8000, 18000, 28000]);
    expect(retryDelay(0)).toBe(1000);
    expect(retryDelay(7)).toBe(10_000);
    expect(seen.status).toEqual(Array(5).fill(DROP_NOT_BACK));
    expect(seen.gaveUp).toEqual([]);
  });

  it("a restart's first try waits until reconnectAfter", async () => {
    const tries: number[] = [];
    const r = { ...dropped, restarting: true, reconnectAfter: T0 + 60_000, reconnectUntil: T0 + 600_000 };
    const { svc } = services({ "POST /v1/remote/sessions/s1/reconnect": () => { tries.push(Date.now() - T0); return new ApiError("no", 503); } });
    new DropReconnect(svc, r, hooks().h).start();
    await vi.advanceTimersByTimeAsync(59_999);
    expect(tries).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(tries).toEqual([60_000]);
  });

  it("resumes: sends the seconds since the drop and marks the new record reconnected", async () => {
    vi.setSystemTime(T0 + 4500);
    const { svc, calls } = services({ "POST /v1/remote/sessions/s1/reconnect": created("s2") }, { connect_viewer: "s2" });
    const { h, seen } = hooks();
    new DropReconnect(svc, dropped, h).start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls.find((c) => c[0].endsWith("/reconnect"))?.[1]).toEqual({ viewerKey: "viewer-key", droppedSecondsAgo: 5 });
    expect(calls.find((c) => c[0] === "connect_viewer")?.[1]).toEqual({ grant: "grant-s2", issuer: "issuer", ticket: "ticket" });
    expect(seen.replaced).toHaveLength(1);
    expect(seen.replaced[0]).toMatchObject({ id: "s2", reconnected: true });
    lacks(seen.replaced[0], "ended", "reconnectUntil", "droppedAt");
  });

  it("a resume that never reaches the PC ends in its drop's window; one that does, has a window of its own", async () => {
    const { svc } = services({ "POST /v1/remote/sessions/s1/reconnect": created("s2") }, { connect_viewer: "s2" });
    const { h, seen } = hooks();
    new DropReconnect(svc, dropped, h).start();
    await vi.advanceTimersByTimeAsync(1000);
    const resumed = seen.replaced[0];
    expect(resumed.resumingUntil).toBe(T0 + 300_000);
    const again = sessionEnded(resumed, { message: "deadline has elapsed", recoverable: true }, T0 + 200_000);
    expect(again.reconnectUntil).toBe(T0 + 300_000);
    lacks(again, "resumingUntil");
    // The view counts down to the drop's window throughout: the drop, the resume that waits for
    // the PC, and the same resume dropped again.
    expect([dropped, resumed, again].map(resumingEnds)).toEqual([T0 + 300_000, T0 + 300_000, T0 + 300_000]);
    const ready = sessionReady(resumed);
    lacks(ready, "resumingUntil");
    expect(resumingEnds(ready)).toBeUndefined();
    expect(sessionEnded(ready, { message: "Host disconnected", recoverable: true }, T0 + 200_000).reconnectUntil).toBe(T0 + 500_000);
    expect(sessionReady(ready)).toBe(ready);
  });

  it("a PC that ended support is told and not asked again", async () => {
    const text = "Support has ended on the PC; ask the person there for a new code to connect again";
    const { svc } = services({ "POST /v1/remote/sessions/s1/reconnect": new ApiError(text, 410) });
    const { h, seen } = hooks();
    new DropReconnect(svc, { ...dropped, attended: true }, h).start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen.stopped).toEqual([text]);
    expect(seen.gaveUp).toEqual([]);
    expect(notices(stopped({ ...dropped, attended: true }, text))).toEqual([]);
  });

  it("a watcher who resumes is rejoined and no longer reconnects by itself", async () => {
    const { svc } = services({ "POST /v1/remote/sessions/s1/reconnect": created("s2") }, { connect_viewer: "s2" });
    const { h, seen } = hooks();
    new DropReconnect(svc, { ...dropped, watching: true }, h).start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen.replaced[0]).toMatchObject({ id: "s2", watching: true, rejoined: T0 + 1000, autoReconnect: false });
    expect(seen.replaced[0].reconnected).toBeUndefined();
  });

  it("gives up at the deadline", async () => {
    const { svc } = services({ "POST /v1/remote/sessions/s1/reconnect": new ApiError("no", 503) });
    const { h, seen } = hooks();
    new DropReconnect(svc, { ...dropped, reconnectUntil: T0 + 120_000 }, h).start();
    await vi.advanceTimersByTimeAsync(119_000);
    expect(seen.gaveUp).toEqual([]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(seen.gaveUp).toEqual([DROP_TIMED_OUT]);
  });

  const attended = { ...dropped, attended: true };
  it.each([
    ["windows sign-in changed, attended", attended, new ApiError("Windows sign-in changed", 409, "windows_session_changed"), DROP_SIGNIN_CHANGED],
    ["several sign-ins", dropped, new ApiError("x", 409, "windows_session_required"), DROP_SEVERAL_SIGNINS],
    ["final status with its own message", dropped, new ApiError("Session not found", 404), "Session not found"],
    ["410 is final too", dropped, new ApiError("Gone", 410), "Gone"],
  ])("gives up: %s", async (_, r, error, text) => {
    const { svc } = services({ "POST /v1/remote/sessions/s1/reconnect": error });
    const { h, seen } = hooks();
    new DropReconnect(svc, r, h).start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen.gaveUp).toEqual([text]);
  });

  it("a created session that cannot be connected is ended on the server", async () => {
    const { svc, calls } = services({
      "POST /v1/remote/sessions/s1/reconnect": created("s9"), "POST /v1/remote/sessions/s9/end": {},
    }, { connect_viewer: new Error("relay refused") });
    const { h, seen } = hooks();
    new DropReconnect(svc, attended, h).start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls.map((c) => c[0])).toContain("POST /v1/remote/sessions/s9/end");
    expect(seen.gaveUp).toEqual([DROP_NOT_RESUMED]);
  });

  it("a refused resume at an unattended PC switches to a fresh session after 7 s", async () => {
    const { svc, calls } = services({
      "POST /v1/remote/sessions/s1/reconnect": new ApiError("Consent denied", 403),
      "GET /v1/remote/sessions": [{ id: "s1", endReason: "Consent denied" }],
      "POST /v1/remote/sessions": created("s3"),
    }, { connect_viewer: "s3" });
    const { h, seen } = hooks();
    new DropReconnect(svc, { ...dropped, reconnected: true, signinScreen: true }, h).start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen.status).toEqual(["Signing in…"]);
    await vi.advanceTimersByTimeAsync(6999);
    expect(seen.replaced).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.find((c) => c[0] === "POST /v1/remote/sessions")?.[1]).toEqual({
      hostId: "h1", code: null, reason: "printer", permissions: null, viewerKey: "viewer-key", windowsTarget: null,
    });
    expect(seen.replaced).toHaveLength(1);
    expect(seen.replaced[0]).toMatchObject({ id: "s3" });
    lacks(seen.replaced[0], "reconnected", "signinScreen");
  });

  it("a refused resume at an attended PC gives up with the refusal", async () => {
    const { svc } = services({
      "POST /v1/remote/sessions/s1/reconnect": new ApiError("Consent denied", 403),
      "GET /v1/remote/sessions": [{ id: "s1", endReason: "Consent denied" }],
    });
    const { h, seen } = hooks();
    new DropReconnect(svc, { ...attended, reconnected: true }, h).start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen.gaveUp).toEqual([DROP_REFUSED]);
  });

  it("cancel ends the session on the server and stops the tries", async () => {
    const { svc, calls } = services({ "POST /v1/remote/sessions/s1/reconnect": new ApiError("no", 503), "POST /v1/remote/sessions/s1/end": {} });
    const { h, seen } = hooks();
    const n = new DropReconnect(svc, dropped, h);
    n.start();
    n.cancel();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.map((c) => c[0])).toEqual(["POST /v1/remote/sessions/s1/end"]);
    expect(seen.stopped).toEqual(["Reconnect cancelled"]);
  });

  it("a late answer after a halt ends the session it created", async () => {
    let release!: (v: unknown) => void;
    const { svc, calls } = services({
      "POST /v1/remote/sessions/s1/reconnect": () => new Promise((r) => { release = r; }),
      "POST /v1/remote/sessions/s5/end": {},
    });
    const { h, seen } = hooks();
    const n = new DropReconnect(svc, dropped, h);
    n.start();
    await vi.advanceTimersByTimeAsync(1000);
    n.halt();
    release(created("s5"));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => c[0])).toContain("POST /v1/remote/sessions/s5/end");
    expect(seen.replaced).toEqual([]);
  });
});

describe("ask-first wait", () => {
  it("ends a session the PC has not let in within 120 s, and no other", async () => {
    for (const [record, reached, stopped] of [
      [{ ...base, askFirst: true }, false, [ASK_FIRST_DECLINED]],
      [{ ...base, askFirst: true }, true, []],
      [{ ...base, askFirst: true, ended: "Session ended" }, false, []],
      [base, false, []],
    ] as [OpenSession, boolean, string[]][]) {
      const { h, seen } = hooks();
      const n = new AskFirstWait(services({}).svc, record, h, () => reached);
      n.start();
      await vi.advanceTimersByTimeAsync(119_999);
      expect(seen.stopped).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(seen.stopped).toEqual(stopped);
      if (stopped.length) expect(seen.stopped[0]).toContain("not answered within 90 seconds");
      n.halt();
    }
  });
});

describe("reboot reconnect", () => {
  const rebooting: OpenSession = { ...base, ended: "Restarting", rebooting: true, rebootUntil: T0 + 1_200_000 };

  it("waits until the PC was seen offline, then opens a new session and ends the old one", async () => {
    const online = [true, true, false, false, true];
    const { svc, calls } = services({
      "GET /v1/remote/hosts": () => [{ id: "h1", online: online.shift() }],
      "POST /v1/remote/sessions": created("s7"),
    }, { connect_viewer: "s7" });
    const { h, seen } = hooks();
    new RebootReconnect(svc, rebooting, h).start();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(seen.status).toEqual([REBOOT_SHUTTING_DOWN, REBOOT_SHUTTING_DOWN, REBOOT_OFFLINE, REBOOT_OFFLINE, REBOOT_BACK]);
    expect(calls.filter((c) => c[0] === "GET /v1/remote/hosts")).toHaveLength(5);
    expect(calls.find((c) => c[0] === "end_session")?.[1]).toEqual({ id: "s1" });
    expect(seen.replaced[0]).toMatchObject({ id: "s7" });
    lacks(seen.replaced[0], "rebooting", "rebootUntil", "ended");
  });

  it.each([
    ["no host id", { hostId: undefined }, [], "Restart requested. Start a new session when the PC is back online."],
    ["the PC left Devices", {}, [{ id: "other", online: true }], REBOOT_PC_GONE],
    ["a refusal stops", {}, new ApiError("Forbidden", 403), "Forbidden"],
  ])("stops: %s", async (_, change, hostsReply, text) => {
    const { svc } = services({ "GET /v1/remote/hosts": hostsReply });
    const { h, seen } = hooks();
    new RebootReconnect(svc, { ...rebooting, ...change }, h).start();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.stopped).toEqual([text]);
  });

  it("keeps polling through other errors and stops after 20 minutes", async () => {
    const { svc, calls } = services({ "GET /v1/remote/hosts": new ApiError("busy", 502) });
    const { h, seen } = hooks();
    new RebootReconnect(svc, rebooting, h).start();
    await vi.advanceTimersByTimeAsync(1_200_000);
    expect(seen.stopped).toEqual([]);
    expect(calls).toHaveLength(241);
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen.stopped).toEqual([REBOOT_TIMED_OUT]);
    expect(seen.status.every((s) => s === "The PC is not ready yet. Checking again shortly…")).toBe(true);
  });

  it("a new connection that fails stops the notice", async () => {
    const online = [false, true];
    const { svc } = services({
      "GET /v1/remote/hosts": () => [{ id: "h1", online: online.shift() }],
      "POST /v1/remote/sessions": created("s8"), "POST /v1/remote/sessions/s8/end": {},
    }, { connect_viewer: new Error("no relay") });
    const { h, seen } = hooks();
    new RebootReconnect(svc, rebooting, h).start();
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen.stopped).toEqual([REBOOT_CONNECT_FAILED]);
  });
});

describe("Pellwin restart wait", () => {
  it("stops 20 minutes after the request", async () => {
    const { svc } = services({});
    const { h, seen } = hooks();
    new UserRestartWait(svc, userRestartRequested(base, T0), h).start();
    await vi.advanceTimersByTimeAsync(1_200_000);
    expect(seen.stopped).toEqual([]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen.stopped).toEqual([USER_RESTART_TIMED_OUT]);
  });
});

describe("colleague rejoin", () => {
  const joined = (id: string, at: number): OpenSession => ({ ...base, id, ended: "The session being watched ended", watching: true, autoReconnect: false, rejoined: at });

  it.each([
    ["15 s after the join", "c1", 15_000, true],
    ["16 s after the join", "c2", 16_000, false],
  ])("%s", async (_, id, after, rejoins) => {
    const { svc, calls } = services({
      "GET /v1/remote/sessions": [{ id, endReason: "The session being watched ended" }], "POST /v1/remote/sessions": created("n"),
    }, { connect_viewer: `new-${id}` });
    const { h, seen } = hooks();
    vi.setSystemTime(T0 + after);
    await new ColleagueRejoin(svc, joined(id, T0), h).consider(false);
    expect(seen.replaced.length).toBe(rejoins ? 1 : 0);
    if (rejoins) {
      expect(seen.replaced[0]).toMatchObject({ id: `new-${id}`, watching: false, autoReconnect: true, reconnectNote: REJOIN_NOTE });
      expect(seen.replaced[0].rejoined).toBeUndefined();
    } else {
      expect(calls).toEqual([]);
    }
  });

  it("is tried once per session id, and not after the session had connected", async () => {
    const { svc, calls } = services({ "GET /v1/remote/sessions": [{ id: "c3", endReason: "Ended by technician" }] });
    await new ColleagueRejoin(svc, joined("c3", T0), hooks().h).consider(false);
    await new ColleagueRejoin(svc, joined("c3", T0), hooks().h).consider(false);
    await new ColleagueRejoin(svc, joined("c4", T0), hooks().h).consider(true);
    expect(calls).toHaveLength(1);
  });

  it("a failed connect stops with the error", async () => {
    const { svc } = services({
      "GET /v1/remote/sessions": [{ id: "c5", endReason: "Consent denied" }], "POST /v1/remote/sessions": new ApiError("PC offline", 409),
    });
    const { h, seen } = hooks();
    await new ColleagueRejoin(svc, joined("c5", T0), h).consider(false);
    expect(seen.stopped).toEqual(["The colleague session had ended and connecting again failed: PC offline. Start a new session."]);
  });
});

describe("reconnect with consent", () => {
  it("asks again with the same reason and turns an attended session into ask-first", async () => {
    const { svc, calls } = services({ "POST /v1/remote/sessions/s1/reconnect-consent": created("s4") }, { connect_viewer: "s4" });
    const r = await reconnectWithConsent(svc, { ...base, ended: "x", offerReconnect: true, attended: true, reconnected: true });
    expect(calls[1][1]).toEqual({ viewerKey: "viewer-key", reason: "printer" });
    expect(r).toMatchObject({ id: "s4", askFirst: true, autoReconnect: true });
    lacks(r, "ended", "offerReconnect", "reconnected");
  });

  it("a joined answer watches; a failed connect ends the new session", async () => {
    const joined = services({ "POST /v1/remote/sessions/s1/reconnect-consent": created("s4", { observerOf: "x" }) }, { connect_viewer: "s4" });
    expect(await reconnectWithConsent(joined.svc, base)).toMatchObject({ watching: true, autoReconnect: false });
    const failing = services({ "POST /v1/remote/sessions/s1/reconnect-consent": created("s6"), "POST /v1/remote/sessions/s6/end": {} },
      { connect_viewer: new Error("refused") });
    await expect(reconnectWithConsent(failing.svc, base)).rejects.toThrow("refused");
    expect(failing.calls.map((c) => c[0])).toContain("POST /v1/remote/sessions/s6/end");
  });
});

describe("two-hour limit", () => {
  it("warns at 10 and 2 minutes left, once each", () => {
    const w = new TwoHourWarnings(T0);
    const said: [number, string][] = [];
    for (let t = 0; t <= 7300; t += 5) {
      const text = w.check(T0 + t * 1000);
      if (text) said.push([7200 - t, text]);
    }
    expect(said).toEqual([
      [600, "This session ends at its two-hour limit in 10 minutes. Finish or save your work, then connect again from the device to continue."],
      [120, "This session ends at its two-hour limit in 2 minutes. Finish or save your work, then connect again from the device to continue."],
    ]);
  });

  it("rounds minutes up and says 'minute' for one", () => {
    const w = new TwoHourWarnings(T0);
    expect(w.check(T0 + (7200 - 50) * 1000)).toContain("in 1 minute.");
    expect(w.check(T0 + 7200 * 1000)).toBeUndefined();
  });

  it.each([[0, "00:00"], [59_999, "00:59"], [61_000, "01:01"], [7_200_000, "120:00"]])("clock of %i ms", (ms, text) => {
    expect(clockText(ms)).toBe(text);
  });
});

describe("launched sessions", () => {

  it("keeps entries younger than 7200 s and reads them back for a session window", () => {
    const s = memoryStorage();
    rememberLaunched(s, "old", { tenant: "t0", foreign: false }, T0);
    rememberLaunched(s, "mid", { tenant: "t1", foreign: true }, T0 + 3_600_000);
    rememberLaunched(s, "new", { tenant: "t2", foreign: false }, T0 + 7_200_000);
    expect(Object.keys(JSON.parse(s.getItem(LAUNCHED_KEY)!))).toEqual(["mid", "new"]);
    expect(launchedFor(s, "mid")).toEqual({ technician: "", tenant: "t1", foreign: true });
    expect(launchedFor(s, "old")).toBeUndefined();
  });

  it.each([["not json", "{"], ["an array", "[]"], ["a tenant that is not text", JSON.stringify({ x: { tenant: 5, at: 1 } })]])(
    "reads nothing from %s", (_, stored) => {
      const s = memoryStorage();
      s.setItem(LAUNCHED_KEY, stored);
      expect(launchedFor(s, "x")).toBeUndefined();
      rememberLaunched(s, "y", { tenant: "t", foreign: false }, T0);
      expect(launchedFor(s, "y")).toEqual({ technician: "", tenant: "t", foreign: false });
    });
});
