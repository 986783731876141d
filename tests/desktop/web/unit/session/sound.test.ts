import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { decodeSoundPacket, splitSoundRecords, SoundPlayer, SoundStream, type AudioOut } from "../../../../../desktop/web/src/lib/session/sound";
import { fromHex, seeded } from "./random";

// Packets written by the engine's encoder (tests/engine/audio/web_vectors_test.cpp keeps the file true).
const vectors = JSON.parse(readFileSync(new URL("./sound-packets.json", import.meta.url), "utf8")) as {
  packets: { name: string; packet: string; decoded: number[] }[];
  stream: string[];
};

describe("IMA ADPCM packets of the engine's encoder", () => {
  for (const v of vectors.packets) {
    it(`decodes ${v.name} as the encoder reconstructed it`, () => {
      const packet = decodeSoundPacket(fromHex(v.packet));
      expect(packet).not.toBeNull();
      expect(Array.from(packet!.samples, (s) => Math.round(s * 32768))).toEqual(v.decoded);
    });
  }

  it("ends each packet of a stream in the state the next one starts from", () => {
    expect(vectors.stream.length).toBeGreaterThan(2);
    const bytes = vectors.stream.map(fromHex);
    for (let i = 0; i + 1 < bytes.length; i++) {
      const packet = decodeSoundPacket(bytes[i])!;
      const next = bytes[i + 1];
      const predictor = ((next[6] | (next[7] << 8)) << 16) >> 16;
      expect(Math.round(packet.samples[packet.samples.length - 1] * 32768)).toBe(predictor);
      expect(decodeSoundPacket(next)!.sequence).toBe(packet.sequence + 1);
    }
  });
});

describe("sound packet checks", () => {
  const good = () => Uint8Array.from([5, 1, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x12, 0x03]);
  const cases: [string, (b: Uint8Array) => Uint8Array, boolean][] = [
    ["a good packet", (b) => b, true],
    ["a wrong kind", (b) => (b[0] = 4, b), false],
    ["a wrong format", (b) => (b[1] = 2, b), false],
    ["step index 88", (b) => (b[8] = 88, b), true],
    ["step index 89", (b) => (b[8] = 89, b), false],
    ["no samples", (b) => (b[10] = 0, b.slice(0, 12)), false],
    ["one byte too many", (b) => Uint8Array.from([...b, 0]), false],
    ["one byte too few", (b) => b.slice(0, 13), false],
    ["a short header", (b) => b.slice(0, 11), false],
    ["4800 samples", (b) => { const o = new Uint8Array(12 + 2400); o.set(b.slice(0, 10)); o[10] = 4800 & 255; o[11] = 4800 >> 8; return o; }, true],
    ["4801 samples", (b) => { const o = new Uint8Array(12 + 2401); o.set(b.slice(0, 10)); o[10] = 4801 & 255; o[11] = 4801 >> 8; return o; }, false],
  ];
  for (const [name, make, accepted] of cases) {
    it(`${accepted ? "takes" : "skips"} ${name}`, () => {
      expect(decodeSoundPacket(make(good())) !== null).toBe(accepted);
    });
  }

  it("reads the sequence and the flags", () => {
    const b = good();
    b.set([0xff, 0xff, 0xff, 0xff], 2);
    b[9] = 1;
    expect(decodeSoundPacket(b)).toMatchObject({ sequence: 0xffffffff, flags: 1 });
  });
});

describe("next_audio replies", () => {
  it("splits length-prefixed records and stops at one that overruns", () => {
    const reply = Uint8Array.from([2, 0, 9, 8, 0, 0, 1, 0, 7, 5, 0, 1]);
    expect(splitSoundRecords(reply).map((r) => Array.from(r))).toEqual([[9, 8], [], [7]]);
  });

  it("never throws on random replies and yields only records inside the buffer", () => {
    const r = seeded(49);
    for (let i = 0; i < 2000; i++) {
      const reply = i % 2 ? r.bytes(r.int(64)) : r.mutate(Uint8Array.from([...[14, 0], ...fromHex(vectors.packets[3].packet), 2, 0, 1, 2]));
      const records = splitSoundRecords(reply);
      expect(records.reduce((n, rec) => n + rec.length + 2, 0)).toBeLessThanOrEqual(reply.length);
      for (const record of records) {
        const packet = decodeSoundPacket(record);
        if (packet) {
          expect(packet.samples.length).toBeLessThanOrEqual(4800);
          expect(packet.samples.every((s) => s >= -1 && s < 1)).toBe(true);
        }
      }
    }
  });
});

class FakeAudio implements AudioOut {
  currentTime = 10;
  state = "running";
  started: { at: number; length: number }[] = [];
  closed = false;
  readonly destination = {};
  createBuffer(_channels: number, length: number, rate: number) {
    return { copyToChannel() {}, duration: length / rate };
  }
  createBufferSource() {
    const source = { buffer: null as unknown, connect: () => source, start: (at: number) => this.started.push({ at, length: (source.buffer as { duration: number }).duration }) };
    return source;
  }
  resume() { return Promise.resolve(); }
  close() { this.closed = true; return Promise.resolve(); }
}

const packet = (sequence: number, flags = 0, n = 2400) => ({ sequence, flags, samples: new Float32Array(n) });

describe("sound scheduling", () => {
  it("starts 0.12 s ahead, plays back to back, restarts after a gap and drops what is too far ahead", () => {
    const audio = new FakeAudio();
    const player = new SoundPlayer(audio);
    expect(player.play(packet(1))).toBe(true);
    expect(audio.started[0].at).toBeCloseTo(10.12);
    expect(player.play(packet(2))).toBe(true);
    expect(audio.started[1].at).toBeCloseTo(10.22);
    // 0.32 s ahead now: a further packet still fits, the next is over 0.4 s ahead and dropped.
    expect(player.play(packet(3))).toBe(true);
    expect(player.play(packet(4))).toBe(false);
    audio.currentTime = 10.40;
    // A gap with the next start 0.02 s ahead restarts 0.12 s ahead.
    expect(player.play(packet(9))).toBe(true);
    expect(audio.started[3].at).toBeCloseTo(10.52);
  });

  it("restarts a discontinuity that is less than 0.06 s ahead, but not one further ahead", () => {
    const audio = new FakeAudio();
    const player = new SoundPlayer(audio);
    player.play(packet(1, 0, 1200));
    audio.currentTime = 10.1;
    player.play(packet(2, 1, 1200));
    expect(audio.started[1].at).toBeCloseTo(10.17);
    audio.currentTime = 10.17;
    player.play(packet(3, 1, 1200));
    expect(audio.started[2].at).toBeCloseTo(10.29);
  });

  it("treats the 32-bit wrap as no gap", () => {
    const audio = new FakeAudio();
    const player = new SoundPlayer(audio);
    player.play(packet(0xffffffff, 0, 1200));
    player.play(packet(0, 0, 1200));
    expect(audio.started[1].at).toBeCloseTo(10.17);
  });
});

describe("the sound pull loop", () => {
  it("plays what next_audio gives, backs off on failure and stops pulling when switched off", async () => {
    const audio = new FakeAudio();
    const calls: string[] = [];
    const sleeps: number[] = [];
    const record = fromHex(vectors.packets[3].packet);
    const replies: (Uint8Array | null | Error)[] = [new Error("no"), new Error("no"), Uint8Array.from([record.length, 0, ...record]), new Uint8Array(0), null];
    let stream: SoundStream | undefined = undefined;
    stream = new SoundStream("s1", new SoundPlayer(audio), {
      invokeBytes: async (command, args) => {
        calls.push(`${command} ${JSON.stringify(args)}`);
        const reply = replies.shift();
        if (reply === undefined) { stream!.stop(); return null; }
        if (reply instanceof Error) throw reply;
        return reply;
      },
      sleep: async (ms) => { sleeps.push(ms); },
    });
    await stream.start();
    expect(calls).toHaveLength(6);
    expect(calls[0]).toBe('next_audio {"id":"s1"}');
    // The last wait is the one after the call that found the stream stopped.
    expect(sleeps).toEqual([50, 100, 5, 250, 250]);
    expect(audio.started).toHaveLength(1);
    expect(audio.closed).toBe(true);
  });
});
