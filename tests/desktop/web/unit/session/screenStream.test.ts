import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FrameRenderer, type RenderPlatform } from "../../../../../desktop/web/src/lib/session/frameRenderer";
import { noFeatures, noHostStats } from "../../../../../desktop/web/src/lib/session/events";
import { ScreenStream, videoConfig } from "../../../../../desktop/web/src/lib/session/screenStream";
import { Backoff } from "../../../../../desktop/web/src/lib/session/pull";
import type { FeatureFlags, SessionMessage, StreamStats } from "../../../../../desktop/web/src/lib/session/types";
import { framePacket, marker } from "./packets";

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

// Without `endless` the loop stops when the replies run out; with it, it keeps pulling nothing on the (fake) clock.
function stream(replies: (Uint8Array | null | Error)[], features: Partial<FeatureFlags> = {}, endless = false) {
  const calls: [string, Record<string, unknown>][] = [];
  const sent: SessionMessage[] = [];
  const sleeps: number[] = [];
  const stats: StreamStats[] = [];
  const layouts: number[] = [];
  let visible = true;
  const flags = { ...noFeatures(), ...features };
  const platform: RenderPlatform = {
    // A decoder that puts out each chunk at once.
    createDecoder: (init) => ({
      decodeQueueSize: 0, state: "configured", configure() {}, close() {},
      decode: (chunk) => init.output({ displayWidth: 64, displayHeight: 32, timestamp: (chunk as { timestamp: number }).timestamp, close() {} }),
    }),
    decodeImage: () => Promise.reject(new Error("no images here")),
    requestFrame: () => 0, cancelFrame: () => {}, now: () => Date.now(),
  };
  let s: ScreenStream;
  s = new ScreenStream({
    sessionId: "s1", screen: 1, features: () => flags, hostStats: () => ({ ...noHostStats(), hostFps: 30 }),
    onFrame: () => {}, onLayoutShown: (n) => layouts.push(n), onStats: (x) => stats.push(x),
    renderer: (callbacks) => new FrameRenderer({ width: 0, height: 0, getContext: () => ({ drawImage() {}, clearRect() {} }) }, callbacks, platform, async () => "no-preference"),
  }, {
    invoke: async (command, args) => { calls.push([command, args]); return null; },
    invokeBytes: async (command, args) => {
      calls.push([command, args]);
      const reply = replies.shift();
      if (reply === undefined && !endless) { s.stop(); return null; }
      if (reply === undefined) return null;
      if (reply instanceof Error) throw reply;
      return reply;
    },
    send: (m) => sent.push(m),
    visible: () => visible,
    sleep: (ms) => { sleeps.push(ms); return endless ? new Promise((r) => setTimeout(r, ms)) : Promise.resolve(); },
  });
  return { s, calls, sent, sleeps, stats, layouts, setVisible: (v: boolean) => { visible = v; } };
}

describe("backoff", () => {
  it("doubles from 50 ms to at most 1000 ms and starts again after a success", () => {
    const b = new Backoff();
    expect([b.failed(), b.failed(), b.failed(), b.failed(), b.failed(), b.failed()]).toEqual([50, 100, 200, 400, 800, 1000]);
    b.succeeded();
    expect(b.failed()).toBe(50);
  });
});

describe("screen stream", () => {
  it("pulls with its screen, backs off on failures, waits on empty and missing replies", async () => {
    const t = stream([new Error("x"), new Error("x"), new Uint8Array(0), null, framePacket()]);
    await t.s.start();
    expect(t.calls.filter(([c]) => c === "next_video")[0]).toEqual(["next_video", { id: "s1", screen: 1 }]);
    // The last wait is the one after the call that found the stream stopped.
    expect(t.sleeps).toEqual([50, 100, 5, 250, 250]);
  });

  it("reports a layout marker's number once its next frame is drawn, and counts the bytes received", async () => {
    const t = stream([framePacket(), marker(4)]);
    await t.s.start();
    expect(t.layouts).toEqual([]);
    const u = stream([marker(4), framePacket()]);
    await u.s.start();
    expect(u.layouts).toEqual([4]);
    u.s.tick();
    u.s.tick();
    expect(u.stats[0].mbps).toBeCloseTo(((39 + framePacket().length) * 8) / 1e6);
  });

  it("asks the Host for a keyframe through video_feedback only with video2", async () => {
    const without = stream([framePacket({ flags: 0 })]);
    await without.s.start();
    expect(without.calls.some(([c]) => c === "video_feedback")).toBe(false);
    const withVideo2 = stream([framePacket({ flags: 0 })], { video2: true });
    await withVideo2.s.start();
    expect(withVideo2.calls.find(([c]) => c === "video_feedback")).toEqual(["video_feedback", {
      id: "s1", screen: 1, stats: { rendered: 0, dropped: 0, decodeQueue: 0 }, reset: true,
    }]);
  });

  it("resets the renderer once while hidden and checks again every 100 ms", async () => {
    const t = stream([]);
    t.setVisible(false);
    let checks = 0;
    const s = t.s as unknown as { deps: { sleep: (ms: number) => Promise<void> } };
    s.deps.sleep = async (ms) => { t.sleeps.push(ms); if (++checks === 3) t.s.stop(); };
    await t.s.start();
    expect(t.sleeps).toEqual([100, 100, 100]);
    expect(t.calls).toEqual([]);
  });

  it("publishes the statistics every second and reports to the Host every 500 ms with video2", () => {
    const t = stream([], { video2: true });
    t.s.tick();
    expect(t.stats).toEqual([]);
    t.s.tick();
    expect(t.stats).toEqual([{ fps: 0, mbps: 0, dropped: 0, hostFps: 30, scale: 100 }]);
    expect(t.calls.filter(([c]) => c === "video_feedback").map(([, a]) => a.reset)).toEqual([false, false]);
  });
});

describe("the fallback and its second offer", () => {
  const cases: [string, Partial<FeatureFlags>, string, boolean][] = [
    ["a decoder error of a Host without video2", {}, "decoder broke", true],
    ["an unsupported packet", {}, "Unsupported video packet", false],
    ["H.264 unavailable", {}, "H.264 decoding unavailable", false],
    ["a Host with video2", { video2: true }, "decoder broke", false],
  ];
  for (const [name, features, reason, again] of cases) {
    it(`${again ? "offers" : "does not offer"} H.264 again after ${name}`, async () => {
      const t = stream([], features, true);
      const running = t.s.start();
      await vi.advanceTimersByTimeAsync(0);
      t.s.renderer.failed(reason);
      await vi.advanceTimersByTimeAsync(14_999);
      expect(t.sent).toEqual([{ type: "videoFormat", h264: false }]);
      // Keep the loop alive past the wait.
      await vi.advanceTimersByTimeAsync(1);
      expect(t.sent.length).toBe(again ? 2 : 1);
      if (again) expect(t.sent[1]).toEqual({ type: "videoFormat", h264: true });
      t.s.stop();
      await vi.advanceTimersByTimeAsync(300);
      await running;
    });
  }
});

describe("video configuration", () => {
  it("tells the Host the quality, the rate, its cursor feature and whether the picture is hidden", () => {
    expect(videoConfig({ ...noFeatures(), cursor: true }, "sharp", 30, false)).toEqual({ type: "videoConfig", quality: "sharp", maxFps: 30, cursor: true, paused: true });
  });
});
