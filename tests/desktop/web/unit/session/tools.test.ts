import { describe, expect, it } from "vitest";
import { TOOLS, offeredTools, sizeText, toolResultText } from "../../../../../desktop/web/src/lib/session/tools";
import { applyMessage, initialView } from "../../../../../desktop/web/src/lib/session/view";

const ALL = TOOLS.map((t) => t.id);

describe("the tools a session offers", () => {
  it.each([
    ["no tools feature", [], ALL, 0x43, 0],
    ["no input", ["tools"], ALL, 0x41, 0],
    ["input without elevation", ["tools"], ALL, 0x03, 13],
    ["input and elevation", ["tools"], ALL, 0x43, 17],
    ["only what the Host lists", ["tools"], ["flushDns", "registryEditor", "notATool", 7], 0x43, 2],
  ])("%s", (_, features, list, permissions, n) => {
    const offered = offeredTools(features as string[], list as unknown[], permissions as number);
    expect(offered).toHaveLength(n as number);
    // The table's order, whatever the Host's list order.
    expect(offered.map((t) => t.id)).toEqual(ALL.filter((id) => offered.some((t) => t.id === id)));
    if (((permissions as number) & 0x40) === 0) expect(offered.some((t) => t.elevated)).toBe(false);
  });

  it("keeps the three menu sections in the table's order", () => {
    expect([...new Set(TOOLS.map((t) => t.group))]).toEqual(["Quick fixes", "Windows tools", "Consoles"]);
    expect(TOOLS.filter((t) => t.elevated).map((t) => t.id)).toEqual(["diskCleanup", "commandPromptAdmin", "powerShellAdmin", "registryEditor"]);
  });
});

describe("the text of a tool result", () => {
  it.each([
    [{ tool: "services", error: "Permission denied" }, "Services: Permission denied"],
    [{ tool: "flushDns", value: null }, "DNS cache flushed on the remote computer"],
    [{ tool: "printTestPage", value: { started: true, printer: "Front desk\u200b laser" } }, "Test page sent to Front desk laser"],
    [{ tool: "printTestPage", value: { started: true } }, "Test page sent to the default printer"],
    [{ tool: "clearTemp", value: { files: 1, bytes: 100 } }, "Removed 1 old temporary file (1 KB)"],
    [{ tool: "clearTemp", value: { files: 12, bytes: 3 * 1048576 + 52429, skipped: 2, partial: true } },
      "Removed 12 old temporary files (3.1 MB); 2 in use or protected were left; stopped early, run it again to continue"],
    [{ tool: "clearTemp", value: {} }, "Removed 0 old temporary files (0 KB)"],
    [{ tool: "registryEditor", value: { started: true, waiting: "uac" } }, "Registry Editor: approve the Windows administrator prompt on the remote screen"],
    [{ tool: "taskManager", value: { started: true } }, "Task Manager opened on the remote computer"],
    [{ tool: "somethingNew", value: {} }, "somethingNew opened on the remote computer"],
  ])("%j", (m, text) => {
    expect(toolResultText(m)).toBe(text);
  });

  it.each([[0, "0 KB"], [1, "1 KB"], [1024, "1 KB"], [1025, "2 KB"], [1048575, "1024 KB"], [1048576, "1.0 MB"]])("size %d", (n, text) => {
    expect(sizeText(n)).toBe(text);
  });

  it("becomes the view's status, and the Host's tool list is kept from ready and controlState", () => {
    let v = applyMessage(initialView(), { type: "ready", features: ["tools"], tools: ["flushDns", 3] }, 0);
    expect(v.tools).toEqual(["flushDns"]);
    v = applyMessage(v, { type: "controlState", controlling: true, tools: ["services"] }, 0);
    expect(v.tools).toEqual(["services"]);
    v = applyMessage(v, { type: "controlState", controlling: false }, 0);
    expect(v.tools).toEqual(["services"]);
    expect(applyMessage(v, { type: "toolResult", tool: "flushDns", value: null }, 0).status).toBe("DNS cache flushed on the remote computer");
  });
});
