import { describe, expect, it } from "vitest";
import {
  AUTOMATIC_INTRO, HOST_INTRO, VIEWER_INTRO, automaticMode, blocked, blockedText, installLabel, panelIntro, panelProgressText, readDownload,
  readOffer, type PanelMode,
} from "../../../../desktop/web/src/lib/update";

const mode = (m: Partial<PanelMode>): PanelMode => ({ host: false, liveSessions: 0, automaticAvailable: false, automaticFailed: false, ...m });

describe("the updates panel", () => {
  it.each<[string, Partial<PanelMode>, string, boolean, boolean]>([
    ["the Viewer", {}, VIEWER_INTRO, false, false],
    ["the Viewer with automatic updates", { automaticAvailable: true }, AUTOMATIC_INTRO, true, false],
    ["after an automatic update failed", { automaticAvailable: true, automaticFailed: true }, VIEWER_INTRO, false, false],
    ["the Viewer with a live session", { liveSessions: 1 }, VIEWER_INTRO, false, true],
    ["the Host, whatever its sessions", { host: true, liveSessions: 3, automaticAvailable: true }, HOST_INTRO, false, false],
  ])("%s", (_, m, intro, automatic, isBlocked) => {
    expect(panelIntro(mode(m))).toBe(intro);
    expect(automaticMode(mode(m))).toBe(automatic);
    expect(blocked(mode(m))).toBe(isBlocked);
  });

  it.each<[number, string]>([
    [1, "Close the 1 live session first: installing restarts the Viewer."],
    [2, "Close the 2 live sessions first: installing restarts the Viewer."],
  ])("blocked by %d sessions", (n, text) => expect(blockedText(n)).toBe(text));

  it.each<[unknown, unknown, string]>([
    [3 * 1048576, 10 * 1048576, "Downloading signed update: 3 MB of 10 MB"],
    [1572864, undefined, "Downloading signed update: 2 MB"],
    [1048576, 0, "Downloading signed update: 1 MB"],
    ["x", -1, "Downloading signed update: 0 MB"],
  ])("progress %j of %j", (received, total, text) => expect(panelProgressText(received, total)).toBe(text));

  it.each<[unknown, unknown]>([
    [null, undefined],
    [{ version: "" }, undefined],
    ["0.50.0", undefined],
    [{ version: "0.50.0", currentVersion: "0.49.4" }, { version: "0.50.0", currentVersion: "0.49.4" }],
    [{ version: "0.50.0", currentVersion: 5 }, { version: "0.50.0", currentVersion: null }],
  ])("offer from %j", (reply, offer) => expect(readOffer(reply)).toEqual(offer));

  it("takes the download's version, else the offer's, and its notes", () => {
    expect(readDownload({ version: "0.50.1", notes: "a\nb" }, { version: "0.50.0" })).toEqual({ version: "0.50.1", notes: "a\nb" });
    expect(readDownload({ notes: null }, { version: "0.50.0" })).toEqual({ version: "0.50.0", notes: "" });
    expect(readDownload(null, undefined)).toBeUndefined();
  });

  it.each<[boolean, boolean, string]>([
    [false, false, "Install 1.0"], [false, true, "Restart and install 1.0"], [true, true, "Install 1.0"],
  ])("host %s downloaded %s", (host, downloaded, label) => expect(installLabel(host, "1.0", downloaded)).toBe(label));
});
