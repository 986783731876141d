import { describe, expect, it } from "vitest";
import { canvasEncoderSink, type EncoderEnv } from "../../../../../desktop/web/src/lib/session/canvasEncoder";
import { readCluster, readWebmHead } from "../../../../../desktop/web/src/lib/webm";

// An encoder that answers each frame at once (unless held), key frames where asked.
function setup(o: { supported?: string[]; queued?: number } = {}) {
  const configured: Record<string, unknown>[] = [];
  const encoded: { key: boolean; source: unknown }[] = [];
  const timers = new Map<number, { f: () => void; ms: number }>();
  let clock = 1000, nextTimer = 1, warmed = 0;
  const scaledTo: [number, number][] = [];
  const env: EncoderEnv = {
    VideoEncoder: class {
      encodeQueueSize = o.queued ?? 0;
      constructor(private init: { output: (c: never) => void }) {}
      static async isConfigSupported(c: Record<string, unknown>) { return { supported: (o.supported ?? ["vp09.00.41.08", "vp8"]).includes(String(c.codec)) }; }
      configure(c: Record<string, unknown>) { configured.push(c); }
      encode(frame: { timestamp: number; source: unknown }, options: { keyFrame: boolean }) {
        encoded.push({ key: options.keyFrame, source: frame.source });
        const bytes = new Uint8Array([encoded.length]);
        this.init.output({ type: options.keyFrame ? "key" : "delta", timestamp: frame.timestamp, byteLength: 1, copyTo: (into: Uint8Array) => into.set(bytes) } as never);
      }
      async flush() {}
      close() {}
    },
    VideoFrame: class { timestamp: number; source: unknown; constructor(source: unknown, init: { timestamp: number }) { this.source = source; this.timestamp = init.timestamp; } close() {} },
    warmUp: () => { warmed++; },
    now: () => clock,
    setInterval: (f, ms) => { timers.set(nextTimer, { f, ms }); return nextTimer++; },
    clearInterval: (t) => { timers.delete(t as number); },
    scaled: (_c, w, h) => { scaledTo.push([w, h]); return "scaled"; },
  };
  const canvas = { width: 640, height: 360 };
  const sink = canvasEncoderSink(canvas, env);
  const chunks: Blob[] = [];
  let stopped = 0;
  sink.ondata = (b) => chunks.push(b);
  sink.onstop = () => { stopped++; };
  // Moves the clock on by `ms`, running the timers that fall due (the frames every 100 ms).
  const run = (ms: number) => {
    for (let t = 0; t < ms; t += 100) {
      clock += 100;
      for (const timer of [...timers.values()]) if ((clock - 1000) % timer.ms === 0) timer.f();
    }
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { sink, env, canvas, chunks, configured, encoded, timers, run, settle, scaledTo, stopped: () => stopped, warmed: () => warmed };
}

const bytesOf = async (chunks: Blob[]) => new Uint8Array(await new Blob(chunks).arrayBuffer());

describe("the canvas recorded through WebCodecs", () => {
  it("writes VP8 at the capture rate, one cluster a chunk from its key frame, and the rest when stopped", async () => {
    const s = setup();
    s.sink.start(5000);
    await s.settle();
    expect(s.warmed()).toBe(1);
    expect(s.configured).toEqual([{ codec: "vp8", width: 640, height: 360, bitrate: 1_500_000, framerate: 10, latencyMode: "realtime" }]);
    s.run(12_000);
    // The first frame at once, then one every 100 ms; a key frame first and at the first frame
    // after each 5 s.
    expect(s.encoded).toHaveLength(121);
    expect(s.encoded.flatMap((e, i) => (e.key ? [i] : []))).toEqual([0, 51, 101]);
    // Each chunk is handed over when the next one's key frame arrives: header and first cluster, then the second.
    expect(s.chunks).toHaveLength(2);
    s.sink.stop();
    await s.settle();
    expect(s.stopped()).toBe(1);
    expect(s.timers.size).toBe(0);
    expect(s.chunks).toHaveLength(3);
    const whole = await bytesOf(s.chunks);
    const head = readWebmHead(whole)!;
    expect(head.codec).toBe("vp8");
    const times: number[] = [];
    for (let at: number | undefined = head.firstCluster; at !== undefined && at < whole.length;) {
      const r = readCluster(whole, 0, at, head.scale);
      if (r.kind !== "cluster") break;
      times.push(r.time);
      at = r.next;
    }
    expect(times).toEqual([0, 5.1, 10.1]);
    s.sink.stop();
    await s.settle();
    expect(s.stopped()).toBe(1);
  });

  it("takes VP9 where VP8 is not encoded, drops frames while the encoder is behind, and scales a resized canvas", async () => {
    const behind = setup({ supported: ["vp09.00.41.08"], queued: 3 });
    behind.sink.start(5000);
    await behind.settle();
    expect(behind.configured[0].codec).toBe("vp09.00.41.08");
    behind.run(1000);
    expect(behind.encoded).toHaveLength(0);

    const resized = setup();
    resized.sink.start(5000);
    await resized.settle();
    expect(resized.encoded.at(-1)!.source).toBe(resized.canvas);
    resized.canvas.width = 1281;
    resized.run(100);
    expect(resized.encoded.at(-1)!.source).toBe("scaled");
    expect(resized.scaledTo).toEqual([[640, 360]]);
  });

  it("stops at once without any data when the webview encodes neither codec", async () => {
    const s = setup({ supported: [] });
    s.sink.start(5000);
    await s.settle();
    await s.settle();
    expect(s.stopped()).toBe(1);
    expect(s.chunks).toHaveLength(0);
    expect(s.timers.size).toBe(0);
  });
});
