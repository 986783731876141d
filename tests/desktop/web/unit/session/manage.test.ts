import { describe, expect, it } from "vitest";
import {
  CLOSED, DWORD_TEXT, ENDED, KEY_HAS_SUBKEYS, ManageClient, QWORD_TEXT, accessibilityPane, cardSize, cleanupResultText, commandEndText,
  deleteKeyBlocked, editableKind, installDate, listPages, listSize, macPermissionSteps, moreRowsText, parseRegistryData, readApp,
  readCleanupScan, readCommandOutput, readEvent, readPrinter, readProcess, readRegistryListing, readService, registryParent, registryPath,
  requestId, searchRows, sortProcesses, supportPageUrl, timeLimit, uninstallResultText, utcOffset, type ProcessRow,
  REQUEST_FAILED, SCRIPT_GROUPS, readScripts,
} from "../../../../../desktop/web/src/lib/session/manage";
import { seeded } from "./random";

// A fake session: what the panel sends, and a way to answer as the PC.
function fakeSession(failSend?: string) {
  const sent: Record<string, unknown>[] = [];
  let handler: ((m: Record<string, unknown>) => void) | undefined;
  let unsubscribed = false;
  const client = new ManageClient(
    (c) => { sent.push(c); return failSend ? Promise.reject(failSend) : Promise.resolve(); },
    (h) => { handler = h; return () => { unsubscribed = true; }; },
    () => 1_700_000_000_000,
  );
  return { client, sent, deliver: (m: Record<string, unknown>) => handler?.(m), unsubscribed: () => unsubscribed };
}

describe("request ids", () => {
  it("are m, the time in base 36, a dash and a counter that grows", () => {
    const a = requestId(1_700_000_000_000), b = requestId(1_700_000_000_000);
    expect(a).toMatch(/^mloyw3v28-\d+$/);
    expect(Number(b.split("-")[1])).toBe(Number(a.split("-")[1]) + 1);
  });
});

describe("ManageClient", () => {
  it("sends a manage command and resolves with the answer of its own id, in any order", async () => {
    const s = fakeSession();
    const first = s.client.call("processList", { offset: 0 });
    const second = s.client.call("serviceList", { offset: 0 });
    expect(s.sent[0]).toMatchObject({ type: "manage", op: "processList", offset: 0 });
    s.deliver({ type: "manageResult", requestId: s.sent[1].requestId, value: "services" });
    s.deliver({ type: "manageResult", requestId: "m0-999999", value: "ignored" });
    s.deliver({ type: "manageResult", requestId: s.sent[0].requestId, value: "processes" });
    await expect(first).resolves.toBe("processes");
    await expect(second).resolves.toBe("services");
    expect(s.client.pending()).toBe(0);
  });

  it.each<[string, (s: ReturnType<typeof fakeSession>) => void, string]>([
    ["an answer's error", (s) => s.deliver({ type: "manageResult", requestId: s.sent[0].requestId, error: "Access is denied" }), "Access is denied"],
    ["the session's end", (s) => s.deliver({ type: "ended" }), ENDED],
    ["the panel's closing", (s) => s.client.close(), CLOSED],
  ])("rejects on %s", async (_, act, text) => {
    const s = fakeSession();
    const p = s.client.call("processEnd", { pid: 10, name: "x" });
    act(s);
    await expect(p).rejects.toBe(text);
  });

  it("rejects at once when the command cannot be sent", async () => {
    const s = fakeSession("The session is not connected");
    await expect(s.client.call("processList")).rejects.toBe("The session is not connected");
    expect(s.client.pending()).toBe(0);
  });

  it("stops listening when closed and refuses later calls", async () => {
    const s = fakeSession();
    s.client.close();
    expect(s.unsubscribed()).toBe(true);
    await expect(s.client.call("processList")).rejects.toBe(CLOSED);
  });

  it("pages a list through the session", async () => {
    const s = fakeSession();
    const all = s.client.list("serviceList");
    await Promise.resolve();
    s.deliver({ type: "manageResult", requestId: s.sent[0].requestId, value: { items: [1, 2], next: 2 } });
    await new Promise((r) => setTimeout(r, 0));
    expect(s.sent[1]).toMatchObject({ op: "serviceList", offset: 2 });
    s.deliver({ type: "manageResult", requestId: s.sent[1].requestId, value: { items: [3] } });
    await expect(all).resolves.toEqual([1, 2, 3]);
  });
});

describe("malformed manageResult messages", () => {
  // What the panel's waiting request ends with: "pending" when it is still waiting.
  const outcome = async (message: (id: unknown) => Record<string, unknown>) => {
    const s = fakeSession();
    const p = s.client.call("processList", { offset: 0 });
    let settled: unknown = "pending";
    p.then((v) => { settled = { value: v }; }, (e) => { settled = { error: e }; });
    s.deliver(message(s.sent[0].requestId));
    await new Promise((r) => setTimeout(r, 0));
    return settled;
  };
  it.each<[string, (id: unknown) => Record<string, unknown>, unknown]>([
    ["another request's id", () => ({ type: "manageResult", requestId: "m0-0", value: 1 }), "pending"],
    ["an id that is a number", () => ({ type: "manageResult", requestId: 7, value: 1 }), "pending"],
    ["no id", () => ({ type: "manageResult", value: 1 }), "pending"],
    ["the type in other case", (id) => ({ type: "ManageResult", requestId: id, value: 1 }), "pending"],
    ["another message type", (id) => ({ type: "fileResult", requestId: id, value: 1 }), "pending"],
    ["no type", (id) => ({ requestId: id, value: 1 }), "pending"],
    ["a value", (id) => ({ type: "manageResult", requestId: id, value: { items: [] } }), { value: { items: [] } }],
    ["no value and no error", (id) => ({ type: "manageResult", requestId: id }), { value: undefined }],
    ["a null error and a value", (id) => ({ type: "manageResult", requestId: id, error: null, value: 3 }), { value: 3 }],
    ["an error and a value", (id) => ({ type: "manageResult", requestId: id, error: "Access is denied", value: 3 }), { error: "Access is denied" }],
    ["an empty error", (id) => ({ type: "manageResult", requestId: id, error: "" }), { error: REQUEST_FAILED }],
    ["a blank error", (id) => ({ type: "manageResult", requestId: id, error: " \u0000\t " }), { error: REQUEST_FAILED }],
    ["an error that is a number", (id) => ({ type: "manageResult", requestId: id, error: 5 }), { error: REQUEST_FAILED }],
    ["an error that is an object", (id) => ({ type: "manageResult", requestId: id, error: { message: "x" } }), { error: REQUEST_FAILED }],
    ["an error that is false", (id) => ({ type: "manageResult", requestId: id, error: false }), { error: REQUEST_FAILED }],
    ["an error with control characters", (id) => ({ type: "manageResult", requestId: id, error: "Access\u0007 is\ndenied" }), { error: "Access is denied" }],
    ["an end with a request id", (id) => ({ type: "ended", requestId: id }), { error: ENDED }],
  ])("%s", async (_, message, want) => {
    expect(await outcome(message)).toEqual(want);
  });

  it("takes one answer per request; a second with the same id is ignored", async () => {
    const s = fakeSession();
    const p = s.client.call("processList");
    s.deliver({ type: "manageResult", requestId: s.sent[0].requestId, value: 1 });
    s.deliver({ type: "manageResult", requestId: s.sent[0].requestId, error: "late" });
    await expect(p).resolves.toBe(1);
    expect(s.client.pending()).toBe(0);
  });
});

describe("malformed rows", () => {
  const readers: [string, (v: unknown) => unknown][] = [
    ["process", readProcess], ["service", readService], ["app", readApp], ["printer", readPrinter], ["event", readEvent],
  ];
  const junk: unknown[] = [null, undefined, 0, -1, "row", true, [], [1, 2], () => 1, Object.create(null)];
  it.each(readers.flatMap(([name, read]) => junk.slice(0, 9).map((row) => [name, read, row] as const)))(
    "a %s row %j that is no object is dropped", (_, read, row) => {
      expect(read(row)).toBeUndefined();
    });

  it.each<[string, unknown, unknown]>([
    ["a pid beyond a safe integer", { pid: 2 ** 60 }, undefined],
    ["a pid that is not whole", { pid: 4.5 }, undefined],
    ["a pid that is NaN", { pid: Number.NaN }, undefined],
    ["a name that is an object", { pid: 9, name: { a: 1 } }, { pid: 9, name: "PID 9", user: "", session: undefined, memory: undefined, cpu: 0 }],
    ["a cpu that is infinite", { pid: 9, cpu: Infinity }, { pid: 9, name: "PID 9", user: "", session: undefined, memory: undefined, cpu: 0 }],
    ["a memory that is negative", { pid: 9, memory: -5, session: "1" }, { pid: 9, name: "PID 9", user: "", session: undefined, memory: undefined, cpu: 0 }],
    ["control characters in the name", { pid: 9, name: "a\u0000b\u202Ec" }, { pid: 9, name: "a b c", user: "", session: undefined, memory: undefined, cpu: 0 }],
  ])("a process with %s", (_, row, want) => {
    expect(readProcess(row)).toEqual(want);
  });

  it.each<[string, unknown, unknown]>([
    ["an empty name", { name: "" }, undefined],
    ["a name that is a number", { name: 5 }, undefined],
    ["a start type from the prototype", { name: "s", startType: "__proto__" }, { name: "s", displayName: "s", state: "unknown", startType: "—" }],
    ["a state that is no text", { name: "s", state: 1, displayName: ["x"] }, { name: "s", displayName: "s", state: "unknown", startType: "—" }],
  ])("a service with %s", (_, row, want) => {
    expect(readService(row)).toEqual(want);
  });

  it.each<[string, unknown, unknown]>([
    ["an empty id", { id: "" }, undefined],
    ["an id that is a number", { id: 3 }, undefined],
    ["a size that is not whole", { id: "u:x", size: 1.5 }, { id: "u:x", name: "u:x", version: "", publisher: "", installed: "—", size: undefined, perUser: false, kind: "none" }],
    ["a date of nine digits", { id: "u:x", installDate: "202401311" }, { id: "u:x", name: "u:x", version: "", publisher: "", installed: "—", size: undefined, perUser: false, kind: "none" }],
    ["a per-user flag that is a text", { id: "u:x", perUser: "true" }, { id: "u:x", name: "u:x", version: "", publisher: "", installed: "—", size: undefined, perUser: false, kind: "none" }],
  ])("an app with %s", (_, row, want) => {
    expect(readApp(row)).toEqual(want);
  });

  it.each<[string, unknown, unknown]>([
    ["no name", { driver: "d" }, undefined],
    ["jobs that are a text", { name: "P", jobs: "3" }, { name: "P", driver: "", port: "", status: "", jobs: 0, isDefault: false, connection: false }],
    ["a default flag that is a number", { name: "P", isDefault: 1 }, { name: "P", driver: "", port: "", status: "", jobs: 0, isDefault: false, connection: false }],
  ])("a printer with %s", (_, row, want) => {
    expect(readPrinter(row)).toEqual(want);
  });

  it.each<[string, unknown, unknown]>([
    ["nothing in it", {}, { time: undefined, level: "Error", source: "", id: 0, message: "" }],
    ["a time that is a text", { time: "5", id: -3 }, { time: undefined, level: "Error", source: "", id: 0, message: "" }],
    ["a message that is no text", { message: { a: 1 }, level: 4 }, { time: undefined, level: "Error", source: "", id: 0, message: "" }],
  ])("an event with %s", (_, row, want) => {
    expect(readEvent(row)).toEqual(want);
  });

  it.each<[string, unknown, unknown]>([
    ["targets that are no list", { targets: { id: "userTemp" }, drives: "C:" }, { targets: [], drives: [] }],
    ["a target with counts that are texts", { targets: [{ id: "windowsTemp", available: "yes", files: "3", bytes: -1 }] },
      { targets: [{ id: "windowsTemp", available: false, files: 0, partial: false, bytes: 0, error: undefined }], drives: [] }],
    ["a target id from the prototype", { targets: [{ id: "toString", available: true }] }, { targets: [], drives: [] }],
    ["a drive with sizes that are no numbers", { drives: [{ drive: "D:", freeBytes: "1", totalBytes: null }] },
      { targets: [], drives: [{ drive: "D:", label: "", freeBytes: 0, totalBytes: 0 }] }],
  ])("a cleanup scan with %s", (_, answer, want) => {
    expect(readCleanupScan(answer)).toEqual(want);
  });

  it.each<[string, unknown[], unknown]>([
    ["rows that are no objects", [null, 1, "key", []], { subkeys: [], values: [] }],
    ["a key with an empty name", [{ kind: "key", name: "" }], { subkeys: [], values: [] }],
    ["a value with a type that is no text", [{ kind: "value", name: "v", type: 4, data: { x: 1 } }],
      { subkeys: [], values: [{ name: "v", type: "unknown", data: "", truncated: false, error: undefined }] }],
    ["a value with control characters in its type", [{ kind: "value", name: "v", type: "REG_\u0000SZ", data: "d", truncated: "yes" }],
      { subkeys: [], values: [{ name: "v", type: "REG_ SZ", data: "d", truncated: false, error: undefined }] }],
    ["a list whose items are not texts", [{ kind: "value", name: "m", type: "REG_MULTI_SZ", data: [1, null, "a"] }],
      { subkeys: [], values: [{ name: "m", type: "REG_MULTI_SZ", data: "1 |  | a", truncated: false, error: undefined }] }],
  ])("a registry listing with %s", (_, rows, want) => {
    expect(readRegistryListing(rows)).toEqual(want);
  });

  it("survives random answers: no exception, and what is read has its type", () => {
    const r = seeded(116);
    const atom = (): unknown => [null, true, -1, 0, 2 ** 53, 1.5, Number.NaN, "", "x\u0000y", "__proto__", "running"][r.int(11)];
    const value = (depth: number): unknown => {
      const k = r.int(depth > 2 ? 1 : 4);
      if (k === 0) return atom();
      if (k === 1) return Array.from({ length: r.int(4) }, () => value(depth + 1));
      const keys = ["pid", "name", "id", "items", "next", "targets", "drives", "kind", "type", "data", "error", "state", "startType", "memory", "cpu", "drive", "totalBytes"];
      return Object.fromEntries(Array.from({ length: r.int(6) }, () => [keys[r.int(keys.length)], value(depth + 1)]));
    };
    for (let n = 0; n < 3000; n++) {
      const v = value(0);
      const p = readProcess(v);
      if (p) expect(Number.isSafeInteger(p.pid) && p.pid >= 0 && Number.isFinite(p.cpu)).toBe(true);
      readService(v); readApp(v); readPrinter(v); readEvent(v);
      const scan = readCleanupScan(v);
      for (const d of scan.drives) expect(d.freeBytes <= d.totalBytes).toBe(true);
      readRegistryListing(Array.isArray(v) ? v : [v]);
      const o = readCommandOutput(v, 7);
      expect(o.next >= 7).toBe(true);
      readScripts(v, r.int(2) === 0);
    }
  });
});

describe("console scripts", () => {
  it("offers my scripts, then the built-in one, then the library", () => {
    expect(SCRIPT_GROUPS).toEqual(["My scripts", "Built in", "Script library"]);
  });

  it.each<[string, unknown, boolean, unknown]>([
    ["a list, sorted by name", [{ id: "2", name: "beta", shell: "cmd", text: "b" }, { id: "1", name: "Alpha", text: "a" }], true,
      [{ id: "1", name: "Alpha", shell: "powerShell", text: "a", statement: undefined, own: true },
        { id: "2", name: "beta", shell: "cmd", text: "b", statement: undefined, own: true }]],
    ["the library's with their statements", { scripts: [{ id: "s", name: "S", text: "t", statement: "signed" }] }, false,
      [{ id: "s", name: "S", shell: "powerShell", text: "t", statement: "signed", own: false }]],
    ["own scripts never carry a statement", { items: [{ id: "s", text: "t", statement: "signed" }] }, true,
      [{ id: "s", name: "s", shell: "powerShell", text: "t", statement: undefined, own: true }]],
    ["rows without an id or a text dropped", [{ id: "", text: "t" }, { id: "x" }, { id: 3, text: "t" }, null, "s"], true, []],
    ["a name cut to 120 characters", [{ id: "n", name: "n".repeat(200), text: "t" }], true,
      [{ id: "n", name: `${"n".repeat(119)}…`, shell: "powerShell", text: "t", statement: undefined, own: true }]],
    ["an answer that is no list", { scripts: "none" }, false, []],
  ])("reads %s", (_, answer, own, want) => {
    expect(readScripts(answer, own)).toEqual(want);
  });
});

describe("list paging", () => {
  const pages = (answer: (offset: number) => unknown) => {
    const offsets: number[] = [];
    return { offsets, run: listPages((o) => { offsets.push(o); return Promise.resolve(answer(o)); }) };
  };
  it.each<[string, (o: number) => unknown, number[], number]>([
    ["stops without next", () => ({ items: [1] }), [0], 1],
    ["follows next", (o) => ({ items: [o], next: o < 4 ? o + 2 : undefined }), [0, 2, 4], 3],
    ["a repeated next stops after that page", (o) => ({ items: [o], next: o === 0 ? 5 : 5 }), [0, 5], 2],
    ["a next behind the offset stops", (o) => ({ items: [o], next: o === 0 ? 3 : 1 }), [0, 3], 2],
    ["a next that is no number stops", () => ({ items: [1], next: "7" }), [0], 1],
    ["at most 100 pages", (o) => ({ items: [o], next: o + 1 }), Array.from({ length: 100 }, (_, i) => i), 100],
    ["a malformed answer gives nothing", () => "nonsense", [0], 0],
    ["items that are no list are skipped", () => ({ items: { a: 1 } }), [0], 0],
  ])("%s", async (_, answer, offsets, count) => {
    const p = pages(answer);
    expect(await p.run).toHaveLength(count);
    expect(p.offsets).toEqual(offsets);
  });

  it("shows at most 400 rows and says so", () => {
    expect(moreRowsText(400)).toBeUndefined();
    expect(moreRowsText(401)).toBe("Showing 400 of 401. Search to narrow the list.");
  });
});

describe("registry values", () => {
  it.each<[string, string, unknown]>([
    ["dword", "0", 0],
    ["dword", "4294967295", 4294967295],
    ["dword", "0xFFFFFFFF", 4294967295],
    ["dword", " 0x1a ", 26],
    ["qword", "9007199254740991", 9007199254740991],
    ["qword", "0x1F", 31],
    ["sz", " as typed ", " as typed "],
    ["expandSz", "%TEMP%", "%TEMP%"],
    ["multiSz", "a\r\n\nb\n", ["a", "b"]],
  ])("%s %j is written as %j", (kind, text, data) => {
    expect(parseRegistryData(kind, text)).toEqual({ value: { kind, data } });
  });

  it.each<[string, string, string]>([
    ["dword", "0x100000000", DWORD_TEXT],
    ["dword", "4294967296", DWORD_TEXT],
    ["dword", "-1", DWORD_TEXT],
    ["dword", "1.5", DWORD_TEXT],
    ["dword", "", DWORD_TEXT],
    ["dword", "0x", DWORD_TEXT],
    ["qword", "9007199254740992", QWORD_TEXT],
    ["qword", "0xFFFFFFFFFFFFFFFF", QWORD_TEXT],
    ["qword", "12abc", QWORD_TEXT],
    ["binary", "00", "binary values are shown but not edited here"],
  ])("%s %j is refused", (kind, text, error) => {
    expect(parseRegistryData(kind, text)).toEqual({ error });
  });

  it.each<[string, string | undefined]>([
    ["REG_SZ", "sz"], ["REG_EXPAND_SZ", "expandSz"], ["REG_DWORD", "dword"], ["REG_QWORD", "qword"], ["REG_MULTI_SZ", "multiSz"],
    ["REG_BINARY", undefined], ["REG_DWORD_BIG_ENDIAN", undefined], ["unknown", undefined],
  ])("the type %s is edited as %s", (type, kind) => {
    expect(editableKind(type)).toBe(kind);
  });

  it.each<[string, number, string | undefined]>([
    ["HKLM\\SOFTWARE", 0, ""],
    ["HKLM", 0, ""],
    ["HKLM\\SOFTWARE\\Vendor", 2, KEY_HAS_SUBKEYS],
    ["HKLM\\SOFTWARE\\Vendor", 0, undefined],
  ])("deleting %s with %d subkeys", (path, subkeys, blocked) => {
    expect(deleteKeyBlocked(path, subkeys)).toBe(blocked);
  });

  it("goes up and reads typed paths", () => {
    expect(registryParent("HKLM\\SOFTWARE\\Vendor")).toBe("HKLM\\SOFTWARE");
    expect(registryParent("HKLM")).toBe("HKLM");
    expect(registryPath(" HKLM\\SOFTWARE\\\\ ")).toBe("HKLM\\SOFTWARE");
  });

  it("reads a listing: subkeys, then values, malformed rows dropped", () => {
    expect(readRegistryListing([
      { kind: "key", name: "Vendor" }, { kind: "key", name: "a\\b" }, { kind: "key", name: 5 }, null, "x",
      { kind: "value", name: "", type: "REG_SZ", data: "text", truncated: true },
      { kind: "value", name: "List", type: "REG_MULTI_SZ", data: ["a", "b"] },
      { kind: "value", name: "Broken", type: null, error: "Access is denied" },
      { kind: "other", name: "?" },
    ])).toEqual({
      subkeys: ["Vendor"],
      values: [
        { name: "", type: "REG_SZ", data: "text", truncated: true, error: undefined },
        { name: "List", type: "REG_MULTI_SZ", data: "a | b", truncated: false, error: undefined },
        { name: "Broken", type: "unknown", data: "", truncated: false, error: "Access is denied" },
      ],
    });
  });
});

describe("readers of the PC's rows", () => {
  it.each<[string, unknown, unknown]>([
    ["a process", { pid: 40, name: "app.exe", user: "ann", session: 1, memory: 2048, cpu: 1.25 }, { pid: 40, name: "app.exe", user: "ann", session: 1, memory: 2048, cpu: 1.25 }],
    ["a process without a name", { pid: 7 }, { pid: 7, name: "PID 7", user: "", session: undefined, memory: undefined, cpu: 0 }],
    ["a process with a negative pid", { pid: -1, name: "x" }, undefined],
    ["a process with a text pid", { pid: "4" }, undefined],
    ["a process with a negative cpu", { pid: 5, cpu: -3 }, { pid: 5, name: "PID 5", user: "", session: undefined, memory: undefined, cpu: 0 }],
    ["not an object", [1, 2], undefined],
  ])("%s", (_, row, want) => {
    expect(readProcess(row)).toEqual(want);
  });

  it.each<[unknown, unknown]>([
    [{ name: "Spooler", displayName: "Print Spooler", state: "running", startType: "automaticDelayed" }, { name: "Spooler", displayName: "Print Spooler", state: "running", startType: "Automatic (delayed)" }],
    [{ name: "x", startType: "toString" }, { name: "x", displayName: "x", state: "unknown", startType: "—" }],
    [{ displayName: "nameless" }, undefined],
  ])("a service %j", (row, want) => {
    expect(readService(row)).toEqual(want);
  });

  it("reads apps with their kind and date", () => {
    expect(readApp({ id: "HKLM\\x", name: "Tool", version: "1.2", scope: "user", uninstall: "msi", installDate: "20240131", size: 4096 }))
      .toEqual({ id: "HKLM\\x", name: "Tool", version: "1.2", publisher: "", installed: "2024-01-31", size: 4096, perUser: true, kind: "msi" });
    expect(readApp({ id: "y", uninstall: "constructor" })?.kind).toBe("none");
    expect(readApp({ name: "no id" })).toBeUndefined();
    expect(installDate("2024013")).toBe("—");
    expect(installDate(20240131)).toBe("—");
  });

  it("reads printers, cleanup scans and events", () => {
    expect(readPrinter({ name: "P", isDefault: true, jobs: -2 })).toMatchObject({ name: "P", isDefault: true, jobs: 0 });
    expect(readCleanupScan({
      targets: [{ id: "userTemp", available: true, files: 3, bytes: 10, partial: true }, { id: "elsewhere", available: true }, 4],
      drives: [{ drive: "C:", label: "OS", freeBytes: 900, totalBytes: 100 }, { label: "no drive" }],
    })).toEqual({
      targets: [{ id: "userTemp", available: true, files: 3, partial: true, bytes: 10, error: undefined }],
      drives: [{ drive: "C:", label: "OS", freeBytes: 100, totalBytes: 100 }],
    });
    expect(readCleanupScan("nonsense")).toEqual({ targets: [], drives: [] });
    expect(readEvent({ time: 5, level: "Critical", source: "Kernel", id: 41, message: "m" })).toEqual({ time: 5, level: "Critical", source: "Kernel", id: 41, message: "m" });
  });

  it.each<[unknown, number, Partial<ReturnType<typeof readCommandOutput>>]>([
    [{ text: "a", next: 1, more: true }, 0, { text: "a", next: 1, more: true, done: false }],
    [{ text: "b", next: 3 }, 5, { next: 5 }],
    [{ next: "9", exitCode: 1.5 }, 2, { text: "", next: 2, exitCode: undefined }],
    [null, 4, { next: 4, done: false }],
  ])("command output %j from %d", (answer, offset, want) => {
    expect(readCommandOutput(answer, offset)).toMatchObject(want);
  });
});

describe("texts", () => {
  it.each<[number | undefined, string]>([
    [undefined, "—"], [0, "0 B"], [1023, "1023 B"], [1025, "2 KB"], [1048576, "1.0 MB"], [1610612736, "1.5 GB"],
  ])("list size %s", (bytes, text) => {
    expect(listSize(bytes)).toBe(text);
  });

  it.each<[number, string]>([
    [512, "512 B"], [1536, "1.5 KB"], [10 * 1024, "10 KB"], [8 * 1024 ** 3, "8.0 GB"], [512 * 1024 ** 3, "512 GB"], [3 * 1024 ** 5, "3.0 PB"],
  ])("card size %d", (bytes, text) => {
    expect(cardSize(bytes)).toBe(text);
  });

  it.each<[number, string]>([[0, "UTC"], [60, "UTC+01:00"], [-330, "UTC-05:30"], [345, "UTC+05:45"]])("offset %d", (m, text) => {
    expect(utcOffset(m)).toBe(text);
  });

  it.each<[unknown, number]>([[900, 600], [0, 1], ["30", 30], ["", 60], ["abc", 60], [undefined, 60], [12.4, 12]])("time limit %j", (v, n) => {
    expect(timeLimit(v)).toBe(n);
  });

  it.each<[Partial<ReturnType<typeof readCommandOutput>>, string]>([
    [{ cancelled: true }, "Cancelled"],
    [{ timedOut: true }, "Stopped after 60 s"],
    [{ exitCode: 0, elapsedMs: 1234 }, "Finished with exit code 0 in 1.2 s"],
    [{ elapsedMs: 50, truncated: true }, "Finished with exit code unknown in 0.1 s (output over 1 MiB was not kept)"],
  ])("command end %j", (o, text) => {
    expect(commandEndText({ ...readCommandOutput({}, 0), ...o }, 60)).toBe(text);
  });

  it("says what cleanup and uninstalls did", () => {
    expect(cleanupResultText("recycleBin", { files: 1, bytes: 2048 })).toBe("Removed 1 file (2 KB) from Signed-in user's Recycle Bin");
    expect(cleanupResultText("updateCache", { files: 4, bytes: 0, skipped: 2, partial: true }))
      .toBe("Removed 4 files (0 B) from Windows Update download cache; 2 in use or protected were left; stopped early, run it again to continue");
    expect(uninstallResultText("Tool", { success: false, exitCode: 1603 })).toBe("Tool: the uninstaller ended with code 1603");
    expect(uninstallResultText("Tool", { success: true, restartRequired: true })).toBe("Tool uninstalled; Windows needs a restart to finish");
  });

  it("searches and sorts", () => {
    const rows: ProcessRow[] = [
      { pid: 8, name: "b", user: "x", cpu: 1, memory: 5 }, { pid: 9, name: "A", user: "ann", cpu: 3, memory: 1 }, { pid: 7, name: "c", user: "", cpu: 3 },
    ];
    expect(sortProcesses(rows, "cpu").map((r) => r.pid)).toEqual([7, 9, 8]);
    expect(sortProcesses(rows, "memory").map((r) => r.pid)).toEqual([8, 9, 7]);
    expect(sortProcesses(rows, "name").map((r) => r.pid)).toEqual([9, 8, 7]);
    expect(searchRows(rows, "AN", (r) => [r.name, r.user]).map((r) => r.pid)).toEqual([9]);
  });
});

describe("Mac permission steps", () => {
  it.each<[unknown, string]>([
    [26, "Accessibility"], ["26.1", "Accessibility"], [27, "Device Control and Data Access"], ["99", "Device Control and Data Access"],
    [10, "Accessibility (called Device Control and Data Access on macOS 27)"], [100, "Accessibility (called Device Control and Data Access on macOS 27)"],
    [undefined, "Accessibility (called Device Control and Data Access on macOS 27)"], ["x", "Accessibility (called Device Control and Data Access on macOS 27)"],
    [11, "Accessibility"],
  ])("macOS %j names the pane %s", (v, pane) => {
    expect(accessibilityPane(v)).toBe(pane);
  });

  it.each<[boolean, boolean, boolean, string, string[], string | undefined, boolean]>([
    [false, false, true, "Step 1 of 2", ["current", "waiting"], undefined, true],
    [false, true, false, "Step 1 of 2", ["current", "done"], undefined, false],
    [true, false, true, "Step 2 of 2", ["done", "current"], "Continue with watching only (view-only)", false],
    [true, true, true, "All set", ["done", "done"], "Continue", false],
  ])("screen %s control %s", (screen, control, canReopen, progress, states, next, reopenNeeded) => {
    const s = macPermissionSteps({ screen, control, macos: "27.0" }, canReopen);
    expect(s.progress).toBe(progress);
    expect(s.steps.map((x) => x.state)).toEqual(states);
    expect(s.next).toBe(next);
    expect(s.reopenShown).toBe(!screen);
    expect(s.reopenNeeded).toBe(reopenNeeded);
    expect(s.steps[1].path).toBe("System Settings › Privacy & Security › Device Control and Data Access");
    expect(s.steps[0].path).toBe("System Settings › Privacy & Security › Screen & System Audio Recording");
  });

  it.each<[string, string | undefined, string]>([
    ["https://help.example.org:8443/x", undefined, "https://help.example.org:8443/support/mac-pellwin-permissions.html"],
    ["https://help.example.org", "windows-pellwin", "https://help.example.org/support/windows-pellwin.html"],
    ["http://help.example.org", undefined, "https://velmora.example/support/mac-pellwin-permissions.html"],
    ["https://user:pw@help.example.org", undefined, "https://velmora.example/support/mac-pellwin-permissions.html"],
    ["not an address", undefined, "https://velmora.example/support/mac-pellwin-permissions.html"],
  ])("support page for %s", (server, page, url) => {
    expect(supportPageUrl(server, page)).toBe(url);
  });
});
