import { describe, expect, it } from "vitest";
import { readDisplayModes } from "../../../../../desktop/web/src/lib/session/resolution";
import { firstScreenSize } from "../../../../../desktop/web/src/lib/session/layout";
import {
  applyMessage, controls, effectivePermissions, initialView, managementAvailable, permissionMask, waitingPanel, type HostMessage, type ViewState,
  type WaitingInputs,
} from "../../../../../desktop/web/src/lib/session/view";

const T = 1_000_000;
const run = (...messages: HostMessage[]) => messages.reduce<ViewState>((s, m) => applyMessage(s, m, T), initialView());
const ready: HostMessage = { type: "ready", ceiling: 2 | 1 | 64, features: ["screens2", 5, "manage"], screens: [{ name: "A", width: 10, height: 10 }], transport: "relay", videoCodecs: ["h264"] };

describe("session messages", () => {
  it.each<[string, HostMessage[], Partial<ViewState>]>([
    ["starts connecting", [], { status: "Connecting to the host…", transport: "Connecting", ceiling: 1 }],
    ["connected", [{ type: "connected" }], { status: "Encrypted connection established" }],
    ["an error without request", [{ type: "error" }], { status: "The operation could not complete. Try again." }],
    ["an error of a request is left to its caller", [{ type: "error", request: 3, message: "x" }], { status: "Connecting to the host…" }],
    ["ready", [ready], { ready: true, everReady: true, status: "Connected", controlling: true, ceiling: 67, transport: "relay", encoder: "Unknown encoder", h264: true, features: ["screens2", "manage"] }],
    ["ready without a ceiling takes the permissions text", [{ type: "ready", permissions: "View,Input" }], { ceiling: 3, transport: "Unknown transport" }],
    ["ready with controlling false", [{ type: "ready", controlling: false }], { controlling: false }],
    ["controlState true only when true", [ready, { type: "controlState", controlling: "yes" }], { controlling: false, status: "View only: your keyboard, mouse, clipboard and files are released" }],
    ["controlState on", [ready, { type: "controlState", controlling: true, features: ["audio"] }], { controlling: true, status: "You have control", features: ["audio"] }],
    ["a direct transport", [ready, { type: "transport", direct: true, transport: "Direct (LAN)" }], { transport: "Direct (LAN)" }],
    ["a relayed transport keeps the label", [ready, { type: "transport", direct: false, transport: "x" }], { transport: "relay" }],
    ["ended", [ready, { type: "ended", message: "Ended by Host" }], { ready: false, ended: true, status: "Ended by Host", endedAt: T }],
    ["desktop unavailable", [ready, { type: "desktopUnavailable", reason: "locked" }], { ready: false, status: "The PC is locked at the sign-in screen. Nobody can use it until someone signs in." }],
    ["desktop available again", [ready, { type: "desktopUnavailable", reason: "x" }, { type: "desktopAvailable" }], { ready: true, unavailable: undefined, status: "Connected — Windows desktop available again" }],
    ["privacy on", [ready, { type: "privacyResult", on: true }], { privacy: true }],
    ["privacy error", [ready, { type: "privacyResult", on: true, error: "denied" }], { privacy: false, status: "Privacy screen: denied" }],
    ["ready turns privacy off", [ready, { type: "privacyResult", on: true }, ready], { privacy: false }],
  ])("%s", (_, messages, want) => {
    expect(run(...messages)).toMatchObject(want);
  });

  it("keeps at most 8 participants", () => {
    const people = Array.from({ length: 10 }, (_, i) => ({ name: `T${i}`, controlling: i === 0 }));
    const s = run({ type: "participants", participants: people });
    expect(s.participants).toHaveLength(8);
    expect(s.participants[0]).toEqual({ name: "T0", controlling: true });
  });

  it("control needs readiness, Input while controlling and an open layout", () => {
    const s = run(ready);
    expect(controls(s, false)).toBe(true);
    expect(controls(s, true)).toBe(false);
    const viewOnly = applyMessage(s, { type: "controlState", controlling: false }, T);
    expect(effectivePermissions(viewOnly)).toBe(1);
    expect(controls(viewOnly, false)).toBe(false);
    expect(managementAvailable(s)).toBe(true);
    expect(permissionMask("View, Elevate, Bogus")).toBe(65);
    expect(permissionMask(-1)).toBeUndefined();
  });
});

describe("waiting panel", () => {
  const w: WaitingInputs = { name: "Front desk", rebooting: false, askFirst: false, watching: false, mayElevate: true, now: T + 65_000 };
  it.each<[string, HostMessage[], Partial<WaitingInputs>, Record<string, unknown>]>([
    ["before ready", [], {}, { heading: "Front desk", text: "Connecting to the host…", pill: "Waiting for authorized host connection" }],
    ["ask-first before ready", [], { askFirst: true }, { pill: "Waiting for the person at the PC to allow access (up to 90 s)" }],
    ["ask-first that never got ready and ended", [{ type: "ended" }], { askFirst: true }, {
      heading: "Session ended", pill: "Disconnected",
      text: "The person at the PC may have declined, or not answered within 90 seconds. Nothing was shared; connect again to ask once more." }],
    ["ask-first that ended with a text of its own", [{ type: "ended", message: "Declined" }], { askFirst: true, endedText: "Declined" }, {
      text: "The person at the PC may have declined, or not answered within 90 seconds. Nothing was shared; connect again to ask once more." }],
    ["locked with elevation offered", [ready, { type: "desktopUnavailable", reason: "locked" }], {}, {
      icon: "lock", elevate: true, detail: "Reconnect with elevation to see the sign-in screen.",
      pill: "Session connected • screen and control paused • 1:05" }],
    ["locked for a watcher", [ready, { type: "desktopUnavailable", reason: "locked" }], { watching: true }, { elevate: false, detail: "Ask them to sign in." }],
    ["a locked Mac", [{ ...ready, commandKey: true }, { type: "desktopUnavailable", reason: "no_session" }], {}, {
      text: "The Mac is locked at the login window.", elevate: false }],
    ["secure desktop never offers elevation", [ready, { type: "desktopUnavailable", reason: "secure_desktop" }], {}, {
      icon: "shield", elevate: false, detail: "Ask the person at the PC to answer the prompt." }],
    ["a minimised Remote Desktop window with its message", [ready, { type: "desktopUnavailable", reason: "remote_desktop_minimised", message: "RDP minimised" }], {}, {
      text: "RDP minimised", detail: undefined }],
    ["rebooting", [ready, { type: "ended" }], { rebooting: true }, { heading: "Restarting…", text: "Restarting… reconnecting automatically" }],
    ["resuming", [ready, { type: "ended" }], { resumingLeftMs: 119_500 }, { heading: "Reconnecting… (1:59)" }],
    ["ended with the record's text", [ready, { type: "ended" }], { endedText: "Reconnect cancelled" }, { text: "Reconnect cancelled", pill: "Disconnected" }],
  ])("%s", (_, messages, inputs, want) => {
    expect(waitingPanel(run(...messages), { ...w, ...inputs })).toMatchObject(want);
  });
});

describe("untrusted Host messages", () => {
  // A small seeded generator, so a failure can be replayed.
  function rng(seed: number) {
    return () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x7fffffff; };
  }
  function value(r: () => number, depth = 0): unknown {
    const pick = Math.floor(r() * 9);
    if (depth > 3 || pick < 3) return [null, true, -1, 0, 1e308, NaN, "", "x", "locked"][Math.floor(r() * 9)];
    if (pick < 6) return Array.from({ length: Math.floor(r() * 5) }, () => value(r, depth + 1));
    const keys = ["name", "width", "height", "x", "y", "screens", "selected", "layout", "modes", "current", "own", "screen", "features", "participants", "controlling", "reason", "message"];
    return Object.fromEntries(Array.from({ length: Math.floor(r() * 6) }, () => [keys[Math.floor(r() * keys.length)], value(r, depth + 1)]));
  }
  const types = ["ready", "screens", "controlState", "participants", "desktopUnavailable", "desktopAvailable", "ended", "transport", "error", "privacyResult", "displayModes"];

  it("never throws and always leaves a text status and readable screens", () => {
    const r = rng(49);
    let s = initialView();
    for (let i = 0; i < 5000; i++) {
      const m = { ...(value(r) as object), type: types[i % types.length] } as HostMessage;
      s = applyMessage(s, m, T);
      readDisplayModes(m);
      firstScreenSize({ events: [m] });
      expect(typeof s.status).toBe("string");
      expect(s.selected >= 0 && (s.screens.length === 0 || s.selected < s.screens.length)).toBe(true);
      for (const x of s.screens) expect(Number.isFinite(x.width) && Number.isFinite(x.x)).toBe(true);
      expect(s.participants.length).toBeLessThanOrEqual(8);
    }
  });
});
