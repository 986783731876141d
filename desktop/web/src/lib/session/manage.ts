// The management console's logic: requests to the remote PC's management code
// as "manage" commands answered by "manageResult", the paging of its lists, the
// readers of its answers and the texts the panel shows.

import { byName, cleanText } from "../format";

export type Send = (command: Record<string, unknown>) => Promise<void>;
export type Subscribe = (handler: (message: Record<string, unknown>) => void) => () => void;

let counter = 0;

// "m", the time in milliseconds in base 36, "-" and a page-wide counter.
export function requestId(now: number = Date.now()): string {
  counter += 1;
  return `m${Math.floor(now).toString(36)}-${counter}`;
}

interface Waiting { resolve: (value: unknown) => void; reject: (error: string) => void }

export const ENDED = "The session has ended";
export const CLOSED = "Closed";
export const REQUEST_FAILED = "The request failed";

// One per open panel: numbers its requests, matches the answers (in any order)
// and ends every waiting request when the session ends or the panel closes.
export class ManageClient {
  private waiting = new Map<string, Waiting>();
  private stop: () => void;
  private closed = false;

  constructor(private send: Send, subscribe: Subscribe, private now: () => number = Date.now) {
    this.stop = subscribe((m) => this.message(m));
  }

  call<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T> {
    if (this.closed) return Promise.reject(CLOSED);
    const id = requestId(this.now());
    return new Promise<T>((resolve, reject) => {
      this.waiting.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.send({ ...args, type: "manage", requestId: id, op }).catch((e: unknown) => {
        if (this.waiting.delete(id)) reject(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
      });
    });
  }

  // Pages from offset 0 on, taking `next` until it is missing or not beyond
  // the offset; at most 100 pages.
  async list<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T[]> {
    return listPages<T>((offset) => this.call(op, { ...args, offset }));
  }

  pending(): number { return this.waiting.size; }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.stop();
    this.failAll(CLOSED);
  }

  private failAll(text: string): void {
    const all = [...this.waiting.values()];
    this.waiting.clear();
    for (const w of all) w.reject(text);
  }

  private message(m: Record<string, unknown>): void {
    if (m.type === "ended") { this.failAll(ENDED); return; }
    if (m.type !== "manageResult" || typeof m.requestId !== "string") return;
    const w = this.waiting.get(m.requestId);
    if (!w) return;
    this.waiting.delete(m.requestId);
    // Only a text is shown as the PC's error; any other error is still a failure.
    if (m.error !== undefined && m.error !== null) w.reject((typeof m.error === "string" && cleanText(m.error)) || REQUEST_FAILED);
    else w.resolve(m.value);
  }
}

export const MAX_PAGES = 100;
export const MAX_ROWS = 400;

export async function listPages<T>(page: (offset: number) => Promise<unknown>): Promise<T[]> {
  const items: T[] = [];
  let offset = 0;
  for (let n = 0; n < MAX_PAGES; n++) {
    const answer = await page(offset);
    const rec = isRecord(answer) ? answer : {};
    if (Array.isArray(rec.items)) items.push(...(rec.items as T[]));
    const next = rec.next;
    if (typeof next !== "number" || !Number.isFinite(next) || next <= offset) break;
    offset = next;
  }
  return items;
}

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

const str = (v: unknown) => (typeof v === "string" ? cleanText(v) : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const whole = (v: unknown) => (Number.isSafeInteger(v) && (v as number) >= 0 ? (v as number) : undefined);

// Readers of the rows of each list: a row without what identifies it is dropped,
// every other member is taken only with its type.
export interface ProcessRow { pid: number; name: string; user: string; session?: number; memory?: number; cpu: number }
export function readProcess(v: unknown): ProcessRow | undefined {
  if (!isRecord(v)) return undefined;
  const pid = whole(v.pid);
  if (pid === undefined) return undefined;
  return { pid, name: str(v.name) || `PID ${pid}`, user: str(v.user), session: whole(v.session), memory: whole(v.memory), cpu: Math.max(0, num(v.cpu) ?? 0) };
}

export const START_TYPES: Record<string, string> = {
  automatic: "Automatic", automaticDelayed: "Automatic (delayed)", manual: "Manual", disabled: "Disabled", boot: "Boot / system", unknown: "—",
};
export interface ServiceRow { name: string; displayName: string; state: string; startType: string }
export function readService(v: unknown): ServiceRow | undefined {
  if (!isRecord(v)) return undefined;
  const name = str(v.name);
  if (!name) return undefined;
  const start = typeof v.startType === "string" && Object.hasOwn(START_TYPES, v.startType) ? v.startType : "unknown";
  return { name, displayName: str(v.displayName) || name, state: str(v.state) || "unknown", startType: START_TYPES[start] };
}

export const UNINSTALL_HINTS: Record<string, string> = {
  quiet: "Runs the app's own silent uninstaller.",
  msi: "Windows Installer removes it silently (msiexec /x … /qn /norestart).",
  program: "Runs the app's uninstaller. If it waits for an answer nobody can see, it is stopped when the time limit passes.",
  none: "This app has no silent uninstaller Velmora can run; use Programs and Features.",
};
export interface AppRow { id: string; name: string; version: string; publisher: string; installed: string; size?: number; perUser: boolean; kind: string }
export function readApp(v: unknown): AppRow | undefined {
  if (!isRecord(v)) return undefined;
  const id = typeof v.id === "string" ? v.id : "";
  if (!id) return undefined;
  const kind = typeof v.uninstall === "string" && Object.hasOwn(UNINSTALL_HINTS, v.uninstall) ? v.uninstall
    : typeof v.kind === "string" && Object.hasOwn(UNINSTALL_HINTS, v.kind) ? v.kind : "none";
  return {
    id, name: str(v.name) || id, version: str(v.version), publisher: str(v.publisher), installed: installDate(v.installDate ?? v.installed),
    size: whole(v.size ?? v.bytes), perUser: v.perUser === true || v.scope === "user", kind,
  };
}

// Year-month-day from an eight-digit date, else "—".
export function installDate(v: unknown): string {
  const s = typeof v === "string" ? v.trim() : "";
  return /^\d{8}$/.test(s) ? `${s.slice(0, 4)}-${s.slice(4, 6)}-${s.slice(6, 8)}` : "—";
}

export interface PrinterRow { name: string; driver: string; port: string; status: string; jobs: number; isDefault: boolean; connection: boolean }
export function readPrinter(v: unknown): PrinterRow | undefined {
  if (!isRecord(v)) return undefined;
  const name = str(v.name);
  if (!name) return undefined;
  return {
    name, driver: str(v.driver), port: str(v.port), status: str(v.status), jobs: whole(v.jobs) ?? 0,
    isDefault: v.isDefault === true || v.default === true, connection: v.connection === true || v.network === true,
  };
}

export interface RegistryValue { name: string; type: string; data: string; truncated: boolean; error?: string }
export interface RegistryListing { subkeys: string[]; values: RegistryValue[] }
// The rows of a registryList: subkeys ({kind "key"}) first, then values.
export function readRegistryListing(rows: readonly unknown[]): RegistryListing {
  const subkeys: string[] = [];
  const values: RegistryValue[] = [];
  for (const x of rows) {
    if (!isRecord(x) || typeof x.name !== "string") continue;
    if (x.kind === "key") {
      if (x.name !== "" && !x.name.includes("\\")) subkeys.push(x.name);
      continue;
    }
    if (x.kind !== "value") continue;
    values.push({
      name: x.name, type: (typeof x.type === "string" && cleanText(x.type, 40)) || "unknown", data: registryDataText(x.data),
      truncated: x.truncated === true, error: typeof x.error === "string" ? cleanText(x.error) : undefined,
    });
  }
  return { subkeys, values };
}

export function registryDataText(data: unknown): string {
  if (Array.isArray(data)) return data.map((d) => cleanText(d)).join(" | ");
  if (typeof data === "number" || typeof data === "boolean") return String(data);
  return typeof data === "string" ? cleanText(data, 2000) : "";
}

export const REGISTRY_TYPES: Record<string, string> = {
  sz: "REG_SZ", expandSz: "REG_EXPAND_SZ", dword: "REG_DWORD", qword: "REG_QWORD", multiSz: "REG_MULTI_SZ",
};
// The editor's kind for a type the PC names, when it is one the panel edits.
export function editableKind(type: string): string | undefined {
  return Object.keys(REGISTRY_TYPES).find((k) => REGISTRY_TYPES[k] === type || k === type);
}

export const DWORD_TEXT = "A DWORD is a whole number from 0 to 4294967295 (or 0x0 to 0xFFFFFFFF)";
export const QWORD_TEXT = "A QWORD here is a whole number from 0 to 9007199254740991";

// The editor's data as the value to write, or the text saying why it is refused.
export function parseRegistryData(kind: string, text: string): { value: { kind: string; data: unknown } } | { error: string } {
  if (kind === "sz" || kind === "expandSz") return { value: { kind, data: text } };
  if (kind === "multiSz") return { value: { kind, data: text.split(/\r\n|\r|\n/).filter((l) => l !== "") } };
  if (kind === "dword" || kind === "qword") {
    const max = kind === "dword" ? 4294967295 : Number.MAX_SAFE_INTEGER;
    const t = text.trim();
    const n = /^0[xX][0-9a-fA-F]{1,16}$/.test(t) ? parseInt(t.slice(2), 16) : /^\d{1,20}$/.test(t) ? Number(t) : NaN;
    if (!Number.isFinite(n) || n > max || !Number.isSafeInteger(n)) return { error: kind === "dword" ? DWORD_TEXT : QWORD_TEXT };
    return { value: { kind, data: n } };
  }
  return { error: `${REGISTRY_TYPES[kind] ?? kind} values are shown but not edited here` };
}

export const REGISTRY_START = "HKLM\\SOFTWARE";
export const registryParent = (path: string) => (path.includes("\\") ? path.slice(0, path.lastIndexOf("\\")) : path);
export const registryPath = (typed: string) => typed.trim().replace(/\\+$/, "");
export const KEY_HAS_SUBKEYS = "Only a key without subkeys can be deleted";
// Why "Delete this key" is disabled (empty: disabled without a title), or
// undefined when it may be used.
export function deleteKeyBlocked(path: string, subkeys: number): string | undefined {
  if (path.split("\\").filter(Boolean).length < 3) return "";
  return subkeys > 0 ? KEY_HAS_SUBKEYS : undefined;
}
export const valueName = (name: string) => name || "(Default)";

export interface CleanupTarget { id: string; available: boolean; files: number; partial: boolean; bytes: number; error?: string }
export interface CleanupDrive { drive: string; label: string; freeBytes: number; totalBytes: number }
export const CLEANUP_TARGETS: Record<string, string> = {
  windowsTemp: "Windows temporary files (Windows\\Temp)",
  userTemp: "Signed-in user's temporary files (%TEMP%)",
  recycleBin: "Signed-in user's Recycle Bin",
  updateCache: "Windows Update download cache",
};
export function readCleanupScan(v: unknown): { targets: CleanupTarget[]; drives: CleanupDrive[] } {
  const rec = isRecord(v) ? v : {};
  const targets: CleanupTarget[] = [];
  for (const t of Array.isArray(rec.targets) ? rec.targets : []) {
    if (!isRecord(t) || typeof t.id !== "string" || !Object.hasOwn(CLEANUP_TARGETS, t.id)) continue;
    targets.push({
      id: t.id, available: t.available === true, files: whole(t.files) ?? 0, partial: t.partial === true, bytes: whole(t.bytes) ?? 0,
      error: typeof t.error === "string" && t.error ? cleanText(t.error) : undefined,
    });
  }
  const drives: CleanupDrive[] = [];
  for (const d of Array.isArray(rec.drives) ? rec.drives : []) {
    if (!isRecord(d) || typeof d.drive !== "string") continue;
    const total = whole(d.totalBytes) ?? 0;
    drives.push({ drive: cleanText(d.drive), label: str(d.label), freeBytes: Math.min(whole(d.freeBytes) ?? 0, total), totalBytes: total });
  }
  return { targets, drives };
}

export function cleanupResultText(target: string, v: unknown): string {
  const rec = isRecord(v) ? v : {};
  const files = whole(rec.files) ?? 0, skipped = whole(rec.skipped) ?? 0;
  let text = `Removed ${files} ${files === 1 ? "file" : "files"} (${listSize(whole(rec.bytes) ?? 0)}) from ${CLEANUP_TARGETS[target] ?? target}`;
  if (skipped > 0) text += `; ${skipped} in use or protected were left`;
  if (rec.partial === true) text += "; stopped early, run it again to continue";
  return text;
}

export function uninstallResultText(name: string, v: unknown): string {
  const rec = isRecord(v) ? v : {};
  if (rec.success !== true) return `${name}: the uninstaller ended with code ${typeof rec.exitCode === "number" ? rec.exitCode : "unknown"}`;
  return `${name} uninstalled${rec.restartRequired === true ? "; Windows needs a restart to finish" : ""}`;
}

export interface EventRow { time?: number; level: string; source: string; id: number; message: string }
export function readEvent(v: unknown): EventRow | undefined {
  if (!isRecord(v)) return undefined;
  return {
    time: num(v.time ?? v.timeCreated), level: str(v.level) || "Error", source: str(v.source ?? v.provider), id: whole(v.id ?? v.eventId) ?? 0,
    message: typeof v.message === "string" ? cleanText(v.message, 2000) : "",
  };
}

// Sizes in the management lists.
export function listSize(bytes: number | undefined | null): string {
  if (bytes == null || !Number.isFinite(bytes) || bytes < 0) return "—";
  if (bytes >= 1073741824) return `${(bytes / 1073741824).toFixed(1)} GB`;
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  if (bytes >= 1024) return `${Math.ceil(bytes / 1024)} KB`;
  return `${bytes} B`;
}

// Sizes on the system card: steps of 1024, one decimal below 10 except bytes.
export function cardSize(bytes: number): string {
  const units = ["B", "KB", "MB", "GB", "TB", "PB"];
  let v = Math.max(0, bytes), i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i += 1; }
  return i > 0 && v < 10 ? `${v.toFixed(1)} ${units[i]}` : `${Math.round(v)} ${units[i]}`;
}

// "UTC", or the sign, hours, ":" and minutes of an offset in minutes.
export function utcOffset(minutes: number): string {
  if (!Number.isFinite(minutes)) return "UTC";
  const m = Math.round(minutes);
  if (m === 0) return "UTC";
  const a = Math.abs(m);
  return `UTC${m < 0 ? "-" : "+"}${String(Math.floor(a / 60)).padStart(2, "0")}:${String(a % 60).padStart(2, "0")}`;
}

// Filters the rows by a case-insensitive substring over their fields.
export function searchRows<T>(rows: readonly T[], search: string, fields: (row: T) => readonly string[]): T[] {
  const q = search.trim().toLowerCase();
  if (!q) return [...rows];
  return rows.filter((r) => fields(r).some((f) => f.toLowerCase().includes(q)));
}

export const shownRows = <T>(rows: readonly T[]) => rows.slice(0, MAX_ROWS);
export const moreRowsText = (n: number) => (n > MAX_ROWS ? `Showing ${MAX_ROWS} of ${n}. Search to narrow the list.` : undefined);

export type ProcessSort = "cpu" | "memory" | "name";
export function sortProcesses(rows: readonly ProcessRow[], by: ProcessSort): ProcessRow[] {
  const out = [...rows];
  if (by === "name") out.sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: "base" }) || a.pid - b.pid);
  else if (by === "memory") out.sort((a, b) => (b.memory ?? 0) - (a.memory ?? 0) || a.pid - b.pid);
  else out.sort((a, b) => b.cpu - a.cpu || a.pid - b.pid);
  return out;
}

// The console's time limit: 1 to 600 s, 60 when it is not a number.
export function timeLimit(v: unknown): number {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  if (!Number.isFinite(n)) return 60;
  return Math.min(600, Math.max(1, Math.round(n)));
}

export interface CommandOutput { text: string; next: number; done: boolean; more: boolean; cancelled: boolean; timedOut: boolean; exitCode?: number; elapsedMs: number; truncated: boolean }
export function readCommandOutput(v: unknown, offset: number): CommandOutput {
  const rec = isRecord(v) ? v : {};
  const next = whole(rec.next);
  return {
    text: typeof rec.text === "string" ? rec.text : "", next: next !== undefined && next >= offset ? next : offset,
    done: rec.done === true, more: rec.more === true, cancelled: rec.cancelled === true, timedOut: rec.timedOut === true,
    exitCode: Number.isSafeInteger(rec.exitCode) ? (rec.exitCode as number) : undefined, elapsedMs: Math.max(0, num(rec.elapsedMs) ?? 0), truncated: rec.truncated === true,
  };
}

export function commandEndText(o: CommandOutput, timeout: number): string {
  const tail = o.truncated ? " (output over 1 MiB was not kept)" : "";
  if (o.cancelled) return `Cancelled${tail}`;
  if (o.timedOut) return `Stopped after ${timeout} s${tail}`;
  return `Finished with exit code ${o.exitCode ?? "unknown"} in ${(o.elapsedMs / 1000).toFixed(1)} s${tail}`;
}

// The console's scripts: the technician's own, the library's (with their signed statements) and
// the one built in, offered in that order of groups.
export type ConsoleShell = "powerShell" | "cmd";
export interface ConsoleScript { id: string; name: string; shell: ConsoleShell; text: string; statement?: unknown; own: boolean; builtIn?: boolean }
export const SCRIPT_GROUPS = ["My scripts", "Built in", "Script library"] as const;

// The rows of a script list answer (an array, or {scripts} or {items}): a row without an id or
// a text is dropped; the name is cleaned to 120 characters; sorted by name.
export function readScripts(v: unknown, own: boolean): ConsoleScript[] {
  const list = Array.isArray(v) ? v : isRecord(v) && Array.isArray(v.scripts) ? v.scripts : isRecord(v) && Array.isArray(v.items) ? v.items : [];
  const out: ConsoleScript[] = [];
  for (const s of list) {
    if (!isRecord(s) || typeof s.id !== "string" || !s.id || typeof s.text !== "string") continue;
    const shell: ConsoleShell = s.shell === "cmd" ? "cmd" : "powerShell";
    out.push({ id: s.id, name: cleanText(s.name, 120) || s.id, shell, text: s.text, statement: own ? undefined : s.statement ?? s.signed, own });
  }
  return out.sort((a, b) => byName(a.name, b.name));
}

// Mac permission steps of the Host view on a Mac.
export interface MacPermissionState { screen: boolean; control: boolean; macos?: unknown }
export type StepState = "done" | "current" | "waiting";
export interface MacStep { title: string; detail: string; required: boolean; path: string; pane: string; state: StepState }
export interface MacSteps { steps: MacStep[]; progress: string; reopenShown: boolean; reopenNeeded: boolean; next?: "Continue" | "Continue with watching only (view-only)" }

export const MAC_APP_NAME = "Velmora Pellwin";
export const SCREEN_PANE = "Screen & System Audio Recording";
const SETTINGS_PATH = "System Settings › Privacy & Security › ";

export function macMajor(version: unknown): number | undefined {
  const text = typeof version === "number" ? String(version) : typeof version === "string" ? version.trim() : "";
  const m = /^(\d+)(?:\.\d+)*$/.exec(text);
  const n = m ? Number(m[1]) : NaN;
  return Number.isInteger(n) && n >= 11 && n <= 99 ? n : undefined;
}

export function accessibilityPane(version: unknown): string {
  const major = macMajor(version);
  if (major === undefined) return "Accessibility (called Device Control and Data Access on macOS 27)";
  return major >= 27 ? "Device Control and Data Access" : "Accessibility";
}

export const settingsPath = (pane: string) => `${SETTINGS_PATH}${pane}`;

export function macPermissionSteps(state: MacPermissionState, canReopen: boolean): MacSteps {
  const access = accessibilityPane(state.macos);
  const firstMissing = !state.screen ? 0 : !state.control ? 1 : -1;
  const stateOf = (i: number, on: boolean): StepState => (on ? "done" : i === firstMissing ? "current" : "waiting");
  const steps: MacStep[] = [
    {
      title: "Share your screen", required: true, pane: SCREEN_PANE, path: settingsPath(SCREEN_PANE), state: stateOf(0, state.screen),
      detail: "Required. Lets your technician see your screen, only during a session you allow. You can end it at any time.",
    },
    {
      title: "Let your technician use the keyboard and mouse", required: false, pane: access, path: settingsPath(access), state: stateOf(1, state.control),
      detail: "Optional. Lets your technician click and type for you when you allow it. Without it they can only watch.",
    },
  ];
  return {
    steps,
    progress: firstMissing < 0 ? "All set" : `Step ${firstMissing + 1} of 2`,
    reopenShown: !state.screen,
    reopenNeeded: !state.screen && canReopen,
    next: !state.screen ? undefined : state.control ? "Continue" : "Continue with watching only (view-only)",
  };
}

export const PUBLIC_WEBSITE = "https://velmora.example";

// The server's own help page when its address is plain TLS without credentials,
// else the maker's public website.
export function supportPageUrl(server: string, page = "mac-pellwin-permissions"): string {
  let origin = PUBLIC_WEBSITE;
  try {
    const url = new URL(server);
    if (url.protocol === "https:" && !url.username && !url.password) origin = url.origin;
  } catch { /* an unreadable address gets the public website */ }
  return `${origin}/support/${page}.html`;
}
