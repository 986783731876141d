import { describe, expect, it } from "vitest";
import {
  applyDisplayNames, effectiveHost, index, isOnline, listedHosts, people, shownPcs, readSavedSearches,
  renameProblem, csvCell, macReadinessCsv, accessMode, healthReadings, savedSearchLabel, readListHash, listHash,
  type Host, type ListQuery,
} from "../../../../desktop/web/src/lib/devices";

const base = (over: Partial<Host>): Host => ({ id: "id-000001", name: "PC", clientId: "c1", installed: true, ...over });

describe("twins", () => {
  const standalone = base({ id: "s", name: "Desk", online: false, samePcAs: "q" });
  const quessar = base({ id: "q", name: "Desk", online: true, integrated: true, samePcAs: "s" });
  const all = [standalone, quessar, base({ id: "p", pellwin: true })];

  it("lists a PC with both Hosts once, as the standalone record, and no run-once PCs", () => {
    expect(listedHosts(all).map((h) => h.id)).toEqual(["s"]);
  });
  it("counts it online and connects through the integration's Host when only that one is online", () => {
    const byId = index(all);
    expect(isOnline(standalone, byId)).toBe(true);
    expect(effectiveHost(standalone, byId).id).toBe("q");
  });
  it("keeps the chosen record when it is online and the twin is not integrated", () => {
    const a = base({ id: "a", online: true, samePcAs: "b" });
    const b = base({ id: "b", online: true, samePcAs: "a" });
    expect(effectiveHost(a, index([a, b])).id).toBe("a");
  });
});

describe("people and search", () => {
  const pc = base({
    id: "x", name: "FRONT-DESK", windowsSessions: [
      { id: "1", epoch: "e", name: "CORP\\jsmith (session 2)" }, { id: "2", epoch: "e", name: "jsmith" },
    ],
  });
  it("drops the domain and the session suffix, once per person", () => expect(people(pc)).toEqual(["jsmith"]));

  const query: ListQuery = { client: "", filter: "all", q: "jsmith", favourites: new Set(), recentIds: [], userMatches: new Map() };
  it("finds a PC by its signed-in user's short name", () => {
    expect(shownPcs([pc, base({ id: "y", name: "Other" })], [], query, 0).map((h) => h.id)).toEqual(["x"]);
  });
  it("puts favourites first, then names in numeric order", () => {
    const hosts = [base({ id: "a", name: "PC10" }), base({ id: "b", name: "pc9" }), base({ id: "c", name: "Zed" })];
    const order = shownPcs(hosts, [], { ...query, q: "", favourites: new Set(["c"]) }, 0).map((h) => h.name);
    expect(order).toEqual(["Zed", "pc9", "PC10"]);
  });
  it("moves a display name into the name and keeps the computer name", () => {
    expect(applyDisplayNames([base({ name: "WIN-1", displayName: "Reception" })])[0]).toMatchObject({ name: "Reception", realName: "WIN-1" });
  });
});

describe("saved searches", () => {
  it("drops entries with unknown filters or non-text fields, and unreadable data", () => {
    const text = JSON.stringify([
      { client: "", filter: "online", q: "a" }, { client: "", filter: "gone", q: "" }, { client: 1, filter: "all", q: "" },
    ]);
    expect(readSavedSearches(text)).toEqual([{ client: "", filter: "online", q: "a" }]);
    expect(readSavedSearches("{not json")).toEqual([]);
  });
  it("labels and round-trips through the fragment", () => {
    const s = { client: "c1", filter: "online" as const, q: "lab" };
    expect(savedSearchLabel(s, [{ id: "c1", name: "Acme" }])).toBe('Acme · Online · "lab"');
    expect(savedSearchLabel({ client: "", filter: "all", q: "" }, [])).toBe("All devices");
    expect(readListHash(listHash(s))).toEqual(s);
  });
});

describe("rename rules", () => {
  const win = base({ name: "OLD" });
  const mac = base({ name: "old", platform: "mac" });
  it.each([
    ["", win, "Type the new computer name"],
    ["1234", win, "A computer name cannot be only digits"],
    ["ABCDEFGHIJKLMNOP", win, "A computer name has at most 15 characters"],
    ["ABCDEFGHIJKLMNOP", mac, undefined],
    ["a_b", win, "Use only letters A to Z, digits and hyphens"],
    ["-ab", win, "A computer name cannot start or end with a hyphen"],
    ["old", win, "The PC already has this name"],
    ["NEW-1", win, undefined],
  ])("%s", (name, host, problem) => expect(renameProblem(name, host)).toBe(problem));
});

describe("access mode", () => {
  it.each([
    [{}, { id: "c", name: "c", stopped: true, mode: "Unattended" }, "Stopped"],
    [{}, { id: "c", name: "c", mode: "Off" }, "Disabled"],
    [{ capabilities: ["pcPassword"] }, { id: "c", name: "c", mode: "AskFirst" }, "PC password"],
    [{ capabilities: ["pcPassword"] }, { id: "c", name: "c", passwordOff: true, mode: "Unattended" }, "Unattended"],
    [{ pendingEnrollment: true }, { id: "c", name: "c", mode: "Unattended" }, "Attended only"],
    [{}, { id: "c", name: "c", mode: "AskFirst" }, "Ask first"],
  ])("%o with %o", (h, c, mode) => expect(accessMode(base(h), c)).toBe(mode));
});

describe("health readings", () => {
  it("reads the inventory in a fixed order", () => {
    const pc = base({
      behind: true,
      inventory: { data: {
        antivirus: [{ enabled: true, upToDate: false }], firewall: [{ enabled: false }], updates: { missing: 1 },
        rebootPending: true, disks: [{ totalBytes: 100, freeBytes: 5 }],
      } },
    });
    expect(healthReadings(pc).map((r) => r.text)).toEqual([
      "Antivirus out of date", "Firewall off", "1 update missing", "Restart needed", "Low disk", "Old Host",
    ]);
  });
});

describe("Mac readiness CSV", () => {
  it.each([["=SUM(A1)", "'=SUM(A1)"], ["a,b", '"a,b"'], ['say "hi"', '"say ""hi"""'], ["-1", "'-1"], ["plain", "plain"]])(
    "%s is written %s", (cell, out) => expect(csvCell(cell)).toBe(out));

  it("ends every line with CRLF", () => {
    const mac = base({ name: "=Mac", platform: "mac", online: true, hostVersion: "0.49.4",
      inventory: { data: { os: { version: "14.5" }, permissions: { screenRecording: "granted", accessibility: "denied" } } } });
    const text = macReadinessCsv([mac], index([mac]), 0);
    expect(text).toBe(
      "Mac,Screen Recording,Accessibility,macOS,Host,Last seen,Fix\r\n" +
      "'=Mac,On,Off,14.5,0.49.4,Now,Turn on Velmora in Privacy & Security (or push the PPPC profile).\r\n");
  });
});

import { activityQuery, nextSort } from "../../../../desktop/web/src/lib/devices";

describe("recent activity and server sort", () => {
  it("cycles a column through descending and ascending back to no sort, which drops it from the query", () => {
    const one = nextSort(null, "uptime");
    const two = nextSort(one, "uptime");
    const three = nextSort(two, "uptime");
    expect([one, two, three]).toEqual([{ field: "uptime", dir: "desc" }, { field: "uptime", dir: "asc" }, null]);
    expect(activityQuery(null, "1h", three)).toBeUndefined();
    expect(nextSort(two, "lastBoot")).toEqual({ field: "lastBoot", dir: "desc" });
  });
  it("asks for the chip with its window and the sort", () => {
    expect(activityQuery("rebooted", "24h", { field: "lastBoot", dir: "asc" }))
      .toBe("/v1/remote/hosts?recent=rebooted&window=24h&sort=lastBoot&dir=asc");
    expect(activityQuery("online", "1h", null)).toBe("/v1/remote/hosts?recent=online&window=1h");
  });
});

import { canRotateKey, hostKeyText, revokeFailure, rotateKeyFailure, typedConfirmMatches } from "../../../../desktop/web/src/lib/devices";
import { ApiError } from "../../../../desktop/web/src/lib/errors";

describe("host keys and revoking", () => {
  const date = () => "1 Dec";
  it.each([
    [{ hostVersion: "0.17.0" }, true], [{ hostVersion: "0.16.9" }, false], [{ hostVersion: "1.0.0" }, true],
    [{ hostVersion: "0.10.0", inventory: { data: { identityProtection: { tpm: true } } } }, true],
    [{ hostVersion: "0.49.4", platform: "mac" }, false],
  ])("%o can rotate: %s", (over, can) => expect(canRotateKey(base(over as Partial<Host>))).toBe(can));

  it("says what happens to the key", () => {
    expect(hostKeyText(base({ keyRotationRequested: true, platform: "mac" }), date)).toBe("Replacement requested. The Mac replaces its key when no session is open.");
    expect(hostKeyText(base({ hostVersion: "0.49.4", keyRotatedAt: 1 }), date))
      .toBe("The PC replaces its key about every 90 days; last on 1 Dec. Replace it now if you think it was copied.");
    expect(hostKeyText(base({ hostVersion: "0.12.0" }), date)).toBe("This PC's Host is older than 0.17 and keeps its key. Update it to replace the key.");
  });

  it("explains an old server's plain 404 and leaves other failures alone", () => {
    expect(rotateKeyFailure(new ApiError("No such API endpoint", 404))).toBe("This server cannot replace Host keys yet. Update the server first.");
    expect(revokeFailure(new ApiError("Not found", 404))).toBe("This server cannot revoke PCs yet. Update the server, or uninstall the Host on the PC.");
    expect(revokeFailure(new ApiError("No such PC", 404))).toBeUndefined();
    expect(rotateKeyFailure(new ApiError("Request failed (500)", 500))).toBeUndefined();
  });

  it("takes the typed word trimmed and in any case", () => {
    expect([typedConfirmMatches(" revoke ", "REVOKE"), typedConfirmMatches("REVOK", "REVOKE")]).toEqual([true, false]);
  });
});
