import { cleanText } from "../format";

// The technician's tools on the remote PC: the table the tools menu is built
// from, which of them a session offers, and the text of the Host's answers.

export type ToolGroup = "Quick fixes" | "Windows tools" | "Consoles";
export const TOOL_GROUPS: readonly ToolGroup[] = ["Quick fixes", "Windows tools", "Consoles"];

export interface Tool { id: string; label: string; group: ToolGroup; elevated: boolean }

const row = (id: string, label: string, group: ToolGroup, elevated = false): Tool => ({ id, label, group, elevated });

export const TOOLS: readonly Tool[] = [
  row("printTestPage", "Print a test page", "Quick fixes"),
  row("flushDns", "Flush DNS cache", "Quick fixes"),
  row("clearTemp", "Clear old temporary files", "Quick fixes"),
  row("diskCleanup", "Disk Cleanup (system files)", "Quick fixes", true),
  row("deviceManager", "Device Manager", "Windows tools"),
  row("services", "Services", "Windows tools"),
  row("eventViewer", "Event Viewer", "Windows tools"),
  row("taskManager", "Task Manager", "Windows tools"),
  row("programsAndFeatures", "Programs and Features", "Windows tools"),
  row("printers", "Printers", "Windows tools"),
  row("systemInformation", "System Information", "Windows tools"),
  row("networkConnections", "Network Connections", "Windows tools"),
  row("commandPrompt", "Command Prompt", "Consoles"),
  row("powerShell", "PowerShell", "Consoles"),
  row("commandPromptAdmin", "Command Prompt (administrator)", "Consoles", true),
  row("powerShellAdmin", "PowerShell (administrator)", "Consoles", true),
  row("registryEditor", "Registry Editor", "Consoles", true),
];

const INPUT = 2, ELEVATE = 64;

// The rows a session offers, in the table's order: none without the Host's "tools"
// feature or Input; the elevated ones only with Elevate.
export function offeredTools(features: readonly string[], hostTools: readonly unknown[], permissions: number): Tool[] {
  if (!features.includes("tools") || (permissions & INPUT) === 0) return [];
  return TOOLS.filter((t) => hostTools.includes(t.id) && (!t.elevated || (permissions & ELEVATE) !== 0));
}

export const toolLabel = (id: string) => TOOLS.find((t) => t.id === id)?.label ?? id;

// Megabytes with one decimal from 1 MiB up, else whole kilobytes rounded up.
export function sizeText(bytes: number): string {
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${Math.ceil(bytes / 1024)} KB`;
}

const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);

// The status text of a "toolResult"; texts of the remote side are cleaned.
export function toolResultText(m: Record<string, unknown>): string {
  const id = typeof m.tool === "string" ? m.tool : "";
  const label = toolLabel(id);
  if (typeof m.error === "string" && m.error) return `${label}: ${cleanText(m.error)}`;
  const value = m.value !== null && typeof m.value === "object" ? (m.value as Record<string, unknown>) : {};
  if (id === "flushDns") return "DNS cache flushed on the remote computer";
  if (id === "printTestPage") {
    return typeof value.printer === "string" && value.printer ? `Test page sent to ${cleanText(value.printer)}` : "Test page sent to the default printer";
  }
  if (id === "clearTemp") {
    const files = count(value.files), skipped = count(value.skipped);
    let text = `Removed ${files} old temporary file${files === 1 ? "" : "s"} (${sizeText(count(value.bytes))})`;
    if (skipped > 0) text += `; ${skipped} in use or protected were left`;
    if (value.partial === true) text += "; stopped early, run it again to continue";
    return text;
  }
  if (value.waiting === "uac") return `${label}: approve the Windows administrator prompt on the remote screen`;
  return `${label} opened on the remote computer`;
}
