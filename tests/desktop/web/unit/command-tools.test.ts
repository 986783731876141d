import { describe, expect, it } from "vitest";
import {
  actionBody, actionOutcome, cpuText, endable, historyEndText, leftOutText, listFailure, memoryText, personNote, readShellHistory,
  readToolList, searchToolRows, serviceState, sortToolProcesses, startTypeText, toolListNote, type ToolAction, type ToolProcess,
} from "../../../../desktop/web/src/lib/commandTools";

// The rows the installed Host sends: processes with cpu, memory in bytes, startTime; services by state.
const proc = (pid: number, name: string, extra: object = {}) => ({ pid, name, user: "root", cpu: null, memory: null, parent: 1, session: null, startTime: `${pid}00`, ...extra });

describe("reading a tool run's list", () => {
  it.each<[string, unknown, { rows: number; total: number; truncated: boolean } | undefined]>([
    ["no result", null, undefined],
    ["an array instead of an object", [proc(10, "a")], undefined],
    ["rows not an array", { rows: "x", total: 3 }, undefined],
    ["an empty list", { rows: [], total: 0, truncated: false }, { rows: 0, total: 0, truncated: false }],
    ["rows without a pid dropped", { rows: [proc(10, "a"), { name: "b" }, { pid: -1 }, { pid: 1.5 }, "c", null], total: 6 }, { rows: 1, total: 6, truncated: false }],
    ["a total below the rows is raised", { rows: [proc(10, "a"), proc(11, "b")], total: 1 }, { rows: 2, total: 2, truncated: false }],
    ["a total that is not a whole number", { rows: [proc(10, "a")], total: 1e400 }, { rows: 1, total: 1, truncated: false }],
    ["truncated only when exactly true", { rows: [proc(10, "a")], total: 900, truncated: "yes" }, { rows: 1, total: 900, truncated: false }],
    ["a cut list", { rows: [proc(10, "a")], total: 900, truncated: true }, { rows: 1, total: 900, truncated: true }],
  ])("processes: %s", (_, v, want) => {
    const list = readToolList("processes", v);
    expect(list && { rows: list.rows.length, total: list.total, truncated: list.truncated }).toEqual(want);
  });

  it("takes each member of a process only with its type", () => {
    const [p] = readToolList("processes", { rows: [proc(42, "sshd", { cpu: "9", memory: -5, user: 7, startTime: 12 })] })!.rows;
    expect(p).toEqual({ pid: 42, name: "sshd", user: "" });
    const [q] = readToolList("processes", { rows: [proc(43, "", { cpu: 2.25, memory: 2048 })] })!.rows;
    expect(q).toEqual({ pid: 43, name: "PID 43", user: "root", cpu: 2.25, memory: 2048, startTime: "4300" });
  });

  it.each<[unknown, object | undefined]>([
    [{ name: "cron", displayName: "Regular jobs", state: "running", startType: "automatic", pid: 9 }, { name: "cron", displayName: "Regular jobs", state: "running", startType: "automatic" }],
    [{ name: "ssh", state: 4 }, { name: "ssh", displayName: "ssh", state: "unknown", startType: "" }],
    [{ displayName: "No name", state: "running" }, undefined],
    [{ name: "" }, undefined],
  ])("a service row %j", (row, want) => expect(readToolList("services", { rows: [row] })!.rows[0]).toEqual(want));
});

describe("the lists as shown", () => {
  const rows: ToolProcess[] = [
    { pid: 7, name: "b", user: "ann", cpu: 1, memory: 10 },
    { pid: 5, name: "A", user: "bob" },
    { pid: 9, name: "c", user: "ann", cpu: 30, memory: 5 },
    { pid: 3, name: "a", user: "root", cpu: 1 },
  ];
  it.each<["cpu" | "memory" | "name", number[]]>([
    ["cpu", [9, 3, 7, 5]],
    ["memory", [7, 9, 3, 5]],
    ["name", [3, 5, 7, 9]],
  ])("sorted by %s, unknown last", (by, pids) => expect(sortToolProcesses(rows, by).map((p) => p.pid)).toEqual(pids));

  it.each<[string, number[]]>([["ANN", [7, 9]], ["9", [9]], ["  a ", [7, 5, 9, 3]], ["zzz", []]])("processes matching %j", (q, pids) =>
    expect(searchToolRows("processes", rows, q).map((p) => (p as ToolProcess).pid)).toEqual(pids));

  it("matches services by name, display name or state", () => {
    const services = [{ name: "cron", displayName: "Jobs", state: "running", startType: "" }, { name: "ssh", displayName: "Secure shell", state: "stopped", startType: "" }];
    expect(searchToolRows("services", services, "stopped").length).toBe(1);
    expect(searchToolRows("services", services, "secure").length).toBe(1);
    expect(searchToolRows("services", services, "CRON").length).toBe(1);
  });

  const list = (n: number, total = n, truncated = false) => ({ rows: Array.from({ length: n }, (_, i) => i), total, truncated });
  it.each<[string, ReturnType<typeof list>, number, string, string | undefined]>([
    ["a short list", list(3), 3, "", undefined],
    ["200 rows exactly", list(200), 200, "", undefined],
    ["more than 200", list(201), 201, "", "Showing 200 of 201. Search to narrow the list."],
    ["more than 200 of a cut list", list(500, 900, true), 500, "", "Showing 200 of 500. Search to narrow the list. The PC sent the first 500 of 900."],
    ["a cut list that fits", list(150, 900, true), 150, "", "The PC sent the first 150 of 900."],
    ["nothing matches the search", list(12), 0, " sql ", "No processes match \"sql\". Clear the search to see all 12."],
    ["nothing reported", list(0), 0, "", "The PC reported no processes."],
  ])("%s", (_, l, matched, search, note) => expect(toolListNote("processes", l, matched, search)).toBe(note));

  it.each<[number | undefined, string]>([
    [undefined, "—"], [-1, "—"], [0, "0 KB"], [1536, "2 KB"], [1048575, "1024 KB"], [1048576, "1 MB"], [1610612736, "1.5 GB"], [1073741823, "1024 MB"], [1073741824, "1.0 GB"],
  ])("memory %s", (bytes, text) => expect(memoryText(bytes)).toBe(text));

  it.each<[number | undefined, string]>([[undefined, "—"], [0, "0.0 %"], [12.34, "12.3 %"]])("CPU %s", (cpu, text) => expect(cpuText(cpu)).toBe(text));

  it.each<[string, string, string]>([
    ["running", "Running", "success"], ["stopped", "Stopped", "plain"], ["paused", "Paused", "plain"], ["weird", "Unknown", "plain"], ["constructor", "Unknown", "plain"],
  ])("service state %s", (state, label, style) => expect(serviceState(state)).toEqual({ label, style }));

  it.each<[string, string]>([
    ["automatic", "Automatic"], ["automaticDelayed", "Automatic (delayed)"], ["manual", "Manual"], ["disabled", "Disabled"], ["boot", "Boot / system"],
    ["unknown", "—"], ["", "—"], ["on-demand", "on-demand"],
  ])("start type %j", (raw, text) => expect(startTypeText(raw)).toBe(text));

  it.each<[number, boolean]>([[0, false], [4, false], [5, true]])("End task for PID %i: %s", (pid, offered) =>
    expect(endable({ pid, name: "x", user: "" })).toBe(offered));
});

describe("actions on a process or a service", () => {
  const end: ToolAction = { tool: "end_process", pid: 4242, startTime: "99", name: "notepad.exe" };
  const stop: ToolAction = { tool: "service_stop", name: "Spooler", display: "Print Spooler" };
  const restart: ToolAction = { tool: "service_restart", name: "Spooler", display: "Print Spooler" };
  it.each<[ToolAction, Record<string, unknown>]>([
    [end, { tool: "end_process", pid: 4242, startTime: "99", name: "notepad.exe", confirm: "typed" }],
    [stop, { tool: "service_stop", name: "Spooler", confirm: "typed" }],
    [restart, { tool: "service_restart", name: "Spooler" }],
    [{ tool: "service_start", name: "Spooler", display: "Print Spooler" }, { tool: "service_start", name: "Spooler" }],
  ])("the body of %j", (a, body) => expect(actionBody(a, "typed")).toEqual(body));

  it.each<[ToolAction, Parameters<typeof actionOutcome>[1], string]>([
    [end, { state: "done", timeout: 60 }, "notepad.exe (PID 4242) ended."],
    [stop, { state: "done", timeout: 60 }, "Print Spooler stopped."],
    [restart, { state: "failed", exitCode: 5, reason: "Access denied", timeout: 60 }, "Restarting Print Spooler did not go through. Failed. Exit code 5. Access denied"],
    [end, { state: "missed", timeout: 60 }, "Ending notepad.exe (PID 4242) did not go through. Missed. The PC did not start it within 10 minutes."],
    [stop, undefined, "Stopping Print Spooler could not be followed. Refresh the list to see where it stands."],
  ])("%j ending as %j", (a, result, text) => expect(actionOutcome(a, result)).toBe(text));

  it.each<[Parameters<typeof listFailure>[1], string]>([
    [{ unreadable: true }, "The services list could not be read: it may be damaged, or the output key may have changed. Press Refresh to read the PC again."],
    [{ error: "Too many commands or lists in the last 10 minutes. Wait a little, then try again." }, "Too many commands or lists in the last 10 minutes. Wait a little, then try again. Press Refresh to read the services again."],
    [{ ended: { state: "skipped", reason: "Commands are off.", timeout: 60 } }, "The services list could not be read. Skipped. Commands are off."],
  ])("a failed read %j", (why, text) => expect(listFailure("services", why)).toBe(text));
});

describe("reading the shell history", () => {
  it.each<[string, unknown, ReturnType<typeof readShellHistory>]>([
    ["nothing", undefined, undefined],
    ["people not a list", { people: {} }, undefined],
    ["nobody", { people: [] }, { people: [], leftOut: 0 }],
    ["a person read", { people: [{ user: "ann", shell: "zsh", lines: ["ls", 5, "cd /"], redacted: 2, truncated: true }], leftOut: 3 },
      { people: [{ user: "ann", shell: "zsh", lines: ["ls", "cd /"], redacted: 2, truncated: true }], leftOut: 3 }],
    ["a person skipped", { people: [{ user: "bob", shell: "powershell", skipped: "A folder on the way is a link" }] },
      { people: [{ user: "bob", shell: "powershell", skipped: "A folder on the way is a link", lines: [], redacted: 0, truncated: false }], leftOut: 0 }],
    ["people without a user dropped, bad counts zero", { people: [{ shell: "zsh" }, null, { user: "", lines: [] }, { user: "c", redacted: -1, lines: "ls" }], leftOut: -4 },
      { people: [{ user: "c", shell: "", lines: [], redacted: 0, truncated: false }], leftOut: 0 }],
  ])("%s", (_, v, want) => expect(readShellHistory(v)).toEqual(want));

  it.each<[number, boolean, string]>([[0, false, ""], [1, false, "1 likely secret hidden"], [3, true, "3 likely secrets hidden · older lines left out"], [0, true, "older lines left out"]])(
    "a note for %i secrets, cut %s", (redacted, truncated, text) => expect(personNote({ user: "u", shell: "zsh", lines: [], redacted, truncated })).toBe(text));

  it.each<[number, string]>([[1, "1 more history not read: the answer was full."], [4, "4 more histories not read: the answer was full."]])("%i left out", (n, text) =>
    expect(leftOutText(n)).toBe(text));

  it.each<[Parameters<typeof historyEndText>[0], string]>([
    [{ state: "failed", timedOut: false, reason: "No profiles" }, "The history could not be read: No profiles"],
    [{ state: "failed", timedOut: false, reason: "" }, "The history could not be read: the PC did not say why"],
    [{ state: "skipped", timedOut: false, reason: "Shell history is off for this client" }, "Skipped: Shell history is off for this client"],
    [{ state: "cancelled", timedOut: false, reason: "" }, "Cancelled: the history was not read"],
  ])("a read ending %j", (result, text) => expect(historyEndText(result)).toBe(text));
});

// A seeded generator of JSON-like values: whatever a PC's answer holds, the readers
// throw nothing and keep only rows of the right types.
function randomValue(rand: () => number, depth = 0): unknown {
  const pick = Math.floor(rand() * 9);
  if (depth > 3 || pick < 3) return [null, true, -1, 2 ** 60, 0.5, "", "running", "x".repeat(3000), 1e309][Math.floor(rand() * 9)];
  if (pick < 5) return Array.from({ length: Math.floor(rand() * 6) }, () => randomValue(rand, depth + 1));
  const keys = ["rows", "total", "truncated", "pid", "name", "user", "cpu", "memory", "startTime", "state", "people", "lines", "redacted", "skipped", "leftOut", "shell", "__proto__"];
  return Object.fromEntries(Array.from({ length: Math.floor(rand() * 6) }, () => [keys[Math.floor(rand() * keys.length)], randomValue(rand, depth + 1)]));
}

describe("random answers", () => {
  it("never throw, and every row kept is well formed", () => {
    let seed = 70;
    const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    for (let i = 0; i < 3000; i += 1) {
      const v = rand() < 0.5 ? { rows: randomValue(rand), total: randomValue(rand), people: randomValue(rand), leftOut: randomValue(rand) } : randomValue(rand);
      const p = readToolList("processes", v);
      const s = readToolList("services", v);
      const h = readShellHistory(v);
      for (const row of p?.rows ?? []) expect(Number.isSafeInteger(row.pid) && row.pid >= 0 && typeof row.name === "string").toBe(true);
      for (const row of s?.rows ?? []) expect(typeof row.name === "string" && row.name.length > 0 && row.name.length <= 256).toBe(true);
      if (p) expect(p.total).toBeGreaterThanOrEqual(p.rows.length);
      for (const person of h?.people ?? []) expect(person.lines.every((l) => typeof l === "string") && Number.isSafeInteger(person.redacted)).toBe(true);
      if (p) expect(() => toolListNote("processes", p, searchToolRows("processes", p.rows, "a").length, "a")).not.toThrow();
    }
  });
});
