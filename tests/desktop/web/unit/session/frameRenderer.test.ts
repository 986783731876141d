import { describe, expect, it } from "vitest";
import { FrameRenderer, type DecoderInit, type DecoderLike, type FrameSource, type RenderPlatform } from "../../../../../desktop/web/src/lib/session/frameRenderer";
import { framePacket, marker } from "./packets";
import { Picture, pictureModule } from "./pictures";
import { seeded } from "./random";

class FakeDecoder implements DecoderLike {
  decodeQueueSize = 0;
  state = "unconfigured";
  config: Record<string, unknown> | undefined;
  chunks: { type: string; timestamp: number }[] = [];
  constructor(readonly init: DecoderInit) {}
  configure(config: Record<string, unknown>) { this.config = config; this.state = "configured"; }
  decode(chunk: unknown) { this.chunks.push(chunk as { type: string; timestamp: number }); }
  close() { this.state = "closed"; }
  output(timestamp: number, width = 1920, height = 1080) {
    const frame = new FakeFrame(width, height, timestamp);
    this.init.output(frame);
    return frame;
  }
}

class FakeFrame implements FrameSource {
  closed = false;
  constructor(readonly displayWidth: number, readonly displayHeight: number, readonly timestamp = 0) {}
  close() { this.closed = true; }
}

function setup(o: { acceleration?: "prefer-hardware" | "no-preference"; noContext?: boolean; noDecoder?: boolean } = {}) {
  let now = 100_000;
  const decoders: FakeDecoder[] = [];
  const frames: (() => void)[] = [];
  const images: { resolve: (f: FrameSource) => void; reject: (e: unknown) => void }[] = [];
  const drawn: unknown[] = [];
  const context = { drawImage: (s: unknown) => drawn.push(s), clearRect: () => { cleared++; } };
  let cleared = 0;
  const canvas = { width: 300, height: 150, getContext: () => (o.noContext ? null : context) };
  const platform: RenderPlatform = {
    createDecoder: o.noDecoder ? undefined : (init) => { const d = new FakeDecoder(init); decoders.push(d); return d; },
    decodeImage: () => new Promise((resolve, reject) => images.push({ resolve, reject })),
    requestFrame: (draw) => frames.push(draw),
    cancelFrame: () => {},
    now: () => now,
  };
  const events: string[] = [];
  const renderer = new FrameRenderer(canvas, {
    presented: (label) => events.push(`presented ${label}`),
    fallback: (reason) => events.push(`fallback ${reason}`),
    keyframe: () => events.push("keyframe"),
  }, platform, async () => o.acceleration);
  return {
    renderer, decoders, frames, images, drawn, canvas, events, platform,
    cleared: () => cleared,
    advance: (ms: number) => { now += ms; },
    last: () => decoders[decoders.length - 1],
  };
}

describe("frame renderer", () => {
  it("configures a decoder from a keyframe's parameter set and draws its output", async () => {
    const t = setup({ acceleration: "prefer-hardware" });
    await t.renderer.prepare();
    t.renderer.push(framePacket({ flags: 3, width: 1920, height: 1080, timestamp: 5n }));
    expect(t.last().config).toEqual({
      codec: "avc1.42002a", codedWidth: 1920, codedHeight: 1080, optimizeForLatency: true, hardwareAcceleration: "prefer-hardware",
    });
    expect(t.last().chunks[0]).toMatchObject({ type: "key", timestamp: 5 });
    const frame = t.last().output(5);
    expect(t.events).toEqual(["presented H.264 (hardware encoder) · hardware decode"]);
    expect([t.canvas.width, t.canvas.height]).toEqual([1920, 1080]);
    expect(frame.closed).toBe(true);
    expect(t.renderer.stats()).toEqual({ rendered: 1, dropped: 0, decodeQueue: 0 });
    expect(t.renderer.stats()).toEqual({ rendered: 0, dropped: 0, decodeQueue: 0 });
  });

  it("drops a delta frame of a new stream and asks for one keyframe until it comes", () => {
    const t = setup();
    t.renderer.push(framePacket({ flags: 0, stream: 1n }));
    t.renderer.push(framePacket({ flags: 0, stream: 1n }));
    expect(t.events).toEqual(["keyframe"]);
    expect(t.decoders).toHaveLength(0);
    t.renderer.push(framePacket({ flags: 1, stream: 1n }));
    t.renderer.push(framePacket({ flags: 0, stream: 1n }));
    expect(t.last().chunks.map((c) => c.type)).toEqual(["key", "delta"]);
    // A new stream id starts over with a new decoder.
    t.renderer.push(framePacket({ flags: 1, stream: 2n }));
    expect(t.decoders).toHaveLength(2);
    expect(t.decoders[0].state).toBe("closed");
    expect(t.renderer.stats().dropped).toBe(2);
  });

  const refusals: [string, Uint8Array, string][] = [
    ["flags 4", framePacket({ flags: 4 }), "Unsupported video packet"],
    ["a width of 3841", framePacket({ width: 3841 }), "Invalid video dimensions"],
    ["a keyframe without parameter set", framePacket({ data: [0, 0, 1, 0x65, 1, 2, 3, 4] }), "H.264 parameters missing"],
    ["a packet above 16 MiB", new Uint8Array(16 * 1024 * 1024 + 1), "Video packet too large"],
  ];
  for (const [name, packet, reason] of refusals) {
    it(`falls back to JPEG once on ${name} and ignores H.264 until resumed`, () => {
      const t = setup();
      t.renderer.push(packet);
      t.renderer.push(packet);
      t.renderer.push(framePacket());
      expect(t.events).toEqual([`fallback ${reason}`]);
      expect(t.decoders).toHaveLength(0);
      t.renderer.resume();
      t.renderer.push(framePacket({ flags: 0 }));
      t.renderer.push(framePacket());
      expect(t.decoders).toHaveLength(1);
    });
  }

  it("falls back when the page has no decoder", () => {
    const t = setup({ noDecoder: true });
    t.renderer.push(framePacket());
    expect(t.events).toEqual(["fallback H.264 decoding unavailable"]);
  });

  it("recovers from three decoder errors in 10 s and falls back on the fourth", () => {
    const t = setup();
    for (let i = 0; i < 4; i++) {
      t.renderer.push(framePacket());
      t.last().init.error(new Error(`broken ${i}`));
      t.advance(3000);
    }
    expect(t.events).toEqual(["keyframe", "keyframe", "keyframe", "fallback broken 3"]);
  });

  it("forgets decoder errors older than 10 s", () => {
    const t = setup();
    for (let i = 0; i < 6; i++) {
      t.renderer.push(framePacket());
      t.last().init.error(new Error("broken"));
      t.advance(3400);
    }
    expect(t.events.filter((e) => e.startsWith("fallback"))).toEqual([]);
  });

  it("switches a renderer that preferred hardware to no preference after its first decoder error, once", async () => {
    const t = setup({ acceleration: "prefer-hardware" });
    await t.renderer.prepare();
    t.renderer.push(framePacket());
    t.last().init.error("hardware refused");
    t.renderer.push(framePacket());
    expect(t.last().config?.hardwareAcceleration).toBe("no-preference");
    t.last().output(1000);
    expect(t.events).toEqual(["keyframe", "presented H.264 (software encoder)"]);
    // A later prepare keeps the software decoder.
    await t.renderer.prepare();
    t.renderer.push(framePacket({ stream: 9n }));
    expect(t.last().config?.hardwareAcceleration).toBe("no-preference");
  });

  it("ignores errors and output of a decoder that is no longer current", () => {
    const t = setup();
    t.renderer.push(framePacket({ stream: 1n }));
    const old = t.last();
    t.renderer.push(framePacket({ stream: 2n }));
    old.init.error(new Error("late"));
    const frame = old.output(1000);
    expect(frame.closed).toBe(true);
    expect(t.events).toEqual([]);
  });

  it("recovers when more than 8 chunks wait in the decoder", () => {
    const t = setup();
    t.renderer.push(framePacket());
    t.last().decodeQueueSize = 9;
    expect(t.renderer.ready()).toBe(false);
    t.renderer.push(framePacket({ flags: 0 }));
    expect(t.events).toEqual(["keyframe"]);
    expect(t.decoders[0].chunks).toHaveLength(1);
    expect(t.renderer.ready()).toBe(true);
  });

  it("is ready while fewer than 3 chunks wait, and wakes its waiters when the decoder catches up", async () => {
    const t = setup();
    t.renderer.push(framePacket());
    t.last().decodeQueueSize = 3;
    let woken = false;
    const waiting = t.renderer.wait().then(() => { woken = true; });
    await Promise.resolve();
    expect(woken).toBe(false);
    t.last().decodeQueueSize = 2;
    t.last().output(1000);
    await waiting;
    expect(woken).toBe(true);
  });

  it("draws only the newest frame: a pending one is replaced and counted dropped", () => {
    const t = setup();
    t.renderer.push(framePacket({ timestamp: 1n }));
    t.last().output(1);
    const second = t.last().output(2);
    const third = t.last().output(3);
    expect(second.closed).toBe(true);
    expect(t.frames).toHaveLength(1);
    t.advance(16);
    t.frames[0]();
    expect(third.closed).toBe(true);
    expect(t.drawn).toHaveLength(2);
    expect(t.renderer.stats()).toMatchObject({ rendered: 2, dropped: 1 });
  });

  it("drops a frame it cannot draw and still closes it", () => {
    const t = setup({ noContext: true });
    t.renderer.push(framePacket());
    const frame = t.last().output(1000);
    expect(frame.closed).toBe(true);
    expect(t.events).toEqual([]);
    expect(t.renderer.stats().rendered).toBe(0);
  });

  it("reports a layout marker's number only once the next frame is drawn", () => {
    const t = setup();
    const done: string[] = [];
    t.renderer.push(framePacket({ timestamp: 1n }));
    t.renderer.mark(() => done.push("layout"));
    expect(t.cleared()).toBe(1);
    expect(t.decoders[0].state).toBe("closed");
    // The old decoder's late output does not count.
    t.decoders[0].output(1);
    expect(done).toEqual([]);
    t.renderer.push(framePacket({ timestamp: 2n }));
    t.last().output(2);
    expect(done).toEqual(["layout"]);
  });

  it("shows JPEG stills through the image decoder, and drops one a marker made stale", async () => {
    const t = setup();
    t.renderer.push(Uint8Array.from([0xff, 0xd8, 1]));
    expect(t.renderer.ready()).toBe(false);
    const still = new FakeFrame(800, 600);
    t.images[0].resolve(still);
    await new Promise((r) => setTimeout(r, 0));
    expect(t.events).toEqual(["presented JPEG (software)"]);
    expect(still.closed).toBe(true);
    expect(t.renderer.ready()).toBe(true);
    t.renderer.push(Uint8Array.from([0xff, 0xd8, 2]));
    t.renderer.mark(() => {});
    const stale = new FakeFrame(800, 600);
    t.images[1].resolve(stale);
    await new Promise((r) => setTimeout(r, 0));
    expect(stale.closed).toBe(true);
    expect(t.renderer.stats()).toMatchObject({ rendered: 1, dropped: 1 });
  });

  it("falls back once when a JPEG cannot be decoded or drawn", async () => {
    const t = setup();
    t.renderer.push(Uint8Array.from([0xff, 0xd8, 1]));
    t.images[0].reject(new Error("bad image"));
    await new Promise((r) => setTimeout(r, 0));
    t.advance(100);
    t.renderer.push(Uint8Array.from([0xff, 0xd8, 1]));
    t.images[1].resolve(new FakeFrame(4000, 10));
    await new Promise((r) => setTimeout(r, 0));
    expect(t.events).toEqual(["fallback H.264 decoding unavailable"]);
  });

  it("after a reset drops delta frames without asking for a keyframe of its own", () => {
    const t = setup();
    t.renderer.push(framePacket());
    t.renderer.reset();
    t.renderer.push(framePacket({ flags: 0 }));
    t.renderer.push(framePacket({ flags: 0 }));
    expect(t.events).toEqual([]);
    expect(t.renderer.stats().dropped).toBe(2);
    t.renderer.push(framePacket());
    expect(t.decoders).toHaveLength(2);
  });

  it("takes base64 text and refuses a broken one", () => {
    const t = setup();
    t.renderer.push(Buffer.from(framePacket()).toString("base64"));
    expect(t.decoders).toHaveLength(1);
    t.renderer.push("not base64 !");
    expect(t.events).toHaveLength(1);
    expect(t.events[0]).toMatch(/^fallback /);
  });

  it("after dispose takes nothing and closes what arrives", () => {
    const t = setup();
    t.renderer.push(framePacket());
    const decoder = t.last();
    t.renderer.dispose();
    expect(decoder.state).toBe("closed");
    expect(decoder.output(1000).closed).toBe(true);
    t.renderer.push(framePacket());
    expect(t.decoders).toHaveLength(1);
    expect(t.events).toEqual([]);
  });

  it("survives random packets: nothing thrown, at most one fallback, every frame closed", () => {
    const r = seeded(4902);
    for (let run = 0; run < 40; run++) {
      const t = setup();
      const frames: FakeFrame[] = [];
      for (let i = 0; i < 150; i++) {
        const base = [framePacket({ flags: r.int(2), stream: BigInt(r.int(3)), timestamp: BigInt(i) }), marker(i), Uint8Array.from([0xff, 0xd8])][r.int(3)];
        const packet = r.next() < 0.9 ? base : r.mutate(base);
        if (layoutMarkerLike(packet)) t.renderer.mark(() => {});
        else expect(() => t.renderer.push(packet)).not.toThrow();
        const decoder = t.decoders[t.decoders.length - 1];
        if (decoder && r.next() < 0.5) frames.push(decoder.output(i, 2 + r.int(4000), 2 + r.int(100)));
        if (decoder && r.next() < 0.05) decoder.init.error(new Error("random"));
        if (r.next() < 0.3) t.advance(20);
        while (t.frames.length) t.frames.shift()!();
      }
      t.renderer.dispose();
      expect(t.events.filter((e) => e.startsWith("fallback")).length).toBeLessThanOrEqual(1);
      expect(frames.every((f) => f.closed)).toBe(true);
    }
  });
});

function layoutMarkerLike(b: Uint8Array) {
  return b.length === 39 && b[26] === 0x4b && b[34] === 0x54;
}

// A decoded I420 picture as the decoder puts it out: its planes are copied when the picture module draws it.
class PlanarTestFrame extends Picture implements FrameSource {
  closed = false;
  copies = 0;
  failCopy = false;
  constructor(width: number, height: number, readonly timestamp: number, shade: number, readonly format = "I420") {
    super(width, height);
    this.fill(0, 0, width, height, [shade, 128, 128]);
  }
  close() { this.closed = true; }
  override async copyTo(destination: Uint8Array, options: { layout: { offset: number; stride: number }[] }) {
    if (this.closed) throw new Error("copy of a closed frame");
    this.copies++;
    if (this.failCopy) throw new Error("no copy");
    return super.copyTo(destination, options);
  }
}

describe("frame renderer with the picture module", () => {
  function pictureSetup() {
    const frames: (() => void)[] = [];
    const puts: { x: number; y: number; w: number; h: number }[] = [];
    const drawn: unknown[] = [];
    const context = {
      drawImage: (s: unknown) => drawn.push(s),
      clearRect: () => {},
      putImageData: (_: unknown, _dx: number, _dy: number, x: number, y: number, w: number, h: number) => puts.push({ x, y, w, h }),
    };
    const canvas = { width: 300, height: 150, getContext: () => context };
    let decoder: DecoderInit | undefined;
    const platform: RenderPlatform = {
      createDecoder: (init) => { decoder = init; return { decodeQueueSize: 0, state: "configured", configure() {}, decode() {}, close() {} }; },
      decodeImage: () => Promise.reject(new Error("no JPEG here")),
      requestFrame: (draw) => frames.push(draw),
      cancelFrame: () => {},
      now: () => 1e6,
      pictureModule: async () => pictureModule("simd"),
    };
    const events: string[] = [];
    const renderer = new FrameRenderer(canvas, {
      presented: (label) => events.push(`presented ${label}`), fallback: (r) => events.push(`fallback ${r}`), keyframe: () => {},
    }, platform, async () => "no-preference");
    const output = (frame: PlanarTestFrame) => decoder!.output(frame);
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    return { renderer, frames, puts, drawn, canvas, events, output, settle };
  }

  it("puts what changed, and holds only the newest picture while one is put, drawn at the next animation frame", async () => {
    const t = pictureSetup();
    await t.renderer.prepare();
    t.renderer.push(framePacket({ flags: 1, width: 64, height: 48, timestamp: 1n }));
    const first = new PlanarTestFrame(64, 48, 1, 60);
    t.output(first);
    const skipped = new PlanarTestFrame(64, 48, 2, 90), newest = new PlanarTestFrame(64, 48, 3, 60).fill(8, 20, 10, 4, [200, 128, 128]);
    t.output(skipped);
    t.output(newest);
    await t.settle();
    expect(t.puts).toEqual([{ x: 0, y: 0, w: 64, h: 48 }]);
    expect([first.closed, skipped.closed, newest.closed]).toEqual([true, true, false]);
    expect(skipped.copies).toBe(0);
    expect(t.frames).toHaveLength(1);
    t.frames.shift()!();
    await t.settle();
    // Against the first picture only the square's band changed.
    expect(t.puts.slice(1)).toEqual([{ x: 8, y: 16, w: 10, h: 16 }]);
    expect(newest.closed).toBe(true);
    expect(t.drawn).toEqual([]);
    expect(t.events).toEqual(["presented H.264 (software encoder)", "presented H.264 (software encoder)"]);
    expect(t.renderer.stats()).toEqual({ rendered: 2, dropped: 1, decodeQueue: 0 });
  });

  it("draws whole what the module does not take, and every picture after a copy that failed", async () => {
    const t = pictureSetup();
    await t.renderer.prepare();
    t.renderer.push(framePacket({ flags: 1, width: 64, height: 48, timestamp: 1n }));
    const nv12 = new PlanarTestFrame(64, 48, 1, 60, "NV12");
    t.output(nv12);
    expect(t.drawn).toEqual([nv12]);
    const broken = new PlanarTestFrame(64, 48, 2, 60);
    broken.failCopy = true;
    t.output(broken);
    t.frames.shift()!();
    await t.settle();
    expect(t.drawn).toEqual([nv12, broken]);
    const later = new PlanarTestFrame(64, 48, 3, 60);
    t.output(later);
    t.frames.shift()!();
    await t.settle();
    expect(t.drawn).toEqual([nv12, broken, later]);
    expect(later.copies).toBe(0);
    expect(t.puts).toEqual([]);
    expect([nv12, broken, later].every((f) => f.closed)).toBe(true);
    expect(t.renderer.stats().rendered).toBe(3);
  });

  it("puts the picture whole again after a layout marker cleared the canvas", async () => {
    const t = pictureSetup();
    await t.renderer.prepare();
    t.renderer.push(framePacket({ flags: 1, width: 64, height: 48, timestamp: 1n }));
    t.output(new PlanarTestFrame(64, 48, 1, 60));
    await t.settle();
    let shown = 0;
    t.renderer.mark(() => shown++);
    t.renderer.push(framePacket({ flags: 1, width: 64, height: 48, timestamp: 2n }));
    t.output(new PlanarTestFrame(64, 48, 2, 60));
    await t.settle();
    while (t.frames.length) t.frames.shift()!();
    await t.settle();
    expect(t.puts).toEqual([{ x: 0, y: 0, w: 64, h: 48 }, { x: 0, y: 0, w: 64, h: 48 }]);
    expect(shown).toBe(1);
  });
});
