import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SessionRecorder, failureAlert, type MediaSink, type RecorderDeps } from "../../../../../desktop/web/src/lib/session/recorder";

class FakeSink implements MediaSink {
  ondata: ((chunk: Blob) => void) | null = null;
  onstop: (() => void) | null = null;
  started?: number;
  start(ms: number) { this.started = ms; }
  stop() { this.ondata?.(new Blob(["last"])); this.onstop?.(); }
}

interface Options { settings?: unknown; direct?: string; starts?: string[]; appendFails?: number; noCanvas?: boolean; stopFails?: string }

function setup(o: Options = {}) {
  const calls: [string, unknown][] = [];
  const sent: Record<string, unknown>[] = [];
  const direct: Record<string, unknown>[] = [];
  const appended: string[] = [];
  const announced: string[] = [];
  const current = { settings: o.settings };
  const sink = new FakeSink();
  const starts = [...(o.starts ?? [])];
  let appends = 0;
  const deps: RecorderDeps = {
    sessionId: "s1", host: "PC-1",
    invoke: async (command, args) => {
      calls.push([command, args]);
      if (command === "recording_settings") return current.settings ?? { mode: "optional", fingerprint: "F", acceptedFingerprint: "F", keyChanged: false, folder: "/home/pat/Documents/Velmora Recordings" };
      if (command === "recording_start") { const f = starts.shift(); if (f) throw f; return "2024-01-01 PC-1.vrec"; }
      if (command === "recording_stop" && o.stopFails) throw o.stopFails;
      return null;
    },
    append: async (chunk) => {
      appends += 1;
      if (o.appendFails !== undefined && appends >= o.appendFails) throw "The disk is full";
      appended.push(await chunk.text());
      return appends * 100;
    },
    sendDirect: async (c) => { direct.push(c); if (o.direct) throw o.direct; },
    send: (c) => { sent.push(c); },
    capture: () => (o.noCanvas ? undefined : sink),
    onChange: () => {},
    announce: (text) => { announced.push(text); },
    wait: () => Promise.resolve(),
  };
  return { r: new SessionRecorder(deps), calls, sent, direct, appended, sink, announced, current };
}

const settle = async () => { for (let i = 0; i < 50; i++) await Promise.resolve(); };

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe("the in-session recorder", () => {
  it("asks the Host first, records in 5 s chunks in order, reports progress every 10 s and stops cleanly", async () => {
    const t = setup();
    const started = t.r.start(false);
    await settle();
    expect(t.direct).toEqual([{ type: "recording", on: true, progress: true }]);
    t.r.result(true);
    await started;
    expect(t.r.recording).toBe(true);
    expect(t.sink.started).toBe(5000);
    // The folder this PC keeps them in, as the native side names it.
    expect(t.r.status).toBe("Recording to 2024-01-01 PC-1.vrec (/home/pat/Documents/Velmora Recordings), sealed to your organisation's recording key");
    expect(t.calls.find(([c]) => c === "recording_start")?.[1]).toEqual({ id: "s1", host: "PC-1" });
    t.sink.ondata?.(new Blob(["a"]));
    t.sink.ondata?.(new Blob([]));
    t.sink.ondata?.(new Blob(["b"]));
    await settle();
    vi.advanceTimersByTime(10_000);
    expect(t.sent).toEqual([{ type: "recordingProgress", bytes: 200 }]);
    t.r.stop(true);
    await settle();
    expect(t.appended).toEqual(["a", "b", "last"]);
    expect(t.calls.at(-1)).toEqual(["recording_stop", { id: "s1" }]);
    expect(t.sent.at(-1)).toEqual({ type: "recording", on: false });
    vi.advanceTimersByTime(30_000);
    expect(t.sent.filter((m) => m.type === "recordingProgress")).toHaveLength(1);
  });

  it("falls back to a notice without progress on a Host that does not support it", async () => {
    const t = setup({ direct: "This Host does not support recording progress" });
    const started = t.r.start(false);
    await settle();
    expect(t.sent).toEqual([{ type: "recording", on: true }]);
    t.r.result(true);
    await started;
    vi.advanceTimersByTime(30_000);
    expect(t.sent.some((m) => m.type === "recordingProgress")).toBe(false);
  });

  it.each<[string, (t: ReturnType<typeof setup>) => void, string, boolean]>([
    ["no confirmation in 15 s", () => { vi.advanceTimersByTime(15_000); }, "Recording not started: the remote PC did not confirm its notice", false],
    ["a file that cannot be started", (t) => { t.r.result(true); }, "Recording not started: The folder is not writable", true],
    ["a notice not shown", (t) => t.r.result(false), "Recording not started: the remote PC did not show its notice", false],
    ["a notice error", (t) => t.r.result(false, "The user is at the sign-in screen"), "Recording not started: The user is at the sign-in screen", false],
  ])("fails with %s", async (_, act, status, toldOff) => {
    const t = setup({ starts: status.includes("folder") ? ["The folder is not writable"] : [] });
    const started = t.r.start(false);
    await settle();
    act(t);
    await started;
    expect(t.r.recording).toBe(false);
    expect(t.r.status).toBe(status);
    expect(t.sent.some((m) => m.type === "recording" && m.on === false)).toBe(toldOff);
  });

  it("refuses while the organisation's key changed", async () => {
    const t = setup({ settings: { mode: "always", fingerprint: "NEW", acceptedFingerprint: "OLD", keyChanged: true } });
    await t.r.start(false);
    expect(t.r.status).toBe("Recording not started: Your organisation's recording key has changed (it was OLD, it is now NEW). Nothing is recorded until you accept the new key under Recordings; check it with your administrator first");
    expect(t.direct).toEqual([]);
  });

  it.each<[string[], boolean]>([[["already being recorded", "already being recorded"], true], [Array(6).fill("already being recorded"), false]])(
    "tries the file again while the session is already being recorded", async (failures, records) => {
      const t = setup({ starts: failures });
      const started = t.r.start(false);
      await settle();
      t.r.result(true);
      await started;
      expect(t.r.recording).toBe(records);
      // A refusal because it is already recorded leaves the other recording's notice on.
      expect(t.sent.some((m) => m.type === "recording" && m.on === false)).toBe(false);
    },
  );

  it("waits for the picture, and a hand-over start without one turns the notice off", async () => {
    const t = setup({ noCanvas: true });
    await t.r.start(true);
    expect(t.r.status).toBe("Recording starts once the picture is showing");
    expect(t.sent).toEqual([{ type: "recording", on: false }]);
  });

  it("stops at the first chunk that cannot be saved and tells the Host", async () => {
    const t = setup({ appendFails: 2 });
    const started = t.r.start(false);
    await settle();
    t.r.result(true);
    await started;
    t.sink.ondata?.(new Blob(["a"]));
    t.sink.ondata?.(new Blob(["b"]));
    t.sink.ondata?.(new Blob(["c"]));
    await settle();
    expect(t.appended).toEqual(["a"]);
    expect(t.r.recording).toBe(false);
    expect(t.r.failure).toBe("The disk is full");
    expect(t.sent.at(-1)).toEqual({ type: "recording", on: false });
    expect(failureAlert("always", "The disk is full")).toEqual([
      "This session is no longer being recorded.",
      "A part of the recording could not be saved (The disk is full), so the recording was stopped and the person at the PC was told. Your organisation records every session: record again, or end the session.",
    ]);
  });

  it("stops without telling the Host when the view goes away, and shows a failed stop", async () => {
    const t = setup({ stopFails: "The file could not be sealed" });
    const started = t.r.start(false);
    await settle();
    t.r.result(true);
    await started;
    t.r.stop(false);
    await settle();
    expect(t.sent.some((m) => m.type === "recording" && m.on === false)).toBe(false);
    expect(t.r.status).toBe("Recording: The file could not be sealed");
  });

  // The status line follows the recorder: each change of its state is said once, in order.
  const FILE = "2024-01-01 PC-1.vrec";
  const RECORDING = `Recording to ${FILE} (/home/pat/Documents/Velmora Recordings), sealed to your organisation's recording key`;
  const CHANGED = "Recording not started: Your organisation's recording key has changed (it was OLD, it is now NEW). Nothing is recorded until you accept the new key under Recordings; check it with your administrator first";
  const confirm = async (t: ReturnType<typeof setup>, starting: Promise<void>) => { await settle(); t.r.result(true); await starting; };
  it.each<[string, Options, (t: ReturnType<typeof setup>) => Promise<void>, string[], boolean]>([
    ["started, then stopped by the technician", {}, async (t) => {
      await confirm(t, t.r.start(false));
      t.r.stop(true);
      await settle();
    }, [RECORDING, `Recording stopped and saved: ${FILE} (/home/pat/Documents/Velmora Recordings)`], false],
    ["stopped by a chunk that could not be saved", { appendFails: 1 }, async (t) => {
      await confirm(t, t.r.start(false));
      t.sink.ondata?.(new Blob(["a"]));
      await settle();
    }, [RECORDING, "Recording stopped."], false],
    ["a stop that fails", { stopFails: "The file could not be sealed" }, async (t) => {
      await confirm(t, t.r.start(false));
      t.r.stop(true);
      await settle();
    }, [RECORDING, "Recording: The file could not be sealed"], false],
    ["refused for a changed key, started once it is accepted", { settings: { mode: "always", fingerprint: "NEW", acceptedFingerprint: "OLD", keyChanged: true } }, async (t) => {
      await t.r.start(false);
      expect(t.r.keyRefused).toBe(true);
      t.current.settings = { mode: "always", fingerprint: "NEW", acceptedFingerprint: null, keyChanged: false, folder: "/home/pat/Documents/Velmora Recordings" };
      t.r.keyAccepted();
      await confirm(t, Promise.resolve());
      await settle();
    }, [CHANGED, RECORDING], true],
    ["refused for a changed key that is still not accepted", { settings: { mode: "always", fingerprint: "NEW", acceptedFingerprint: "OLD", keyChanged: true } }, async (t) => {
      await t.r.start(false);
      t.r.keyAccepted();
      await settle();
    }, [CHANGED, CHANGED], false],
    ["an accepted key does not start a recording nothing refused", {}, async (t) => {
      t.r.keyAccepted();
      await settle();
    }, [], false],
    ["an accepted key does not start one again that the technician stopped", {}, async (t) => {
      await confirm(t, t.r.start(false));
      t.r.stop(true);
      await settle();
      t.r.keyAccepted();
      await settle();
    }, [RECORDING, `Recording stopped and saved: ${FILE} (/home/pat/Documents/Velmora Recordings)`], false],
  ])("status line: %s", async (_, options, act, announced, recording) => {
    const t = setup(options);
    await act(t);
    expect(t.announced).toEqual(announced);
    expect(t.r.recording).toBe(recording);
  });

  it("reads the mode, off when the settings fail", async () => {
    const t = setup({ settings: { mode: "always" } });
    await t.r.load();
    expect(t.r.mode).toBe("always");
    const broken = new SessionRecorder({ ...setup().r["d" as never] as RecorderDeps, invoke: () => Promise.reject("no") });
    await broken.load();
    expect(broken.mode).toBe("off");
  });
});
