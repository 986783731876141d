import { describe, expect, it } from "vitest";
import {
  DEFAULT_WORK_HOURS, POLL_LIMIT_MS, allowedWhen, jobOfHost, jobText, pollAgain, pollStatus, powerOutcome, powerReason, readPowerJob,
  readTimeZone, readWorkHours, scheduleReason, timeZoneText, whenChoices, whenValue, workHoursProblem, workHoursText,
  type JobKind, type PowerFacts, type PowerJob, type ScheduleFacts,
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

const schedulable: ScheduleFacts = {
  platform: "windows", installed: true, pellwin: false, pending: false, clientStopped: false, clientMode: "Unattended", capabilities: ["powerJobs", "updates"],
};

describe("why scheduling is unavailable", () => {
  it.each<[string, Partial<ScheduleFacts>, JobKind, string]>([
    ["allowed", {}, "update-restart", ""],
    ["a Mac first", { platform: "mac", pellwin: true }, "restart", "Scheduling a restart is not available on a Mac yet."],
    ["Pellwin", { pellwin: true, pending: true }, "restart", "Only an installed Host can be scheduled."],
    ["pending", { pending: true, clientStopped: true }, "restart", "Enroll this PC into a client to schedule it."],
    ["stopped", { clientStopped: true }, "shutdown", "Remote access to this client is stopped."],
    ["attended", { clientMode: "AskFirst" }, "restart", "Scheduling needs the client's unattended access."],
    ["no power jobs", { capabilities: ["updates"] }, "restart", "Update this PC's Velmora to schedule it."],
    ["updates without the capability", { capabilities: ["powerJobs"] }, "update-restart", "Update this PC's Velmora to install updates from here."],
    ["a restart without the updates capability", { capabilities: ["powerJobs"] }, "restart", ""],
  ])("%s", (_, facts, kind, reason) => expect(scheduleReason({ ...schedulable, ...facts }, kind)).toBe(reason));
});

describe("a scheduled job's text", () => {
  const job = (kind: JobKind, rule: string, target: Partial<PowerJob["targets"][number]>): [PowerJob, PowerJob["targets"][number]] => {
    const t = { hostId: "h1", state: "waiting", installed: [], failed: [], ...target };
    return [{ id: "j1", kind, rule, targets: [t] }, t];
  };
  it.each<[ReturnType<typeof job>, string]>([
    [job("restart", "now", {}), "Restart: waiting for the PC"],
    [job("restart", "after17", { localRunAt: "2026-09-01T17:00", runAt: "2026-09-01T07:00:00Z" }), "Restart: Tue 1 Sept, 17:00 on the PC"],
    [job("shutdown", "at", { runAt: "2026-02-03T04:05:00Z" }), "Shut down: 2026-02-03 04:05 UTC"],
    [job("shutdown", "at", { localRunAt: "2026-13-40T04:05", runAt: "2026-02-03T04:05:00Z" }), "Shut down: 2026-02-03 04:05 UTC"],
    [job("update-restart", "now", { state: "accepted" }), "Install updates and restart: the PC has taken it"],
    [job("update-restart", "now", { state: "installing" }), "Installing updates…"],
    [job("update-restart", "now", { state: "postponed" }), "Postponed for an hour by the person at the PC"],
    [job("shutdown", "now", { state: "restarting" }), "Shutting down…"],
    [job("update-restart", "now", { state: "restarting" }), "Restarting…"],
    [job("restart", "now", { state: "missed", detail: "The PC was off" }), "Restart: missed. The PC was off"],
    [job("restart", "now", { state: "cancelled" }), "Restart: cancelled"],
  ])("%#: %s", ([j, t], want) => expect(jobText(j, t)).toBe(want));
});

describe("reading the job list", () => {
  const target = { hostId: "h1", state: "waiting", runAt: "2026-02-03T04:05:00Z", installed: ["KB1", 3], failed: null };
  it.each<[string, unknown, string | undefined]>([
    ["the newest job of the host", [{ id: "j2", kind: "restart", rule: "now", targets: [{ hostId: "h2", state: "waiting" }] }, { id: "j1", kind: "restart", rule: "now", targets: [target] }], "j1"],
    ["an unknown kind is skipped", [{ id: "j3", kind: "reboot", targets: [target] }], undefined],
    ["a target without a state is skipped", [{ id: "j4", kind: "restart", targets: [{ hostId: "h1" }] }], undefined],
    ["not a list", { id: "j1" }, undefined],
    ["junk elements", [null, 7, "x", { id: 5 }], undefined],
  ])("%s", (_, list, id) => expect(jobOfHost(list, "h1")?.id).toBe(id));

  it("keeps only this host's target and its update titles", () => {
    const got = jobOfHost([{ id: "j1", kind: "update-restart", rule: "now", targets: [target, { hostId: "h2", state: "waiting" }] }], "h1");
    expect(got?.targets).toEqual([{ hostId: "h1", state: "waiting", runAt: "2026-02-03T04:05:00Z", localRunAt: undefined, detail: undefined, installed: ["KB1"], failed: [] }]);
  });

  it("never throws on random shapes", () => {
    let seed = 7;
    const rnd = () => ((seed = (seed * 48271) % 2147483647) / 2147483647);
    const pick = (depth = 0): unknown => {
      const r = depth > 3 ? rnd() * 0.4 : rnd();
      if (r < 0.15) return null; if (r < 0.3) return "restart"; if (r < 0.4) return Math.floor(rnd() * 1e9);
      if (r < 0.6) return Array.from({ length: Math.floor(rnd() * 4) }, () => pick(depth + 1));
      return { id: rnd() < 0.8 ? "j" : 1, kind: rnd() < 0.7 ? "restart" : pick(depth + 1), rule: pick(depth + 1), targets: rnd() < 0.8 ? [{ hostId: "h1", state: rnd() < 0.5 ? "waiting" : pick(depth + 1), runAt: pick(depth + 1), localRunAt: rnd() < 0.5 ? "2026-99-99T99:99" : pick(depth + 1) }] : pick(depth + 1) };
    };
    for (let i = 0; i < 2000; i++) {
      const list = pick();
      const job = jobOfHost(list, "h1");
      if (job) for (const t of job.targets) expect(typeof jobText(job, t)).toBe("string");
      readPowerJob(list);
    }
  });
});

describe("when, in the PC's own time", () => {
  it.each<[unknown, string | undefined]>([
    [{ id: "AUS Eastern Standard Time", offsetMinutes: 600 }, "AUS Eastern Standard Time (UTC+10:00)"],
    [{ id: "Newfoundland Standard Time", offsetMinutes: -210 }, "Newfoundland Standard Time (UTC-03:30)"],
    [{ id: "UTC", offsetMinutes: 0 }, "UTC (UTC+00:00)"],
    [{ id: "X", offsetMinutes: 1.5 }, undefined],
    [{ id: "", offsetMinutes: 0 }, undefined],
    [{ id: "X", offsetMinutes: 100000 }, undefined],
    ["UTC", undefined],
  ])("%j", (v, want) => { const z = readTimeZone(v); expect(z && timeZoneText(z)).toBe(want); });

  it("offers After 5 pm and 3 am only with a time zone, falling back to Now", () => {
    expect(whenChoices(true)).toEqual(["now", "after17", "next03", "at"]);
    expect(whenChoices(false)).toEqual(["now", "at"]);
    expect(allowedWhen("after17", false)).toBe("now");
    expect(allowedWhen("next03", true)).toBe("next03");
  });

  it.each<[Parameters<typeof whenValue>, ReturnType<typeof whenValue>]>([
    [["now", "", true], { when: "now" }],
    [["after17", "", true], { when: "after17" }],
    [["after17", "", false], { when: "now" }],
    [["at", "2026-02-03T04:05", true], { when: "local:2026-02-03T04:05" }],
    [["at", "2026-02-03T04:05", false], { when: "utc:2026-02-03T04:05" }],
    [["at", "", true], { error: "Choose the date and time." }],
  ])("%j", (args, want) => expect(whenValue(...args)).toEqual(want));
});
