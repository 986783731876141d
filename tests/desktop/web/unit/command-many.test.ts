import { describe, expect, it } from "vitest";
import {
  announcement, byClient, findPcs, manyBody, manyPcs, planNotes, planProblem, planRun, planText, pollAfter, runButton, sentText, skippedRows,
  summary, type ManyForm, type ManyPc,
} from "../../../../desktop/web/src/lib/commandMany";
import type { RunResult } from "../../../../desktop/web/src/lib/commands";
import type { Client, Host } from "../../../../desktop/web/src/lib/devices";

const clients: Client[] = [{ id: "c1", name: "Acme" }, { id: "c2", name: "Bakery", commandsAllowed: false }];
const host = (id: string, extra: Partial<Host> = {}): Host => ({ id, name: id.toUpperCase(), clientId: "c1", installed: true, online: true, capabilities: ["commands"], ...extra });

describe("the PCs a command may go to", () => {
  it("keeps installed, enrolled PCs that are neither Pellwin nor integrated, by name", () => {
    const pcs = manyPcs([
      host("zed"), host("alpha", { platform: "mac", online: false }), host("pending", { pendingEnrollment: true }), host("pell", { pellwin: true }),
      host("quessar", { integrated: true }), host("loose", { installed: false }), host("bread", { clientId: "c2", capabilities: [] }),
    ], clients);
    expect(pcs.map((p) => p.id)).toEqual(["alpha", "bread", "zed"]);
    expect(pcs[0]).toMatchObject({ mac: true, online: false, capable: true, commandsOff: false, clientName: "Acme" });
    expect(pcs[1]).toMatchObject({ mac: false, capable: false, commandsOff: true, clientName: "Bakery" });
  });

  const pcs = manyPcs([host("front"), host("back"), host("till", { clientId: "c2" })], clients);
  it.each<[string, string[]]>([["", ["BACK", "FRONT", "TILL"]], ["bak", ["TILL"]], [" FRO ", ["FRONT"]], ["acme", ["BACK", "FRONT"]]])("found by %j", (q, names) =>
    expect(findPcs(pcs, q).map((p) => p.name)).toEqual(names));
  it("groups them by client, clients by name", () =>
    expect(byClient(pcs).map((g) => [g.clientName, g.pcs.map((p) => p.name)])).toEqual([["Acme", ["BACK", "FRONT"]], ["Bakery", ["TILL"]]]));
});

const pc = (id: string, extra: Partial<ManyPc> = {}): ManyPc => ({ id, name: id, clientId: "c1", clientName: "Acme", mac: false, online: true, capable: true, commandsOff: false, ...extra });
const many = (n: number, extra: Partial<ManyPc> = {}) => Array.from({ length: n }, (_, i) => pc(`${extra.mac ? "m" : "w"}${i}`, extra));

describe("the plan of a run", () => {
  it.each<[string, ManyPc[], string, string[], string]>([
    ["nothing chosen", [], "Choose the PCs to run it on.", [], "Choose PCs first"],
    ["one Windows PC", [pc("a")], "Runs on 1 PC, as SYSTEM (root on a Mac).", [], "Run on 1 PC"],
    ["both kinds", [...many(2), ...many(1, { mac: true })], "Runs on 3 PCs: 2 Windows PCs and 1 Mac, as SYSTEM (root on a Mac).", [], "Run on 3 PCs"],
    ["one skipped", [pc("a"), pc("b", { capable: false })], "Runs on 1 of the 2 PCs (1 is skipped, see below), as SYSTEM (root on a Mac).",
      ["1 PC has a Velmora too old for commands; they are skipped."], "Run on 1 of 2 PCs"],
    ["several skipped and offline", [pc("a", { online: false }), pc("b", { online: false }), pc("c", { commandsOff: true }), pc("d", { commandsOff: true, capable: false }), pc("e", { capable: false })],
      "Runs on 2 of the 5 PCs (3 are skipped, see below), as SYSTEM (root on a Mac).",
      ["2 PCs are offline: each runs it only if it comes online within 10 minutes.", "1 PC has a Velmora too old for commands; they are skipped.",
        "2 PCs belong to a client with commands switched off; they are skipped."], "Run on 2 of 5 PCs"],
    ["none can run", [pc("a", { commandsOff: true })], "Runs on 0 of the 1 PCs (1 is skipped, see below), as SYSTEM (root on a Mac).",
      ["1 PC belongs to a client with commands switched off; they are skipped."], "No chosen PC can run it"],
  ])("%s", (_, chosen, text, notes, button) => {
    const plan = planRun(chosen);
    expect(planText(plan)).toBe(text);
    expect(planNotes(plan)).toEqual([...notes, "Each client's policy must allow unattended access with control and elevation."]);
    expect(runButton(plan)).toBe(button);
  });

  const form: ManyForm = { windowsShell: "powershell", windowsText: "Get-Date", macText: "date", timeout: 60 };
  it.each<[string, ManyPc[], Partial<ManyForm>, string | undefined]>([
    ["a valid run", [pc("a"), pc("m", { mac: true })], {}, undefined],
    ["a blank Mac command", [pc("a"), pc("m", { mac: true })], { macText: "  " }, ""],
    ["no Mac chosen needs no Mac command", [pc("a")], { macText: "" }, undefined],
    ["a line break for Command Prompt", [pc("a")], { windowsShell: "cmd", windowsText: "dir\ncls" }, "Command Prompt takes one line. Use PowerShell for several lines."],
    ["the same for PowerShell", [pc("a")], { windowsText: "dir\ncls" }, undefined],
    ["16,385 bytes", [pc("a")], { windowsText: "é".repeat(8192) + "x" }, "A command is at most 16 KB. Save it as a library script, or shorten it."],
    ["16,384 bytes", [pc("a")], { windowsText: "é".repeat(8192) }, undefined],
    ["a timeout of 9", [pc("a")], { timeout: 9 }, "The timeout is 10 to 600 seconds."],
    ["a timeout of 601", [pc("a")], { timeout: 601 }, "The timeout is 10 to 600 seconds."],
    ["an empty timeout", [pc("a")], { timeout: NaN }, "The timeout is 10 to 600 seconds."],
    ["201 PCs", many(201), {}, "A run covers at most 200 PCs and you chose 201. Clear some, or run it again for the rest."],
    ["200 PCs", many(200), {}, undefined],
  ])("%s", (_, chosen, change, problem) => expect(planProblem(planRun(chosen), { ...form, ...change })).toBe(problem));

  it("sends a Windows and a Mac run as the system, and the count above 10", () => {
    const plan = planRun([...many(10), ...many(1, { mac: true }), pc("old", { capable: false })]);
    expect(manyBody(plan, { ...form, windowsShell: "cmd" })).toEqual({
      runs: [{ shell: "cmd", runAs: "system", text: "Get-Date", hostIds: many(10).map((p) => p.id) }, { shell: "zsh", runAs: "system", text: "date", hostIds: ["m0"] }],
      timeout: 60, confirmCount: 11,
    });
    expect(manyBody(planRun(many(10)), form)).not.toHaveProperty("confirmCount");
  });

  it("keeps the skipped PCs as result rows of their own", () => {
    const rows = skippedRows(planRun([pc("a"), pc("b", { commandsOff: true }), pc("c", { capable: false })]));
    expect(rows.map((r) => [r.hostId, r.state, r.reason])).toEqual([
      ["b", "skipped", "Commands are switched off for Acme."], ["c", "skipped", "This PC's Velmora is too old for commands; update it."]]);
  });

  it.each<[number, number, string]>([[1, 0, "Sent to 1 PC."], [5, 2, "Sent to 5 PCs; 2 skipped."]])("sent to %i with %i skipped", (n, s, text) =>
    expect(sentText(n, s)).toBe(text));
});

describe("the results of a run", () => {
  const r = (state: RunResult["state"], timedOut = false): RunResult => ({ hostId: state, hostName: state, state, timedOut, reason: "", readableBytes: 0, truncated: false, outputDropped: 0, outputIncomplete: false });
  it.each<[RunResult[], string]>([
    [[r("running"), r("waiting"), r("done")], "3 PCs · 1 waiting · 1 running · 1 done"],
    [[r("failed", true), r("failed"), r("cancel_requested"), r("cancelled_unconfirmed"), r("skipped")], "5 PCs · 1 stopping · 1 failed · 1 timed out · 1 skipped · 1 cancelled, not confirmed"],
    [[r("done")], "1 PC · 1 done"],
  ])("summed up %#", (results, text) => expect(summary(results)).toBe(text));

  it("announces the summary at most every 10 s while running, and the end at once", () => {
    const running = [r("running"), r("done")];
    expect(announcement(running, undefined, 0)).toBe("2 PCs · 1 running · 1 done");
    expect(announcement(running, 0, 9999)).toBeUndefined();
    expect(announcement(running, 0, 10_000)).toBe("2 PCs · 1 running · 1 done");
    expect(announcement([r("done"), r("missed")], 0, 1)).toBe("Finished: 2 PCs · 1 done · 1 missed");
  });

  it.each<[number, { status?: number; text: string } | undefined, { delay: number; note?: string }]>([
    [2000, undefined, { delay: 2000 }],
    [16000, undefined, { delay: 2000 }],
    [2000, { text: "Network down" }, { delay: 4000, note: "Some results could not be read: Network down" }],
    [16000, { status: 429, text: "" }, { delay: 30000 }],
    [30000, { text: "x" }, { delay: 30000, note: "Some results could not be read: x" }],
  ])("after %i ms and %j", (last, failure, next) => expect(pollAfter(last, failure)).toEqual(next));
});
