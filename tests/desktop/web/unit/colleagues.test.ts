import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  POLL_MS, acceptedRecord, colleaguesFailure, expiredRequestText, invitationText, invitedText, joinFailureText, lastCheckedText,
  readColleagues, readInvitations, readJoinRequests, readStandby, requestText, sessionRequests, shownInvitations, standbyCard, startPoll,
  type Invitation, type JoinRequest,
} from "../../../../desktop/web/src/lib/colleagues";
import { NOT_UNDERSTOOD, endSessionQuestion, exportRangePath, joinRequestFailure, joinRequestSent, recordingPolicyText } from "../../../../desktop/web/src/lib/audit";

// A page whose visibility the test turns.
function page() {
  const listeners = new Set<() => void>();
  return {
    hidden: false,
    addEventListener: (_: string, f: () => void) => { listeners.add(f); },
    removeEventListener: (_: string, f: () => void) => { listeners.delete(f); },
    show() { this.hidden = false; listeners.forEach((f) => f()); },
    listeners,
  };
}

describe("the 10 s poll", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it("asks now and every 10 s, skips while hidden, and asks when the page shows again", async () => {
    const doc = page();
    const step = vi.fn(async () => {});
    const stop = startPoll(step, POLL_MS, doc as unknown as Document);
    expect(step).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(step).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(step).toHaveBeenCalledTimes(2);
    doc.hidden = true;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(step).toHaveBeenCalledTimes(2);
    doc.show();
    expect(step).toHaveBeenCalledTimes(3);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    doc.show();
    expect(step).toHaveBeenCalledTimes(3);
    expect(doc.listeners.size).toBe(0);
  });

  it("runs one request at a time: a slow answer makes the next turns wait, a failure does not stop it", async () => {
    const doc = page();
    let release: () => void = () => {};
    const step = vi.fn()
      .mockImplementationOnce(() => new Promise<void>((r) => { release = r; }))
      .mockImplementationOnce(async () => { throw new Error("503"); })
      .mockImplementation(async () => {});
    const stop = startPoll(step, POLL_MS, doc as unknown as Document);
    await vi.advanceTimersByTimeAsync(25_000);
    expect(step).toHaveBeenCalledTimes(1);
    release();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(step).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(step).toHaveBeenCalledTimes(3);
    stop();
  });
});

const request = (id: string, sessionId: string, expires: number): JoinRequest => ({ id, sessionId, fromId: "c1", fromName: "Sam", expires });
const invitation = (over: Partial<Invitation> = {}): Invitation => ({
  id: "i1", sessionId: "s1", hostId: "h1", hostName: "PC-7", reason: "Printer", kind: "watch", fromName: "Ana", permissions: "View",
  expires: 1_000_000, ...over,
});

describe("what still shows", () => {
  beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(0); });
  afterEach(() => { vi.useRealTimers(); });

  it("keeps this session's requests not dismissed here, and splits off the expired ones as time passes", () => {
    const all = [request("r1", "s1", 600_000), request("r2", "s1", 60_000), request("r3", "s2", 600_000), request("r4", "s1", 600_000)];
    const at = (ms: number) => { vi.setSystemTime(ms); return sessionRequests(all, "s1", new Set(["r4"]), Date.now()); };
    const ids = (l: JoinRequest[]) => l.map((r) => r.id);
    expect(ids(at(0).standing)).toEqual(["r1", "r2"]);
    expect(ids(at(59_999).expired)).toEqual([]);
    expect([ids(at(60_000).standing), ids(at(60_000).expired)]).toEqual([["r1"], ["r2"]]);
    expect(ids(at(600_000).expired)).toEqual(["r1", "r2"]);
  });

  it("shows an invitation until it expires or is dismissed here", () => {
    const all = [invitation(), invitation({ id: "i2", expires: 2_000 })];
    vi.setSystemTime(1_999);
    expect(shownInvitations(all, new Set(), Date.now()).map((i) => i.id)).toEqual(["i1", "i2"]);
    vi.setSystemTime(2_000);
    expect(shownInvitations(all, new Set(), Date.now()).map((i) => i.id)).toEqual(["i1"]);
    expect(shownInvitations(all, new Set(["i1"]), Date.now())).toEqual([]);
  });
});

describe("texts", () => {
  it.each([
    ["Ana", "watch", "Ana is invited to watch. They join from their console within ten minutes."],
    [undefined, "watch", "Your colleague is invited to watch. They join from their console within ten minutes."],
    ["Ana", "handoff", "Ana is invited to take over. Your session ends when they accept."],
  ] as const)("%s, %s", (name, kind, text) => { expect(invitedText(name, kind)).toBe(text); });
  it("words requests and invitations", () => {
    expect(requestText(request("r", "s", 0))).toBe("Sam asks to join this session.");
    expect(expiredRequestText(request("r", "s", 0))).toBe("Sam's request has expired. They can ask again from Live sessions.");
    expect(invitationText(invitation())).toBe("Ana invites you to watch the session on PC-7.");
    expect(invitationText(invitation({ kind: "handoff" }))).toBe("Ana asks you to take over the session on PC-7.");
    expect(joinFailureText("PC-7", "Busy")).toBe("Could not join the session on PC-7: Busy");
    expect(colleaguesFailure("API_ERROR: 404 Not found")).toBe("Update the server to invite colleagues.");
    expect(colleaguesFailure("Offline")).toBe("Offline");
  });
  it.each([
    ["watch", "View", false, true], ["handoff", "View,Input", true, false], ["handoff", "View", false, false], ["handoff", "View, Control", true, false],
  ] as const)("an accepted %s with %s controls: %s", (kind, permissions, control, watching) => {
    expect(acceptedRecord(invitation({ kind, permissions }), "local-1")).toEqual({
      id: "local-1", hostId: "h1", name: "PC-7", reason: "Printer", control, watching, autoReconnect: false,
    });
  });
  it("asks to join and says what follows", () => {
    expect(joinRequestFailure(404, "Not found")).toBe("Update the server to send requests to join.");
    expect(joinRequestFailure(404, "No such live session")).toBe("Could not send the request: No such live session");
    expect(joinRequestFailure(undefined, "Offline")).toBe("Could not send the request: Offline");
    expect(joinRequestSent("Ana", "PC-7")).toBe(
      "Request sent to Ana. When they invite you, the invitation shows at the top of your console and you join from there. The person at PC-7 sees that you are watching.");
  });
  it.each([
    [false, "End the session with PC-7? The remote screen and control close for this session."],
    [true, "End the session with PC-7? Ana is disconnected at once. The remote screen and control close for this session."],
  ])("ending a session run by another: %s", (another, text) => { expect(endSessionQuestion("PC-7", "Ana", another)).toBe(text); });
});

describe("the export range", () => {
  it("runs from the start of the first local day to the last millisecond of the second", () => {
    const path = exportRangePath("2026-03-01", "2026-03-01")!;
    const q = new URLSearchParams(path.split("?")[1]);
    expect(new Date(q.get("from")!).getTime()).toBe(new Date(2026, 2, 1).getTime());
    expect(new Date(q.get("to")!).getTime()).toBe(new Date(2026, 2, 2).getTime() - 1);
    expect(path.startsWith("/v1/remote/audit/export?from=")).toBe(true);
  });
  it.each([["2026-03-02", "2026-03-01"], ["2026-02-30", "2026-03-01"], ["", "2026-03-01"], ["03/01/2026", "2026-03-01"]])(
    "refuses %s to %s", (from, to) => { expect(exportRangePath(from, to)).toBeUndefined(); });
});

describe("malformed answers", () => {
  it.each([null, {}, "x", 3])("a list that is not one (%j) is not understood", (v) => {
    for (const read of [readColleagues, readJoinRequests, readInvitations]) expect(() => read(v)).toThrow(NOT_UNDERSTOOD);
  });
  it("drops entries without their ids and fills missing names", () => {
    expect(readColleagues([{ id: "a", name: "Ana" }, { name: "no id" }, { id: 5 }, null, { id: "b" }]))
      .toEqual([{ id: "a", name: "Ana" }, { id: "b", name: "Unnamed technician" }]);
    expect(readJoinRequests([{ id: "r", sessionId: "s" }, { id: "r", sessionId: "s", fromId: "c", expires: "soon" }]))
      .toEqual([{ id: "r", sessionId: "s", fromId: "c", fromName: "A colleague", expires: Infinity }]);
    expect(readInvitations([{ id: "i", sessionId: "s", kind: "control" }, { id: "i", sessionId: "s", kind: "handoff", hostName: "\u202eX" }]))
      .toEqual([{ id: "i", sessionId: "s", hostId: "", hostName: "X", reason: "", kind: "handoff", fromName: "A colleague", permissions: "", expires: Infinity }]);
  });
  it.each([null, [], { behindMinutes: 3 }, { state: 1 }])("a backup state of %j is not understood", (v) => {
    expect(() => readStandby(v)).toThrow(NOT_UNDERSTOOD);
  });
});

describe("the backup server card", () => {
  const when = (iso: string) => `<${iso}>`;
  it.each([
    [{ state: "up_to_date" }, "Up to date", "success", "The backup server is receiving every change in real time."],
    [{ state: "behind", behindMinutes: 2.2 }, "3 min behind", "warning", "The backup server is catching up automatically. No action is needed unless this keeps growing."],
    [{ state: "behind", behindMinutes: -4 }, "1 min behind", "warning", "The backup server is catching up automatically. No action is needed unless this keeps growing."],
    [{ state: "not_streaming", lastStreamingAt: "2026-01-01T10:00:00Z" }, "Not streaming", "danger",
      "The backup server stopped receiving updates at <2026-01-01T10:00:00Z>. If the main server failed right now, anything since then would be lost."],
    [{ state: "not_streaming" }, "Not streaming", "danger",
      "The backup server stopped receiving updates. If the main server failed right now, anything since then would be lost."],
    [{ state: "unknown" }, "Not checked yet", "", "The first check runs within a minute of the server starting."],
  ])("%j", (v, pill, tone, text) => {
    const card = standbyCard(readStandby(v), when);
    expect([card.pill, card.tone, card.text]).toEqual([pill, tone, text]);
  });
  it("says when it was last checked", () => {
    expect(lastCheckedText(readStandby({ state: "up_to_date", checkedAt: "2026-01-01T10:00:00Z" }), when)).toBe("Last checked <2026-01-01T10:00:00Z>");
    expect(lastCheckedText(readStandby({ state: "up_to_date", checkedAt: "never" }), when)).toBe("Last checked not yet");
  });
});

describe("the live sessions' recording policy", () => {
  it.each([["always", "Always recorded", true], ["optional", "Technician's choice", false], ["off", "Never recorded", false],
    [undefined, "Unknown", false], ["sometimes", "Unknown", false], [3, "Unknown", false]] as const)("%s reads %s", (mode, text, danger) => {
    expect(recordingPolicyText(mode)).toEqual({ text, danger });
  });
});
