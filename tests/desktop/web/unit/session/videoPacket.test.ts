import { describe, expect, it } from "vitest";
import { codecString, layoutMarker, readVideoPacket } from "../../../../../desktop/web/src/lib/session/videoPacket";
import { seeded } from "./random";
import { SPS, framePacket, marker } from "./packets";

describe("video packet header", () => {
  const cases: [string, Uint8Array, string | null][] = [
    ["a keyframe", framePacket(), null],
    ["a delta frame the Host encoded in hardware", framePacket({ flags: 2 }), null],
    ["the wrong magic", framePacket({ magic: "KZ4X" }), "Unsupported video packet"],
    ["version 2", framePacket({ version: 2 }), "Unsupported video packet"],
    ["flags 4", framePacket({ flags: 4 }), "Unsupported video packet"],
    ["flags 0x81", framePacket({ flags: 0x81 }), "Unsupported video packet"],
    ["width 1", framePacket({ width: 1 }), "Invalid video dimensions"],
    ["width 2", framePacket({ width: 2 }), null],
    ["width 3840", framePacket({ width: 3840 }), null],
    ["width 3841", framePacket({ width: 3841 }), "Invalid video dimensions"],
    ["height 3841", framePacket({ height: 3841 }), "Invalid video dimensions"],
    ["timestamp 2^53 - 1", framePacket({ timestamp: 2n ** 53n - 1n }), null],
    ["timestamp 2^53", framePacket({ timestamp: 2n ** 53n }), "Invalid video timestamp"],
    ["only a header", framePacket({ data: [] }), "Unsupported video packet"],
  ];
  for (const [name, packet, error] of cases) {
    it(`${error ? "refuses" : "reads"} ${name}`, () => {
      const read = readVideoPacket(packet);
      if (error) expect(read).toEqual({ kind: "bad", error });
      else expect(read.kind).toBe("frame");
    });
  }

  it("reads the fields, the stream id as its exact decimal text", () => {
    const read = readVideoPacket(framePacket({ flags: 3, width: 1280, height: 720, stream: 2n ** 64n - 1n, timestamp: 123456789n }));
    expect(read.kind === "frame" && { ...read.frame, data: Array.from(read.frame.data) }).toEqual({
      keyframe: true, hardware: true, width: 1280, height: 720, stream: "18446744073709551615", timestamp: 123456789, data: SPS,
    });
  });

  it("takes a packet starting FF D8 as a JPEG image", () => {
    expect(readVideoPacket(Uint8Array.from([0xff, 0xd8, 0xff]))).toEqual({ kind: "jpeg" });
  });
});

describe("layout marker", () => {
  it("reads the layout number", () => {
    expect(layoutMarker(marker(0))).toBe(0);
    expect(layoutMarker(marker(0xfffffffe))).toBe(0xfffffffe);
  });

  const broken: [string, (b: Uint8Array) => Uint8Array][] = [
    ["one byte longer", (b) => Uint8Array.from([...b, 0])],
    ["one byte shorter", (b) => b.slice(0, 38)],
    ["version 0", (b) => (b[4] = 0, b)],
    ["the wrong id text", (b) => (b[17] = 0x58, b)],
    ["the wrong tail text", (b) => (b[34] = 0x58, b)],
  ];
  for (const [name, edit] of broken) {
    it(`takes a marker ${name} for an ordinary packet`, () => {
      expect(layoutMarker(edit(marker(5)))).toBeNull();
    });
  }
});

describe("codec string from the parameter set", () => {
  const cases: [string, number[], string | null][] = [
    ["a four-byte start code", SPS, "avc1.42002a"],
    ["a three-byte start code after another unit", [0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x27, 0x64, 0x00, 0x28], "avc1.640028"],
    ["a parameter set cut after its level", [0, 0, 1, 0x67, 0x4d, 0x40], null],
    ["a parameter set ending at its level", [0, 0, 1, 0x67, 0x4d, 0x40, 0x1f], "avc1.4d401f"],
    ["only a picture", [0, 0, 1, 0x65, 1, 2, 3, 4], null],
    ["nothing", [], null],
  ];
  for (const [name, data, want] of cases) {
    it(`reads ${name}`, () => {
      expect(codecString(Uint8Array.from(data))).toBe(want);
    });
  }
});

describe("random packets", () => {
  it("never make a reader throw, and what reads as a frame passes every check", () => {
    const r = seeded(4901);
    const bases = [framePacket(), framePacket({ flags: 0 }), marker(3), Uint8Array.from([0xff, 0xd8, 1, 2])];
    for (let i = 0; i < 5000; i++) {
      const packet = i % 5 === 0 ? r.bytes(r.int(80)) : r.mutate(bases[i % bases.length]);
      const layout = layoutMarker(packet);
      if (layout !== null) expect(packet.length).toBe(39);
      const read = readVideoPacket(packet);
      if (read.kind === "frame") {
        const f = read.frame;
        expect(packet.length).toBeGreaterThan(26);
        expect(f.width).toBeGreaterThanOrEqual(2);
        expect(f.width).toBeLessThanOrEqual(3840);
        expect(f.height).toBeLessThanOrEqual(3840);
        expect(Number.isSafeInteger(f.timestamp)).toBe(true);
        expect(f.data.length).toBe(packet.length - 26);
        const codec = codecString(f.data);
        if (codec !== null) expect(codec).toMatch(/^avc1\.[0-9a-f]{6}$/);
      }
    }
  });
});
