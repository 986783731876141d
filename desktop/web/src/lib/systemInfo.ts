// The system information card: what a PC's inventory report says about it, as the card's
// warning pills and facts. Every member is read as it may come: a malformed one is left out.
import { accessibilityPane, cardSize, settingsPath, utcOffset } from "./session/manage";
import { readTimeZone } from "./power";

export interface Pill { text: string; tone: "warning" | "danger" }
// `lines` are a disk each (marked when low on space); `list` is what a collapsible list holds.
export interface Fact { label: string; text: string; lines?: { text: string; low: boolean }[]; list?: string[] }

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | undefined => (typeof v === "object" && v !== null && !Array.isArray(v) ? v as Obj : undefined);
const str = (v: unknown): string | undefined => (typeof v === "string" && v.trim() ? v : undefined);
const count = (v: unknown): number | undefined => (typeof v === "number" && Number.isSafeInteger(v) && v >= 0 ? v : undefined);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

interface Disk { drive: string; free: number; total: number }
function disks(inv: Obj): Disk[] {
  return list(inv.disks).flatMap((d) => {
    const o = obj(d); const drive = str(o?.drive); const free = count(o?.freeBytes); const total = count(o?.totalBytes);
    return drive && free !== undefined && total ? [{ drive, free, total }] : [];
  });
}
const low = (d: Disk) => d.free / d.total < 0.1;
const isMac = (inv: Obj) => inv.platform === "mac";

export function systemPills(inv: Obj): Pill[] {
  const out: Pill[] = [];
  if (inv.safeMode === true) out.push({ text: "Safe mode", tone: "warning" });
  const perms = obj(inv.permissions);
  if (isMac(inv) && perms?.screenRecording === "denied") {
    out.push({ text: "Screen Recording off: someone at the Mac turns on Velmora in System Settings › Privacy & Security › Screen Recording, or your MDM pushes the PPPC profile.", tone: "danger" });
  }
  if (isMac(inv) && perms?.accessibility === "denied") {
    const path = settingsPath(accessibilityPane(obj(inv.os)?.version));
    out.push({ text: `Accessibility off: someone at the Mac turns on Velmora in ${path}, or your MDM pushes the PPPC profile.`, tone: "danger" });
  }
  const av = obj(inv.antivirus);
  if (av?.status === "ok") {
    const products = list(av.products).map(obj).filter((p): p is Obj => p !== undefined);
    if (products.length === 0) out.push({ text: "No antivirus", tone: "danger" });
    else if (!products.some((p) => p.enabled === true)) out.push({ text: "Antivirus off", tone: "danger" });
    if (products.some((p) => p.enabled === true && p.upToDate === false)) out.push({ text: "Antivirus out of date", tone: "warning" });
  }
  const fw = obj(inv.firewall);
  const off = list(fw?.profiles).map(obj).filter((p) => p?.enabled === false).map((p) => str(p?.name)).filter((n): n is string => Boolean(n));
  if (fw?.status === "ok" && off.length) out.push({ text: `Firewall off (${off.join(", ")})`, tone: "danger" });
  const missing = count(obj(inv.updates)?.missing);
  if (missing) out.push({ text: `${missing} ${missing === 1 ? "update" : "updates"} missing`, tone: "warning" });
  if (inv.rebootPending === true) out.push({ text: "Restart needed", tone: "warning" });
  for (const d of disks(inv).filter(low)) out.push({ text: `${d.drive === "/" ? "Startup disk" : d.drive} low on space`, tone: "warning" });
  return out;
}

const joined = (parts: (string | undefined)[], by: string) => parts.filter((p): p is string => Boolean(p)).join(by);

function uptime(seconds: number): string {
  const d = Math.floor(seconds / 86400); const h = Math.floor((seconds % 86400) / 3600); const m = Math.floor((seconds % 3600) / 60);
  return d ? `${d} d ${h} h` : h ? `${h} h ${m} min` : `${m} min`;
}

export function systemFacts(inv: Obj, publicIp?: string): Fact[] {
  const out: Fact[] = [];
  const add = (label: string, text: string | undefined, extra: Partial<Fact> = {}) => { if (text) out.push({ label, text, ...extra }); };
  const os = obj(inv.os);
  add(isMac(inv) ? "macOS" : "Windows", joined([str(os?.edition), str(os?.version), str(os?.build) ? `build ${os?.build}` : undefined], " · "));
  add("Device", joined([str(inv.machineName), joined([str(inv.manufacturer), str(inv.model)], " ")], " · "));
  add("Serial number", str(inv.serialNumber));
  const zone = readTimeZone(inv.timeZone);
  add("Time zone", zone && `${zone.id} (${utcOffset(zone.offsetMinutes)})`);
  add("Signed in", str(inv.userDisplayName) ?? str(inv.user));
  const cpu = obj(inv.cpu);
  const cores = count(cpu?.cores); const threads = count(cpu?.logicalProcessors);
  add("CPU", joined([str(cpu?.model), cores ? `${cores} cores${threads && threads !== cores ? ` / ${threads} threads` : ""}` : undefined], " · "));
  const mem = obj(inv.memory);
  const total = count(mem?.totalBytes); const used = count(mem?.usedBytes);
  if (total) add("RAM", used !== undefined ? `${cardSize(used)} of ${cardSize(total)} in use` : cardSize(total));
  const ds = disks(inv);
  if (ds.length) {
    const lines = ds.map((d) => ({ text: `${d.drive} ${cardSize(d.free)} free of ${cardSize(d.total)}`, low: low(d) }));
    add("Disks", lines.map((l) => l.text).join("\n"), { lines });
  }
  const up = count(inv.uptimeSeconds);
  if (up !== undefined) add("Uptime", uptime(up));
  const ips = list(inv.privateIps).map(str).filter((s): s is string => Boolean(s));
  add("Private IP", ips.length ? ips.join(", ") : "—");
  add("Public IP", str(publicIp));
  const printer = str(inv.defaultPrinter);
  if (printer || !isMac(inv)) add("Printer", printer ?? "None");
  const updates = obj(inv.updates);
  if (updates) {
    const n = count(updates.missing);
    const titles = list(updates.titles).map(str).filter((s): s is string => Boolean(s));
    const text = inv.rebootPending === true ? "Restart needed to finish installing"
      : updates.status === "pending" ? "Checking…" : updates.status === "unavailable" ? "Unavailable"
        : n ? `${n} missing` : "Up to date";
    add("Updates", text, n && titles.length && inv.rebootPending !== true ? { list: titles } : {});
  }
  const av = obj(inv.antivirus);
  if (av) {
    const products = list(av.products).map(obj).filter((p): p is Obj => p !== undefined && Boolean(str(p.name)));
    add("Antivirus", av.status === "unavailable" ? "Unavailable (no Security Center)" : products.length
      ? products.map((p) => `${p.name} · ${p.enabled === true ? (p.upToDate === false ? "on, out of date" : "on") : "off"}`).join("\n")
      : "None registered");
  }
  const fw = obj(inv.firewall);
  if (fw) {
    const profiles = list(fw.profiles).map(obj).filter((p): p is Obj => p !== undefined && Boolean(str(p.name)));
    add("Firewall", fw.status === "unavailable" || !profiles.length ? "Unavailable"
      : profiles.map((p) => `${p.name} ${p.enabled === true ? "on" : "off"}`).join(" · "));
  }
  const protection = str(inv.identityProtection);
  if (protection) {
    const rotated = count(inv.keyRotatedAt);
    add("Host key", `${protection === "tpm" ? "Protected by TPM" : "Software (no usable TPM)"}${rotated ? ` · replaced ${new Date(rotated * 1000).toLocaleDateString()}` : ""}`);
  }
  return out;
}
