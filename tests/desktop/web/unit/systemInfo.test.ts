import { describe, expect, it } from "vitest";
import { systemFacts, systemPills } from "../../../../desktop/web/src/lib/systemInfo";

const GB = 1024 ** 3;
const windows = {
  machineName: "FRONT-DESK", manufacturer: "Dell", model: "OptiPlex", os: { edition: "Windows 11 Pro", version: "23H2", build: "22631" },
  cpu: { model: "i5", cores: 4, logicalProcessors: 8 }, memory: { totalBytes: 16 * GB, usedBytes: 6 * GB },
  disks: [{ drive: "C:", freeBytes: 5 * GB, totalBytes: 100 * GB, label: null }, { drive: "D:", freeBytes: 50 * GB, totalBytes: 100 * GB, label: null }],
  uptimeSeconds: 90061, privateIps: ["10.0.0.5", "fe80::1"], defaultPrinter: null, user: "ACME\\jsmith",
  updates: { status: "ok", missing: 2, checkedAt: 1, titles: ["KB1", "KB2"] },
  antivirus: { status: "ok", products: [{ name: "Defender", enabled: true, upToDate: false }] },
  firewall: { status: "ok", profiles: [{ name: "Domain", enabled: true }, { name: "Public", enabled: false }] },
  timeZone: { id: "AUS Eastern Standard Time", offsetMinutes: 600 }, identityProtection: "tpm",
};

describe("the system card", () => {
  it.each<[string, Record<string, unknown>, string[]]>([
    ["a Windows PC with things to look at", windows, ["Antivirus out of date", "Firewall off (Public)", "2 updates missing", "C: low on space"]],
    ["safe mode and a restart first and last", { safeMode: true, rebootPending: true }, ["Safe mode", "Restart needed"]],
    ["no antivirus product", { antivirus: { status: "ok", products: [] } }, ["No antivirus"]],
    ["antivirus off", { antivirus: { status: "ok", products: [{ name: "X", enabled: false }] } }, ["Antivirus off"]],
    ["antivirus not readable says nothing", { antivirus: { status: "unavailable", products: [] } }, []],
    ["a Mac without its permissions", { platform: "mac", os: { version: "27.1" }, permissions: { screenRecording: "denied", accessibility: "denied" },
      disks: [{ drive: "/", freeBytes: 1, totalBytes: 100 }] }, [
      "Screen Recording off: someone at the Mac turns on Velmora in System Settings › Privacy & Security › Screen Recording, or your MDM pushes the PPPC profile.",
      "Accessibility off: someone at the Mac turns on Velmora in System Settings › Privacy & Security › Device Control and Data Access, or your MDM pushes the PPPC profile.",
      "Startup disk low on space"]],
    ["one update", { updates: { missing: 1 } }, ["1 update missing"]],
    ["malformed members are left out", { disks: "C:", updates: { missing: -3 }, firewall: { status: "ok", profiles: [null, 5] }, antivirus: [] }, []],
  ])("pills: %s", (_, inv, want) => expect(systemPills(inv).map((p) => p.text)).toEqual(want));

  it("facts of a Windows PC", () => {
    const facts = Object.fromEntries(systemFacts(windows, "203.0.113.9").map((f) => [f.label, f.text]));
    expect(facts).toEqual({
      Windows: "Windows 11 Pro · 23H2 · build 22631", Device: "FRONT-DESK · Dell OptiPlex", "Time zone": "AUS Eastern Standard Time (UTC+10:00)",
      "Signed in": "ACME\\jsmith", CPU: "i5 · 4 cores / 8 threads", RAM: "6.0 GB of 16 GB in use", Disks: "C: 5.0 GB free of 100 GB\nD: 50 GB free of 100 GB",
      Uptime: "1 d 1 h", "Private IP": "10.0.0.5, fe80::1", "Public IP": "203.0.113.9", Printer: "None", Updates: "2 missing",
      Antivirus: "Defender · on, out of date", Firewall: "Domain on · Public off", "Host key": "Protected by TPM",
    });
    expect(systemFacts(windows).find((f) => f.label === "Disks")?.lines?.map((l) => l.low)).toEqual([true, false]);
    expect(systemFacts(windows).find((f) => f.label === "Updates")?.list).toEqual(["KB1", "KB2"]);
  });

  it.each<[Record<string, unknown>, string, string | undefined]>([
    [{ rebootPending: true, updates: { status: "ok", missing: 2, titles: ["KB1"] } }, "Updates", "Restart needed to finish installing"],
    [{ updates: { status: "pending", missing: null, titles: [] } }, "Updates", "Checking…"],
    [{ updates: { status: "unavailable", missing: null, titles: [] } }, "Updates", "Unavailable"],
    [{ updates: { status: "ok", missing: 0, titles: [] } }, "Updates", "Up to date"],
    [{ antivirus: { status: "unavailable", products: [] } }, "Antivirus", "Unavailable (no Security Center)"],
    [{ antivirus: { status: "ok", products: [] } }, "Antivirus", "None registered"],
    [{ firewall: { status: "unavailable", profiles: [] } }, "Firewall", "Unavailable"],
    [{ platform: "mac", os: { version: "14.5" } }, "macOS", "14.5"],
    [{ platform: "mac" }, "Printer", undefined],
    [{ timeZone: { id: "UTC", offsetMinutes: 0 } }, "Time zone", "UTC (UTC)"],
    [{ identityProtection: "software", keyRotatedAt: "soon" }, "Host key", "Software (no usable TPM)"],
    [{ uptimeSeconds: 125 }, "Uptime", "2 min"],
    [{ cpu: { model: "M2", cores: 8, logicalProcessors: 8 } }, "CPU", "M2 · 8 cores"],
    [{ memory: { totalBytes: 8 * GB, usedBytes: "x" } }, "RAM", "8.0 GB"],
  ])("%j gives %s", (inv, label, text) => expect(systemFacts(inv).find((f) => f.label === label)?.text).toBe(text));
});
