// Decodes the Host's video packets (H.264 through the platform's WebCodecs
// decoder, JPEG stills through the page's image decoder) and draws only the
// newest frame on a canvas.

import { simd as simdModule, plain as plainModule } from "virtual:picture-modules";
import { isDesktop } from "../bridge";
import { PictureDrawer, loadPicture, type PictureExports, type PutContext } from "./picture";
import { markFrame } from "./videoTimeline";
import {
  INVALID_DIMENSIONS, MAX_DIMENSION, MAX_PACKET_BYTES, PARAMETERS_MISSING, TOO_LARGE,
  codecString, packetBytes, readVideoPacket,
} from "./videoPacket";

export const DEFAULT_FAILURE = "H.264 decoding unavailable";
export const RENDERING_UNAVAILABLE = "Video rendering unavailable";
export const JPEG_LABEL = "JPEG (software)";
const PROBE_CODEC = "avc1.42002a";
const ERROR_WINDOW_MS = 10_000;
const MAX_ERRORS = 3;
const READY_QUEUE = 3;
const BEHIND_QUEUE = 8;
const MIN_DRAW_GAP_MS = 8;
const TIMESTAMPS_KEPT = 64;

export type Acceleration = "prefer-hardware" | "no-preference";

// What the renderer draws: a decoded frame or image that must be closed.
export interface FrameSource {
  readonly displayWidth?: number;
  readonly displayHeight?: number;
  readonly width?: number;
  readonly height?: number;
  close(): void;
}

export interface Canvas2D extends Partial<PutContext> {
  clearRect(x: number, y: number, w: number, h: number): void;
  drawImage(source: never, x: number, y: number): void;
}

export interface RenderCanvas {
  width: number;
  height: number;
  getContext(kind: "2d", options: { alpha: boolean }): unknown;
}

export interface DecoderLike {
  readonly decodeQueueSize: number;
  readonly state: string;
  configure(config: Record<string, unknown>): void;
  decode(chunk: unknown): void;
  close(): void;
}

export interface DecoderInit {
  output(frame: FrameSource & { timestamp?: number | null }): void;
  error(error: unknown): void;
}

// The page's facilities, replaceable so the renderer runs without a browser.
export interface RenderPlatform {
  createDecoder?: (init: DecoderInit) => DecoderLike;
  isConfigSupported?: (config: Record<string, unknown>) => Promise<{ supported?: boolean }>;
  chunk?: (init: { type: "key" | "delta"; timestamp: number; data: Uint8Array }) => unknown;
  decodeImage(bytes: Uint8Array): Promise<FrameSource>;
  requestFrame(draw: () => void): number;
  cancelFrame(handle: number): void;
  now(): number;
  // The compiled picture module, when the page has one: decoded pictures are then put
  // converting only what changed (picture.ts), else drawn whole with drawImage.
  pictureModule?: () => Promise<WebAssembly.Module | undefined>;
}

// The program's own module files: inside the program through its ipc scheme, the page's
// one way to fetch; elsewhere from the page's own origin.
let pictureLoad: Promise<WebAssembly.Module | undefined> | undefined;
export function programPictureModule(): Promise<WebAssembly.Module | undefined> {
  pictureLoad ??= loadPicture((build) => {
    const file = build === "simd" ? simdModule : plainModule;
    if (!file) return Promise.reject(new Error("no module in this build"));
    const url = new URL(file, location.href);
    return fetch(isDesktop() ? `ipc://localhost${url.pathname}` : url.href);
  });
  return pictureLoad;
}

export function browserPlatform(): RenderPlatform {
  const g = globalThis as unknown as {
    VideoDecoder?: { new (init: DecoderInit): DecoderLike; isConfigSupported(c: unknown): Promise<{ supported?: boolean }> };
    EncodedVideoChunk?: new (init: unknown) => unknown;
  };
  const decoder = g.VideoDecoder, Chunk = g.EncodedVideoChunk;
  return {
    createDecoder: decoder ? (init) => new decoder(init) : undefined,
    isConfigSupported: decoder ? (c) => decoder.isConfigSupported(c) : undefined,
    chunk: Chunk ? (init) => new Chunk(init) : undefined,
    decodeImage: (bytes) => createImageBitmap(new Blob([bytes as BlobPart], { type: "image/jpeg" })),
    requestFrame: (draw) => requestAnimationFrame(draw),
    cancelFrame: (handle) => cancelAnimationFrame(handle),
    now: () => performance.now(),
    pictureModule: typeof WebAssembly === "object" ? programPictureModule : undefined,
  };
}

export interface RendererCallbacks {
  presented(label: string): void;
  fallback(reason: string): void;
  keyframe(): void;
}

export interface RendererStats {
  rendered: number;
  dropped: number;
  decodeQueue: number;
}

function errorText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return fallback;
}

// The first acceleration the platform's decoder accepts, or undefined.
export async function probeAcceleration(platform: RenderPlatform): Promise<Acceleration | undefined> {
  if (!platform.createDecoder || !platform.isConfigSupported) return undefined;
  for (const hardwareAcceleration of ["prefer-hardware", "no-preference"] as const) {
    try {
      const answer = await platform.isConfigSupported({ codec: PROBE_CODEC, optimizeForLatency: true, hardwareAcceleration });
      if (answer?.supported) return hardwareAcceleration;
    } catch { /* the next one may do */ }
  }
  return undefined;
}

let probed: Promise<Acceleration | undefined> | undefined;

export class FrameRenderer {
  // Asked once per page: the platform's answer does not change.
  static acceleration(platform: RenderPlatform = browserPlatform()): Promise<Acceleration | undefined> {
    probed ??= probeAcceleration(platform);
    return probed;
  }

  static async supported(platform?: RenderPlatform): Promise<boolean> {
    return (await FrameRenderer.acceleration(platform)) !== undefined;
  }

  private decoder: DecoderLike | null = null;
  private stream = "";
  private disposed = false;
  private fallbackSent = false;
  private waitingForKey = false;
  private triedSoftware = false;
  private accel: Acceleration = "no-preference";
  private pending: { source: FrameSource; label: string; number: number } | null = null;
  private scheduled: number | null = null;
  private lastDraw = -Infinity;
  private jpegInFlight = 0;
  private jpegSequence = 0;
  private errors: number[] = [];
  private waiters: (() => void)[] = [];
  private rendered = 0;
  private dropped = 0;
  private decoderLabel = "";
  private pushed = 0;
  private marks: { after: number; done: () => void }[] = [];
  private numbers = new Map<number, number>();
  private picture: PictureDrawer | null = null;
  private drawing = false;  // a picture is being put (its planes are copied asynchronously)

  constructor(
    private readonly canvas: RenderCanvas,
    private readonly callbacks: RendererCallbacks,
    private readonly platform: RenderPlatform = browserPlatform(),
    private readonly probe: () => Promise<Acceleration | undefined> = () => FrameRenderer.acceleration(platform),
  ) {}

  async prepare(): Promise<void> {
    const [answer, module] = await Promise.all([this.probe(), this.platform.pictureModule?.().catch(() => undefined)]);
    if (module && !this.picture) {
      try {
        const instance = await WebAssembly.instantiate(module, {});
        this.picture = new PictureDrawer(instance.exports as unknown as PictureExports);
      } catch { /* drawn whole */ }
    }
    if (this.triedSoftware) return;
    this.accel = answer ?? "no-preference";
    this.decoderLabel = answer === "prefer-hardware" ? " · hardware decode" : "";
  }

  ready(): boolean {
    if (this.disposed || this.jpegInFlight > 0) return false;
    return !this.decoder || this.decoder.decodeQueueSize < READY_QUEUE;
  }

  wait(): Promise<void> {
    if (this.ready() || this.disposed) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  wake(): void {
    if (!this.ready() && !this.disposed) return;
    const waiting = this.waiters;
    this.waiters = [];
    for (const resolve of waiting) resolve();
  }

  stats(): RendererStats {
    const out = { rendered: this.rendered, dropped: this.dropped, decodeQueue: this.decoder?.decodeQueueSize ?? 0 };
    this.rendered = 0;
    this.dropped = 0;
    return out;
  }

  // Forgets the picture in progress: the next one starts from a keyframe.
  reset(): void {
    this.closeDecoder();
    this.release();
    this.waitingForKey = true;
    this.wake();
  }

  // Drops the frame waiting to be drawn.
  release(): void {
    if (this.scheduled !== null) {
      this.platform.cancelFrame(this.scheduled);
      this.scheduled = null;
    }
    if (this.pending) {
      this.pending.source.close();
      this.pending = null;
    }
  }

  // Returns the fault of a frame drawn at once.
  show(source: FrameSource, label: string, number: number): string | undefined {
    if (this.disposed) {
      source.close();
      return undefined;
    }
    if (this.pending) {
      this.pending.source.close();
      this.dropped++;
    }
    this.pending = { source, label, number };
    if (this.scheduled !== null || this.drawing) return undefined;
    if (this.platform.now() - this.lastDraw >= MIN_DRAW_GAP_MS) return this.draw();
    this.scheduled = this.platform.requestFrame(() => {
      this.scheduled = null;
      this.draw();
    });
    return undefined;
  }

  // Draws the pending frame; returns the fault that dropped it, if any. A picture
  // the picture drawer takes is put once its planes are copied, and its fault
  // reported through failed().
  draw(): string | undefined {
    const frame = this.pending;
    this.pending = null;
    if (!frame) return undefined;
    let handedOn = false;
    try {
      const width = frame.source.displayWidth ?? frame.source.width ?? 0;
      const height = frame.source.displayHeight ?? frame.source.height ?? 0;
      if (!(width >= 1 && width <= MAX_DIMENSION && height >= 1 && height <= MAX_DIMENSION)) return INVALID_DIMENSIONS;
      let resized = false;
      if (this.canvas.width !== width) { this.canvas.width = width; resized = true; }
      if (this.canvas.height !== height) { this.canvas.height = height; resized = true; }
      const context = this.canvas.getContext("2d", { alpha: false }) as Canvas2D | null;
      if (!context) return RENDERING_UNAVAILABLE;
      const picture = this.picture;
      if (picture && context.putImageData && picture.accepts(frame.source)) {
        if (resized) picture.forget();
        this.drawing = true;
        handedOn = true;
        picture.draw(frame.source, context as PutContext).then(
          () => {
            const key = (frame.source as { timestamp?: number | null }).timestamp;
            if (typeof key === "number") markFrame("put", key);
            this.drawn(frame);
          },
          () => {
            // The module could not put it: this and every later picture are drawn whole.
            this.picture = null;
            picture.forget();
            try {
              if (!this.disposed) {
                context.drawImage(frame.source as never, 0, 0);
                this.drawn(frame);
              }
            } catch (error) {
              this.failed(errorText(error, RENDERING_UNAVAILABLE));
            }
          },
        ).finally(() => {
          frame.source.close();
          this.drawing = false;
          // A picture that came meanwhile is drawn at the next rendering update.
          if (this.pending && this.scheduled === null && !this.disposed) {
            this.scheduled = this.platform.requestFrame(() => {
              this.scheduled = null;
              this.draw();
            });
          }
        });
        return undefined;
      }
      context.drawImage(frame.source as never, 0, 0);
      this.drawn(frame);
      return undefined;
    } catch (error) {
      return errorText(error, RENDERING_UNAVAILABLE);
    } finally {
      if (!handedOn) frame.source.close();
    }
  }

  private drawn(frame: { source: FrameSource; label: string; number: number }): void {
    if (this.disposed) return;
    const key = (frame.source as { timestamp?: number | null }).timestamp;
    if (typeof key === "number") markFrame("drawn", key);
    this.lastDraw = this.platform.now();
    this.rendered++;
    this.callbacks.presented(frame.label);
    const due = this.marks.filter((m) => m.after < frame.number);
    this.marks = this.marks.filter((m) => m.after >= frame.number);
    for (const m of due) m.done();
  }

  closeDecoder(): void {
    const decoder = this.decoder;
    this.decoder = null;
    this.stream = "";
    if (decoder && decoder.state !== "closed") {
      try { decoder.close(); } catch { /* already gone */ }
    }
  }

  failed(reason: string = DEFAULT_FAILURE): void {
    this.closeDecoder();
    if (!this.disposed && !this.fallbackSent) {
      this.fallbackSent = true;
      this.callbacks.fallback(reason);
    }
    this.wake();
  }

  recover(reason: string): void {
    const now = this.platform.now();
    this.errors = this.errors.filter((t) => now - t < ERROR_WINDOW_MS);
    this.errors.push(now);
    if (this.errors.length > MAX_ERRORS) {
      this.failed(reason);
      return;
    }
    this.closeDecoder();
    this.waitingForKey = true;
    this.callbacks.keyframe();
    this.wake();
  }

  // A layout marker: the picture starts afresh, and `done` runs once the first
  // frame pushed after the marker has been drawn.
  mark(done: () => void): void {
    this.reset();
    this.jpegSequence++;
    this.picture?.forget();
    try {
      const context = this.canvas.getContext("2d", { alpha: false }) as Canvas2D | null;
      context?.clearRect(0, 0, this.canvas.width, this.canvas.height);
    } catch { /* nothing drawn yet */ }
    this.marks.push({ after: this.pushed, done });
  }

  push(packet: Uint8Array | ArrayBuffer | string): void {
    if (this.disposed) return;
    const number = ++this.pushed;
    try {
      const bytes = packetBytes(packet);
      if (bytes.length > MAX_PACKET_BYTES) throw new Error(TOO_LARGE);
      const read = readVideoPacket(bytes);
      if (read.kind === "jpeg") {
        this.pushJpeg(bytes, number);
        return;
      }
      if (read.kind === "bad") throw new Error(read.error);
      if (this.fallbackSent) return;
      const frame = read.frame;
      if (frame.stream !== this.stream || !this.decoder) {
        this.closeDecoder();
        if (!frame.keyframe) {
          this.dropped++;
          if (!this.waitingForKey) {
            this.waitingForKey = true;
            this.callbacks.keyframe();
          }
          return;
        }
        const codec = codecString(frame.data);
        if (!codec) throw new Error(PARAMETERS_MISSING);
        this.configure(frame.stream, codec, frame.width, frame.height, frame.hardware);
      }
      if (this.waitingForKey) {
        if (!frame.keyframe) {
          this.dropped++;
          return;
        }
        this.waitingForKey = false;
      }
      const decoder = this.decoder;
      if (!decoder) return;
      if (decoder.decodeQueueSize > BEHIND_QUEUE) {
        this.recover("Decoder is behind");
        this.dropped++;
        return;
      }
      markFrame("pulled", frame.timestamp);
      this.numbers.set(frame.timestamp, number);
      while (this.numbers.size > TIMESTAMPS_KEPT) this.numbers.delete(this.numbers.keys().next().value as number);
      const chunk = { type: frame.keyframe ? "key" : "delta", timestamp: frame.timestamp, data: frame.data } as const;
      decoder.decode(this.platform.chunk ? this.platform.chunk(chunk) : chunk);
    } catch (error) {
      this.failed(errorText(error, DEFAULT_FAILURE));
    }
  }

  private pushJpeg(bytes: Uint8Array, number: number): void {
    this.closeDecoder();
    const sequence = ++this.jpegSequence;
    this.jpegInFlight++;
    this.platform.decodeImage(bytes).then(
      (image) => {
        if (sequence !== this.jpegSequence || this.disposed) {
          image.close();
          this.dropped++;
          return;
        }
        const fault = this.show(image, JPEG_LABEL, number);
        if (fault) this.failed(fault);
      },
      () => this.failed(),
    ).finally(() => {
      this.jpegInFlight--;
      this.wake();
    });
  }

  configure(stream: string, codec: string, width: number, height: number, hardware: boolean): void {
    if (!this.platform.createDecoder) throw new Error(DEFAULT_FAILURE);
    const label = (hardware ? "H.264 (hardware encoder)" : "H.264 (software encoder)") + this.decoderLabel;
    const decoder: DecoderLike = this.platform.createDecoder({
      output: (frame) => {
        if (this.decoder !== decoder || this.stream !== stream || this.disposed) {
          frame.close();
        } else {
          if (typeof frame.timestamp === "number") markFrame("decoded", frame.timestamp);
          this.show(frame, label, this.numbers.get(frame.timestamp ?? -1) ?? 0);
        }
        this.wake();
      },
      error: (error) => {
        if (this.decoder !== decoder) return;
        if (this.accel === "prefer-hardware" && !this.triedSoftware) {
          this.triedSoftware = true;
          this.accel = "no-preference";
          this.decoderLabel = "";
        }
        this.recover(errorText(error, DEFAULT_FAILURE));
      },
    });
    this.decoder = decoder;
    this.stream = stream;
    decoder.configure({
      codec, codedWidth: width, codedHeight: height, optimizeForLatency: true, hardwareAcceleration: this.accel,
    });
  }

  // H.264 is tried again after a fallback.
  resume(): void {
    this.fallbackSent = false;
    this.waitingForKey = true;
  }

  dispose(): void {
    this.disposed = true;
    this.jpegSequence++;
    this.release();
    this.closeDecoder();
    this.wake();
  }
}
