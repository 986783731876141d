// The pull loop of one shown screen: frames from `next_video` into a
// FrameRenderer, statistics back with `video_feedback`, the JPEG fallback
// and H.264 offered again, and layout markers reported once drawn.

import { FrameRenderer, type RendererCallbacks } from "./frameRenderer";
import { Backoff, pullBytes } from "./pull";
import { layoutMarker } from "./videoPacket";
import type { FeatureFlags, HostVideoStats, SessionMessage, StreamStats } from "./types";

export const REOFFER_MS = 15_000;
const INVISIBLE_CHECK_MS = 100;
const STATS_MS = 500;

export interface StreamDeps {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  // A command answered with raw bytes; null when it answered nothing.
  invokeBytes(command: string, args: Record<string, unknown>): Promise<Uint8Array | null>;
  send(message: SessionMessage): void;
  visible(): boolean;
  sleep(ms: number): Promise<void>;
}

export interface StreamOptions {
  sessionId: string;
  screen: number | null;
  features(): FeatureFlags;
  hostStats(): HostVideoStats;
  onFrame(label: string): void;
  onLayoutShown(layout: number): void;
  onStats?(stats: StreamStats): void;
  renderer(callbacks: RendererCallbacks): FrameRenderer;
}

export class ScreenStream {
  readonly renderer: FrameRenderer;
  private running = false;
  private reoffer: ReturnType<typeof setTimeout> | undefined;
  private ticker: ReturnType<typeof setInterval> | undefined;
  private ticks = 0;
  private bytes = 0;
  private frames = 0;
  private droppedFrames = 0;

  constructor(private readonly options: StreamOptions, private readonly deps: StreamDeps) {
    this.renderer = options.renderer({
      presented: (label) => options.onFrame(label),
      fallback: (reason) => this.fellBack(reason),
      keyframe: () => {
        if (!options.features().video2) return;
        deps.invoke("video_feedback", { id: options.sessionId, screen: options.screen, stats: { rendered: 0, dropped: 0, decodeQueue: 0 }, reset: true })
          .catch(() => {});
      },
    });
  }

  private fellBack(reason: string): void {
    this.deps.send({ type: "videoFormat", h264: false });
    if (this.options.features().video2 || /unsupported|unavailable/i.test(reason)) return;
    clearTimeout(this.reoffer);
    this.reoffer = setTimeout(() => {
      if (!this.running) return;
      this.renderer.resume();
      this.deps.send({ type: "videoFormat", h264: true });
    }, REOFFER_MS);
  }

  async start(): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.ticker = setInterval(() => this.tick(), STATS_MS);
    await this.renderer.prepare();
    const backoff = new Backoff();
    let hidden = false;
    while (this.running) {
      if (!this.deps.visible()) {
        if (!hidden) this.renderer.reset();
        hidden = true;
        await this.deps.sleep(INVISIBLE_CHECK_MS);
        continue;
      }
      hidden = false;
      await this.renderer.wait();
      if (!this.running) break;
      const reply = await pullBytes(
        () => this.deps.invokeBytes("next_video", { id: this.options.sessionId, screen: this.options.screen }),
        this.deps.sleep, backoff);
      if (!this.running) break;
      if (reply) {
        this.bytes += reply.length;
        const layout = layoutMarker(reply);
        if (layout !== null) this.renderer.mark(() => this.options.onLayoutShown(layout));
        else this.renderer.push(reply);
      }
    }
  }

  tick(): void {
    const stats = this.renderer.stats();
    this.frames += stats.rendered;
    this.droppedFrames += stats.dropped;
    if (this.options.features().video2) {
      this.deps.invoke("video_feedback", { id: this.options.sessionId, screen: this.options.screen, stats, reset: false })
        .catch(() => {});
    }
    if (++this.ticks % 2 !== 0) return;
    this.options.onStats?.({
      ...this.options.hostStats(),
      fps: this.frames,
      mbps: (this.bytes * 8) / 1_000_000,
      dropped: this.droppedFrames,
    });
    this.frames = 0;
    this.droppedFrames = 0;
    this.bytes = 0;
  }

  stop(): void {
    this.running = false;
    clearTimeout(this.reoffer);
    clearInterval(this.ticker);
    this.renderer.dispose();
  }
}

// What the primary stream tells the Host about the picture it wants.
export function videoConfig(features: FeatureFlags, quality: string, maxFps: number, visible: boolean): SessionMessage {
  return { type: "videoConfig", quality, maxFps, cursor: features.cursor, paused: !visible };
}
