import { describe, expect, it } from "vitest";
import {
  GONE_TEXT, UNREADABLE, followRun, outputText, readCommandRun, readCommandRuns, runAsLabel, runningFor, toolName, whyNoCommands,
  type Followed,
} from "../../../../desktop/web/src/lib/commands";
import { ApiError } from "../../../../desktop/web/src/lib/errors";

describe("why a PC cannot run commands", () => {
  const pc = { installed: true, capabilities: ["commands", "tools"] };
  const acme = { name: "Acme" };
  it.each<[string, object, object | undefined, boolean, boolean, string | undefined]>([
    ["a capable online PC", pc, acme, true, false, undefined],
    ["a Pellwin PC", { ...pc, pellwin: true }, acme, true, false, "Only an installed, enrolled PC runs commands without a session."],
    ["a PC not installed", { capabilities: ["commands"] }, acme, true, false, "Only an installed, enrolled PC runs commands without a session."],
    ["an integrated PC", { ...pc, integrated: true }, acme, true, false, "This PC is managed by Quessar, which runs its own tasks."],
    ["a stopped client", pc, { ...acme, stopped: true }, true, false, "Remote access to this client is stopped."],
    ["a client with commands off", pc, { ...acme, commandsAllowed: false }, true, false, "Commands are switched off for Acme. An administrator can switch them on in the client's policy."],
    ["an offline PC", pc, acme, false, false, "This PC is offline. Commands run only while it is online."],
    ["an old PC, commands", { installed: true }, acme, true, false, "This PC's Velmora is too old for commands; update it."],
    ["an old PC, tools", { installed: true, capabilities: ["commands"] }, acme, true, true, "This PC's Velmora is too old to list processes and services; update it."],
    ["an old offline PC is too old first", { installed: true }, acme, false, false, "This PC's Velmora is too old for commands; update it."],
  ])("%s", (_, host, client, online, tools, why) => expect(whyNoCommands(host, client as never, online, tools)).toBe(why));
});

describe("names of runs", () => {
  it.each<[string, "powershell" | "cmd" | "zsh", string, string | undefined, string]>([
    ["system on Windows", "powershell", "system", undefined, "SYSTEM"],
    ["system on a Mac", "zsh", "system", undefined, "root"],
    ["a known session", "cmd", "user", "ACME\\jsmith (session 2)", "as ACME\\jsmith"],
    ["an unknown session", "powershell", "user", undefined, "as the signed-in person"],
  ])("run as %s", (_, shell, runAs, name, text) => expect(runAsLabel(shell, runAs, name)).toBe(text));

  it.each<[unknown, unknown, string]>([
    ["end_process", JSON.stringify({ name: "notepad.exe", pid: 4242 }), "Ended a process: notepad.exe (PID 4242)"],
    ["service_stop", JSON.stringify({ name: "Spooler" }), "Stopped a service: Spooler"],
    ["processes", "not json", "Listed processes"],
    ["format_disk", undefined, "A tool"],
    [7, "{\"pid\": 3}", "A tool"],
  ])("tool %j", (tool, preview, text) => expect(toolName(tool, preview)).toBe(text));

  it.each<[number, string]>([[0, "0 s"], [59_999, "59 s"], [61_000, "1 min 1 s"], [-5, "0 s"]])("running for %s ms", (ms, text) => expect(runningFor(ms)).toBe(text));
});

describe("reading command runs", () => {
  it.each<[string, unknown]>([["no id", { kind: "command" }], ["an empty id", { id: "" }], ["null", null], ["a number", 4]])(
    "refuses %s", (_, v) => expect(readCommandRun(v)).toBeUndefined());

  it("defaults what it cannot read and drops unusable results", () => {
    const r = readCommandRun({ id: "r", shell: "bash", runAs: "root", timeout: 9000, state: "active", results: [
      { hostId: "h", state: "running", readableBytes: -3, outputDropped: "lots", exitCode: 1.5 }, { hostId: "x", state: "nope" }, "junk",
    ] })!;
    expect(r).toMatchObject({ shell: "powershell", runAs: "system", timeout: 60, active: true, kind: "command" });
    expect(r.results).toEqual([expect.objectContaining({ hostId: "h", hostName: "h", readableBytes: 0, outputDropped: 0 })]);
    expect(r.results[0].exitCode).toBeUndefined();
  });

  it("reads a bare list or a runs member", () => {
    expect(readCommandRuns([{ id: "a" }, {}]).map((r) => r.id)).toEqual(["a"]);
    expect(readCommandRuns({ runs: [{ id: "b" }] }).map((r) => r.id)).toEqual(["b"]);
    expect(readCommandRuns({ runs: 3 })).toEqual([]);
  });

  it("keeps an output's lines and drops characters that reorder or hide text", () =>
    expect(outputText("a\r\nb\u202ec\td\u0007\r")).toBe("a\nbc\td\n"));
});

// A scripted server: each answer in turn, an Error to fail with, and what was asked.
function scripted(answers: unknown[]) {
  const asked: number[] = [], slept: number[] = [], seen: Followed[] = [];
  let stop = false;
  const io = {
    get: async (from: number) => {
      asked.push(from);
      const a = answers.shift();
      if (a === undefined) { stop = true; return {}; }
      if (a instanceof Error) throw a;
      return a;
    },
    sleep: async (ms: number) => { slept.push(ms); }, visible: async () => {}, stopped: () => stop,
    update: (f: Followed) => { seen.push(f); },
  };
  return { io, asked, slept, seen };
}
const run = (state: string) => ({ id: "r", state: "active", results: [{ hostId: "h", state, readableBytes: 10 }] });
const chunk = (from: number, data: string, readableBytes = 10) => ({ from, next: from + data.length, data, readableBytes });

describe("following a run's output", () => {
  it("asks from the kept offset each second and stops once a final run is read to its end", async () => {
    const s = scripted([
      { run: run("running"), output: chunk(0, "hello") },
      { run: run("running"), output: chunk(3, "stale") },
      { run: run("done"), output: chunk(5, "12345") },
    ]);
    const f = await followRun("h", s.io);
    expect(s.asked).toEqual([0, 5, 5]);
    expect(s.slept).toEqual([1000, 1000]);
    expect(f.output.text).toBe("hello12345");
    expect(f.ended).toBe(true);
  });

  it("asks again at once while a finished run still has output to read", async () => {
    const s = scripted([{ run: run("done"), output: chunk(0, "abc") }, { run: run("done"), output: chunk(3, "defghij") }]);
    const f = await followRun("h", s.io);
    expect(s.slept).toEqual([]);
    expect(f.output.text).toBe("abcdefghij");
  });

  it.each<[string, Error, string]>([
    ["a gone run", new ApiError("Not found", 404), GONE_TEXT],
    ["a changed key", new ApiError("Conflict", 409), UNREADABLE],
    ["an undecryptable output", new Error("The output could not be read"), UNREADABLE],
  ])("ends on %s", async (_, error, text) => {
    const s = scripted([error, { run: run("running") }]);
    const f = await followRun("h", s.io);
    expect(f).toMatchObject({ ended: true, status: text });
    expect(s.asked).toEqual([0]);
  });

  it("pauses twice as long after each refusal, up to 30 s, and says so", async () => {
    const busy = () => new ApiError("slow down", 429);
    const s = scripted([busy(), busy(), busy(), busy(), busy(), busy(), new ApiError("boom", 500), { run: run("done") }]);
    const f = await followRun("h", s.io);
    expect(s.slept).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    expect(s.seen.map((x) => x.status)).toContain("The server asked for a pause. Trying again in 16 s.");
    expect(s.seen.map((x) => x.status)).toContain("The result could not be read: boom");
    expect(f.status).toBe("");
  });

  it("survives random answers without an exception and never goes back on its offset", async () => {
    let seed = 11;
    const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    const pick = <T,>(xs: T[]) => xs[Math.floor(rand() * xs.length)];
    const junk = () => pick<unknown>([null, 7, "x", [], {}, -1, 1e308, NaN, { from: -1 }, { from: 0, next: 1e20, data: "x" }]);
    for (let n = 0; n < 200; n++) {
      const answers = Array.from({ length: 12 }, () => pick<unknown>([
        junk(), { run: junk(), output: junk() }, { run: run(pick(["running", "done", "weird"])), output: chunk(Math.floor(rand() * 8), "ab") },
        { run: { id: "r", results: junk() } }, new ApiError("x", pick([404, 409, 429, 500, 0])),
      ]));
      const s = scripted(answers);
      const f = await followRun("h", s.io);
      for (let i = 1; i < s.asked.length; i++) expect(s.asked[i]).toBeGreaterThanOrEqual(s.asked[i - 1]);
      expect(f.output.text.length).toBeLessThanOrEqual(f.output.next);
    }
  });
});
