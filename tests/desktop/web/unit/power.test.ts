import { describe, expect, it } from "vitest";
import {
  DEFAULT_WORK_HOURS, POLL_LIMIT_MS, pollAgain, pollStatus, powerOutcome, powerReason, readWorkHours, workHoursProblem, workHoursText,
  type PowerFacts,
} from "../../../../desktop/web/src/lib/power";

const enrolled: PowerFacts = {
  installed: true, pellwin: false, mac: false, pending: false, clientStopped: false, clientMode: "Unattended", desktop: true, capabilities: ["power"],
};

describe("why a power action is unavailable", () => {
  // Each row breaks one more rule than the allowed PC; the earlier rule wins.
  it.each<[string, Partial<PowerFacts>, "restart" | "shutdown" | "logoff", string]>([
    ["allowed", {}, "restart", ""],
    ["Pellwin first, even when stopped", { pellwin: true, clientStopped: true }, "restart", "A Pellwin PC is restarted from a session."],
    ["not installed", { installed: false }, "logoff", "A Pellwin PC is restarted from a session."],
    ["a Mac shut down", { mac: true }, "shutdown", "This PC does not support shutdown or sign-out."],
    ["a Mac with restart off", { mac: true, restartOff: true, clientStopped: true }, "restart", "Remote restart is turned off for this client's Mac PCs."],
    ["a stopped client before enrolment", { clientStopped: true, pending: true }, "restart", "Remote access to this client is stopped."],
    ["a pending Mac", { pending: true, mac: true }, "restart", "Enroll this Mac into a client to restart it from here."],
    ["a pending PC whose client forbids passwords", { pending: true, passwordsForbidden: true, passwordMode: true }, "restart", "This client does not allow passwords set on its PCs. Enroll the PC into a client to restart it from here."],
    ["a pending PC with a password in the desktop program", { pending: true, passwordMode: true, capabilities: ["powerPassword"] }, "restart", ""],
    ["a pending PC with a password on the website", { pending: true, passwordMode: true, desktop: false, capabilities: ["powerPassword"] }, "restart", "A PC not enrolled is restarted with its password, in the Velmora desktop app."],
    ["a pending PC too old for its password", { pending: true, passwordMode: true }, "restart", "Update this PC's Host to 0.36 or later to restart it with its password."],
    ["a pending PC without a password", { pending: true }, "restart", "Not enrolled, and no password is set on this PC. Set one in its Velmora Host window, or enroll it into a client."],
    ["an attended client", { clientMode: "AskFirst", capabilities: [] }, "restart", "Restart and shut down from here need the client's unattended access."],
    ["an old PC", { capabilities: [] }, "restart", "Update this PC's Host to 0.29 or later to restart it from here."],
    ["an old Mac", { mac: true, capabilities: [] }, "restart", "Update this Mac's Velmora to restart it from here."],
  ])("%s", (_, facts, kind, reason) => expect(powerReason({ ...enrolled, ...facts }, kind)).toBe(reason));
});

describe("following a power request", () => {
  it("asks every 2 s while pending or accepted, for at most 120 s", () => {
    const asked: number[] = [];
    for (let t = 0; pollAgain("pending", t); t += 2000) asked.push(t);
    expect(asked).toHaveLength(POLL_LIMIT_MS / 2000);
    expect(asked.at(-1)).toBe(118_000);
    expect(pollAgain("accepted", 0)).toBe(true);
    expect(pollAgain("completed", 0)).toBe(false);
    expect(pollStatus("restart", "accepted")).toBe("Restarting in 1 minute…");
    expect(pollStatus("logoff", "pending")).toBe("Waiting for the PC to take it…");
  });

  it.each<[Parameters<typeof powerOutcome>, ReturnType<typeof powerOutcome>]>([
    [["restart", "PC-1", { state: "completed" }], { notice: "PC-1 is restarting. It shows as online again once Windows has started." }],
    [["logoff", "PC-1", { state: "completed", userName: "amy (session 2)" }], { notice: "amy was signed out of Windows." }],
    [["logoff", "PC-1", { state: "completed" }], { notice: "PC-1 was signed out of Windows." }],
    [["shutdown", "PC-1", { state: "accepted" }], { notice: "PC-1 took the request; it has not reported back yet." }],
    [["restart", "PC-1", { state: "expired" }], { error: "The PC did not take the request. Check it is still online and try again." }],
    [["shutdown", "PC-1", { state: "failed", detail: "Access denied" }], { error: "Windows did not shut down: Access denied" }],
    [["restart", "PC-1", { state: 7 }], { error: "Windows did not restart: no reason given" }],
  ])("outcome %j", (args, want) => expect(powerOutcome(...args)).toEqual(want));
});

describe("work hours", () => {
  it.each<[string[], string]>([
    [DEFAULT_WORK_HOURS.days, "Mon to Fri, 08:00 to 17:00"],
    [["Monday", "Tuesday", "Wednesday"], "Mon to Wed, 08:00 to 17:00"],
    [["Monday", "Wednesday"], "Mon, Wed, 08:00 to 17:00"],
    [["Wednesday", "Monday", "Tuesday", "Friday"], "Mon to Wed, Fri, 08:00 to 17:00"],
    [["Saturday", "Sunday"], "Sat, Sun, 08:00 to 17:00"],
    [[], "No work days"],
  ])("%j", (days, text) => expect(workHoursText({ ...DEFAULT_WORK_HOURS, days })).toBe(text));

  it("refuses a day that starts after it ends", () => {
    expect(workHoursProblem({ ...DEFAULT_WORK_HOURS, start: "17:00:00", end: "08:00:00" })).toBe("The day's start must be before its end.");
    expect(workHoursProblem(DEFAULT_WORK_HOURS)).toBeUndefined();
  });

  it.each<[unknown, unknown]>([
    [{ days: ["Friday", "Monday", "Funday"], start: "07:30:00", end: "16:00:00" }, { days: ["Monday", "Friday"], start: "07:30:00", end: "16:00:00" }],
    [{ days: [], start: "24:00:00", end: "16:00:00" }, undefined],
    [{ days: "Monday", start: "07:30:00", end: "16:00:00" }, undefined],
    [{ days: [], start: "07:30", end: "16:00:00" }, undefined],
    [null, undefined],
  ])("reads %j", (v, want) => expect(readWorkHours(v)).toEqual(want));
});
