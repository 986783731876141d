import { describe, expect, it } from "vitest";
import {
  carryTransfers, dismissTransfer, endedUnder, transferRunning, transferSettled, unfinishedText, unfinishedTransfers, type Transfer,
} from "../../../../../desktop/web/src/lib/session/unfinished";

const big: Transfer = { name: "upload.bin", direction: "upload" };
const report: Transfer = { name: "report.pdf", direction: "download" };
let n = 0;
const ids = () => { n += 1; return [`a${n}`, `b${n}`, `c${n}`]; };

describe("transfers a session's end cut off", () => {
  it.each<[string, "finished" | "failed" | "cut", Transfer[]]>([
    ["a transfer that finished whole leaves nothing", "finished", []],
    ["one that failed for a reason of its own leaves nothing (its failure shows where it failed)", "failed", []],
    ["one the session's end cut off is not finished", "cut", [big]],
  ])("%s", (_, how, left) => {
    const [a] = ids();
    transferRunning(a, big);
    transferSettled(a, how);
    expect(unfinishedTransfers(a)).toEqual(left);
  });

  it("goes over to the session that takes the place of the one it was cut off in, with one still running there", () => {
    const [a, b, c] = ids();
    transferRunning(a, report);
    transferSettled(a, "cut");
    transferRunning(a, big);
    carryTransfers(a, b);
    expect(unfinishedTransfers(b)).toEqual([report, big]);
    expect(unfinishedTransfers(a)).toEqual([]);
    // The running transfer's end, heard after the resume, changes nothing any more.
    transferSettled(a, "failed");
    expect(unfinishedTransfers(b)).toEqual([report, big]);
    // Carried once; a second resume carries it on.
    carryTransfers(a, b);
    carryTransfers(b, c);
    expect(unfinishedTransfers(c)).toEqual([report, big]);
  });

  it("goes once the same file is moved whole in the same direction, or is dismissed", () => {
    const [a, b] = ids();
    transferRunning(a, big);
    transferSettled(a, "cut");
    transferRunning(a, report);
    transferSettled(a, "cut");
    carryTransfers(a, b);
    transferRunning(b, { name: "upload.bin", direction: "download" });
    transferSettled(b, "finished");
    expect(unfinishedTransfers(b)).toEqual([big, report]);
    transferRunning(b, { ...big });
    transferSettled(b, "finished");
    expect(unfinishedTransfers(b)).toEqual([report]);
    dismissTransfer(b, report);
    expect(unfinishedTransfers(b)).toEqual([]);
  });

  it.each<[Transfer, boolean, string]>([
    [big, false, "upload.bin was not sent whole when the session ended. Send it again from Files to go on from where it stopped."],
    [report, true, "report.pdf was not saved whole when the session ended. Download it again from Files to go on from where it stopped."],
    // An older app on the PC keeps no part of a download: it starts over.
    [report, false, "report.pdf was not saved whole when the session ended. Download it again from Files."],
  ])("tells what to do with %o (downloads resume: %s)", (t, resume, text) => {
    expect(unfinishedText(t, resume)).toBe(text);
  });

  it("takes a failure for the session's end when the session ended or the native side says it did", () => {
    expect([
      endedUnder("Session ended", false), endedUnder("Session has ended", false), endedUnder("deadline has elapsed", true),
      endedUnder("Transfer cancelled", false), endedUnder("deadline has elapsed", false),
    ]).toEqual([true, true, true, false, false]);
  });
});
