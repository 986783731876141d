// WebM files for the tests of the page's WebM reading and the player's stream: the writer's, and
// ones written by hand as other programs write them.
import { WebmWriter, readHead } from "../../../../desktop/web/src/lib/webm";

export const join = (parts: Uint8Array[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
export const frame = (n: number, size = 50) => new Uint8Array(size).fill(n & 0xff);

// A stream the writer made: frames every 100 ms, a cut (a chunk's key frame) every `cutEvery` frames.
export function written(codec: "vp8" | "vp9", frames: number, cutEvery: number) {
  const w = new WebmWriter(codec, 640, 360, 100);
  const chunks: Uint8Array[] = [];
  for (let n = 0; n < frames; n++) {
    const cut = n % cutEvery === 0;
    const done = w.add(frame(n), n * 100, cut, cut);
    if (done) chunks.push(done);
  }
  chunks.push(w.finish()!);
  return chunks;
}

// Sizes of elements written by hand (in one byte, or two from 127 on).
export const size = (n: number) => (n < 127 ? [0x80 | n] : [0x40 | (n >> 8), n & 0xff]);
export const el = (id: number[], body: number[], unknown = false) => [...id, ...(unknown ? [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff] : size(body.length)), ...body];

// Files that a MediaRecorder writes: no frame carries its duration.
export const ascii = (t: string) => [...new TextEncoder().encode(t)];
export const EBML_HEAD = el([0x1a, 0x45, 0xdf, 0xa3], el([0x42, 0x82], ascii("webm")));
export const LIVE_SEGMENT = [0x18, 0x53, 0x80, 0x67, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
export const INFO = el([0x15, 0x49, 0xa9, 0x66], el([0x2a, 0xd7, 0xb1], [0x0f, 0x42, 0x40]));
export const videoTracks = (entry: number[] = []) =>
  el([0x16, 0x54, 0xae, 0x6b], el([0xae], [...el([0xd7], [1]), ...el([0x83], [1]), ...el([0x86], ascii("V_VP8")), ...entry]));
export const simpleBlock = (offset: number, key: boolean) => el([0xa3], [0x81, (offset >> 8) & 0xff, offset & 0xff, key ? 0x80 : 0, ...new Array(6).fill(offset & 0xff)]);
export const liveCluster = (ms: number, children: number[][]) => el([0x1f, 0x43, 0xb6, 0x75], [...el([0xe7], [ms >> 8, ms & 0xff]), ...children.flat()], true);
export const uintOf = (b: Uint8Array) => b.reduce((v, x) => v * 256 + x, 0);

// Live clusters of simple blocks, as Chromium's MediaRecorder writes them from an opaque canvas:
// each list the times (ms) of a cluster's frames, the first a key frame and the cluster's time.
// The places of the clusters in the file.
export function recorded(clusters: number[][] = [[0, 100, 233, 300], [1000, 1100]]) {
  const head = [...EBML_HEAD, ...LIVE_SEGMENT, ...INFO, ...videoTracks()];
  const bodies = clusters.map((times) => liveCluster(times[0], times.map((ms, i) => simpleBlock(ms - times[0], i === 0))));
  const places = [head.length];
  for (const b of bodies.slice(0, -1)) places.push(places.at(-1)! + b.length);
  return { bytes: new Uint8Array([...head, ...bodies.flat()]), firstCluster: head.length, places };
}

export interface Frame { ms: number; duration?: number; reference?: number; flags: number; payload: number[]; others: number[] }

// The frames of a stream as the player's media source is given it, cluster after cluster.
export function framesOf(bytes: Uint8Array): Frame[] {
  const out: Frame[] = [];
  let cluster = 0;
  const block = (b: Uint8Array, into: Frame) => {
    into.ms = cluster + ((b[1] << 24 >> 16) | b[2]);
    into.flags = b[3];
    into.payload = [...b.subarray(4)];
  };
  for (let at = 0; at < bytes.length;) {
    const h = readHead(bytes, at)!;
    const body = at + h.length;
    if (h.id === 0x1f43b675) { at = body; continue; }  // its children follow, whatever its size
    const end = body + h.size!;
    if (h.id === 0xe7) cluster = uintOf(bytes.subarray(body, end));
    if (h.id === 0xa3) {
      const f: Frame = { ms: 0, flags: 0, payload: [], others: [] };
      block(bytes.subarray(body, end), f);
      out.push(f);
    }
    if (h.id === 0xa0) {
      const f: Frame = { ms: 0, flags: 0, payload: [], others: [] };
      for (let c = body; c < end;) {
        const k = readHead(bytes, c)!;
        const v = bytes.subarray(c + k.length, c + k.length + k.size!);
        if (k.id === 0xa1) block(v, f);
        else if (k.id === 0x9b) f.duration = uintOf(v);
        else if (k.id === 0xfb) f.reference = new DataView(v.buffer, v.byteOffset, v.length).getInt32(0);
        else f.others.push(k.id);
        c += k.length + k.size!;
      }
      out.push(f);
    }
    at = end;
  }
  return out;
}
