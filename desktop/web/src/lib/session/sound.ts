// The remote PC's sound: IMA ADPCM packets (mono, 24000 Hz) decoded in the
// page and scheduled on a Web Audio context a little ahead of time.

import { Backoff, pullBytes } from "./pull";

export const SAMPLE_RATE = 24_000;
export const MAX_SAMPLES = 4800;
const HEADER = 12;

const STEPS = [
  7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97, 107,
  118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963,
  1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871, 5358, 5894,
  6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794,
  32767,
];
const INDEX_ADJUST = [-1, -1, -1, -1, 2, 4, 6, 8];

export interface SoundPacket {
  sequence: number;
  flags: number;
  samples: Float32Array;
}

// The decoded packet, or null for one that fails a check (it is skipped).
export function decodeSoundPacket(b: Uint8Array): SoundPacket | null {
  if (b.length < HEADER || b[0] !== 5 || b[1] !== 1) return null;
  const sequence = (b[2] | (b[3] << 8) | (b[4] << 16)) + b[5] * 0x1000000;
  let predictor = ((b[6] | (b[7] << 8)) << 16) >> 16;
  let index = b[8];
  const flags = b[9];
  const count = b[10] | (b[11] << 8);
  if (index > 88 || count < 1 || count > MAX_SAMPLES || b.length - HEADER !== Math.ceil(count / 2)) return null;
  const samples = new Float32Array(count);
  for (let i = 0; i < count; i++) {
    const byte = b[HEADER + (i >> 1)];
    const code = i % 2 === 0 ? byte & 0x0f : byte >> 4;
    const step = STEPS[index];
    let delta = step >> 3;
    if (code & 4) delta += step;
    if (code & 2) delta += step >> 1;
    if (code & 1) delta += step >> 2;
    predictor = Math.max(-32768, Math.min(32767, code & 8 ? predictor - delta : predictor + delta));
    index = Math.max(0, Math.min(88, index + INDEX_ADJUST[code & 7]));
    samples[i] = predictor / 32768;
  }
  return { sequence, flags, samples };
}

// A `next_audio` reply: records of a 16-bit little-endian length and that many
// bytes; a record that overruns the buffer ends the split.
export function splitSoundRecords(b: Uint8Array): Uint8Array[] {
  const out: Uint8Array[] = [];
  let at = 0;
  while (at + 2 <= b.length) {
    const length = b[at] | (b[at + 1] << 8);
    if (at + 2 + length > b.length) break;
    out.push(b.subarray(at + 2, at + 2 + length));
    at += 2 + length;
  }
  return out;
}

// The Web Audio facilities the player uses.
export interface AudioOut {
  readonly currentTime: number;
  readonly state?: string;
  createBuffer(channels: number, length: number, rate: number): { copyToChannel(data: Float32Array, channel: number): void; duration: number };
  createBufferSource(): { buffer: unknown; connect(node: unknown): unknown; start(when: number): void };
  readonly destination: unknown;
  resume(): Promise<void>;
  close(): Promise<void>;
}

export function openAudioContext(): AudioOut | null {
  const Context = (globalThis as unknown as { AudioContext?: new (o: object) => AudioOut }).AudioContext;
  if (!Context) return null;
  try {
    return new Context({ sampleRate: SAMPLE_RATE, latencyHint: "interactive" });
  } catch {
    try { return new Context({ latencyHint: "interactive" }); } catch { return null; }
  }
}

export class SoundPlayer {
  private next = 0;
  private last: number | null = null;

  constructor(readonly context: AudioOut | null, private readonly output: unknown = context?.destination) {}

  resume(): void {
    if (this.context && this.context.state !== "running") this.context.resume().catch(() => {});
  }

  // Returns whether the packet was scheduled.
  play(packet: SoundPacket): boolean {
    const context = this.context;
    if (!context) return false;
    const now = context.currentTime;
    const gap = this.last !== null && packet.sequence !== ((this.last + 1) >>> 0);
    this.last = packet.sequence;
    const ahead = this.next - now;
    if (ahead < 0.02 || ((packet.flags & 1 || gap) && ahead < 0.06)) this.next = now + 0.12;
    if (this.next - now > 0.4) return false;
    const buffer = context.createBuffer(1, packet.samples.length, SAMPLE_RATE);
    buffer.copyToChannel(packet.samples, 0);
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.output);
    source.start(this.next);
    this.next += buffer.duration;
    return true;
  }

  close(): void {
    this.context?.close().catch(() => {});
  }
}

export interface SoundDeps {
  invokeBytes(command: string, args: Record<string, unknown>): Promise<Uint8Array | null>;
  sleep(ms: number): Promise<void>;
  // Where presses that may unlock the audio context are heard.
  target?: Pick<EventTarget, "addEventListener" | "removeEventListener">;
}

// Pulls the session's sound with `next_audio` while it runs.
export class SoundStream {
  private running = false;
  private readonly unlock = () => this.player.resume();

  constructor(private readonly sessionId: string, private readonly player: SoundPlayer, private readonly deps: SoundDeps) {}

  async start(): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.deps.target?.addEventListener("pointerdown", this.unlock, true);
    this.deps.target?.addEventListener("keydown", this.unlock, true);
    this.player.resume();
    const backoff = new Backoff();
    while (this.running && this.player.context) {
      const reply = await pullBytes(() => this.deps.invokeBytes("next_audio", { id: this.sessionId }), this.deps.sleep, backoff);
      if (!this.running) break;
      if (reply) {
        for (const record of splitSoundRecords(reply)) {
          const packet = decodeSoundPacket(record);
          if (packet) this.player.play(packet);
        }
      }
    }
  }

  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.deps.target?.removeEventListener("pointerdown", this.unlock, true);
    this.deps.target?.removeEventListener("keydown", this.unlock, true);
    this.player.close();
  }
}
