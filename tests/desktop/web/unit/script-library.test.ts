import { describe, expect, it } from "vitest";
import {
  BUILT_IN_SCRIPT, cancellable, changedRecently, countLine, readLibrary, readRun, readRuns, readVersions, reviewNeeded, runDuration,
  runsNeedPolling, runSummary, scriptEligible, versionBefore, type ScriptRun,
} from "../../../../desktop/web/src/lib/scripts";

const NOW = Date.parse("2026-03-10T12:00:00Z");

describe("the library's readers", () => {
  it.each<[string, unknown, string[]]>([
    ["a bare list, sorted by name", [{ id: "b", name: "Beta", text: "x" }, { id: "a", name: "alpha", text: "y" }], ["alpha", "Beta"]],
    ["the scripts member", { scripts: [{ id: "a", name: "A", text: "" }] }, ["A"]],
    ["rows without an id or text left out", [{ name: "no id", text: "x" }, { id: "t", name: "no text" }, null, 7, "s"], []],
    ["a nameless script named by its id", [{ id: "s-1", text: "x" }], ["s-1"]],
    ["not a list at all", { scripts: "many" }, []],
  ])("%s", (_, answer, names) => expect(readLibrary(answer).map((s) => s.name)).toEqual(names));

  it("keeps the fields it knows and defaults the rest", () => {
    const [s] = readLibrary([{ id: "a", name: "x".repeat(200), text: "t", shell: "bash", revision: -1, updated: 1_700_000_000, sha256: 5 }]);
    expect(s).toMatchObject({ name: "x".repeat(120), shell: "powerShell", revision: 0, sha256: "", updated: 1_700_000_000_000 });
  });

  it("reads versions newest first and compares each with the one before it", () => {
    const v = readVersions({ versions: [
      { revision: 1, text: "a", shell: "cmd" }, { revision: 3, text: "c", current: true }, { revision: "2", text: "b" }, { revision: 2, text: "b" },
    ] });
    expect(v.map((x) => x.revision)).toEqual([3, 2, 1]);
    expect(v[0].current).toBe(true);
    expect(versionBefore(v, 3)?.revision).toBe(2);
    expect(versionBefore(v, 1)).toBeUndefined();
  });
});

describe("recent edits", () => {
  it.each<[string, number, number, boolean, boolean]>([
    ["23 hours ago on one PC", 23, 1, true, false],
    ["23 hours ago on two PCs", 23, 2, true, true],
    ["25 hours ago on two PCs", 25, 2, false, false],
  ])("%s", (_, hours, pcs, recent, review) => {
    const s = { updated: NOW - hours * 3600_000 };
    expect(changedRecently(s, NOW)).toBe(recent);
    expect(reviewNeeded(s, pcs, NOW)).toBe(review);
  });
  it("counts an unknown edit time as not recent", () => expect(changedRecently({ updated: NaN }, NOW)).toBe(false));
});

describe("script runs", () => {
  const run = (over: Record<string, unknown>) => readRun({ id: "r1", state: "running", scriptName: "Fix", ...over }) as ScriptRun;

  it.each<[string, unknown]>([
    ["no id", { state: "running" }], ["an unknown state", { id: "r", state: "exploded" }], ["not an object", "r1"], ["null", null],
  ])("refuses a run with %s", (_, v) => expect(readRun(v)).toBeUndefined());

  it("reads a run's details inside run, dropping results it cannot use", () => {
    const r = readRun({ run: { id: "r", state: "done", repeat: "hourly", timeout: "60", results: [
      { hostId: "h1", hostName: "A", state: "done", exitCode: 0 }, { hostId: "h2", state: "lost" }, { state: "done" },
      { hostId: "h3", hostLabel: "Front desk", hostName: "FRONT", state: "failed", exitCode: 1.5 },
    ] } })!;
    expect(r.repeat).toBe("none");
    expect(r.timeout).toBe(60);
    expect(r.results?.map((x) => [x.hostName, x.exitCode])).toEqual([["A", 0], ["Front desk", undefined]]);
    expect(r.targetCount).toBe(2);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["counts from the results, in table order", { targetCount: 3, results: [{ hostId: "a", state: "failed" }, { hostId: "b", state: "done" }, { hostId: "c", state: "done" }] }, "3 PCs · 2 done · 1 failed"],
    ["counts from the list's summary", { targetCount: 1, counts: { waiting: 1, bogus: 4, done: -1 } }, "1 PC · 1 waiting"],
    ["no counts", { targetCount: 5 }, "5 PCs"],
  ])("the count line: %s", (_, over, text) => expect(countLine(run(over))).toBe(text));

  it.each<[string, Record<string, unknown>, boolean]>([
    ["a running run", { state: "running" }, true],
    ["a run starting in 50 s", { state: "scheduled", runAt: new Date(NOW + 50_000).toISOString() }, true],
    ["a run starting in 2 min", { state: "scheduled", runAt: new Date(NOW + 120_000).toISOString() }, false],
    ["a finished run", { state: "done" }, false],
  ])("reloads the list for %s: %s", (_, over, poll) => expect(runsNeedPolling([run(over)], NOW)).toBe(poll));

  it.each<[string, Record<string, unknown>, boolean]>([
    ["scheduled", { state: "scheduled" }, true], ["paused", { state: "paused-edited" }, true], ["finished", { state: "done" }, false],
    ["already cancelled by someone", { state: "running", cancelledBy: "Ada" }, false],
  ])("offers Cancel when %s", (_, over, yes) => expect(cancellable(run(over))).toBe(yes));

  it("reads jobs or runs lists and skips the bad rows", () => {
    expect(readRuns({ jobs: [{ id: "a", state: "done" }, { id: "b" }] }).map((r) => r.id)).toEqual(["a"]);
    expect(readRuns([{ id: "c", state: "cancelled" }]).map((r) => r.id)).toEqual(["c"]);
    expect(readRuns("nothing")).toEqual([]);
  });

  it.each<[number, number, string]>([[0, 42_000, "42 s"], [0, 125_000, "2 min 5 s"], [5, 4, ""], [NaN, 3, ""]])(
    "a duration from %s to %s reads %j", (a, b, text) => expect(runDuration(a, b)).toBe(text));
});

describe("the run dialog's summary", () => {
  it("names one PC, repeats and every note", () => {
    expect(runSummary({ name: "Fix", pcs: 1, startAt: "3/10/2026, 1:00 PM", repeat: "weekly", offline: 1, tooOld: 1, integrated: true })).toEqual([
      'Runs "Fix" as SYSTEM on 1 PC at 3/10/2026, 1:00 PM, then every week at that time.',
      "1 PC is offline: each runs it when it comes online within 24 hours.",
      "1 PC has a Host too old to run scripts without a session; they are skipped.",
      "PCs managed by Quessar are not listed: Quessar runs their scripts as its own tasks.",
      "The client's policy must allow unattended access with control and elevation. A PC that has not started it when the script is changed skips it; a repeating run uses the new version next time.",
    ]);
  });
  it("says now and leaves out the notes that do not apply", () => {
    const lines = runSummary({ name: "Fix", pcs: 3, repeat: "none", offline: 2, tooOld: 0, integrated: false });
    expect(lines.slice(0, 2)).toEqual(['Runs "Fix" as SYSTEM on 3 PCs now.', "2 PCs are offline: each runs it when it comes online within 24 hours."]);
    expect(lines).toHaveLength(3);
  });
  it.each<[string, Record<string, boolean>, boolean]>([
    ["an installed PC", { installed: true }, true], ["a Pellwin PC", { installed: true, pellwin: true }, false],
    ["a pending PC", { installed: true, pendingEnrollment: true }, false], ["an integrated PC", { installed: true, integrated: true }, false],
    ["a PC not installed", {}, false],
  ])("lists %s: %s", (_, h, yes) => expect(scriptEligible(h)).toBe(yes));
});

describe("the built-in script", () => {
  it("is the power script in PowerShell that stops at the first error", () => {
    expect(BUILT_IN_SCRIPT).toMatchObject({ id: "power-balanced-never-sleep", shell: "powerShell" });
    expect(BUILT_IN_SCRIPT.text.startsWith("$ErrorActionPreference = 'Stop'")).toBe(true);
    for (const part of ["381b4222-f694-41f0-9685-ff5bb260df2e", "/duplicatescheme", "Balanced plan was missing: restored", "VIDEOIDLE", "STANDBYIDLE",
      "HIBERNATEIDLE", "VIDEOCONLOCK", "UNATTENDSLEEP", "not on this PC, skipped", "Active plan: ", "HKLM:\\SOFTWARE\\Policies\\Microsoft\\Power\\PowerSettings",
      "ActivePowerScheme = ", "Balanced is not the active plan"]) expect(BUILT_IN_SCRIPT.text).toContain(part);
  });
});
