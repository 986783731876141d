import { describe, expect, it } from "vitest";
import {
  CLOSED, DWORD_TEXT, ENDED, KEY_HAS_SUBKEYS, ManageClient, QWORD_TEXT, accessibilityPane, cardSize, cleanupResultText, commandEndText,
  deleteKeyBlocked, editableKind, installDate, listPages, listSize, macPermissionSteps, moreRowsText, parseRegistryData, readApp,
  readCleanupScan, readCommandOutput, readEvent, readPrinter, readProcess, readRegistryListing, readService, registryParent, registryPath,
  requestId, searchRows, sortProcesses, supportPageUrl, timeLimit, uninstallResultText, utcOffset, type ProcessRow,
} from "../../../../../desktop/web/src/lib/session/manage";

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
