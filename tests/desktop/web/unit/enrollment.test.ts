import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  FILE_SAVED, WINDOWS_VALIDITY, counted, createEnrollment, createMacKey, createMacToken, enrollmentRecord, expiresInText,
  installedText, loadDeploymentKeys, macKeyWarning, readyText, revokeLabel, revokeQuestion, saveEnrollment, secondsLeft,
  startCountdown, assignedNotice, assignPlan, askedNotice, codeAccepted, enrollsWithoutCode, otherChoice, ownLiveSession, reenrollHost,
  reenrollText, reenrolledNotice, sendAssign, type AssignChoice, type AssignPlan, type DeploymentKey,
} from "../../../../desktop/web/src/lib/enrollment";
import { ApiError } from "../../../../desktop/web/src/lib/errors";

// The page's native side: every command is recorded; api_request answers the next reply queued.
let calls: { command: string; args: Record<string, unknown> }[] = [];
let replies: unknown[] = [];
beforeEach(() => {
  calls = [];
  replies = [];
  Object.assign(globalThis, {
    window: {
      addEventListener: () => {}, removeEventListener: () => {}, dispatchEvent: () => true,
      __VELMORA__: {
        invoke: async (command: string, args: Record<string, unknown>) => {
          calls.push({ command, args });
          const r = replies.shift();
          if (typeof r === "string" && r.startsWith("API_ERROR:")) throw r;
          return r ?? null;
        },
        listen: () => () => {},
      },
    },
  });
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  vi.useRealTimers();
});

const TOKEN = "a".repeat(64);

describe("what the console asks the server for", () => {
  const days = (label: string) => WINDOWS_VALIDITY.find((v) => v.label === label)!.days;
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ["one PC for 30 minutes sends neither days nor a limit", () => createEnrollment("c1", days("One PC, 30 minutes"), 1000),
      "/v1/remote/enrollments", { clientId: "c1", days: null, maxUses: null }],
    ["several PCs for 7 days, up to 25", () => createEnrollment("c1", days("Several PCs, 7 days"), 25),
      "/v1/remote/enrollments", { clientId: "c1", days: 7, maxUses: 25 }],
    ["several PCs for 90 days, up to 10,000", () => createEnrollment("c1", days("Several PCs, 90 days"), 10000),
      "/v1/remote/enrollments", { clientId: "c1", days: 90, maxUses: 10000 }],
    ["a Mac deployment key", () => createMacKey("c2", 1, 5),
      "/v1/remote/enrollments", { clientId: "c2", days: 1, maxUses: 5, platform: "mac" }],
    ["a one-time Mac token", () => createMacToken("c2"),
      "/v1/remote/enrollment-tokens", { clientId: "c2", platform: "mac" }],
  ])("%s", async (_, create, path, body) => {
    replies.push({ token: TOKEN, expiresAt: 1_900_000_000 });
    await create();
    expect(calls).toEqual([{ command: "api_request", args: { path, method: "POST", body } }]);
    // Nulls stay in the request: the server tells a missing member from a null one.
    expect(JSON.stringify(calls[0]!.args.body)).toBe(JSON.stringify(body));
  });

  it("refuses an answer without a token and passes the server's refusal on", async () => {
    replies.push({ expires: "soon" });
    await expect(createEnrollment("c1", null, 25)).rejects.toThrow("The server sent no enrollment.");
    replies.push({ token: TOKEN });
    await expect(createMacToken("c1")).rejects.toThrow("The server sent no Mac token.");
    replies.push("API_ERROR:403:Client access is disabled");
    await expect(createMacKey("c1", 7, 25)).rejects.toMatchObject({ status: 403, message: "Client access is disabled" });
  });
});

describe("the enrolment file", () => {
  const enrollment = { token: TOKEN, expires: "2030-01-01T00:00:00.000Z", reusable: false, maxUses: null, clientId: "c1", tenantId: "t1" };

  it("is the server's record with the server origin added", () => {
    expect(enrollmentRecord(enrollment, "https://velmora.example//")).toEqual({ ...enrollment, server: "https://velmora.example" });
  });

  it("is saved by the desktop program's save dialog, and its refusal is the error", async () => {
    const record = enrollmentRecord(enrollment, "https://velmora.example");
    await expect(saveEnrollment(record, true)).resolves.toBe(FILE_SAVED);
    expect(calls).toEqual([{ command: "save_enrollment_file", args: { enrollment: record } }]);
    (globalThis as { window: { __VELMORA__: { invoke: unknown } } }).window.__VELMORA__.invoke = async () => { throw "Save cancelled"; };
    await expect(saveEnrollment(record, true)).rejects.toBe("Save cancelled");
  });

  it("is downloaded by the website as two-space JSON", async () => {
    const saved: string[][] = [];
    const record = enrollmentRecord(enrollment, "https://velmora.example");
    await saveEnrollment(record, false, (...a) => { saved.push(a); });
    expect(saved).toEqual([["Velmora-enrollment.json", "application/json", JSON.stringify(record, null, 2)]]);
    expect(calls).toEqual([]);
  });

  it.each([
    [{ reusable: true, maxUses: 1000 }, /^Deployment key ready\. .* Once all 1,000 are used it moves to Finished\.$/],
    [{ reusable: true, maxUses: null }, /^Deployment key ready\. .*revoke it in Settings at any time\.$/],
    [{ reusable: false }, /^Enrollment ready\. Expires .*\. It can be used once\.$/],
  ])("tells what the enrolment is: %o", (facts, text) => {
    expect(readyText({ ...enrollment, ...facts })).toMatch(text);
  });
});

describe("the Mac token's countdown", () => {
  it("counts whole seconds and never below zero", () => {
    expect(secondsLeft(1000.9, 1000_000)).toBe(0);
    expect(secondsLeft(1062.5, 1000_000)).toBe(62);
    expect(secondsLeft(900, 1000_000)).toBe(0);
    expect([62, 60, 9, 0].map(expiresInText)).toEqual(["Expires in 1:02", "Expires in 1:00", "Expires in 0:09", "Expires in 0:00"]);
  });

  it("ticks every second and stops at zero", () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_800_000_000_000);
    const seen: number[] = [];
    startCountdown(1_800_000_000 + 62, (s) => seen.push(s));
    expect(seen).toEqual([62]);
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual([62, 61]);
    vi.advanceTimersByTime(61_000);
    expect(seen.at(-1)).toBe(0);
    expect(seen).toHaveLength(63);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(5000);
    expect(seen).toHaveLength(63);
  });

  it("shows an expired token at once, and stops when told", () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_800_000_000_000);
    const seen: number[] = [];
    startCountdown(1_799_999_000, (s) => seen.push(s));
    expect(seen).toEqual([0]);
    expect(vi.getTimerCount()).toBe(0);
    const stop = startCountdown(1_800_000_600, (s) => seen.push(s));
    stop();
    vi.advanceTimersByTime(3000);
    expect(seen).toEqual([0, 600]);
  });
});

describe("deployment keys", () => {
  const key = (k: Partial<DeploymentKey>): DeploymentKey => ({ id: "k1", uses: 0, clientName: "Acme", ...k });

  it.each<[Partial<DeploymentKey>, string]>([
    [{ uses: 3, maxUses: 25 }, "3 of 25 PCs"],
    [{ uses: 1, maxUses: 1 }, "1 of 1 PC"],
    [{ uses: 1, maxUses: null }, "1 PC"],
    [{ uses: 2, maxUses: 0 }, "2 PCs"],
    [{ uses: 0, maxUses: 1000, platform: "mac" }, "0 of 1,000 Macs"],
    [{ uses: 1, platform: "mac" }, "1 Mac"],
  ])("installed %o", (k, text) => expect(installedText(key(k))).toBe(text));

  it("names the removed client and the Mac in the revoke prompt", () => {
    expect(revokeLabel(key({}))).toBe("Revoke the deployment key for Acme");
    expect(revokeLabel(key({ clientName: undefined, platform: "mac" }))).toBe("Revoke the Mac deployment key for the removed client");
    expect(revokeQuestion(key({ clientName: null }))).toBe("Revoke the deployment key for the removed client? PCs installed with it from now on are refused; PCs already enrolled keep working. This cannot be undone.");
    expect(revokeQuestion(key({ platform: "mac" }))).toBe("Revoke the Mac deployment key for Acme? Macs enrolling with it from now on are refused; Macs already enrolled keep working. This cannot be undone.");
  });

  it("counts a server without the list as none, and tells other failures", async () => {
    await expect(loadDeploymentKeys(async () => { throw new ApiError("Not found", 404); })).resolves.toEqual([]);
    await expect(loadDeploymentKeys(async () => { throw "API_ERROR:404:Not found"; })).resolves.toEqual([]);
    await expect(loadDeploymentKeys(async () => { throw new ApiError("Down for maintenance", 503); }))
      .rejects.toThrow("Deployment keys could not be loaded: Down for maintenance");
    await expect(loadDeploymentKeys(async () => [{ id: "a", uses: -1 }, { uses: 2 }, null])).resolves.toEqual([{ id: "a", uses: 0 }]);
  });
});

it("writes counts with their unit, singular for one", () => {
  expect([counted(1, "day", "days"), counted(7, "day", "days"), counted(1000, "Mac", "Macs")]).toEqual(["1 day", "7 days", "1,000 Macs"]);
  expect(macKeyWarning(1, 1, null)).toBe("You won’t see this key again. Valid 1 day, until an unknown time, for up to 1 Mac. Once all 1 are used it moves to Finished. Revoke it in Settings › Deployment keys when the rollout is done.");
});

describe("enrolling a PC that has the Host installed", () => {
  it.each<[string, boolean, boolean]>([
    ["123456789", false, true],
    ["123 456 789", false, true],
    ["1234 5678 9", false, true],
    ["12345678", false, false],
    ["123  456  789", false, false],
    ["12345678a", false, false],
    ["", false, false],
    ["", true, true],
    ["1234", true, false],
  ])("the code %j (optional %s) is accepted: %s", (code, optional, accepted) => expect(codeAccepted(code, optional)).toBe(accepted));

  it("sends the re-enrolment code without its spaces", async () => {
    await reenrollHost("h2", "old-1", "987 654 321");
    expect(calls.map((c) => c.args)).toEqual([
      { path: "/v1/remote/hosts/h2/reenroll", method: "POST", body: { replaces: "old-1", code: "987654321" } },
    ]);
  });

  describe("the Enroll button", () => {
    const choice = (c: Partial<AssignChoice>): AssignChoice => ({
      hostId: "h 1", pc: "NEW-PC", sessionId: undefined, ask: true, clientId: "c1", clientName: "Acme", code: "", withoutCode: false, ...c,
    });
    const ASSIGN = "/v1/remote/hosts/h%201/assign";
    const ASKED = "Enrollment requested. The person at NEW-PC approves it on screen; the session then ends, and NEW-PC is in Acme. Reconnect from Devices.";
    const ASSIGNED = "NEW-PC will be enrolled into Acme when it next checks in (usually within a minute; up to 7 days if it is off).";
    it.each<[string, Partial<AssignChoice>, AssignPlan]>([
      ["not connected, with the code", { code: "123 456 789" },
        { ready: true, path: ASSIGN, body: { clientId: "c1", code: "123456789" }, notice: ASSIGNED }],
      ["not connected, no code where one is needed", {}, { ready: false }],
      ["not connected, a code too short", { code: "1234" }, { ready: false }],
      ["not connected, no code where the organisation waives it", { withoutCode: true },
        { ready: true, path: ASSIGN, body: { clientId: "c1", code: null }, notice: ASSIGNED }],
      ["connected, asking the person", { sessionId: "s/1" },
        { ready: true, path: "/v1/remote/sessions/s%2F1/enrollment", body: { clientId: "c1" }, notice: ASKED }],
      ["connected, asking, a code typed before switching is not sent", { sessionId: "s1", code: "123456789" },
        { ready: true, path: "/v1/remote/sessions/s1/enrollment", body: { clientId: "c1" }, notice: ASKED }],
      ["connected, typing the code instead", { sessionId: "s1", ask: false, code: "987654321" },
        { ready: true, path: ASSIGN, body: { clientId: "c1", code: "987654321" }, notice: ASSIGNED }],
      ["connected, typing the code, none yet", { sessionId: "s1", ask: false }, { ready: false }],
      ["connected, enrolling from here without the code", { sessionId: "s1", ask: false, withoutCode: true },
        { ready: true, path: ASSIGN, body: { clientId: "c1", code: null }, notice: ASSIGNED }],
      ["connected, asking, no client chosen", { sessionId: "s1", clientId: "" }, { ready: false }],
      ["not connected, no client chosen", { clientId: "", code: "123456789" }, { ready: false }],
      // A choice left on asking counts for nothing once the session is gone.
      ["asking chosen but no session", { ask: true, code: "123456789", clientName: undefined },
        { ready: true, path: ASSIGN, body: { clientId: "c1", code: "123456789" }, notice: assignedNotice("NEW-PC", undefined) }],
    ])("%s", (_, c, plan) => expect(assignPlan(choice(c))).toEqual(plan));

    it("posts the plan and gives its notice; a refusal is the error", async () => {
      const plan = assignPlan(choice({ sessionId: "s1" }));
      if (!plan.ready) throw new Error("not ready");
      replies.push({});
      await expect(sendAssign(plan)).resolves.toBe(ASKED);
      expect(calls.map((c) => c.args)).toEqual([{ path: "/v1/remote/sessions/s1/enrollment", method: "POST", body: { clientId: "c1" } }]);
      replies.push("API_ERROR:409:The session has ended");
      await expect(sendAssign(plan)).rejects.toMatchObject({ status: 409, message: "The session has ended" });
    });

    it("offers asking only through this window's own running session to the PC", () => {
      const tab = (id: string, more: object = {}) => ({ id, hostId: "h1", ...more });
      expect(ownLiveSession("h1", [])).toBeUndefined();
      expect(ownLiveSession("h1", [tab("a", { hostId: "h2" }), tab("b", { ended: "Session ended" }), tab("c", { watching: true }),
        tab("d", { launched: { foreign: false } })])).toBeUndefined();
      expect(ownLiveSession("h1", [tab("b", { ended: "Session ended" }), tab("e"), tab("f")])).toBe("e");
      expect([otherChoice(false), otherChoice(true)]).toEqual(["Type the code the PC shows", "Enroll it from here"]);
    });
  });

  it("asks for the code unless the organisation says otherwise", async () => {
    replies.push({ withoutCode: true });
    expect(await enrollsWithoutCode()).toBe(true);
    replies.push("API_ERROR:404:No such API endpoint");
    expect(await enrollsWithoutCode()).toBe(false);
  });

  it("tells what happens, naming the client when known", () => {
    expect(assignedNotice("NEW-PC", "Acme")).toBe("NEW-PC will be enrolled into Acme when it next checks in (usually within a minute; up to 7 days if it is off).");
    expect(assignedNotice("NEW-PC", "")).toMatch(/^NEW-PC will be enrolled into the client when/);
    expect(askedNotice("NEW-PC", "")).toBe("Enrollment requested. The person at NEW-PC approves it on screen; the session then ends, and NEW-PC is in the client. Reconnect from Devices.");
    expect(reenrollText("OLD-PC", "tpm", "")).toBe("This PC says it is OLD-PC, which lost its identity after a TPM reset. Anyone can claim that, so check it is the PC you expect. It joins the same client as OLD-PC, and the old identity is revoked now.");
    expect(reenrollText("OLD-PC", "other", "Acme")).toMatch(/lost its identity\. .* It joins Acme as OLD-PC/);
    expect(reenrolledNotice("NEW-PC", "OLD-PC", undefined)).toBe("NEW-PC will take OLD-PC's place in its client when it next checks in. OLD-PC's old identity was revoked.");
  });
});
