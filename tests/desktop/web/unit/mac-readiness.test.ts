import { describe, expect, it } from "vitest";
import type { Client, Host } from "../../../../desktop/web/src/lib/devices";
import {
  FIX_AGAIN_MS, againAfterRefusal, deniedPermissions, fixStepsBlock, fixStepsLine, permissionsText, plainFix, reportRows, reportSummary,
  type FixRun, type SentSteps,
} from "../../../../desktop/web/src/lib/macReadiness";

const hhmm = (t: number) => new Date(t).toISOString().slice(11, 16);
const mac = (more: Partial<Host> = {}, permissions = { screenRecording: "denied", accessibility: "granted" }): Host => ({
  id: "m1", name: "STUDIO-MAC", platform: "mac", installed: true, online: true, clientId: "c1",
  capabilities: ["commands", "tools", "fixSteps", "resume"], inventory: { data: { permissions }, updatedAt: 1_000 }, ...more,
});
const CLIENT: Client = { id: "c1", name: "Acme", mode: "Unattended" };

describe("the fix steps of a Mac", () => {
  it("walks through the denied permissions in their order", () => {
    expect(deniedPermissions(mac({}, { screenRecording: "denied", accessibility: "denied" }))).toEqual(["screenRecording", "accessibility"]);
    expect(deniedPermissions(mac({}, { screenRecording: "granted", accessibility: "denied" }))).toEqual(["accessibility"]);
    expect(deniedPermissions(mac({}, { screenRecording: "unknown", accessibility: "granted" }))).toEqual([]);
    expect(permissionsText(["screenRecording", "accessibility"])).toBe("Screen Recording and Accessibility");
    expect(permissionsText(["accessibility"])).toBe("Accessibility");
  });

  const NOW = Date.UTC(2026, 4, 12, 14, 0);
  const cases: [string, string, number][] = [
    ["takes the time the refusal names, today", "Fix steps were sent a moment ago. Try again after 14:05 UTC.", Date.UTC(2026, 4, 12, 14, 5)],
    ["takes the first of two times", "after 14:03 UTC, or after 15:00 UTC", Date.UTC(2026, 4, 12, 14, 3)],
    ["keeps a time up to a minute past as today's", "after 13:59 UTC", Date.UTC(2026, 4, 12, 13, 59)],
    ["takes a time more than a minute past as tomorrow's", "after 00:02 UTC", Date.UTC(2026, 4, 13, 0, 2)],
    ["waits five minutes for a refusal without a time", "Too many requests", NOW + FIX_AGAIN_MS],
    ["waits five minutes for a time that is none", "after 25:61 UTC", NOW + FIX_AGAIN_MS],
  ];
  for (const [what, text, want] of cases) it(`after a refusal for sending too often ${what}`, () => expect(againAfterRefusal(text, NOW)).toBe(want));

  const sent: SentSteps = { runId: "r1", permissions: ["screenRecording"], at: 1_000, again: 1_000 + FIX_AGAIN_MS };
  const blocks: [string, Host, Client | undefined, boolean, SentSteps | undefined, number, string | undefined][] = [
    ["may be sent", mac(), CLIENT, true, undefined, 0, undefined],
    ["says the client is stopped before the Mac is offline", mac(), { ...CLIENT, stopped: true }, false, undefined, 0,
      "Remote access to this client is stopped."],
    ["says commands are switched off for the client", mac(), { ...CLIENT, commandsAllowed: false }, true, undefined, 0,
      "Commands are switched off for Acme. An administrator can switch them on in the client's policy."],
    ["needs a Host that shows fix steps", mac({ capabilities: ["commands", "tools", "resume"] }), CLIENT, true, undefined, 0,
      "Host too old: update this Mac's Velmora"],
    ["does not need the Host to list processes", mac({ capabilities: ["fixSteps", "resume"] }), CLIENT, true, undefined, 0, undefined],
    ["waits for the Mac to be online", mac(), CLIENT, false, undefined, 0, "Offline: steps can be sent while the Mac is online."],
    ["waits five minutes after a sending", mac(), CLIENT, true, sent, 2_000, "Sent. You can send again at 00:05."],
    ["may be sent again after the wait", mac(), CLIENT, true, sent, sent.again, undefined],
  ];
  for (const [what, host, client, online, s, now, want] of blocks) {
    it(what, () => expect(fixStepsBlock(host, client, online, s, now, hhmm)).toBe(want));
  }

  const final = (state: FixRun["state"], reason = "", finishedAt = 61_000): FixRun => ({ state, final: true, reason, finishedAt });
  const fixed = mac({ inventory: { data: { permissions: { screenRecording: "granted", accessibility: "granted" } }, updatedAt: 120 } });
  const lines: [string, SentSteps, FixRun | undefined, Host, string, string][] = [
    ["is refused as sent a moment ago", { ...sent, runId: undefined }, undefined, mac(), "Steps were sent to this Mac in the last 5 minutes.", "warning"],
    ["waits for the first reading", sent, undefined, mac(), "Waiting for the Mac", "neutral"],
    ["waits while the run goes on", sent, { state: "running", final: false, reason: "" }, mac(), "Waiting for the Mac", "neutral"],
    ["was shown", sent, final("done"), mac(), "Shown on the Mac 00:01", "success"],
    ["was fixed by a report after the run's end", sent, final("done"), fixed, "Fixed 00:02", "success"],
    ["is not fixed by a report from before the run's end", sent, final("done", "", 130_000), fixed, "Shown on the Mac 00:02", "success"],
    ["is not fixed while a permission sent is still off", sent, final("done"),
      mac({ inventory: { data: { permissions: { screenRecording: "denied", accessibility: "granted" } }, updatedAt: 120 } }), "Shown on the Mac 00:01", "success"],
    ["was missed", sent, final("missed"), mac(), "Missed: the Mac did not pick up the steps within 2 minutes", "warning"],
    ["was skipped", sent, final("skipped", "Velmora isn't running for the signed-in person"), mac(), "Not sent: Velmora isn't running for the signed-in person", "warning"],
    ["failed for nobody signed in, which is no fault", sent, final("failed", "Nobody is signed in on this Mac"), mac(), "Nobody is signed in on this Mac", "neutral"],
    ["failed without a reason", sent, final("failed"), mac(), "The Mac did not confirm it showed the steps", "warning"],
  ];
  for (const [what, s, run, host, text, tone] of lines) {
    it(`says when it ${what}`, () => expect(fixStepsLine(s, run, host, hhmm)).toEqual({ text, tone }));
  }
});

describe("the printed readiness report", () => {
  const fixes = {
    ready: "Ready", denied: "Turn on Velmora in Privacy & Security (or push the PPPC profile).",
    nobody: "Nobody signed in: permissions show once someone signs in.", old: "Update the Host: it's out of date or doesn't report permissions yet.",
  };
  const summaries: [string[], string][] = [
    [[fixes.ready], "All 1 Mac is set up for remote support."],
    [[fixes.ready, fixes.ready, fixes.nobody], "All 3 Macs are set up for remote support."],
    [[fixes.ready, fixes.denied], "1 of 2 Macs are ready for remote support. 1 needs attention."],
    [[fixes.denied, fixes.old, fixes.nobody], "0 of 3 Macs are ready for remote support. 2 need attention."],
  ];
  for (const [list, want] of summaries) it(`sums up ${list.length} Macs as "${want}"`, () => expect(reportSummary(list)).toBe(want));

  it("says what each Mac needs in plain words", () => {
    expect(plainFix(fixes.denied)).toBe("Needs a setting turned on so support can see and use the screen");
    expect(plainFix(fixes.old)).toBe("Needs the Velmora update");
    expect(plainFix("No report yet: it appears a few minutes after the Mac comes online.")).toBe("Hasn't reported yet");
    expect(plainFix("Offline 7+ days: check it's switched on.")).toBe("Hasn't been online for over a week");
    expect(plainFix(fixes.nobody)).toBe("Nobody signed in, so it can't be checked yet");
    expect(plainFix(fixes.ready)).toBe("Ready");
  });

  it("writes unknowns and the last sight plainly", () => {
    const rows = reportRows([
      mac({ name: "ON-MAC" }, { screenRecording: "granted", accessibility: "unknown" }),
      mac({ name: "OFF-MAC", lastSeen: 500, inventory: null }),
    ], (h) => h.name === "ON-MAC", 1_000, (t) => `at ${t}`);
    expect(rows).toEqual([
      { mac: "ON-MAC", screenRecording: "On", accessibility: "Not known", macOs: "Not known", lastSeen: "Online now",
        needed: "Nobody signed in, so it can't be checked yet" },
      { mac: "OFF-MAC", screenRecording: "Not known", accessibility: "Not known", macOs: "Not known", lastSeen: "at 500000", needed: "Hasn't reported yet" },
    ]);
  });
});
