import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import {
  alignClock, chooseMimeType, countText, currentEvent, eventLabel, freshHandoff, isFingerprint, keyFingerprint, markerKind, moveIndex,
  placeEvents, readRecordingSettings, readRecordingsList, readServerRecording, readTimedEvents, recordingOption, savedSettingsText,
  searchEvents, timeText, verdicts, type TimedEvent,
} from "../../../../../desktop/web/src/lib/session/recording";
import { seeded } from "./random";

const KEY = Buffer.from([...Array(32).keys()]).toString("base64");

describe("the recording key's fingerprint", () => {
  it("is the first 16 bytes of the key's SHA-256 in eight groups", async () => {
    expect(await keyFingerprint(KEY)).toBe("630D CD29 66C4 3366 9112 5448 BBB2 5B4F");
  });

  // The Viewer's own fingerprint test checks these same keys (recording_keys_test.cpp), so the
  // settings page and a technician's Viewer show one text for one key.
  it.each<[string, string]>([
    ["AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "630D CD29 66C4 3366 9112 5448 BBB2 5B4F"],
    ["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "6668 7AAD F862 BD77 6C8F C18B 8E9F 8E20"],
    ["//////////////////////////////////////////8=", "AF96 1376 0F72 635F BDB4 4A5A 0A63 C39F"],
    [" AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n", "630D CD29 66C4 3366 9112 5448 BBB2 5B4F"],
  ])("the fixed key %j reads %s", async (key, fingerprint) => {
    expect(await keyFingerprint(key)).toBe(fingerprint);
  });

  it("matches an independent SHA-256 for random keys", async () => {
    for (let n = 0; n < 20; n++) {
      const raw = Buffer.from(Array.from({ length: 32 }, (_, i) => (n * 31 + i * 7) & 255));
      const want = createHash("sha256").update(raw).digest().subarray(0, 16).toString("hex").toUpperCase().match(/.{4}/g)!.join(" ");
      expect(await keyFingerprint(raw.toString("base64"))).toBe(want);
    }
  });

  it.each(["", "not base64!", Buffer.alloc(31).toString("base64"), Buffer.alloc(33).toString("base64")])("refuses the key %j", async (key) => {
    expect(await keyFingerprint(key)).toBeUndefined();
  });

  it.each<[string, boolean]>([
    ["630D CD29 66C4 3366 9112 5448 BBB2 5B4F", true], ["630dcd2966c4336691125448bbb25b4f", true],
    ["630D CD29 66C4 3366 9112 5448 BBB2 5B4", false], [KEY, false], ["", false],
  ])("%j counts as a fingerprint: %s", (text, yes) => expect(isFingerprint(text)).toBe(yes));
});

describe("verdicts on an opened recording", () => {
  const time = (s: number) => `t${s}`;
  it.each<[unknown, [string, boolean][]]>([
    [{ version: 1, complete: true }, [["Made by a Viewer before 0.26: it was closed properly, but the file cannot show whether parts were taken out.", false]]],
    [{ version: 1, complete: false }, [["Not closed properly: the Viewer closed before it finished.", true]]],
    [{ version: 2, integrity: "cut" }, [["Cut: chunks missing or out of order. It was opened up to the first gap.", true]]],
    [{ version: 2, integrity: "notClosed" }, [["Not closed properly: it ends without its closing record (the Viewer closed, or the end was cut off).", true]]],
    [{ version: 2, integrity: "ok", check: { status: "match", from: 1, to: 2, frames: 300 } },
      [["Closed properly: every part is there, in order.", false], ["Matches the PC's record (t1–t2, the PC sent 300 frames)", false]]],
    [{ version: 2, check: { status: "shorter", from: 1, minutes: 3 } },
      [["Closed properly: every part is there, in order.", false], ["Shorter than the PC's record by 3 min (the PC recorded from t1)", true]]],
    [{ version: 2, check: { status: "longer", from: 1, to: 5 } },
      [["Closed properly: every part is there, in order.", false], ["Longer than the PC's record by 1 min (the PC recorded t1–t5)", true]]],
    [{ version: 2, check: { status: "noRecord" } }, [["Closed properly: every part is there, in order.", false], ["The PC has no record of this recording", true]]],
    [{ version: 2, check: { status: "unreachable", error: "timed out" } },
      [["Closed properly: every part is there, in order.", false], ["Not checked against the PC's record: the server could not be reached (timed out)", true]]],
    [{ version: 2, check: {} }, [["Closed properly: every part is there, in order.", false], ["Not checked against the PC's record: the server could not be reached", true]]],
    ["nonsense", [["Closed properly: every part is there, in order.", false]]],
  ])("%j", (result, want) => {
    expect(verdicts(result, time).map((v) => [v.text, v.warning])).toEqual(want);
  });
});

describe("timeline", () => {
  it.each<[string, string, string]>([
    ["session.recording_on", "Recording on", "recording"],
    ["session.unrecorded", "Not recorded", "recording"],
    ["manage.process.end", "Manage: process ended", "manage"],
    ["host.power_restart_completed", "Power restart completed", "manage"],
    ["session.watch_invited", "Colleague invited", "colleague"],
    ["consent.denied", "Connection declined", "ended"],
    ["consent.accepted", "Connection accepted", "connect"],
    ["file.sent", "File sent", "file"],
    ["custom.some_thing", "custom / some thing", "other"],
    ["toString", "toString", "other"],
    ["__proto__", "  proto  ", "other"],
    ["host.reboot", "PC restarted", "manage"],
    ["host.restarting", "PC restarting", "manage"],
    ["host.wake_on_lan_failed", "Wake on lan failed", "manage"],
    ["host.power_done", "host / power done", "manage"],
    ["host._requested", "host /  requested", "manage"],
    ["tool.run", "Tool run", "manage"],
    ["session.safe_mode_restart", "Safe Mode restart", "manage"],
    ["session.recording_stalled", "Recording stalled", "recording"],
    ["session.privacy_on", "Privacy screen on", "privacy"],
    ["session.control_taken", "Control taken", "control"],
    ["session.watcher_joined", "Colleague joined", "colleague"],
    ["session.audio_off", "Sound off", "audio"],
    ["clipboard.write", "Clipboard written", "clipboard"],
    ["session.interrupted", "Connection lost", "ended"],
    ["session.left", "Technician left", "ended"],
    ["session.handed_over", "Handed over", "connect"],
    ["session.summarised", "Summary written", "other"],
    ["Session.Ended", "Session / Ended", "other"],
  ])("%s is %s with the %s marker", (kind, label, marker) => {
    expect(eventLabel(kind)).toBe(label);
    expect(markerKind(kind)).toBe(marker);
  });

  it.each<[number, string]>([[0, "0:00"], [5.9, "0:05"], [65, "1:05"], [3600, "1:00:00"], [3725, "1:02:05"], [-3, "0:00"], [NaN, "0:00"]])(
    "%d s reads %s", (s, text) => expect(timeText(s)).toBe(text),
  );

  const ev = (at: number, kind = "file.sent", sequence = 0): TimedEvent => ({ sequence, at, kind, actor: "Ada", detail: "" });

  it.each<[string, TimedEvent[], number, { origin: number; note?: string }]>([
    ["no recording event", [ev(1000)], 1000, { origin: 1000 }],
    ["one within 5 s", [ev(1004, "session.recording_on")], 1000, { origin: 1000 }],
    ["a Viewer 40 s fast", [ev(960, "session.recording_on")], 1000, {
      origin: 960, note: "This Viewer's clock was 40 s ahead of the server's when it recorded. The events are lined up with the PC's record of when recording started.",
    }],
    ["a Viewer 12 s slow", [ev(1012, "session.recording_on")], 1000, {
      origin: 1012, note: "This Viewer's clock was 12 s behind the server's when it recorded. The events are lined up with the PC's record of when recording started.",
    }],
    ["the nearest of two", [ev(700, "session.recording_on"), ev(1020, "session.recording_on")], 1000, { origin: 1020, note: expect.stringContaining("20 s behind") as unknown as string }],
    ["one too far away", [ev(1400, "session.recording_on")], 1000, { origin: 1000 }],
    ["exactly 5 s", [ev(995, "session.recording_on")], 1000, { origin: 1000 }],
    ["5.6 s fast", [ev(994.4, "session.recording_on")], 1000, { origin: 994.4, note: expect.stringContaining("was 6 s ahead of") as unknown as string }],
    ["exactly 300 s slow", [ev(1300, "session.recording_on")], 1000, { origin: 1300, note: expect.stringContaining("300 s behind") as unknown as string }],
    ["another kind at that time", [ev(960, "session.recording_off"), ev(960, "session.started")], 1000, { origin: 1000 }],
    ["the near one within 5 s beats a far one", [ev(960, "session.recording_on"), ev(1002, "session.recording_on")], 1000, { origin: 1000 }],
  ])("clock: %s", (_, events, start, want) => {
    expect(alignClock(events, start)).toEqual(want);
  });

  it("places events before, during and after the recording", () => {
    const placed = placeEvents([ev(1100), ev(996, "a", 2), ev(994, "b"), ev(996, "c", 1), ev(1000 + 65), ev(1000 + 66)], 1000, 60);
    expect(placed.map((e) => [e.kind, e.phase, e.offset])).toEqual([
      ["b", "before", -6], ["c", "during", 0], ["a", "during", 0], ["file.sent", "during", 60], ["file.sent", "after", 66], ["file.sent", "after", 100],
    ]);
    expect(currentEvent(placed, 0)).toBe(2);
    expect(currentEvent(placed, 59.96)).toBe(3);
    expect(currentEvent(placeEvents([ev(1030)], 1000, 60), 10)).toBe(-1);
  });

  it.each<[string, number, string, number]>([
    ["6 s before", -6, "before", -6], ["5 s before", -5, "during", 0], ["4 s before", -4, "during", 0], ["at the start", 0, "during", 0],
    ["in the middle", 30.5, "during", 30.5], ["at the end", 60, "during", 60], ["5 s after the end", 65, "during", 60],
    ["6 s after the end", 66, "after", 66],
  ])("an event %s is placed %s", (_, at, phase, offset) => {
    const [placed] = placeEvents([ev(1000 + at)], 1000, 60);
    expect([placed.phase, placed.offset]).toEqual([phase, offset]);
    expect(timeText(placed.offset)).toBe(timeText(offset));
  });

  it.each<[string, number, number, boolean, number]>([
    ["ArrowRight", 0, 3, false, 1], ["ArrowDown", 0, 3, false, 1], ["ArrowRight", 2, 3, false, 2], ["ArrowLeft", 0, 3, false, 0],
    ["ArrowUp", 2, 3, false, 1], ["Home", 2, 3, false, -1], ["ArrowRight", 0, 3, true, -1], ["ArrowDown", 1, 3, true, 2],
    ["ArrowUp", 0, 3, true, 0], ["Home", 2, 3, true, 0], ["End", 0, 3, true, 2], ["Enter", 0, 3, true, -1],
    ["ArrowDown", -1, 3, true, 1], ["ArrowDown", 9, 3, true, 2], ["ArrowDown", 0, 0, true, -1], ["End", NaN, 3, true, -1],
  ])("%s from %d of %d (list %s) goes to %d", (key, index, count, list, want) => {
    expect(moveIndex(key, index, count, list)).toBe(want);
  });

  it("searches every word and counts", () => {
    const events = [ev(1, "file.sent"), { ...ev(2, "clipboard.read"), detail: "Report.docx" }, { ...ev(3, "manage.script"), actor: "Bob" }];
    const time = (e: TimedEvent) => `0:0${e.at}`;
    expect(searchEvents(events, "clipboard report", time).map((e) => e.kind)).toEqual(["clipboard.read"]);
    expect(searchEvents(events, "bob script", time).map((e) => e.kind)).toEqual(["manage.script"]);
    expect(searchEvents(events, "0:01", time)).toHaveLength(1);
    expect(searchEvents(events, "  ", time)).toHaveLength(3);
    expect(countText(1, 3, true, false)).toBe("1 of 3 events");
    expect(countText(1, 1, false, true)).toBe("1 event (only the first events of a long session)");
  });

  it("reads random answer texts without throwing, placing each event once with a finite offset", () => {
    const r = seeded(7119);
    const kinds = ["session.recording_on", "file.sent", "host.x_failed", "", "__proto__", "constructor"];
    const base = new TextEncoder().encode(JSON.stringify({ events: [
      { kind: "session.recording_on", at: "2026-01-01T10:00:02.000Z", sequence: 1, detail: "on", actorName: "Ada" },
      { kind: "file.sent", at: 1767261610, sequence: 2, detail: "a.txt" },
    ], truncated: false }));
    for (let n = 0; n < 500; n++) {
      const text = new TextDecoder().decode(r.mutate(base));
      let answer: unknown;
      try { answer = JSON.parse(text); } catch { answer = r.int(2) ? text : { events: [{ kind: kinds[r.int(kinds.length)], at: r.next() * 1e10 }] }; }
      const list = (answer as { events?: unknown } | null)?.events ?? answer;
      const events = readTimedEvents(list);
      const start = [1767261600, 0, r.next() * 1e12][r.int(3)];
      const { origin, note } = alignClock(events, start);
      expect(Number.isFinite(origin)).toBe(true);
      if (note) expect(note).toMatch(/^This Viewer's clock was \d+ s (ahead of|behind) the server's/);
      const duration = [0, 30, r.next() * 1e6, NaN, -1][r.int(5)];
      const placed = placeEvents(events, origin, duration);
      expect(placed).toHaveLength(events.length);
      for (const e of placed) {
        expect(["before", "during", "after"]).toContain(e.phase);
        if (e.phase === "during") expect(e.offset).toBeGreaterThanOrEqual(0);
        expect(typeof timeText(e.offset)).toBe("string");
        expect(eventLabel(e.kind).length).toBeLessThanOrEqual(e.kind.length + 20);
      }
      const i = currentEvent(placed, r.next() * 100);
      expect(i).toBeGreaterThanOrEqual(-1);
      expect(i).toBeLessThan(placed.length);
    }
  });

  it("never throws on random event lists", () => {
    let seed = 11;
    const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    const pick = <T,>(xs: T[]) => xs[Math.floor(rand() * xs.length)];
    const values: unknown[] = [null, -1, 1e308, NaN, "x", "2024-01-01T00:00:00Z", {}, [], "session.recording_on", 12, true];
    for (let n = 0; n < 300; n++) {
      const list = Array.from({ length: Math.floor(rand() * 20) }, () =>
        (rand() < 0.1 ? pick(values) : { kind: pick(values), at: pick(values), sequence: pick(values), detail: pick(values), actorName: pick(values) }));
      const events = readTimedEvents(rand() < 0.1 ? pick(values) : list);
      const { origin } = alignClock(events, pick([0, 1e9, NaN]) as number);
      const placed = placeEvents(events, origin, pick([0, 60, NaN, Infinity, -5]) as number);
      expect(() => currentEvent(placed, pick([0, 1, NaN]) as number)).not.toThrow();
      for (const e of placed) expect(typeof e.offset).toBe("number");
    }
  });
});

describe("readers", () => {
  it("reads the recordings list, dropping names that are paths", () => {
    expect(readRecordingsList({ folder: "/home/a/Documents/Velmora Recordings", recordings: [
      { name: "a.vrec", bytes: 3 * 1048576, decrypted: true }, { name: "../x", bytes: 1 }, { name: 5 }, { name: "b.vrec", bytes: -1 },
    ] })).toEqual({ folder: "/home/a/Documents/Velmora Recordings", recordings: [
      { name: "a.vrec", bytes: 3 * 1048576, decrypted: true }, { name: "b.vrec", bytes: 0, decrypted: false },
    ] });
    expect(readRecordingsList(null)).toEqual({ folder: "", recordings: [] });
    expect(recordingOption({ name: "a.vrec", bytes: 3 * 1048576, decrypted: true })).toBe("a.vrec (3 MB) · opened");
    expect(recordingOption({ name: "b.vrec", bytes: 10, decrypted: false })).toBe("b.vrec (1 MB)");
  });

  it.each<[unknown, ReturnType<typeof readServerRecording>]>([
    [{ mode: "optional", publicKey: "AAAA", managed: true }, { mode: "optional", publicKey: "AAAA", managed: true }],
    [{ mode: "always", publicKey: " AAAA\n" }, { mode: "always", publicKey: "AAAA", managed: true }],
    [{ mode: "always", publicKey: "AAAA", managed: false }, { mode: "always", publicKey: "AAAA", managed: false }],
    [{ mode: "Always", publicKey: 12, managed: "no" }, { mode: "off", publicKey: "", managed: true }],
    [{ mode: "optional", publicKey: null }, { mode: "optional", publicKey: "", managed: true }],
    [{ mode: "optional", publicKey: "A".repeat(101) }, { mode: "optional", publicKey: "", managed: true }],
    [{}, { mode: "off", publicKey: "", managed: true }],
    [[{ mode: "always" }], { mode: "off", publicKey: "", managed: true }],
    [null, { mode: "off", publicKey: "", managed: true }],
    ["always", { mode: "off", publicKey: "", managed: true }],
  ])("the server's settings %j", (v, want) => expect(readServerRecording(v)).toEqual(want));

  it.each<[unknown, ReturnType<typeof readRecordingSettings>]>([
    [{ mode: "always", fingerprint: "A", acceptedFingerprint: "B", keyChanged: true, folder: "/home/pat/Documents/Velmora Recordings" },
      { mode: "always", fingerprint: "A", acceptedFingerprint: "B", keyChanged: true, folder: "/home/pat/Documents/Velmora Recordings" }],
    [{ mode: "sometimes", keyChanged: "yes", folder: 7 }, { mode: "off", fingerprint: "", acceptedFingerprint: "", keyChanged: false, folder: "" }],
    ["x", { mode: "off", fingerprint: "", acceptedFingerprint: "", keyChanged: false, folder: "" }],
  ])("settings %j", (v, want) => expect(readRecordingSettings(v)).toEqual(want));

  it("chooses the first recorder format the page supports, and a fresh hand-over", () => {
    expect(chooseMimeType((t) => t !== "video/webm;codecs=vp9")).toBe("video/webm;codecs=vp8");
    expect(chooseMimeType(() => false)).toBeUndefined();
    expect(freshHandoff(String(1000), 60_999)).toBe(true);
    expect(freshHandoff(String(1000), 61_000)).toBe(false);
    expect(freshHandoff(null, 1)).toBe(false);
    expect(freshHandoff("soon", 1)).toBe(false);
    expect(savedSettingsText("optional")).toBe("Recording is available to technicians.");
  });
});
