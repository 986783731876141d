// The device list's derived rules: twins, labels, people, access modes,
// filters, ordering, saved searches, rename rules, health readings and the
// Mac readiness CSV.
import { byName, cleanText, duration } from "./format";

export interface WindowsSession { id: string; epoch: string; name: string; screen?: number | boolean }

export interface Inventory {
  collectedAt?: number; uptimeSeconds?: number; bootedAt?: number;
  user?: string; userDisplayName?: string; machineName?: string; serialNumber?: string;
  manufacturer?: string; model?: string; os?: { edition?: string; version?: string };
  privateIps?: string[]; platform?: string;
  permissions?: { screenRecording?: string; accessibility?: string };
  antivirus?: { name?: string; enabled?: boolean; upToDate?: boolean }[];
  firewall?: { name?: string; enabled?: boolean }[];
  updates?: { missing?: number };
  rebootPending?: boolean;
  disks?: { name?: string; totalBytes?: number; freeBytes?: number }[];
  safeMode?: boolean;
  identityProtection?: unknown;
}

export interface Host {
  id: string; name: string; realName?: string; displayName?: string | null;
  clientId?: string | null; online?: boolean; lastSeen?: number | null;
  installed?: boolean; pellwin?: boolean; pendingEnrollment?: boolean; integrated?: boolean;
  samePcAs?: string | null; platform?: string | null; publicKey?: string | null;
  hostVersion?: string | null; behind?: boolean; encoder?: string; screens?: unknown[];
  capabilities?: string[]; windowsSessions?: WindowsSession[];
  lastConnection?: { technicianName?: string; at?: number } | null;
  replaces?: { id?: string; name?: string; reason?: string } | null;
  registeredAt?: number | null; sourceNetwork?: string | null;
  rename?: { state: string; newName: string; detail?: string } | null;
  keyRotationRequested?: boolean; keyRotatedAt?: number | null;
  signinScreenAllowed?: boolean; restartAllowed?: boolean;
  inventory?: { data?: Inventory; updatedAt?: number; publicIp?: string } | null;
}

export interface Client {
  id: string; name: string; mode?: "Unattended" | "AskFirst" | "Off" | string; stopped?: boolean;
  passwordOff?: boolean; commandsAllowed?: boolean;
  permissions?: string; relayOnly?: boolean; restartOff?: boolean; commandNotice?: string; shellHistoryAllowed?: boolean | null;
  policyVersion?: number;
}

// A host's display name becomes its name; the computer name is kept apart.
export function applyDisplayNames(hosts: Host[]): Host[] {
  return hosts.map((h) => (h.displayName ? { ...h, realName: h.name, name: h.displayName } : h));
}

export function twinOf(host: Host, byId: Map<string, Host>): Host | undefined {
  return host.samePcAs ? byId.get(host.samePcAs) : undefined;
}

export function index(hosts: Host[]): Map<string, Host> {
  return new Map(hosts.map((h) => [h.id, h]));
}

// Run-once PCs are not listed; a PC with both Hosts is listed once, as its
// standalone record.
export function listedHosts(hosts: Host[]): Host[] {
  const byId = index(hosts);
  return hosts.filter((h) => {
    if (h.pellwin) return false;
    if (!h.integrated) return true;
    const twin = twinOf(h, byId);
    return !(twin && !twin.integrated);
  });
}

export function isOnline(host: Host, byId: Map<string, Host>): boolean {
  return Boolean(host.online || twinOf(host, byId)?.online);
}

export function effectiveHost(host: Host, byId: Map<string, Host>): Host {
  const twin = twinOf(host, byId);
  if (twin?.online && (twin.integrated || !host.online)) return twin;
  return host;
}

export function pcLabel(host: Host): string {
  return host.realName ? `${host.name} (${host.realName})` : host.name;
}

const tail = (id: string) => id.slice(-6);

// Adds the id's last characters to names shared by another PC of the same client.
export function namesakeLabel(host: Host, all: Host[]): string {
  const twin = all.some((o) => o.id !== host.id && o.clientId === host.clientId && o.name === host.name);
  return twin ? `${host.name} · ${tail(host.id)}` : host.name;
}

export function normalName(name: string): string {
  return name.normalize("NFKC").trim().replace(/\s+/g, " ").toLowerCase();
}

export function hasNamesake(host: Host, all: Host[]): boolean {
  const n = normalName(host.name);
  return all.some((o) => o.id !== host.id && o.clientId === host.clientId && normalName(o.name) === n);
}

function personName(raw: string): string {
  return raw.replace(/^[^\\]*\\/, "").replace(/ \(session \d+\)$/, "").trim();
}

export function people(host: Host): string[] {
  const inv = host.inventory?.data;
  const names = (host.windowsSessions?.length ? host.windowsSessions.map((s) => s.name) : inv?.user ? [inv.user] : [])
    .map(personName).filter(Boolean);
  const list = inv?.userDisplayName ? [inv.userDisplayName, ...names] : names;
  return [...new Set(list.map((n) => cleanText(n)))];
}

export function bootTime(host: Host): number | undefined {
  const inv = host.inventory?.data;
  if (!inv) return undefined;
  if (typeof inv.bootedAt === "number") return inv.bootedAt;
  if (typeof inv.collectedAt === "number" && typeof inv.uptimeSeconds === "number") return inv.collectedAt - inv.uptimeSeconds;
  return undefined;
}

export function searchText(host: Host, clients: Map<string, Client>): string {
  const inv = host.inventory?.data;
  const parts = [
    host.name, host.realName, ...people(host), inv?.user, inv?.userDisplayName, inv?.serialNumber,
    inv?.manufacturer, inv?.model, inv?.os?.edition, inv?.os?.version, ...(inv?.privateIps ?? []),
    host.inventory?.publicIp,
    host.pendingEnrollment ? "Unassigned" : (host.clientId ? clients.get(host.clientId)?.name : undefined) ?? "Unassigned",
  ];
  return parts.filter((p): p is string => typeof p === "string" && p !== "").join(" ").toLowerCase();
}

export type AccessMode = "Stopped" | "Disabled" | "PC password" | "Attended only" | "Unattended" | "Ask first";

export function accessMode(host: Host, client: Client | undefined): AccessMode {
  if (client?.stopped) return "Stopped";
  if (client?.mode === "Off") return "Disabled";
  if (!host.pellwin && !host.pendingEnrollment && host.capabilities?.includes("pcPassword") && !client?.passwordOff) return "PC password";
  if (host.pellwin || host.pendingEnrollment) return "Attended only";
  if (client?.mode === "Unattended") return "Unattended";
  return "Ask first";
}

export const ACCESS_LONG: Record<AccessMode, string> = {
  "Stopped": "None: remote access is stopped",
  "Disabled": "None: remote access is disabled",
  "PC password": "Password: the password set on the PC, or the code it shows",
  "Attended only": "Attended only: needs the code shown on the PC",
  "Unattended": "Unattended permitted",
  "Ask first": "Ask first",
};

// Health readings (the badges of a PC).
export interface Reading { text: string; tone: "danger" | "warning" }

export function healthReadings(host: Host): Reading[] {
  const inv = host.inventory?.data;
  const out: Reading[] = [];
  if (inv) {
    if (Array.isArray(inv.antivirus)) {
      if (inv.antivirus.length === 0) out.push({ text: "No antivirus", tone: "danger" });
      else if (!inv.antivirus.some((a) => a.enabled)) out.push({ text: "Antivirus off", tone: "danger" });
      else if (inv.antivirus.some((a) => a.enabled && a.upToDate === false)) out.push({ text: "Antivirus out of date", tone: "warning" });
    }
    if (Array.isArray(inv.firewall) && inv.firewall.some((f) => f.enabled === false)) out.push({ text: "Firewall off", tone: "danger" });
    if (inv.permissions?.screenRecording === "denied") out.push({ text: "Screen Recording off", tone: "danger" });
    if (inv.permissions?.accessibility === "denied") out.push({ text: "Accessibility off", tone: "danger" });
    if (inv.safeMode) out.push({ text: "Safe mode", tone: "warning" });
    const missing = inv.updates?.missing ?? 0;
    if (missing > 0) out.push({ text: `${missing} ${missing === 1 ? "update" : "updates"} missing`, tone: "warning" });
    if (inv.rebootPending) out.push({ text: "Restart needed", tone: "warning" });
    if (inv.disks?.some((d) => d.totalBytes && d.freeBytes !== undefined && d.freeBytes / d.totalBytes < 0.1)) {
      out.push({ text: "Low disk", tone: "warning" });
    }
  }
  if (host.behind) out.push({ text: "Old Host", tone: "warning" });
  return out;
}

export const FILTERS = [
  "all", "online", "pending", "attention", "offline7", "restart", "updates", "macReadiness", "recently-connected",
] as const;
export type FilterKey = (typeof FILTERS)[number];

export function filterLabel(key: FilterKey, attention = 0): string {
  switch (key) {
    case "all": return "All devices";
    case "online": return "Online";
    case "pending": return "Not enrolled";
    case "attention": return `Needs attention (${attention})`;
    case "offline7": return "Offline 7+ days";
    case "restart": return "Restart needed";
    case "updates": return "Updates waiting";
    case "macReadiness": return "Mac readiness";
    case "recently-connected": return "Recently connected";
  }
}

const WEEK = 7 * 86400;

export function matchesFilter(host: Host, key: FilterKey, ctx: { byId: Map<string, Host>; now: number; recent: Set<string> }): boolean {
  switch (key) {
    case "all": return true;
    case "online": return isOnline(host, ctx.byId);
    case "pending": return Boolean(host.pendingEnrollment);
    case "attention": return healthReadings({ ...host, behind: false }).length > 0;
    case "offline7": return !isOnline(host, ctx.byId) && typeof host.lastSeen === "number" && ctx.now - host.lastSeen >= WEEK;
    case "restart": return Boolean(host.inventory?.data?.rebootPending);
    case "updates": return healthReadings(host).some((r) => r.text.endsWith("missing"));
    case "macReadiness": return host.platform === "mac" && !host.pendingEnrollment;
    case "recently-connected": return ctx.recent.has(host.id);
  }
}

export interface ListQuery {
  client: string; // "" all, "unassigned", or a client id
  filter: FilterKey;
  q: string;
  favourites: Set<string>;
  recentIds: string[];
  userMatches: Map<string, number>; // host id → user-search rank
  serverOrder?: string[]; // ids of the recent-activity reply when a sort is set
  chipIds?: Set<string>; // ids of the recent-activity reply when a chip is set
}

export function shownPcs(hosts: Host[], clients: Client[], query: ListQuery, now: number): Host[] {
  const byId = index(hosts);
  const clientMap = new Map(clients.map((c) => [c.id, c]));
  const q = query.q.trim().toLowerCase();
  const recent = new Set(query.recentIds);
  const local = new Map<string, boolean>();
  const shown = listedHosts(hosts).filter((h) => {
    if (query.client === "unassigned" ? !h.pendingEnrollment : query.client !== "" && (h.clientId !== query.client || h.pendingEnrollment)) return false;
    if (!matchesFilter(h, query.filter, { byId, now, recent })) return false;
    if (query.chipIds && !query.chipIds.has(h.id)) return false;
    if (!q) return true;
    const hit = searchText(h, clientMap).includes(q);
    local.set(h.id, hit);
    return hit || query.userMatches.has(h.id);
  });
  const favFirst = (a: Host, b: Host) => Number(query.favourites.has(b.id)) - Number(query.favourites.has(a.id));
  if (query.serverOrder) {
    const pos = new Map(query.serverOrder.map((id, i) => [id, i]));
    return shown.sort((a, b) => (pos.get(a.id) ?? Infinity) - (pos.get(b.id) ?? Infinity));
  }
  if (query.filter === "recently-connected" && !q) {
    const pos = new Map(query.recentIds.map((id, i) => [id, i]));
    return shown.sort((a, b) => (pos.get(a.id) ?? Infinity) - (pos.get(b.id) ?? Infinity));
  }
  if (q) {
    const rank = (h: Host) => {
      const user = query.userMatches.get(h.id);
      if (user !== undefined && user < 5) return user;
      return local.get(h.id) ? 10 : 20;
    };
    return shown.sort((a, b) => rank(a) - rank(b) || favFirst(a, b) || byName(a.name, b.name));
  }
  return shown.sort((a, b) => favFirst(a, b) || byName(a.name, b.name));
}

// Saved searches.
export interface SavedSearch { client: string; filter: FilterKey; q: string }

export function savedSearchKey(tenantId: string, actorId: string): string {
  return `velmora.savedDeviceSearches:${tenantId}:${actorId}`;
}

export function readSavedSearches(text: string | null): SavedSearch[] {
  if (!text) return [];
  let data: unknown;
  try { data = JSON.parse(text); } catch { return []; }
  if (!Array.isArray(data)) return [];
  return data.filter((e): e is SavedSearch =>
    typeof e === "object" && e !== null &&
    typeof e.client === "string" && typeof e.q === "string" && typeof e.filter === "string" &&
    (FILTERS as readonly string[]).includes(e.filter))
    .map((e) => ({ client: e.client, filter: e.filter, q: e.q }));
}

export function savedSearchLabel(s: SavedSearch, clients: Client[]): string {
  const client = s.client === "" ? "" : s.client === "unassigned" ? "Unassigned"
    : clients.find((c) => c.id === s.client)?.name ?? "Unknown client";
  const parts = [client, s.filter === "all" ? "" : filterLabel(s.filter).replace(/ \(\d+\)$/, ""), s.q ? `"${s.q}"` : ""].filter(Boolean);
  return parts.length ? parts.join(" · ") : "All devices";
}

// Device list state in the address fragment.
export function listHash(s: SavedSearch): string {
  const p = new URLSearchParams();
  if (s.client) p.set("client", s.client);
  if (s.filter !== "all") p.set("show", s.filter);
  if (s.q) p.set("q", s.q);
  const text = p.toString();
  return text ? `#${text}` : "";
}

export function readListHash(hash: string): SavedSearch {
  const p = new URLSearchParams(hash.replace(/^#/, ""));
  const show = p.get("show");
  return {
    client: p.get("client") ?? "",
    filter: show && (FILTERS as readonly string[]).includes(show) ? (show as FilterKey) : "all",
    q: p.get("q") ?? "",
  };
}

// Computer rename.
export function renameBlocked(host: Host): string | undefined {
  if (!host.installed || host.pellwin) return "Only an installed Host can rename its PC";
  if (host.pendingEnrollment) return "Enrol this PC into a client before renaming it";
  if (host.integrated) return "This PC is managed by an integration: rename it there";
  if (host.capabilities?.includes("domainJoined")) return "This PC is joined to a domain: rename it in Active Directory";
  if (host.capabilities?.includes("rename")) return undefined;
  if (host.platform === "mac") return "Renaming a Mac comes with the installed Mac Host";
  return "Update this PC's Velmora Host to rename it";
}

export function renameLimit(host: Host): number {
  return host.platform === "mac" ? 63 : 15;
}

export function renameProblem(name: string, host: Host): string | undefined {
  const limit = renameLimit(host);
  const current = host.realName ?? host.name;
  if (name === "") return "Type the new computer name";
  if (name.length > limit) return `A computer name has at most ${limit} characters`;
  if (!/^[A-Za-z0-9-]+$/.test(name)) return "Use only letters A to Z, digits and hyphens";
  if (/^\d+$/.test(name)) return "A computer name cannot be only digits";
  if (name.startsWith("-") || name.endsWith("-")) return "A computer name cannot start or end with a hyphen";
  if (name.toLowerCase() === current.toLowerCase()) return "The PC already has this name";
  return undefined;
}

// Mac readiness.
export type PermissionState = "On" | "Off" | "Unknown";

export function permissionState(value: string | undefined): PermissionState {
  return value === "granted" ? "On" : value === "denied" ? "Off" : "Unknown";
}

export function macFix(host: Host, online: boolean, now: number): string {
  const inv = host.inventory?.data;
  const perms = inv?.permissions;
  if (perms?.screenRecording === "denied" || perms?.accessibility === "denied") {
    return "Turn on Velmora in Privacy & Security (or push the PPPC profile).";
  }
  if (host.behind || (inv && !perms)) return "Update the Host: it's out of date or doesn't report permissions yet.";
  if (!inv) return "No report yet: it appears a few minutes after the Mac comes online.";
  if (!online && typeof host.lastSeen === "number" && now - host.lastSeen >= WEEK) return "Offline 7+ days: check it's switched on.";
  if (permissionState(perms?.screenRecording) === "Unknown" || permissionState(perms?.accessibility) === "Unknown") {
    return "Nobody signed in: permissions show once someone signs in.";
  }
  return "Ready";
}

export function needsFix(fix: string): boolean {
  return fix !== "Ready" && !fix.startsWith("Nobody signed in");
}

// A CSV cell that a spreadsheet would run as a formula gets a leading apostrophe.
export function csvCell(value: string): string {
  const safe = /^[=+\-@\t\r]/.test(value) ? `'${value}` : value;
  return /[",\n\r]/.test(safe) ? `"${safe.replace(/"/g, '""')}"` : safe;
}

export function csv(rows: string[][]): string {
  return rows.map((r) => r.map(csvCell).join(",") + "\r\n").join("");
}

export function macReadinessCsv(macs: Host[], byId: Map<string, Host>, now: number): string {
  const rows = [["Mac", "Screen Recording", "Accessibility", "macOS", "Host", "Last seen", "Fix"]];
  for (const m of macs) {
    const online = isOnline(m, byId);
    const perms = m.inventory?.data?.permissions;
    rows.push([
      m.name, permissionState(perms?.screenRecording), permissionState(perms?.accessibility),
      m.inventory?.data?.os?.version ?? "", m.hostVersion ?? "",
      online ? "Now" : typeof m.lastSeen === "number" ? `${duration(now - m.lastSeen)} ago` : "",
      macFix(m, online, now),
    ]);
  }
  return csv(rows);
}

export function viewerConnectLink(hostId: string): string {
  return `velmora://connect?host=${encodeURIComponent(hostId)}`;
}

export type ConnectBlock = string | undefined;

export function connectBlocked(host: Host, client: Client | undefined, byId: Map<string, Host>): ConnectBlock {
  if (client?.stopped) return "Remote access to this client is stopped (emergency stop). An administrator resumes it from the client's policy on the website.";
  if (client?.mode === "Off") return "Remote access is disabled in this client's policy.";
  if (!isOnline(host, byId)) return `${host.name} is offline`;
  return undefined;
}

// Recent-activity chips and the server-sorted columns.
export type Chip = "installed" | "rebooted" | "online";
export type ActivityWindow = "1h" | "24h" | "7d";
export type SortField = "uptime" | "lastBoot";
export interface Sort { field: SortField; dir: "desc" | "asc" }

// A click on a column cycles none → descending → ascending → none.
export function nextSort(current: Sort | null, field: SortField): Sort | null {
  if (!current || current.field !== field) return { field, dir: "desc" };
  return current.dir === "desc" ? { field, dir: "asc" } : null;
}

export function activityQuery(chip: Chip | null, window: ActivityWindow, sort: Sort | null): string | undefined {
  if (!chip && !sort) return undefined;
  const p = new URLSearchParams();
  if (chip) { p.set("recent", chip); p.set("window", window); }
  if (sort) { p.set("sort", sort.field); p.set("dir", sort.dir); }
  return `/v1/remote/hosts?${p.toString()}`;
}

// Host keys and removal.
const kind = (host: Host) => (host.platform === "mac" ? "Mac" : "PC");

export function canRotateKey(host: Host): boolean {
  if (host.platform === "mac") return false;
  if (host.inventory?.data?.identityProtection) return true;
  const m = /^(\d+)\.(\d+)/.exec(host.hostVersion ?? "");
  return m !== null && (Number(m[1]) > 0 || Number(m[2]) >= 17);
}

export function hostKeyText(host: Host, date: (t: number) => string): string {
  if (host.keyRotationRequested) return `Replacement requested. The ${kind(host)} replaces its key when no session is open.`;
  if (canRotateKey(host)) {
    const last = host.keyRotatedAt ? `; last on ${date(host.keyRotatedAt)}` : "";
    return `The ${kind(host)} replaces its key about every 90 days${last}. Replace it now if you think it was copied.`;
  }
  return `This ${kind(host)}'s Host is older than 0.17 and keeps its key. Update it to replace the key.`;
}

// An old server answers a path it does not know with a plain 404.
function unknownEndpoint(error: unknown, prefixes: string[]): boolean {
  const e = error as { status?: unknown; message?: unknown };
  return e?.status === 404 && typeof e.message === "string" && prefixes.some((p) => (e.message as string).startsWith(p));
}

export function rotateKeyFailure(error: unknown): string | undefined {
  return unknownEndpoint(error, ["Request failed", "No such API endpoint"]) ? "This server cannot replace Host keys yet. Update the server first." : undefined;
}

export function revokeFailure(error: unknown): string | undefined {
  return unknownEndpoint(error, ["Request failed", "Not found"]) ? "This server cannot revoke PCs yet. Update the server, or uninstall the Host on the PC." : undefined;
}

export function typedConfirmMatches(typed: string, word: string): boolean {
  return typed.trim().toLowerCase() === word.toLowerCase();
}

export const pcKind = kind;
