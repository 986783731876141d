// The canvas recorded as WebM through WebCodecs, where the webview's
// MediaRecorder writes no WebM: WebKitGTK refuses WebM recording on GStreamer
// before 1.24.9, and Debian 12 has 1.22. Frames are taken at the capture rate,
// encoded as VP8 or else VP9, and each chunk is a whole cluster that begins
// at a key frame, the first one after the WebM header.

import { WebmWriter, type VideoCodec } from "../webm";
import type { MediaSink } from "./recorder";
import { BITS_PER_SECOND, CAPTURE_FPS } from "./recording";

interface ChunkLike { type: string; timestamp: number; byteLength: number; copyTo(into: Uint8Array): void }
interface EncoderLike {
  readonly encodeQueueSize: number;
  configure(config: Record<string, unknown>): void;
  encode(frame: unknown, options: { keyFrame: boolean }): void;
  flush(): Promise<void>;
  close(): void;
}
export interface EncoderEnv {
  VideoEncoder: {
    new (init: { output: (chunk: ChunkLike) => void; error: (e: unknown) => void }): EncoderLike;
    isConfigSupported(config: Record<string, unknown>): Promise<{ supported?: boolean }>;
  };
  VideoFrame: new (source: unknown, init: { timestamp: number }) => { close(): void };
  // Starts the platform's media framework before an encoder is made (see below).
  warmUp: () => void;
  now: () => number;
  setInterval: (f: () => void, ms: number) => unknown;
  clearInterval: (t: unknown) => void;
  // A surface of the given size showing the canvas scaled, for a canvas that changed size.
  scaled: (canvas: CanvasLike, width: number, height: number) => unknown;
}
export interface CanvasLike { width: number; height: number }

// VP8 first, where MediaRecorder's MIME types put VP9 first: WebKitGTK's VP9 encoder takes a
// deadline of a second a frame even when asked for realtime, and costs about three times VP8's
// processor time for the same canvas (a whole core and more for a 1080p session).
const CODECS: { codec: string; webm: VideoCodec }[] = [{ codec: "vp8", webm: "vp8" }, { codec: "vp09.00.41.08", webm: "vp9" }];
// Frames waiting for the encoder beyond these are dropped: a slow machine records fewer frames
// rather than holding the picture in memory.
const MAX_QUEUED = 2;

export function browserEncoderEnv(): EncoderEnv | undefined {
  const g = globalThis as unknown as Partial<EncoderEnv> & { MediaSource?: { isTypeSupported(t: string): boolean } };
  if (typeof g.VideoEncoder !== "function" || typeof g.VideoFrame !== "function") return undefined;
  let surface: OffscreenCanvas | undefined;
  return {
    VideoEncoder: g.VideoEncoder, VideoFrame: g.VideoFrame,
    // WebKitGTK aborts its web process when an encoder is the page's first use of GStreamer (it
    // registers its encoder element before GStreamer is started); a media type question starts it.
    warmUp: () => { g.MediaSource?.isTypeSupported('video/webm; codecs="vp8"'); },
    now: () => performance.now(),
    setInterval: (f, ms) => setInterval(f, ms),
    clearInterval: (t) => clearInterval(t as ReturnType<typeof setInterval>),
    scaled: (canvas, width, height) => {
      if (!surface || surface.width !== width || surface.height !== height) surface = new OffscreenCanvas(width, height);
      surface.getContext("2d")?.drawImage(canvas as CanvasImageSource, 0, 0, width, height);
      return surface;
    },
  };
}

const even = (n: number) => Math.max(2, Math.floor(n / 2) * 2);

export function canvasEncoderSink(canvas: CanvasLike, env: EncoderEnv): MediaSink {
  let encoder: EncoderLike | undefined;
  let writer: WebmWriter | undefined;
  const timers: unknown[] = [];
  let stopped = false, finished = false;
  let width = 0, height = 0, started = 0;
  let keyWanted = true;
  // Timestamps of the key frames asked for at each chunk's start: these begin clusters.
  const cuts = new Set<number>();
  let pending: Promise<void> = Promise.resolve();

  const emit = (bytes: Uint8Array | undefined) => {
    if (bytes && bytes.length > 0) sink.ondata?.(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: "video/webm" }));
  };
  const end = async () => {
    if (finished) return;
    finished = true;
    for (const t of timers.splice(0)) env.clearInterval(t);
    await pending;
    if (encoder) {
      try { await encoder.flush(); } catch { /* a failed encoder has nothing more to give */ }
      try { encoder.close(); } catch { /* already closed after an error */ }
    }
    if (writer) emit(writer.finish());
    sink.onstop?.();
  };
  const capture = () => {
    if (!encoder || stopped || encoder.encodeQueueSize > MAX_QUEUED) return;
    const timestamp = Math.round((env.now() - started) * 1000);
    let frame: { close(): void };
    try {
      const source = canvas.width === width && canvas.height === height ? canvas : env.scaled(canvas, width, height);
      frame = new env.VideoFrame(source, { timestamp });
    } catch {
      return;  // a canvas with nothing to show (no size) gives no frame this time
    }
    try {
      if (keyWanted) cuts.add(timestamp);
      encoder.encode(frame, { keyFrame: keyWanted });
      keyWanted = false;
    } finally {
      frame.close();
    }
  };
  const start = async (timesliceMs: number) => {
    env.warmUp();
    width = even(canvas.width);
    height = even(canvas.height);
    const base = { width, height, bitrate: BITS_PER_SECOND, framerate: CAPTURE_FPS, latencyMode: "realtime" };
    let chosen: (typeof CODECS)[number] | undefined;
    for (const c of CODECS) {
      if ((await env.VideoEncoder.isConfigSupported({ ...base, codec: c.codec })).supported) { chosen = c; break; }
    }
    if (!chosen) throw new Error("This webview encodes neither VP8 nor VP9");
    if (stopped) return;
    const webm = new WebmWriter(chosen.webm, width, height, 1000 / CAPTURE_FPS);
    writer = webm;
    encoder = new env.VideoEncoder({
      output: (chunk) => {
        const bytes = new Uint8Array(chunk.byteLength);
        chunk.copyTo(bytes);
        const cut = cuts.delete(chunk.timestamp);
        emit(webm.add(bytes, chunk.timestamp / 1000, chunk.type === "key", cut));
      },
      error: () => { sink.stop(); },
    });
    encoder.configure({ ...base, codec: chosen.codec });
    started = env.now();
    timers.push(env.setInterval(capture, 1000 / CAPTURE_FPS));
    timers.push(env.setInterval(() => { keyWanted = true; }, timesliceMs));
    capture();
  };
  const sink: MediaSink = {
    ondata: null, onstop: null,
    start: (timesliceMs) => {
      pending = start(timesliceMs).catch(() => { stopped = true; void end(); });
    },
    stop: () => {
      if (finished) return;
      stopped = true;
      void end();
    },
  };
  return sink;
}
