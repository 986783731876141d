// The lines of the stream statistics overlay: this page's figures of the first
// tile, the Host's last "videoStats" and which decoder path drew the last frame.
import { cleanText } from "../format";
import type { MaxFps, Quality, StreamStats } from "./types";

export const QUALITY_LABELS: Record<Quality, string> = {
  auto: "Quality: Auto",
  smooth: "Smooth (frame rate)",
  sharp: "Sharp (clarity)",
};

export interface OverlayInput {
  stats?: StreamStats;
  maxFps: MaxFps;
  quality: Quality;
  // The label of the last frame drawn in any tile; empty before the first.
  frameLabel: string;
  ready: boolean;
  // The Host's encoder from "ready".
  hostEncoder: string;
  transport: string;
  // The remote screens shown in this view, first the one the figures are of.
  screens: readonly number[];
  video2: boolean;
}

export function overlayLines(o: OverlayInput): string[] {
  const s = o.stats;
  const lines: string[] = [];
  const fps = s?.fps ?? 0;
  lines.push(s && s.hostFps > 0 ? `${fps} fps (Host ${s.hostFps}, max ${o.maxFps})` : `${fps} fps`);
  const mbps = `${(s?.mbps ?? 0).toFixed(2)} Mbps`;
  lines.push(s?.targetMbps !== undefined ? `${mbps} · target ${s.targetMbps.toFixed(1)}` : mbps);
  lines.push(s?.rttMs !== undefined ? `Latency ${s.rttMs} ms round trip` : "Latency not reported by this Host");
  const parts: string[] = [];
  if (s?.width !== undefined && s.height !== undefined) parts.push(`${s.width} × ${s.height}${s.scale < 100 ? ` (${s.scale} %)` : ""}`);
  if (s && s.dropped > 0) parts.push(`${s.dropped} dropped`);
  if (parts.length) lines.push(parts.join(" · "));
  const drawn = o.frameLabel || (o.ready ? cleanText(o.hostEncoder) || "Unknown encoder" : "Waiting for host");
  const encoder = cleanText(s?.encoder);
  lines.push(encoder ? `${drawn} · ${encoder}` : drawn);
  lines.push(o.transport);
  const first = (o.screens[0] ?? 0) + 1;
  const where = o.screens.length > 1
    ? `Screens ${o.screens.map((i) => i + 1).join(", ")} · statistics for Screen ${first}` : `Screen ${first}`;
  lines.push(o.video2 ? `${where} · ${QUALITY_LABELS[o.quality]}` : where);
  return lines;
}
