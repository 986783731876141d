// Reading the Host's video packets: the frame header, the layout marker
// and the codec string from the H.264 parameter set.

export const MAX_PACKET_BYTES = 16 * 1024 * 1024;
export const HEADER_BYTES = 26;
export const MAX_DIMENSION = 3840;

export const UNSUPPORTED = "Unsupported video packet";
export const INVALID_DIMENSIONS = "Invalid video dimensions";
export const INVALID_TIMESTAMP = "Invalid video timestamp";
export const PARAMETERS_MISSING = "H.264 parameters missing";
export const TOO_LARGE = "Video packet too large";

export interface VideoFrame {
  keyframe: boolean;
  hardware: boolean;
  width: number;
  height: number;
  stream: string;
  timestamp: number;
  data: Uint8Array;
}

export type VideoPacket = { kind: "jpeg" } | { kind: "frame"; frame: VideoFrame } | { kind: "bad"; error: string };

const MAGIC = [0x4b, 0x5a, 0x34, 0x48]; // "KZ4H"
const ascii = (text: string) => Array.from(text, (c) => c.charCodeAt(0));
const LAYOUT_ID = ascii("KZ4LAYOU");
const LAYOUT_TAIL = ascii("KZ4LAYOUT");

function bytesAt(b: Uint8Array, at: number, want: readonly number[]): boolean {
  if (at + want.length > b.length) return false;
  for (let i = 0; i < want.length; i++) if (b[at + i] !== want[i]) return false;
  return true;
}

function u16(b: Uint8Array, at: number): number {
  return b[at] | (b[at + 1] << 8);
}

// An unsigned 64-bit little-endian value; beyond 2^53 - 1 it is kept exact as a bigint.
function u64(b: Uint8Array, at: number): bigint {
  let v = 0n;
  for (let i = 7; i >= 0; i--) v = (v << 8n) | BigInt(b[at + i]);
  return v;
}

export function isJpeg(b: Uint8Array): boolean {
  return b.length >= 2 && b[0] === 0xff && b[1] === 0xd8;
}

// The layout number of a marker, or null for any other packet.
export function layoutMarker(b: Uint8Array): number | null {
  if (b.length !== 39 || !bytesAt(b, 0, MAGIC) || b[4] !== 1) return null;
  if (!bytesAt(b, 10, LAYOUT_ID) || !bytesAt(b, 26, LAYOUT_TAIL)) return null;
  return (b[35] | (b[36] << 8) | (b[37] << 16)) + b[38] * 0x1000000;
}

export function readVideoPacket(b: Uint8Array): VideoPacket {
  if (isJpeg(b)) return { kind: "jpeg" };
  if (b.length <= HEADER_BYTES || !bytesAt(b, 0, MAGIC) || b[4] !== 1 || (b[5] & ~3) !== 0) {
    return { kind: "bad", error: UNSUPPORTED };
  }
  const width = u16(b, 6), height = u16(b, 8);
  if (width < 2 || width > MAX_DIMENSION || height < 2 || height > MAX_DIMENSION) {
    return { kind: "bad", error: INVALID_DIMENSIONS };
  }
  const timestamp = u64(b, 18);
  if (timestamp > BigInt(Number.MAX_SAFE_INTEGER)) return { kind: "bad", error: INVALID_TIMESTAMP };
  return {
    kind: "frame",
    frame: {
      keyframe: (b[5] & 1) !== 0,
      hardware: (b[5] & 2) !== 0,
      width,
      height,
      stream: u64(b, 10).toString(),
      timestamp: Number(timestamp),
      data: b.subarray(HEADER_BYTES),
    },
  };
}

// "avc1." and the profile, constraint and level bytes of the first sequence
// parameter set, or null when the data carries none.
export function codecString(data: Uint8Array): string | null {
  for (let n = 0; n + 6 < data.length; n++) {
    if (data[n] === 0 && data[n + 1] === 0 && data[n + 2] === 1 && (data[n + 3] & 0x1f) === 7) {
      const hex = (v: number) => v.toString(16).padStart(2, "0");
      return `avc1.${hex(data[n + 4])}${hex(data[n + 5])}${hex(data[n + 6])}`;
    }
  }
  return null;
}

// A packet that came as text is base64; a broken text throws.
export function packetBytes(packet: Uint8Array | ArrayBuffer | string): Uint8Array {
  if (packet instanceof Uint8Array) return packet;
  if (packet instanceof ArrayBuffer) return new Uint8Array(packet);
  if (packet.length > Math.ceil(MAX_PACKET_BYTES / 3) * 4 + 4) throw new Error(TOO_LARGE);
  const text = atob(packet);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}
