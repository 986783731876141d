import { describe, expect, it } from "vitest";
import {
  STATUS, applyHostEvent, chips, codeGroups, consentLines, consentMask, countdownText, helpAddress, initialSupport,
  readHostStatus, readInvitation, secondsLeft, type SupportState, type WindowEffect,
} from "../../../../../desktop/web/src/lib/host/support";

// A sequence of `host-event` payloads through the view's state; the window effects in order.
function play(mode: string, events: unknown[], from: SupportState = initialSupport(), now = 1_700_000_000_000) {
  let state = from;
  const effects: WindowEffect[] = [];
  for (const e of events) {
    const applied = applyHostEvent(state, e, mode, now);
    state = applied.state;
    effects.push(applied.effect);
  }
  return { state, effects };
}

const withCode = (): SupportState => ({ ...initialSupport(), hostStatus: { code: "123456789", expiresAt: 1_700_001_800, reconnect: false }, status: STATUS.waiting });
const consent = (permissions: number, more: Record<string, unknown> = {}) =>
  ({ type: "consent", sessionId: "s1", technician: "Ada", organisation: "Acme IT", reason: "Printer", permissions, expiresAt: 1_700_000_090, ...more });

describe("the consent a person gives", () => {
  const all = { input: true, clipboard: true, files: true };
  it.each([
    // requested, ticked, sent
    [1 | 2 | 4 | 8 | 16 | 32, { input: true, clipboard: false, files: false }, 3],
    [1 | 16, all, 17],
    [1 | 16, { input: false, clipboard: false, files: false }, 1],
    [1 | 2 | 4 | 8 | 16 | 32, all, 63],
    [1 | 2 | 4 | 8 | 16 | 32, { input: false, clipboard: true, files: false }, 13],
    [1 | 2 | 4 | 8 | 16 | 32 | 64, all, 63],
    [1 | 4, all, 5],
    [0, all, 1],
    [2, all, 2],
  ])("asked %i, ticked %j: %i", (requested, allow, sent) => {
    expect(consentMask(requested, allow)).toBe(sent);
  });

  it.each([
    [1, ["View my screen"]],
    [1 | 16, ["View my screen", "Browse, download and upload files your account on this PC can access"]],
    [1 | 2 | 8 | 32 | 64, ["View my screen", "Use my keyboard and mouse", "Share text clipboard in both directions",
      "Browse, download and upload files your account on this PC can access"]],
  ])("a request of %i shows %j", (requested, lines) => {
    expect(consentLines(requested).map((l) => l.text)).toEqual(lines);
  });

  it("presets the boxes from the request and puts the window on top and in front", () => {
    const { state, effects } = play("pellwin", [consent(1 | 16)], withCode());
    expect(state.allow).toEqual({ input: false, clipboard: false, files: true });
    expect(state.consent).toMatchObject({ sessionId: "s1", technician: "Ada", organisation: "Acme IT", reason: "Printer", permissions: 17 });
    expect(effects).toEqual([{ onTop: true, raise: true }]);
    expect(consentMask(state.consent!.permissions, state.allow)).toBe(17);
  });

  it("cleans the remote side's texts and falls back to the defaults", () => {
    const { state } = play("pellwin", [consent(3, { technician: "Ada\u202eevil", organisation: "\u200b", reason: "a\nb", permissions: "x" })]);
    expect(state.consent).toMatchObject({ technician: "Ada evil", organisation: "Caldrith", reason: "a b", permissions: 1 });
  });
});

describe("the countdown of a request", () => {
  const at = 1_700_000_090;
  it.each([
    [1_700_000_000_000, "This request expires in 1:30"],
    [1_700_000_000_001, "This request expires in 1:30"],
    [1_700_000_000_999, "This request expires in 1:30"],
    [1_700_000_001_000, "This request expires in 1:29"],
    [1_700_000_080_500, "This request expires in 0:10"],
    [1_700_000_089_001, "This request expires in 0:01"],
    [1_700_000_090_000, "This request has expired"],
    [1_700_000_500_000, "This request has expired"],
  ])("at %i: %s", (now, text) => expect(countdownText(at, now)).toBe(text));
  it("never goes below zero", () => expect(secondsLeft(at, 1_800_000_000_000)).toBe(0));
});

describe("host-event sequences", () => {
  it("runs a run-once session from the code to its end", () => {
    const { state, effects } = play("pellwin", [
      { type: "connecting", sessionId: "s1", technician: "Ada", organisation: "Acme IT", permissions: 63, handedOverBy: null },
      consent(63),
      { type: "granted", sessionId: "s1", technician: "Ada", organisation: "Acme IT", reason: "Printer", permissions: 3, resumed: false },
      { type: "active", sessionId: "s1" },
      { type: "activity", sessionId: "s1", kind: "session.recording_on", detail: "" },
      { type: "participants", participants: [{ name: "Ada", primary: true, controlling: true }] },
    ], { ...withCode(), showCode: true });
    expect(state.showCode).toBe(false);
    expect(state.sessionActive).toBe(true);
    expect(state.consent).toBeUndefined();
    expect(state.granted).toEqual({ technician: "Ada", organisation: "Acme IT", reason: "Printer", permissions: 3 });
    expect(state.status).toBe("Support session in progress");
    expect(state.recording).toBe(true);
    expect(state.chatSession).toBe("s1");
    expect(state.feed.entries.map((e) => e.text)).toEqual(["Your technician started recording this session"]);
    expect(effects).toEqual([{}, { onTop: true, raise: true }, {}, { onTop: true }, {}, {}]);
    expect(chips(state.granted!.permissions)).toEqual(["Sees your screen", "Uses keyboard and mouse"]);

    // A code shown again meanwhile is hidden again at the end.
    const ended = play("pellwin", [{ type: "ended", sessionId: "s1", message: "", interrupted: false }], { ...state, showCode: true });
    expect(ended.state).toMatchObject({ sessionActive: false, participants: [], watchers: [], status: "Session ended", supportFinished: true, showCode: false });
    expect(ended.effects).toEqual([{ onTop: false }]);
  });

  it("says whom it is waiting for while a technician connects", () => {
    expect(play("pellwin", [{ type: "connecting", technician: "Ada", organisation: "Acme IT" }]).state.status).toBe("Ada from Acme IT is connecting…");
    expect(play("pellwin", [{ type: "connecting" }]).state.status).toBe("Your technician from Caldrith is connecting…");
  });

  it("keeps an interrupted run-once session open for the technician's return", () => {
    const running = play("pellwin", [consent(3), { type: "active", sessionId: "s1" }], withCode()).state;
    const { state, effects } = play("pellwin", [{ type: "ended", sessionId: "s1", message: "x", interrupted: true }], running);
    expect(state.status).toBe(STATUS.dropped);
    expect(state.supportFinished).toBe(false);
    expect(state.sessionActive).toBe(false);
    expect(effects).toEqual([{ onTop: false }]);
    // A standalone Host has no such case: its session simply ended.
    const host = play("host", [{ type: "ended", sessionId: "s1", message: "Technician left", interrupted: true }], running).state;
    expect(host).toMatchObject({ status: "Technician left", supportFinished: false });
  });

  it("tells a run-once drop as soon as the server's link goes, and keeps telling it", () => {
    const running = play("pellwin", [consent(3), { type: "active", sessionId: "s1" }], withCode()).state;
    const offline = { type: "offline", message: "Can’t reach the support server; retrying in 5 s. The server did not answer in time", retryIn: 5 };
    const cut = play("pellwin", [offline], running);
    expect(cut.state).toMatchObject({ status: STATUS.dropped, sessionActive: false, dropped: true, supportFinished: false });
    expect(cut.effects).toEqual([{ onTop: false }]);
    // Its end, the tries and the server's return leave the drop told.
    const later = play("pellwin", [{ type: "ended", sessionId: "s1", message: "Viewer disconnected", interrupted: true }, offline,
      { type: "online" }], cut.state);
    expect(later.state.status).toBe(STATUS.dropped);
    // The technician's resume takes it back up.
    const resumed = play("pellwin", [{ type: "connecting", technician: "Ada" }, { type: "granted", technician: "Ada", permissions: 3, resumed: true },
      { type: "active", sessionId: "s2" }], later.state).state;
    expect(resumed).toMatchObject({ dropped: false, sessionActive: true, status: STATUS.inProgress });
    expect(play("pellwin", [offline], { ...resumed, sessionActive: false }).state.status).toBe(offline.message);
    // A standalone Host's session is not a run-once drop.
    expect(play("host", [offline], running).state).toMatchObject({ status: offline.message, dropped: false });
  });

  it("removes an expired request, but not another session's", () => {
    const asked = play("pellwin", [consent(3)], withCode()).state;
    const other = play("pellwin", [{ type: "consentExpired", sessionId: "s2" }], asked);
    expect(other.state.consent?.sessionId).toBe("s1");
    const own = play("pellwin", [{ type: "consentExpired", sessionId: "s1" }], asked);
    expect(own.state.consent).toBeUndefined();
    expect(own.state.status).toBe("The support request expired before it was answered. Nothing was shared.");
    expect(own.effects).toEqual([{ onTop: false }]);
  });

  it("keeps each colleague's question until it is closed", () => {
    const { state, effects } = play("pellwin", [
      { type: "watcherConsent", sessionId: "w1", technician: "Bea\u200b", reason: "Learning", expiresAt: 1 },
      { type: "watcherConsent", sessionId: "w2", technician: "", reason: "" },
      { type: "watcherConsent", sessionId: "w1", technician: "Bea", reason: "Again" },
      { type: "watcherConsentClosed", sessionId: "w2" },
    ]);
    expect(state.watchers).toEqual([{ sessionId: "w1", technician: "Bea", reason: "Again" }]);
    expect(effects.slice(0, 3)).toEqual([{ raise: true }, { raise: true }, { raise: true }]);
  });

  it("follows the server's reachability and refusals", () => {
    const s = play("pellwin", [{ type: "offline", message: "Can’t reach the support server; retrying in 5 s. Host server returned 500", retryIn: 5 }], withCode()).state;
    expect(s.status).toBe("Can’t reach the support server; retrying in 5 s. Host server returned 500");
    expect(play("pellwin", [{ type: "online" }], s).state.status).toBe("Waiting for your technician");
    expect(play("pellwin", [{ type: "offline" }]).state.status).toBe("Can’t reach the support server; retrying…");
    // Back online changes only a status about the server.
    const asked = { ...withCode(), status: "Connecting securely…" };
    expect(play("pellwin", [{ type: "online" }], asked).state.status).toBe("Connecting securely…");
    expect(play("pellwin", [{ type: "rejected", message: "A support request was rejected: Invalid grant" }]).state.status)
      .toBe("A support request was rejected: Invalid grant");
  });

  it("says a resumed session reconnected and starts its feed afresh", () => {
    let s = play("pellwin", [{ type: "activity", kind: "clipboard.read", detail: "" }, { type: "activity", kind: "session.recording_on", detail: "" }]).state;
    expect(s.feed.entries).toHaveLength(2);
    s = play("pellwin", [{ type: "granted", technician: "Ada", resumed: true }], s).state;
    expect(s.status).toBe("Support session reconnected");
    expect(s.feed.entries).toEqual([]);
    expect(s.granted).toEqual({ technician: "Ada", organisation: "Caldrith", reason: "", permissions: 1 });
  });

  it("follows the recording switches and counts no other kind", () => {
    const s = play("pellwin", [
      { type: "activity", kind: "session.recording_on", detail: "" },
      { type: "activity", kind: "session.recording_paused", detail: "" },
      { type: "activity", kind: "file.sent", detail: "" },
    ]).state;
    expect(s.recording).toBe(true);
    expect(play("pellwin", [{ type: "activity", kind: "session.recording_off", detail: "" }], s).state.recording).toBe(false);
  });

  it("keeps the first eight participants", () => {
    const participants = Array.from({ length: 10 }, (_, i) => ({ name: `T${i}\u202e`, primary: i === 0, controlling: i < 2 }));
    const s = play("pellwin", [{ type: "participants", participants: [...participants, 7] }]).state;
    expect(s.participants).toHaveLength(8);
    expect(s.participants[0]).toEqual({ name: "T0", primary: true, controlling: true });
    expect(play("pellwin", [{ type: "participants", participants: "x" }]).state.participants).toEqual([]);
  });

  it("clears everything when the Host stops, and asks for a new code when the person asked for help again", () => {
    const running = play("pellwin", [consent(3), { type: "active", sessionId: "s1" }], withCode()).state;
    const stopped = play("pellwin", [{ type: "stopped", message: "" }], running);
    expect(stopped.state).toEqual({ ...initialSupport(), status: "Support closed" });
    expect(stopped.effects).toEqual([{ onTop: false }]);
    const again = play("pellwin", [{ type: "stopped", message: "Support closed" }], { ...running, restartWhenStopped: true });
    expect(again.state.restartWhenStopped).toBe(false);
    expect(again.effects).toEqual([{ onTop: false, getCode: true }]);
    expect(play("pellwin", [{ type: "stopped", message: "Host credentials were rejected" }]).state.status).toBe("Host credentials were rejected");
  });

  it("opens the install prompt when the technician asks, and ignores kinds it does not know", () => {
    expect(play("pellwin", [{ type: "hostInstallRequested" }]).state.installRequested).toBe(true);
    const s = initialSupport();
    expect(play("pellwin", [{ type: "chat", text: "hi" }, { type: 7 }], s).state).toBe(s);
    expect(() => applyHostEvent(s, "text", "pellwin")).toThrow();
  });
});

describe("small forms of the view", () => {
  it.each([["123456789", "123 456 789"], ["12345678", "123 456 78"], ["123", "123"], ["", ""]])("code %j", (code, shown) => {
    expect(codeGroups(code)).toBe(shown);
  });

  it.each([
    [{ code: "123456789", expiresAt: 1_700_001_800, reconnect: true }, { code: "123456789", expiresAt: 1_700_001_800, reconnect: true }],
    [{ code: "", expiresAt: "soon" }, { reconnect: false }],
    [null, { reconnect: false }],
  ])("the Host status of %j", (reply, status) => expect(readHostStatus(reply)).toEqual(status));

  it.each([
    ["https://support.acme.example", "https://support.acme.example/support/windows-pellwin.html"],
    ["https://support.acme.example:8443/base/", "https://support.acme.example:8443/support/windows-pellwin.html"],
    ["https://user:pw@support.acme.example", "https://velmora.example/support/windows-pellwin.html"],
    ["http://support.acme.example", "https://velmora.example/support/windows-pellwin.html"],
    ["", "https://velmora.example/support/windows-pellwin.html"],
  ])("help for %j is at %j", (server, address) => expect(helpAddress(server)).toBe(address));

  it("takes only an invitation for a standalone Host", () => {
    const token = { token: "t", pellwin: false, tenantId: "a", clientId: "b", issuerKey: "c" };
    expect(readInvitation(JSON.stringify(token))).toEqual(token);
    for (const bad of [{ ...token, pellwin: true }, { ...token, pellwin: undefined }, { ...token, pellwin: "false" }, ["t", false], null, 7]) {
      expect(() => readInvitation(JSON.stringify(bad))).toThrow("Use a standalone host enrollment.");
    }
    expect(() => readInvitation("{not json")).toThrow(SyntaxError);
  });
});
