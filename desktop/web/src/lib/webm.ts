// WebM as the recorder writes it and the player reads it: the EBML header,
// one video track, and clusters of block groups, each cluster starting at a
// key frame. The reader finds what playing needs without reading the frames:
// the track's codec, the segment's duration and cues, and each cluster's time.
// A file whose frames carry no durations (a MediaRecorder's) is handed to the
// player with durations from the frames' times.

const ID = {
  EBML: 0x1a45dfa3, EBMLVersion: 0x4286, EBMLReadVersion: 0x42f7, EBMLMaxIDLength: 0x42f2, EBMLMaxSizeLength: 0x42f3,
  DocType: 0x4282, DocTypeVersion: 0x4287, DocTypeReadVersion: 0x4285,
  Segment: 0x18538067, SeekHead: 0x114d9b74, Seek: 0x4dbb, SeekID: 0x53ab, SeekPosition: 0x53ac,
  Info: 0x1549a966, TimestampScale: 0x2ad7b1, Duration: 0x4489, MuxingApp: 0x4d80, WritingApp: 0x5741,
  Tracks: 0x1654ae6b, TrackEntry: 0xae, TrackNumber: 0xd7, TrackUID: 0x73c5, TrackType: 0x83, CodecID: 0x86, DefaultDuration: 0x23e383,
  Video: 0xe0, PixelWidth: 0xb0, PixelHeight: 0xba,
  Cluster: 0x1f43b675, Timestamp: 0xe7, SimpleBlock: 0xa3, BlockGroup: 0xa0, Block: 0xa1, BlockDuration: 0x9b,
  ReferenceBlock: 0xfb,
  Cues: 0x1c53bb6b, CuePoint: 0xbb, CueTime: 0xb3, CueTrackPositions: 0xb7, CueClusterPosition: 0xf1,
} as const;

// Elements a cluster may hold; anything else ends a cluster of unknown size.
const CLUSTER_CHILDREN = new Set([ID.Timestamp, ID.SimpleBlock, ID.BlockGroup, 0xaf /* EncryptedBlock */,
  0xa7 /* Position */, 0xab /* PrevSize */, 0x5854 /* SilentTracks */, 0xec /* Void */, 0xbf /* CRC-32 */]);

// ---- writing

function idBytes(id: number): number[] {
  const out: number[] = [];
  for (let v = id; v > 0; v = Math.floor(v / 256)) out.unshift(v % 256);
  return out;
}

// A size in the fewest bytes that hold it (sizes of all ones would mean "unknown").
function sizeBytes(size: number): number[] {
  let length = 1;
  while (length < 8 && size >= 2 ** (7 * length) - 1) length++;
  const out = new Array<number>(length);
  let v = size;
  for (let i = length - 1; i >= 0; i--) { out[i] = v % 256; v = Math.floor(v / 256); }
  out[0] |= 0x80 >> (length - 1);
  return out;
}

type Part = Uint8Array | number[];
const total = (parts: Part[]) => parts.reduce((n, p) => n + p.length, 0);

function join(parts: Part[]): Uint8Array {
  const out = new Uint8Array(total(parts));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

const element = (id: number, ...body: Part[]): Uint8Array => join([idBytes(id), sizeBytes(total(body)), ...body]);

function uint(id: number, value: number): Uint8Array {
  const bytes: number[] = [];
  for (let v = value; bytes.length === 0 || v > 0; v = Math.floor(v / 256)) bytes.unshift(v % 256);
  return element(id, bytes);
}

const text = (id: number, value: string) => element(id, [...value].map((c) => c.charCodeAt(0) & 0x7f));

export type VideoCodec = "vp8" | "vp9";
const CODEC_IDS: Record<VideoCodec, string> = { vp8: "V_VP8", vp9: "V_VP9" };
// The most a block's time may lie after its cluster's (a signed 16-bit count of milliseconds).
const MAX_BLOCK_OFFSET_MS = 32_767;

// A signed number in four bytes, big-endian.
const signed32 = (v: number) => [(v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff];

interface Frame { bytes: Uint8Array; ms: number; key: boolean }

// Builds a live WebM stream: the header once, then each cluster when the next one begins. The
// segment's size is left unknown (it is still being written); each cluster's is known, so a
// reader steps from cluster to cluster without reading their frames. Every frame carries its
// duration (until the next frame, or `frameMs` for the last): a media source given none takes a
// frame for far shorter than the capture's interval, and the frames it holds then have gaps
// between them where playing stops.
export class WebmWriter {
  private frames: Frame[] = [];
  private clusterMs = 0;
  private lastMs: number | undefined;
  private headerWritten = false;

  constructor(private codec: VideoCodec, private width: number, private height: number, private frameMs: number) {}

  header(): Uint8Array {
    const ebml = element(ID.EBML, uint(ID.EBMLVersion, 1), uint(ID.EBMLReadVersion, 1), uint(ID.EBMLMaxIDLength, 4),
      uint(ID.EBMLMaxSizeLength, 8), text(ID.DocType, "webm"), uint(ID.DocTypeVersion, 4), uint(ID.DocTypeReadVersion, 2));
    const segment = join([idBytes(ID.Segment), [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]]);
    const info = element(ID.Info, uint(ID.TimestampScale, 1_000_000), text(ID.MuxingApp, "Velmora"), text(ID.WritingApp, "Velmora"));
    const tracks = element(ID.Tracks, element(ID.TrackEntry, uint(ID.TrackNumber, 1), uint(ID.TrackUID, 1), uint(ID.TrackType, 1),
      text(ID.CodecID, CODEC_IDS[this.codec]), element(ID.Video, uint(ID.PixelWidth, this.width), uint(ID.PixelHeight, this.height))));
    return join([ebml, segment, info, tracks]);
  }

  // Adds one encoded frame at `ms` after the start. A frame that starts a new cluster (`cut`, a
  // key frame) hands back the cluster it ends, after the header the first time.
  add(frame: Uint8Array, ms: number, key: boolean, cut: boolean): Uint8Array | undefined {
    const at = Math.max(0, Math.round(ms), this.frames.at(-1)?.ms ?? this.lastMs ?? 0);
    let done: Uint8Array | undefined;
    if (this.frames.length > 0 && ((cut && key) || at - this.clusterMs > MAX_BLOCK_OFFSET_MS)) done = this.close(at);
    if (this.frames.length === 0) this.clusterMs = at;
    this.frames.push({ bytes: frame, ms: at, key });
    return done;
  }

  // The cluster being built (with the header when none was handed out yet), or nothing.
  finish(): Uint8Array | undefined {
    if (this.frames.length === 0 && this.headerWritten) return undefined;
    return this.close(undefined);
  }

  // The cluster of the frames so far; `nextMs` is when the frame after them begins.
  private close(nextMs: number | undefined): Uint8Array {
    const parts: Part[] = [];
    if (!this.headerWritten) { parts.push(this.header()); this.headerWritten = true; }
    if (this.frames.length > 0) {
      const blocks = this.frames.map((f, i) => {
        const end = this.frames[i + 1]?.ms ?? nextMs ?? f.ms + this.frameMs;
        const offset = f.ms - this.clusterMs;
        const previous = i > 0 ? this.frames[i - 1].ms : this.lastMs;
        const body: Part[] = [element(ID.Block, [0x81, (offset >> 8) & 0xff, offset & 0xff, 0x00], f.bytes),
          uint(ID.BlockDuration, Math.max(1, end - f.ms))];
        // A frame that is not a key frame refers to the one before it.
        if (!f.key && previous !== undefined) body.push(element(ID.ReferenceBlock, signed32(previous - f.ms)));
        return element(ID.BlockGroup, ...body);
      });
      parts.push(element(ID.Cluster, uint(ID.Timestamp, this.clusterMs), ...blocks));
      this.lastMs = this.frames.at(-1)!.ms;
    }
    this.frames = [];
    return join(parts);
  }
}

// ---- reading

export interface ElementHead { id: number; size: number | undefined; length: number }

// The element's ID, size (undefined: unknown) and header length at `at`; undefined when the
// bytes end within the header, an error when they are not EBML there.
export function readHead(bytes: Uint8Array, at: number): ElementHead | undefined {
  if (at >= bytes.length) return undefined;
  const first = bytes[at];
  const idLength = first >= 0x80 ? 1 : first >= 0x40 ? 2 : first >= 0x20 ? 3 : first >= 0x10 ? 4 : 0;
  if (idLength === 0) throw new Error(`No WebM element at byte ${at}`);
  if (at + idLength >= bytes.length) return undefined;
  let id = 0;
  for (let i = 0; i < idLength; i++) id = id * 256 + bytes[at + i];
  const s = bytes[at + idLength];
  let sizeLength = 1;
  while (sizeLength <= 8 && (s & (0x80 >> (sizeLength - 1))) === 0) sizeLength++;
  if (sizeLength > 8) throw new Error(`No WebM element size at byte ${at + idLength}`);
  if (at + idLength + sizeLength > bytes.length) return undefined;
  let size = s & (0xff >> sizeLength);
  let unknown = size === 0xff >> sizeLength;
  for (let i = 1; i < sizeLength; i++) {
    const b = bytes[at + idLength + i];
    size = size * 256 + b;
    unknown &&= b === 0xff;
  }
  return { id, size: unknown ? undefined : size, length: idLength + sizeLength };
}

// Bytes that no WebM writer makes: a number longer than numbers are, an element that does not
// fit in its parent. Reading ends there; the player takes the file for damaged.
const damaged = (at: number) => new Error(`A damaged WebM element at byte ${at}`);

// An unsigned integer is at most 8 bytes (none is 0).
function readUint(bytes: Uint8Array, at: number, size: number): number {
  if (size > 8 || at + size > bytes.length) throw damaged(at);
  let v = 0;
  for (let i = 0; i < size; i++) v = v * 256 + bytes[at + i];
  return v;
}

// A float is 4 or 8 bytes; none says nothing.
function readFloat(bytes: Uint8Array, at: number, size: number): number | undefined {
  if (size === 0) return undefined;
  if ((size !== 4 && size !== 8) || at + size > bytes.length) throw damaged(at);
  const view = new DataView(bytes.buffer, bytes.byteOffset + at, size);
  return size === 4 ? view.getFloat32(0) : view.getFloat64(0);
}

function readText(bytes: Uint8Array, at: number, size: number): string {
  if (at + size > bytes.length) throw damaged(at);
  return new TextDecoder().decode(bytes.subarray(at, at + size)).replace(/\0+$/, "");
}

// The children of the element whose body lies from `start` to `end`, each with its body's place.
// Each must lie within it with a known size; where `end` lies beyond the bytes held, the walk
// stops quietly at the first child that runs past them.
function* children(bytes: Uint8Array, start: number, end: number): Generator<ElementHead & { at: number; body: number }> {
  for (let at = start; at < end;) {
    const head = readHead(bytes, at);
    if (!head) {
      if (end > bytes.length) return;
      throw damaged(at);
    }
    const next = at + head.length + (head.size ?? 0);
    if (head.size === undefined || next > end) throw damaged(at);
    if (next > bytes.length) return;
    yield { ...head, at, body: at + head.length };
    at = next;
  }
}

export interface WebmHead {
  codec: string;            // "vp8", "vp9", or the track's CodecID when it is neither
  segmentStart: number;     // where the segment's body begins: positions in it count from here
  firstCluster: number;     // the bytes before it are the stream's initialisation
  scale: number;            // nanoseconds per timestamp unit
  duration: number | undefined;  // seconds, when the file says
  cues: number | undefined; // where its cues are, when its seek head says
  frameDuration: number | undefined;  // seconds of each frame, when the video track says
}

// What the beginning of a WebM file says of it, read up to its first cluster; undefined when
// `bytes` end before that, an error when it is no WebM video.
export function readWebmHead(bytes: Uint8Array): WebmHead | undefined {
  const ebml = readHead(bytes, 0);
  if (!ebml || ebml.size === undefined) return undefined;
  if (ebml.id !== ID.EBML) throw new Error("Not a WebM file");
  let at = ebml.length + ebml.size;
  const segment = readHead(bytes, at);
  if (!segment) return undefined;
  if (segment.id !== ID.Segment) throw new Error("A WebM file without its segment");
  const segmentStart = at + segment.length;
  const segmentEnd = segment.size === undefined ? Infinity : segmentStart + segment.size;
  let codec: string | undefined, scale = 1_000_000, rawDuration: number | undefined, cues: number | undefined;
  let frameDuration: number | undefined;
  for (at = segmentStart; ;) {
    if (at >= segmentEnd) throw damaged(at);
    const head = readHead(bytes, at);
    if (!head) return undefined;
    if (head.id === ID.Cluster) break;
    if (head.size === undefined) throw new Error("A WebM header element of unknown size");
    const body = at + head.length, end = body + head.size;
    if (end > segmentEnd) throw damaged(at);
    if (end > bytes.length) return undefined;
    if (head.id === ID.Info) {
      for (const c of children(bytes, body, end)) {
        if (c.id === ID.TimestampScale) scale = readUint(bytes, c.body, c.size!);
        if (c.id === ID.Duration) rawDuration = readFloat(bytes, c.body, c.size!);
      }
    } else if (head.id === ID.Tracks) {
      for (const entry of children(bytes, body, end)) {
        if (entry.id !== ID.TrackEntry || codec !== undefined) continue;
        let type = 0, id = "", frame = 0;
        for (const c of children(bytes, entry.body, entry.body + entry.size!)) {
          if (c.id === ID.TrackType) type = readUint(bytes, c.body, c.size!);
          if (c.id === ID.CodecID) id = readText(bytes, c.body, c.size!);
          if (c.id === ID.DefaultDuration) frame = readUint(bytes, c.body, c.size!);
        }
        if (type === 1) {
          codec = id === "V_VP8" ? "vp8" : id === "V_VP9" ? "vp9" : id;
          if (frame > 0) frameDuration = frame / 1e9;
        }
      }
    } else if (head.id === ID.SeekHead) {
      for (const seek of children(bytes, body, end)) {
        if (seek.id !== ID.Seek) continue;
        let target = 0, position: number | undefined;
        for (const c of children(bytes, seek.body, seek.body + seek.size!)) {
          if (c.id === ID.SeekID) target = readUint(bytes, c.body, c.size!);
          if (c.id === ID.SeekPosition) position = readUint(bytes, c.body, c.size!);
        }
        if (target === ID.Cues && position !== undefined) cues = segmentStart + position;
      }
    }
    at = end;
  }
  if (codec === undefined) throw new Error("A WebM file without a video track");
  const duration = rawDuration !== undefined && Number.isFinite(rawDuration) && rawDuration > 0 ? (rawDuration * scale) / 1e9 : undefined;
  return { codec, segmentStart, firstCluster: at, scale, duration, cues, frameDuration };
}

// A cluster's place and time, and whether its first frame is a key frame (playing can start there).
export interface ClusterPlace { offset: number; time: number; key: boolean }

// The clusters the cues point at (times in seconds, places in the file), in time order; `bytes`
// begin with the Cues element. Undefined while they end before it does.
export function readCues(bytes: Uint8Array, head: WebmHead): ClusterPlace[] | undefined {
  const cues = readHead(bytes, 0);
  if (!cues) return undefined;
  if (cues.id !== ID.Cues || cues.size === undefined) throw new Error("The WebM file's cues are not where it says");
  if (cues.length + cues.size > bytes.length) return undefined;
  const out: ClusterPlace[] = [];
  for (const point of children(bytes, cues.length, cues.length + cues.size)) {
    if (point.id !== ID.CuePoint) continue;
    let time: number | undefined, position: number | undefined;
    for (const c of children(bytes, point.body, point.body + point.size!)) {
      if (c.id === ID.CueTime) time = readUint(bytes, c.body, c.size!);
      if (c.id === ID.CueTrackPositions && position === undefined) {
        for (const p of children(bytes, c.body, c.body + c.size!)) {
          if (p.id === ID.CueClusterPosition) position = readUint(bytes, p.body, p.size!);
        }
      }
    }
    if (time !== undefined && position !== undefined) out.push({ offset: head.segmentStart + position, time: (time * head.scale) / 1e9, key: true });
  }
  return out.sort((a, b) => a.time - b.time);
}

export type ClusterRead =
  | { kind: "cluster"; time: number; key: boolean; next: number | undefined } // next: where the following element starts
  | { kind: "more"; time: number | undefined; key?: boolean; from: number }  // read on from `from` (a place in the file)
  | { kind: "end" };                                                         // not a cluster: the clusters end here

// A block begins with its track's number (one to four bytes, sized as an element's size is), then
// two bytes of time after its cluster's (signed) and its flags.
const trackLength = (b: number) => (b >= 0x80 ? 1 : b >= 0x40 ? 2 : b >= 0x20 ? 3 : 4);

// Whether the block (a simple block or a block group) whose head is at `at` holds a key frame. A
// block group is one unless it refers to another block; one whose end lies beyond the bytes is
// taken for one.
function keyBlock(bytes: Uint8Array, at: number, head: ElementHead): boolean {
  const body = at + head.length;
  if (head.id === ID.SimpleBlock) {
    const flags = body + trackLength(bytes[body]) + 2;
    return flags < bytes.length ? (bytes[flags] & 0x80) !== 0 : true;
  }
  if (head.id === ID.BlockGroup && head.size !== undefined) {
    for (const c of children(bytes, body, body + head.size)) if (c.id === ID.ReferenceBlock) return false;
  }
  return true;
}

// The cluster at file place `offset`, read from `bytes` (which begin at file place `base`). A
// cluster of known size needs only its head, its time and its first block's head; one of unknown
// size is walked to its end, `more` asking for the bytes from where the walk stopped (with the
// time once read).
export function readCluster(bytes: Uint8Array, base: number, offset: number, scale: number, time?: number): ClusterRead {
  let at = offset - base;
  let known = time;
  let key = true;
  if (known === undefined) {
    const head = readHead(bytes, at);
    if (!head) return { kind: "more", time: undefined, from: offset };
    if (head.id !== ID.Cluster) return { kind: "end" };
    const stampAt = at + head.length;
    const stamp = readHead(bytes, stampAt);
    if (!stamp || stampAt + stamp.length + (stamp.size ?? 0) > bytes.length) return { kind: "more", time: undefined, from: offset };
    if (stamp.id !== ID.Timestamp || stamp.size === undefined) throw new Error(`A WebM cluster without its time at byte ${offset}`);
    if (head.size !== undefined && stamp.length + stamp.size > head.size) throw damaged(stampAt);
    known = (readUint(bytes, stampAt + stamp.length, stamp.size) * scale) / 1e9;
    const firstAt = stampAt + stamp.length + stamp.size;
    const first = readHead(bytes, firstAt);
    if (!first || firstAt + first.length + 8 > bytes.length) return { kind: "more", time: undefined, from: offset };
    key = keyBlock(bytes, firstAt, first);
    if (head.size !== undefined) return { kind: "cluster", time: known, key, next: offset + head.length + head.size };
    at = firstAt;
  }
  // Unknown size: its children run until an element that no cluster holds.
  for (;;) {
    const head = readHead(bytes, at);
    if (!head) return { kind: "more", time: known, key, from: base + at };
    if (!CLUSTER_CHILDREN.has(head.id as never) || head.size === undefined) return { kind: "cluster", time: known, key, next: base + at };
    at += head.length + head.size;
  }
}

// The last cluster that begins in `bytes` (the end of a file, from file place `base`), found by
// its ID and checked by its head: a size that ends within the file and a time first. Its time
// and where its children after the time begin; undefined when none is found there.
function lastCluster(bytes: Uint8Array, base: number, total: number, scale: number): { time: number; body: number } | undefined {
  for (let at = bytes.length - 4; at >= 0; at--) {
    if (bytes[at] !== 0x1f || bytes[at + 1] !== 0x43 || bytes[at + 2] !== 0xb6 || bytes[at + 3] !== 0x75) continue;
    try {
      const head = readHead(bytes, at);
      if (!head || (head.size !== undefined && base + at + head.length + head.size > total)) continue;
      const stamp = readHead(bytes, at + head.length);
      if (!stamp || stamp.id !== ID.Timestamp || stamp.size === undefined || stamp.size > 8) continue;
      const body = at + head.length + stamp.length + stamp.size;
      if (body > bytes.length) continue;
      return { time: (readUint(bytes, at + head.length + stamp.length, stamp.size) * scale) / 1e9, body };
    } catch {
      // frame bytes that only look like a cluster's ID
    }
  }
  return undefined;
}

// The time of the last cluster that begins in `bytes` (the end of a file, from file place `base`).
export function lastClusterTime(bytes: Uint8Array, base: number, total: number, scale: number): number | undefined {
  return lastCluster(bytes, base, total, scale)?.time;
}

// The time of the file's last frame: the last block of the last cluster that begins in `bytes`
// (the end of a file, from file place `base`), up to where the bytes end within an element.
// Undefined when no cluster begins there, or its blocks cannot be read.
export function lastFrameTime(bytes: Uint8Array, base: number, total: number, scale: number): number | undefined {
  const cluster = lastCluster(bytes, base, total, scale);
  if (!cluster) return undefined;
  let last: number | undefined;
  try {
    for (let at = cluster.body; at < bytes.length;) {
      const head = readHead(bytes, at);
      if (!head || head.size === undefined || at + head.length + head.size > bytes.length) break;
      if (!CLUSTER_CHILDREN.has(head.id as never)) break;
      if (head.id === ID.SimpleBlock || head.id === ID.BlockGroup) last = readBlock(bytes.subarray(at, at + head.length + head.size), head).offset;
      at += head.length + head.size;
    }
  } catch {
    return undefined;
  }
  return last === undefined ? undefined : cluster.time + (last * scale) / 1e9;
}

// ---- durations for frames that carry none

// Whether the file's frames come without durations, so that a media source would take each for
// far shorter than it shows (and stop at the gap after it): its video track gives no duration for
// every frame, and its first block none of its own. `bytes` are the file's beginning.
export function framesUntimed(bytes: Uint8Array, head: WebmHead): boolean {
  if (head.frameDuration !== undefined) return false;
  const cluster = readHead(bytes, head.firstCluster);
  if (!cluster || cluster.id !== ID.Cluster) return true;
  const stampAt = head.firstCluster + cluster.length;
  const stamp = readHead(bytes, stampAt);
  if (!stamp || stamp.size === undefined) return true;
  const firstAt = stampAt + stamp.length + stamp.size;
  const first = readHead(bytes, firstAt);
  if (!first || first.id !== ID.BlockGroup || first.size === undefined || firstAt + first.length + first.size > bytes.length) return true;
  for (const c of children(bytes, firstAt + first.length, firstAt + first.length + first.size)) if (c.id === ID.BlockDuration) return false;
  return true;
}

// The most bytes one element of a cluster may take while it is held: far more than any frame.
const MAX_HELD_BYTES = 16 * 1024 * 1024;
// A frame whose end nothing tells lasts as long as the one before it, else this long.
const LONE_FRAME_SECONDS = 0.1;
// Clusters are handed on with their size unknown: giving frames durations makes them longer.
const UNKNOWN_CLUSTER = [...idBytes(ID.Cluster), 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff];

interface HeldElement {
  bytes: Uint8Array;                // the element as read
  head: ElementHead;
  frame?: { track: number; time: number; key: boolean; reference: number | undefined; duration?: number };
}

// The frame of a block (a simple block, or a block group) held whole in `bytes`: its track, its
// time after its cluster's, whether it is a key frame, and whether it says how long it lasts.
function readBlock(bytes: Uint8Array, head: ElementHead): { track: number; offset: number; key: boolean; timed: boolean } {
  let body = head.length, end = bytes.length, key = true, timed = false;
  if (head.id === ID.BlockGroup) {
    let block: (ElementHead & { body: number }) | undefined;
    for (const c of children(bytes, head.length, bytes.length)) {
      if (c.id === ID.Block) block = c;
      if (c.id === ID.BlockDuration) timed = true;
      if (c.id === ID.ReferenceBlock) key = false;
    }
    if (!block) throw damaged(0);
    body = block.body;
    end = block.body + block.size!;
  }
  const length = trackLength(bytes[body]);
  if (bytes[body] < 0x10 || body + length + 3 > end) throw damaged(body);
  let track = bytes[body] & (0xff >> length);
  for (let i = 1; i < length; i++) track = track * 256 + bytes[body + i];
  const offset = ((bytes[body + length] << 24) >> 16) | bytes[body + length + 1];
  if (head.id === ID.SimpleBlock) key = (bytes[body + length + 2] & 0x80) !== 0;
  return { track, offset, key, timed };
}

// Hands on a file's clusters (from its first cluster, or from any cluster after `reset`) with a
// duration for every frame that has none: until the next frame of its track, the last of a
// cluster until the next cluster's time, the file's last until the file's end (`end` seconds,
// when that lies after it). A frame is handed on once its end is known, so the clusters come out
// a frame behind what went in. Other elements go on as they are.
export class FrameTimer {
  private rest: Uint8Array[] = [];  // bytes taken and not read yet
  private restBytes = 0;
  private need = 0;                 // the bytes the element at the start of `rest` takes
  private passing = 0;              // bytes of an element that goes on as it is
  private cluster: { left: number | undefined; time: number } | undefined;  // left: of a cluster of known size
  private held: HeldElement[] = [];
  private waiting = new Map<number, NonNullable<HeldElement["frame"]>>();   // per track, the frame without an end yet
  private previous = new Map<number, { time: number; duration: number | undefined }>();
  private readonly end: number | undefined;
  private readonly lone: number;

  constructor(scale: number, end: number | undefined) {
    this.end = end !== undefined && Number.isFinite(end) && end > 0 ? (end * 1e9) / scale : undefined;
    this.lone = Math.max(1, Math.round((LONE_FRAME_SECONDS * 1e9) / scale));
  }

  // Starts again at a cluster's start, what was held dropped.
  reset(): void {
    this.rest = [];
    this.restBytes = this.need = this.passing = 0;
    this.cluster = undefined;
    this.held = [];
    this.waiting.clear();
    this.previous.clear();
  }

  // Takes the file's next bytes (`last`: the file ends after them) and gives what can be appended.
  push(bytes: Uint8Array, last: boolean): Uint8Array {
    if (bytes.length > 0) { this.rest.push(bytes); this.restBytes += bytes.length; }
    const out: Part[] = [];
    if (this.restBytes >= this.need || last) this.read(this.rest.length === 1 ? this.rest[0] : join(this.rest), out);
    if (last) {
      // An element cut off by the file's end holds no whole frame.
      this.finish(undefined, out);
      this.rest = [];
      this.restBytes = this.need = 0;
    }
    return join(out);
  }

  private read(bytes: Uint8Array, out: Part[]): void {
    let at = 0;
    this.need = 0;
    for (;;) {
      if (this.passing > 0) {
        const n = Math.min(this.passing, bytes.length - at);
        out.push(bytes.subarray(at, at + n));
        at += n;
        this.passing -= n;
        if (this.passing > 0) break;
        continue;
      }
      const head = readHead(bytes, at);
      if (!head) break;
      const size = head.length + (head.size ?? 0);
      if (this.cluster && (this.cluster.left !== undefined || (CLUSTER_CHILDREN.has(head.id as never) && head.size !== undefined))) {
        if (head.size === undefined || size > Math.min(this.cluster.left ?? Infinity, MAX_HELD_BYTES)) throw damaged(at);
        if (at + size > bytes.length) { this.need = size; break; }
        this.take(bytes.slice(at, at + size), head, out);
        at += size;
        if (this.cluster.left !== undefined && (this.cluster.left -= size) === 0) this.cluster = undefined;
        continue;
      }
      // A cluster of unknown size ends at an element that no cluster holds.
      this.cluster = undefined;
      if (head.id === ID.Cluster) {
        const stamp = readHead(bytes, at + head.length);
        const stampEnd = at + head.length + (stamp ? stamp.length + (stamp.size ?? 0) : 0);
        if (!stamp || stampEnd > bytes.length) break;
        if (stamp.id !== ID.Timestamp || stamp.size === undefined) throw new Error(`A WebM cluster without its time at byte ${at}`);
        if (head.size !== undefined && stampEnd - at - head.length > head.size) throw damaged(at);
        const time = readUint(bytes, stampEnd - stamp.size, stamp.size);
        this.finish(time, out);
        out.push(UNKNOWN_CLUSTER, bytes.subarray(at + head.length, stampEnd));
        const left = head.size === undefined ? undefined : head.size - (stampEnd - at - head.length);
        if (left !== 0) this.cluster = { left, time };
        at = stampEnd;
        continue;
      }
      // Anything else (cues, tags) ends the clusters before it.
      this.finish(undefined, out, false);
      out.push(bytes.subarray(at, at + head.length));
      at += head.length;
      this.passing = head.size ?? Infinity;
    }
    this.rest = at < bytes.length ? [bytes.subarray(at)] : [];
    this.restBytes = bytes.length - at;
  }

  // One element of the cluster: a frame waits for its end; the frame before it on its track has one now.
  private take(bytes: Uint8Array, head: ElementHead, out: Part[]): void {
    const element: HeldElement = { bytes, head };
    if (head.id === ID.SimpleBlock || head.id === ID.BlockGroup) {
      const block = readBlock(bytes, head);
      const time = this.cluster!.time + block.offset;
      const before = this.waiting.get(block.track);
      if (before) this.ends(block.track, before, time);
      const previous = this.previous.get(block.track);
      this.previous.set(block.track, { time, duration: previous?.duration });
      if (!block.timed) {
        element.frame = { track: block.track, time, key: block.key, reference: previous && previous.time - time };
        this.waiting.set(block.track, element.frame);
      }
    }
    this.held.push(element);
    this.handOn(out);
  }

  private ends(track: number, frame: NonNullable<HeldElement["frame"]>, end: number | undefined): void {
    const previous = this.previous.get(track);
    frame.duration = end !== undefined && end > frame.time ? end - frame.time : previous?.duration ?? this.lone;
    if (previous) previous.duration = frame.duration;
    this.waiting.delete(track);
  }

  // The frames still waiting end at `end` (the next cluster's time), else at the file's end when
  // `fileEnd`; then everything held goes on.
  private finish(end: number | undefined, out: Part[], fileEnd = true): void {
    for (const [track, frame] of this.waiting) this.ends(track, frame, end ?? (fileEnd ? this.end : undefined));
    this.handOn(out);
  }

  // What is held goes on in its order, up to the first frame whose end is not known yet.
  private handOn(out: Part[]): void {
    const ready = (e: HeldElement) => e.frame === undefined || e.frame.duration !== undefined;
    let n = 0;
    while (n < this.held.length && ready(this.held[n])) out.push(timedBlock(this.held[n++]));
    this.held.splice(0, n);
  }
}

// The block as it is handed on: a block group with its duration (a simple block becomes one),
// which refers to the frame before it when it is no key frame. A reference is written anew: one of
// 0 (as Chromium writes for its second frame, counting from the file's start) marks a key frame
// to GStreamer, which then starts a seek at a frame that cannot be decoded alone.
function timedBlock({ bytes, head, frame }: HeldElement): Part {
  if (!frame) return bytes;
  const parts: Part[] = [];
  if (head.id === ID.BlockGroup) {
    for (const c of children(bytes, head.length, bytes.length)) if (c.id !== ID.ReferenceBlock) parts.push(bytes.subarray(c.at, c.body + c.size!));
  } else {
    const block = bytes.slice(head.length);
    // A block keeps its lacing and invisibility; the key and discardable flags are a simple block's.
    block[trackLength(block[0]) + 2] &= 0x0e;
    parts.push(element(ID.Block, block));
  }
  parts.push(uint(ID.BlockDuration, Math.max(1, Math.round(frame.duration!))));
  if (!frame.key) parts.push(element(ID.ReferenceBlock, signed32(Math.min(-1, Math.round(frame.reference ?? -1)))));
  return element(ID.BlockGroup, ...parts);
}
