import { describe, expect, it } from "vitest";
import {
  CMD_ONE_LINE, CMD_TOO_LONG, GONE_TEXT, SWITCHED_OFF, TOO_LONG, TOO_MANY, commandProblem, downloadName, failureText, isFinal, mergeOutput,
  nextBackoff, readChunk, readState, sizeNote, stateLabel, stateSentence, timeoutValid, type OutputState,
} from "../../../../desktop/web/src/lib/commands";

describe("command limits", () => {
  it.each<[string, string, "powershell" | "cmd" | "zsh", string | undefined]>([
    ["16384 bytes", "a".repeat(16384), "powershell", undefined],
    ["16385 bytes", "a".repeat(16385), "powershell", TOO_LONG],
    ["bytes, not characters", "é".repeat(8193), "powershell", TOO_LONG],
    ["8192 two-byte characters", "é".repeat(8192), "powershell", undefined],
    ["several PowerShell lines", "a\nb", "powershell", undefined],
    ["several cmd lines", "dir\r\ncls", "cmd", CMD_ONE_LINE],
    ["a cmd line with its line end", "dir\n", "cmd", undefined],
    ["8000 cmd characters", "a".repeat(8000), "cmd", undefined],
    ["8001 cmd characters", "a".repeat(8001), "cmd", CMD_TOO_LONG],
    ["a long zsh line", "a".repeat(9000), "zsh", undefined],
  ])("%s", (_, text, shell, problem) => expect(commandProblem(text, shell)).toBe(problem));

  it("notes the size above 80 % of the limit", () => {
    expect(sizeNote("a".repeat(13107))).toBe("");
    expect(sizeNote("a".repeat(13108))).toBe(" 13 KB of 16 KB.");
  });

  it.each<[string, boolean]>([["10", true], ["600", true], ["9", false], ["601", false], ["60.5", false], ["", false], ["1e2", false]])(
    "timeout %j", (t, ok) => expect(timeoutValid(t)).toBe(ok),
  );

  it.each<[number | undefined, string]>([[429, TOO_MANY], [404, SWITCHED_OFF], [500, "boom"], [undefined, "boom"]])(
    "failure %s", (status, text) => expect(failureText(status, "boom")).toBe(text),
  );
  it("says a run is gone", () => expect(GONE_TEXT).toBe("This run no longer exists. Runs are kept for 30 days."));
});

describe("run states", () => {
  it.each<[unknown, Record<string, unknown>, string, string, string]>([
    ["waiting", {}, "Waiting", "plain", "Waiting for the PC to start it."],
    ["done", {}, "Done", "success", "Done. Exit code 0."],
    ["done", { exitCode: 3 }, "Done", "success", "Done. Exit code 3."],
    ["failed", { timedOut: true, reason: "It hung." }, "Timed out", "danger", "Timed out after 60 s. It hung."],
    ["failed", { exitCode: 1 }, "Failed", "danger", "Failed. Exit code 1."],
    ["failed", {}, "Failed", "danger", "Failed."],
    ["skipped", { reason: "Commands are off." }, "Skipped", "warning", "Skipped. Commands are off."],
    ["cancel_requested", {}, "Stopping", "warning", "Stop requested. Waiting for the PC to confirm it stopped."],
    ["cancelled_unconfirmed", {}, "Cancelled, not confirmed", "danger", "Cancel was requested, but the PC did not confirm it stopped. The command may still be running. Check Processes, or restart the PC."],
  ])("%s %j", (state, facts, label, style, sentence) => {
    const s = readState(state)!;
    expect(stateLabel({ state: s, ...facts })).toEqual({ label, style });
    expect(stateSentence({ state: s, timeout: 60, ...facts })).toBe(sentence);
  });

  it("reads only known states and knows the final ones", () => {
    expect(readState("toString")).toBeUndefined();
    expect(readState(5)).toBeUndefined();
    expect(isFinal("missed")).toBe(true);
    expect(isFinal("finishing")).toBe(false);
    expect(isFinal(undefined)).toBe(false);
  });
});

describe("following the output", () => {
  const start: OutputState = { text: "", next: 0 };
  it.each<[string, OutputState, unknown, OutputState, boolean, boolean]>([
    ["the first chunk", start, { from: 0, next: 3, data: "abc", readableBytes: 10 }, { text: "abc", next: 3 }, true, false],
    ["the rest", { text: "abc", next: 3 }, { from: 3, next: 10, data: "defghij", readableBytes: 10 }, { text: "abcdefghij", next: 10 }, true, true],
    ["a chunk from elsewhere", { text: "abc", next: 3 }, { from: 1, next: 5, data: "bcde", readableBytes: 10 }, { text: "abc", next: 3 }, false, false],
    ["a chunk that brings nothing", { text: "abc", next: 3 }, { from: 3, next: 3, data: "", readableBytes: 3 }, { text: "abc", next: 3 }, false, true],
    ["no output", { text: "abc", next: 3 }, undefined, { text: "abc", next: 3 }, false, true],
  ])("%s", (_, before, raw, after, added, caughtUp) => {
    const r = mergeOutput(before, readChunk(raw));
    expect(r).toEqual({ state: after, added, caughtUp });
  });

  it.each<[unknown, boolean]>([
    [{ from: 0, next: 1, data: "a" }, true], [{ from: -1, next: 1, data: "a" }, false], [{ from: 0, next: 1.5, data: "a" }, false],
    [{ from: 0, next: 1, data: 5 }, false], ["x", false], [null, false],
  ])("reads the chunk %j", (v, ok) => expect(readChunk(v) !== undefined).toBe(ok));

  it("never throws and never moves backwards on random chunks", () => {
    let seed = 3;
    const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    const values: unknown[] = [0, 1, 5, 100, -1, 2.5, 1e300, NaN, "7", null, "abc", ""];
    const pick = () => values[Math.floor(rand() * values.length)];
    for (let n = 0; n < 200; n++) {
      let state: OutputState = { text: "", next: 0 };
      for (let k = 0; k < 20; k++) {
        const raw = rand() < 0.1 ? pick() : { from: rand() < 0.5 ? state.next : pick(), next: pick(), data: pick(), readableBytes: pick() };
        const before = state.next;
        expect(() => { state = mergeOutput(state, readChunk(raw)).state; }).not.toThrow();
        expect(state.next).toBeGreaterThanOrEqual(before);
      }
    }
  });

  it("backs off from 1 s to at most 30 s", () => {
    const steps: number[] = [];
    let pause = 0;
    for (let i = 0; i < 7; i++) steps.push(pause = nextBackoff(pause));
    expect(steps).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  });

  it("names the downloaded output", () => {
    expect(downloadName("1234-5678-9abc", "FRONT DESK/1", true)).toBe("Velmora-command-12345678-FRONT-DESK-1-partial.txt");
    expect(downloadName("ab", "pc_1", false)).toBe("Velmora-command-ab-pc_1.txt");
  });
});
