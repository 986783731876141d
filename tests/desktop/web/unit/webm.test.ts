import { describe, expect, it } from "vitest";
import { FrameTimer, WebmWriter, framesUntimed, lastClusterTime, lastFrameTime, readCluster, readCues, readHead, readWebmHead, type WebmHead } from "../../../../desktop/web/src/lib/webm";
import { random } from "./seeded";
import { EBML_HEAD, INFO, LIVE_SEGMENT, ascii, el, frame, framesOf, join, liveCluster, recorded, simpleBlock, videoTracks, written } from "./webmFiles";


// Every cluster of a whole stream: its place and time, stepping from one to the next.
function clusters(bytes: Uint8Array, head: WebmHead) {
  const out: { offset: number; time: number }[] = [];
  for (let at: number | undefined = head.firstCluster; at !== undefined && at < bytes.length;) {
    const r = readCluster(bytes, 0, at, head.scale);
    if (r.kind !== "cluster") break;
    out.push({ offset: at, time: r.time });
    at = r.next;
  }
  return out;
}

describe("WebM written live", () => {
  it("starts with the header and hands out one cluster per chunk, each from its key frame", () => {
    const chunks = written("vp9", 25, 10);
    expect(chunks).toHaveLength(3);
    const head = readWebmHead(chunks[0])!;
    expect(head).toMatchObject({ codec: "vp9", scale: 1_000_000, duration: undefined, cues: undefined });
    // The segment's size is unknown, as a stream being written has it.
    expect(readHead(chunks[0], head.segmentStart - 12)?.size).toBeUndefined();
    const whole = join(chunks);
    expect(clusters(whole, head).map((c) => c.time)).toEqual([0, 1, 2]);
    // Each later chunk is exactly one cluster.
    for (const chunk of chunks.slice(1)) {
      const h = readHead(chunk, 0)!;
      expect(h.id).toBe(0x1f43b675);
      expect(h.length + h.size!).toBe(chunk.length);
    }
    // Each frame is a block group: track 1 and its time after the cluster's, its duration until
    // the next frame, and for a frame that is no key frame a reference to the one before it.
    const groups = (chunk: Uint8Array) => {
      const cluster = readHead(chunk, 0)!;
      const stamp = readHead(chunk, cluster.length)!;
      const out: { block: number[]; duration: number; reference?: number }[] = [];
      for (let at = cluster.length + stamp.length + stamp.size!; at < chunk.length;) {
        const group = readHead(chunk, at)!;
        expect(group.id).toBe(0xa0);
        const entry: { block: number[]; duration: number; reference?: number } = { block: [], duration: 0 };
        for (let c = at + group.length; c < at + group.length + group.size!;) {
          const h = readHead(chunk, c)!;
          const body = chunk.subarray(c + h.length, c + h.length + h.size!);
          if (h.id === 0xa1) entry.block = [...body.subarray(0, 5)];
          if (h.id === 0x9b) entry.duration = body.reduce((v, b) => v * 256 + b, 0);
          if (h.id === 0xfb) entry.reference = new DataView(body.buffer, body.byteOffset, 4).getInt32(0);
          c += h.length + h.size!;
        }
        out.push(entry);
        at += group.length + group.size!;
      }
      return out;
    };
    const second = groups(chunks[1]);
    expect(second).toHaveLength(10);
    expect(second[0]).toEqual({ block: [0x81, 0, 0, 0, 10], duration: 100, reference: undefined });
    expect(second[1]).toEqual({ block: [0x81, 0, 100, 0, 11], duration: 100, reference: -100 });
    // The last frame lasts until the first of the next cluster; the stream's very last, one interval.
    expect(second[9].duration).toBe(100);
    expect(groups(chunks[2]).at(-1)!.duration).toBe(100);
  });

  it("begins a cluster only at a key frame asked for, and when a block's time would not fit", () => {
    const w = new WebmWriter("vp8", 2, 2, 100);
    expect(w.add(frame(1), 0, true, true)).toBeUndefined();
    // The encoder's own key frame stays in the cluster.
    expect(w.add(frame(2), 100, true, false)).toBeUndefined();
    expect(w.add(frame(3), 200, false, true)).toBeUndefined();
    const first = w.add(frame(4), 40_000, false, false)!;
    const head = readWebmHead(first)!;
    expect(head.codec).toBe("vp8");
    expect(clusters(first, head)).toHaveLength(1);
    const rest = w.finish()!;
    // A cluster begun by a frame too far from the last one's, not by a key frame: playing cannot start there.
    expect(readCluster(rest, 0, 0, head.scale)).toEqual({ kind: "cluster", time: 40, key: false, next: rest.length });
    expect(w.finish()).toBeUndefined();
  });
});


describe("WebM read for playing", () => {
  // A file as other muxers write it: a seek head naming the cues, a duration, a void, and clusters
  // of unknown size with a cluster time scale of its own.
  const ebml = el([0x1a, 0x45, 0xdf, 0xa3], el([0x42, 0x82], [...new TextEncoder().encode("webm")]));
  const seek = (position: number) => el([0x11, 0x4d, 0x9b, 0x74], el([0x4d, 0xbb], [...el([0x53, 0xab], [0x1c, 0x53, 0xbb, 0x6b]), ...el([0x53, 0xac], [0, position])]));
  const info = el([0x15, 0x49, 0xa9, 0x66], [...el([0x2a, 0xd7, 0xb1], [0x0f, 0x42, 0x40]), ...el([0x44, 0x89], [0x40, 0xc7, 0x70, 0, 0, 0, 0, 0])]);
  const tracks = el([0x16, 0x54, 0xae, 0x6b], el([0xae], [...el([0x83], [2]), ...el([0x86], [...new TextEncoder().encode("A_OPUS")])])
    .concat(el([0xae], [...el([0x83], [1]), ...el([0x86], [...new TextEncoder().encode("V_VP8")])])));
  // Clusters of simple blocks; the second does not begin at a key frame.
  const cluster = (ms: number, blocks: number) => {
    const body = [...el([0xe7], [ms >> 8, ms & 0xff])];
    for (let i = 0; i < blocks; i++) body.push(...el([0xa3], [0x81, 0, i, ms === 12 && i === 0 ? 0x00 : 0x80, 7, 7, 7, 7, 7, 7, 7, 7]));
    return el([0x1f, 0x43, 0xb6, 0x75], body, true);
  };
  const build = (cuesAt: number) => {
    const header = [...ebml, ...el([0x18, 0x53, 0x80, 0x67], [], true).slice(0, 12), ...seek(cuesAt), ...info, ...el([0xec], [0, 0, 0]), ...tracks];
    const segmentStart = ebml.length + 12;
    const c = [cluster(0, 3), cluster(12, 2), cluster(25, 4)];
    const places = [header.length];
    for (const x of c.slice(0, -1)) places.push(places.at(-1)! + x.length);
    const cues = el([0x1c, 0x53, 0xbb, 0x6b], places.flatMap((p, i) => el([0xbb], [...el([0xb3], [[0, 12, 25][i]]),
      ...el([0xb7], [...el([0xf7], [1]), ...el([0xf1], [(p - segmentStart) >> 8, (p - segmentStart) & 0xff])])])));
    return { bytes: new Uint8Array([...header, ...c.flat(), ...cues]), places, segmentStart, cuesPlace: header.length + c.flat().length };
  };

  it("reads the head: the video track's codec, the duration in seconds, the cues' place", () => {
    const probe = build(0);
    const { bytes, segmentStart, cuesPlace } = build(probe.cuesPlace - probe.segmentStart);
    const head = readWebmHead(bytes)!;
    expect(head).toEqual({ codec: "vp8", segmentStart, firstCluster: head.firstCluster, scale: 1_000_000, duration: 12, cues: cuesPlace });
    // Any shorter beginning asks for more; other bytes are no WebM.
    expect(readWebmHead(bytes.subarray(0, head.firstCluster))).toBeUndefined();
    expect(() => readWebmHead(new Uint8Array([0x1f, 0x43, 0xb6, 0x75, 0x80]))).toThrow("Not a WebM file");
    expect(() => readHead(new Uint8Array([0x00, 0x81]), 0)).toThrow("No WebM element at byte 0");
  });

  it("finds the clusters through the cues, or by walking clusters of unknown size", () => {
    const probe = build(0);
    const { bytes, places } = build(probe.cuesPlace - probe.segmentStart);
    const head = readWebmHead(bytes)!;
    expect(readCues(bytes.subarray(head.cues!), head)).toEqual([{ offset: places[0], time: 0, key: true },
      { offset: places[1], time: 0.012, key: true }, { offset: places[2], time: 0.025, key: true }]);
    expect(readCues(bytes.subarray(head.cues!, head.cues! + 5), head)).toBeUndefined();
    // Walked whole: each cluster ends where an element no cluster holds begins (the next cluster, the cues).
    expect(readCluster(bytes, 0, places[0], head.scale)).toEqual({ kind: "cluster", time: 0, key: true, next: places[1] });
    expect(readCluster(bytes, 0, places[1], head.scale)).toEqual({ kind: "cluster", time: 0.012, key: false, next: places[2] });
    expect(readCluster(bytes, 0, places[2], head.scale)).toEqual({ kind: "cluster", time: 0.025, key: true, next: head.cues });
    expect(readCluster(bytes, 0, head.cues!, head.scale)).toEqual({ kind: "end" });
    // Walked in pieces: a piece that ends within the cluster asks for the bytes from where it stopped.
    const piece = bytes.subarray(0, places[0] + 40);
    const first = readCluster(piece, 0, places[0], head.scale);
    expect(first).toMatchObject({ kind: "more", time: 0, key: true });
    const from = (first as { from: number }).from;
    expect(readCluster(bytes.subarray(from), from, from, head.scale, 0)).toEqual({ kind: "cluster", time: 0, key: true, next: places[1] });
    // The last cluster's time from the file's end alone; bytes that only look like a cluster's ID
    // (here the cues' own, and a made-up one that claims more than the file holds) are passed over.
    const tail = bytes.subarray(places[1] - 3);
    expect(lastClusterTime(tail, places[1] - 3, bytes.length, head.scale)).toBe(0.025);
    const fake = new Uint8Array([...bytes, 0x1f, 0x43, 0xb6, 0x75, 0x8f, 0xe7, 0x81, 0x63]);
    expect(lastClusterTime(fake, 0, fake.length, head.scale)).toBe(0.025);
    expect(lastClusterTime(bytes.subarray(0, places[0]), 0, bytes.length, head.scale)).toBeUndefined();
    // A piece that ends within its head gives no time yet.
    expect(readCluster(bytes.subarray(0, places[1] + 6), 0, places[1], head.scale)).toEqual({ kind: "more", time: undefined, from: places[1] });
  });

  it("finds the time of a file's last frame from its end: the last block of its last cluster", () => {
    const probe = build(0);
    const other = build(probe.cuesPlace - probe.segmentStart);
    const chunks = written("vp9", 25, 10);
    const mine = join(chunks), tail = mine.length - chunks.at(-1)!.length;
    const recorder = recorded([[0, 100, 233], [1000, 1100, 1250]]).bytes;
    // Whole files, their last pieces, and a file cut off within its last frame (the frames before it count).
    const cases: [string, Uint8Array, number, number | undefined][] = [
      ["the writer's file (block groups, clusters of known size)", mine, 0, 2.4],
      ["its last cluster alone", mine.subarray(tail), tail, 2.4],
      ["another muxer's file (cues after its clusters)", other.bytes, 0, 0.028],
      ["a MediaRecorder's file", recorder, 0, 1.25],
      ["a MediaRecorder's file cut within its last frame", recorder.subarray(0, recorder.length - 3), 0, 1.1],
      ["a piece that holds no cluster's start", mine.subarray(mine.length - 40), mine.length - 40, undefined],
    ];
    for (const [what, bytes, base, time] of cases) {
      const total = base + bytes.length;
      expect(lastFrameTime(bytes, base, total, 1_000_000), what).toBe(time);
    }
  });

  it("ends every read within a bound of the bytes it looks at, whatever bytes are changed", () => {
    const probe = build(0);
    const other = build(probe.cuesPlace - probe.segmentStart).bytes;
    const files: [string, Uint8Array][] = [["the writer's", join(written("vp9", 25, 10))], ["another muxer's", other], ["a MediaRecorder's", recorded().bytes]];
    const r = random(0x3b9ac);
    const failures: string[] = [];
    let reads = 0;
    for (const [name, file] of files) {
      const variants: [string, Uint8Array][] = [];
      const change = (changes: [number, number][]) => {
        const v = file.slice();
        for (const [at, value] of changes) v[at] = value;
        return v;
      };
      // Every byte up to the first frames set to values that mean most in sizes and IDs.
      const headEnd = Math.min(file.length, readWebmHead(file)!.firstCluster + 40);
      for (let at = 0; at < headEnd; at++) for (const value of [0x00, 0x01, 0x10, 0x40, 0x7f, 0x80, 0xff]) variants.push([`${name} file, byte ${at} set to ${value}`, change([[at, value]])]);
      // One to four bytes anywhere set to anything, and the file cut short.
      for (let n = 0; n < 1500; n++) {
        const changes = Array.from({ length: 1 + Math.floor(r() * 4) }, () => [Math.floor(r() * file.length), Math.floor(r() * 256)] as [number, number]);
        variants.push([`${name} file, changed ${JSON.stringify(changes)}`, change(changes)]);
      }
      for (let cut = 1; cut < file.length; cut += 7) variants.push([`${name} file cut to ${cut} bytes`, file.slice(0, cut)]);
      for (const [what, v] of variants) {
        if (failures.length >= 10) break;
        reads++;
        const head = bounded(v, (b) => readWebmHead(b), failures, `${what}: the head`);
        const scale = head?.scale ?? 1_000_000;
        if (head?.cues !== undefined && head.cues < v.length) bounded(v.subarray(head.cues), (b) => readCues(b, head), failures, `${what}: the cues`);
        if (head) bounded(v, (b) => framesUntimed(b, head), failures, `${what}: whether its frames have durations`);
        bounded(v, (b) => {
          for (let at: number | undefined = head?.firstCluster ?? 0; at !== undefined && at < b.length;) {
            const c = readCluster(b, 0, at, scale);
            if (c.kind !== "cluster") return;
            if (c.next !== undefined && c.next <= at) { failures.push(`${what}: the clusters' walk does not go on from ${at}`); return; }
            at = c.next;
          }
        }, failures, `${what}: the clusters`);
        bounded(v, (b) => lastClusterTime(b, 0, b.length, scale), failures, `${what}: the last cluster's time`);
        bounded(v, (b) => lastFrameTime(b, 0, b.length, scale), failures, `${what}: the last frame's time`);
        // The frames given their durations, whole and then in pieces: what comes out stays near
        // what went in.
        const from = head?.firstCluster ?? 0;
        const before = failures.length;
        const whole = bounded(v.subarray(from), (b) => new FrameTimer(scale, 10).push(b, true), failures, `${what}: the frames`);
        if (whole && whole.length > 8 * v.length + 1024) failures.push(`${what}: ${whole.length} bytes of frames from ${v.length}`);
        if (failures.length > before) continue;
        try {
          const timer = new FrameTimer(scale, 10);
          let out = 0;
          for (let at = from; at < v.length; at += 64) out += timer.push(v.subarray(at, at + 64), at + 64 >= v.length).length;
          if (out > 8 * v.length + 1024) failures.push(`${what}: ${out} bytes of frames in pieces from ${v.length}`);
        } catch (e) {
          if (!(e instanceof Error)) failures.push(`${what}: the frames in pieces threw ${String(e)}`);
        }
      }
    }
    expect(failures).toEqual([]);
    expect(reads).toBeGreaterThan(5000);
  }, 0);  // no time limit: each read is stopped by the bytes it looks at, however loaded the machine
});


describe("Frames without durations", () => {
  it("each frame lasts until the next, the last of a cluster until the next cluster, the file's last until its end", () => {
    const { bytes, firstCluster } = recorded();
    const head = readWebmHead(bytes)!;
    expect(head).toMatchObject({ codec: "vp8", frameDuration: undefined, duration: undefined, cues: undefined });
    expect(framesUntimed(bytes, head)).toBe(true);
    const timed = new FrameTimer(head.scale, undefined).push(bytes.subarray(firstCluster), true);
    const frames = framesOf(timed);
    // Every frame a block group with its duration, in the order they came; each that is no key
    // frame refers to the one before it; the frame's bytes as they were, its flags a block's.
    expect(frames.map(({ ms, duration, reference }) => ({ ms, duration, reference }))).toEqual([
      { ms: 0, duration: 100, reference: undefined }, { ms: 100, duration: 133, reference: -100 },
      { ms: 233, duration: 67, reference: -133 }, { ms: 300, duration: 700, reference: -67 },
      { ms: 1000, duration: 100, reference: undefined }, { ms: 1100, duration: 100, reference: -100 }]);
    expect(frames.map((f) => f.flags)).toEqual([0, 0, 0, 0, 0, 0]);
    expect(frames[3].payload).toEqual(new Array(6).fill(300 & 0xff));
    // The file's last frame lasts until the file's end when it lies after it, else as the one before it.
    expect(framesOf(new FrameTimer(head.scale, 1.5).push(bytes.subarray(firstCluster), true)).at(-1)!.duration).toBe(400);
    expect(framesOf(new FrameTimer(head.scale, 1.05).push(bytes.subarray(firstCluster), true)).at(-1)!.duration).toBe(100);
    // The clusters still read as they did: their times, each starting at a key frame.
    const whole = join([bytes.subarray(0, firstCluster), timed]);
    const first = readCluster(whole, 0, firstCluster, head.scale);
    expect(first).toMatchObject({ kind: "cluster", time: 0, key: true });
    expect(readCluster(whole, 0, (first as { next: number }).next, head.scale)).toMatchObject({ kind: "more", time: 1, key: true });
  });

  it("hands on the same stream however the file comes in pieces, a frame behind, and starts again at any cluster", () => {
    const { bytes, firstCluster, places: [, second] } = recorded();
    const whole = new FrameTimer(1_000_000, undefined).push(bytes.subarray(firstCluster), true);
    const r = random(7);
    for (let run = 0; run < 200; run++) {
      const timer = new FrameTimer(1_000_000, undefined);
      const out: Uint8Array[] = [];
      for (let at = firstCluster; at < bytes.length;) {
        const end = Math.min(bytes.length, at + 1 + Math.floor(r() * 40));
        out.push(timer.push(bytes.subarray(at, end), end === bytes.length));
        at = end;
      }
      expect(join(out)).toEqual(whole);
    }
    // Until the next frame's time is in, a frame waits.
    const timer = new FrameTimer(1_000_000, undefined);
    expect(framesOf(timer.push(bytes.subarray(firstCluster, second), false)).map((f) => f.ms)).toEqual([0, 100, 233]);
    // A seek starts again at a cluster: what was held goes.
    timer.reset();
    expect(framesOf(timer.push(bytes.subarray(second), true)).map(({ ms, duration }) => ({ ms, duration })))
      .toEqual([{ ms: 1000, duration: 100 }, { ms: 1100, duration: 100 }]);
  });

  it("keeps a frame's own duration, adds one to a block group without, and writes its reference anew", () => {
    // Block groups as Chromium writes them for a canvas with alpha: the alpha as a block addition,
    // the reference counted from the file's start (0 for the second frame); and one that has its
    // own duration.
    const group = (offset: number, extra: number[]) => el([0xa0], [...el([0xa1], [0x81, 0, offset, 0, 9, 9]), ...extra]);
    const bytes = new Uint8Array(el([0x1f, 0x43, 0xb6, 0x75], [...el([0xe7], [0]),
      ...group(0, el([0x9b], [40])), ...group(40, [...el([0x75, 0xa1], [7, 7]), ...el([0xfb], [0])]), ...group(80, [...el([0x75, 0xa1], [8]), ...el([0xfb], [40])])]));
    const frames = framesOf(new FrameTimer(1_000_000, undefined).push(bytes, true));
    expect(frames).toEqual([
      { ms: 0, duration: 40, reference: undefined, flags: 0, payload: [9, 9], others: [] },
      { ms: 40, duration: 40, reference: -40, flags: 0, payload: [9, 9], others: [0x75a1] },
      { ms: 80, duration: 40, reference: -40, flags: 0, payload: [9, 9], others: [0x75a1] }]);
  });

  it("reads only files that need it: a track's frame duration, or a first frame with its own, leave the file as it is", () => {
    const writer = join(written("vp8", 12, 10));
    const head = readWebmHead(writer)!;
    expect(head.frameDuration).toBeUndefined();
    expect(framesUntimed(writer, head)).toBe(false);
    const { bytes, firstCluster } = recorded();
    const withDefault = new Uint8Array([...EBML_HEAD, ...LIVE_SEGMENT, ...INFO, ...videoTracks(el([0x23, 0xe3, 0x83], [0x02, 0xfa, 0xf0, 0x80])), ...bytes.subarray(firstCluster)]);
    const defaultHead = readWebmHead(withDefault)!;
    expect(defaultHead.frameDuration).toBe(0.05);
    expect(framesUntimed(withDefault, defaultHead)).toBe(false);
  });

  it("drops a frame that the file's end cuts off (the one before it lasts as the one before that), and refuses a frame larger than its cluster or bytes no WebM has", () => {
    const { bytes, firstCluster } = recorded();
    const cut = bytes.subarray(firstCluster, bytes.length - 3);
    expect(framesOf(new FrameTimer(1_000_000, undefined).push(cut, true)).map(({ ms, duration }) => ({ ms, duration })).at(-1))
      .toEqual({ ms: 1000, duration: 700 });
    // A cluster of known size whose second block runs past its end.
    const sized = new Uint8Array([0x1f, 0x43, 0xb6, 0x75, 0x80 | 14, ...el([0xe7], [0]), ...simpleBlock(0, true), ...simpleBlock(10, false)]);
    expect(() => new FrameTimer(1_000_000, undefined).push(sized, true)).toThrow(/damaged WebM element/);
    expect(() => new FrameTimer(1_000_000, undefined).push(new Uint8Array([0x00, 0x01, 0x02]), true)).toThrow(/No WebM element/);
  });
});

// ---- bytes that no writer makes

describe("WebM that no writer makes", () => {
  const writerFile = () => join(written("vp8", 25, 10));
  // The element with this ID (the first), its size byte at `at + id.length`.
  const find = (bytes: Uint8Array, id: number[]) => bytes.findIndex((_, i) => id.every((b, k) => bytes[i + k] === b));
  const header = (info: number[], tracks = videoTracks()) => new Uint8Array([...EBML_HEAD, ...LIVE_SEGMENT, ...info, ...tracks, ...liveCluster(0, [simpleBlock(0, true)])]);
  const seekHead = (position: number[]) => el([0x11, 0x4d, 0x9b, 0x74], el([0x4d, 0xbb], [...el([0x53, 0xab], [0x1c, 0x53, 0xbb, 0x6b]), ...el([0x53, 0xac], position)]));
  const NINE = [0, 0, 0, 0, 0, 0, 0, 0, 1];
  const rows: [string, () => Uint8Array][] = [
    ["the writer's file with its TimestampScale's size byte set to 0x01 (about 4.3e15 bytes)", () => {
      const f = writerFile();
      f[find(f, [0x2a, 0xd7, 0xb1]) + 3] = 0x01;
      return f;
    }],
    ["a TimestampScale of nine bytes", () => header(el([0x15, 0x49, 0xa9, 0x66], el([0x2a, 0xd7, 0xb1], NINE)))],
    ["a duration of five bytes", () => header(el([0x15, 0x49, 0xa9, 0x66], el([0x44, 0x89], [0x40, 0, 0, 0, 0])))],
    ["a track type of nine bytes", () => header(INFO, el([0x16, 0x54, 0xae, 0x6b], el([0xae], [...el([0x83], NINE), ...el([0x86], ascii("V_VP8"))])))],
    ["a codec name that runs past its track", () => header(INFO, el([0x16, 0x54, 0xae, 0x6b], el([0xae], [...el([0x83], [1]), 0x86, 0x80 | 40, ...ascii("V_VP8")])))],
    ["an element of unknown size in a track", () => header(INFO, el([0x16, 0x54, 0xae, 0x6b], el([0xae], [...el([0x83], [1]), 0xe0, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff])))],
    ["a seek position of nine bytes", () => header([...seekHead(NINE), ...INFO])],
    ["a header element past the end of a segment of known size", () =>
      new Uint8Array([...EBML_HEAD, 0x18, 0x53, 0x80, 0x67, 0x80 | 4, ...INFO, ...videoTracks(), ...liveCluster(0, [simpleBlock(0, true)])])],
  ];
  it.each(rows)("a head with %s is refused at once", (_, make) => {
    expect(() => readWebmHead(make())).toThrow(/A damaged WebM element at byte \d+/);
  });

  it("refuses cues, cluster times and block groups that do not fit", () => {
    const head = readWebmHead(header(INFO))!;
    const cues = (time: number[]) => new Uint8Array(el([0x1c, 0x53, 0xbb, 0x6b], el([0xbb], [...el([0xb3], time), ...el([0xb7], el([0xf1], [0, 1]))])));
    expect(readCues(cues([5]), head)).toEqual([{ offset: head.segmentStart + 1, time: 0.005, key: true }]);
    expect(() => readCues(cues(NINE), head)).toThrow(/damaged/);
    const cluster = (children: number[]) => new Uint8Array(el([0x1f, 0x43, 0xb6, 0x75], children));
    expect(() => readCluster(cluster([...el([0xe7], NINE), ...simpleBlock(0, true)]), 0, 0, head.scale)).toThrow(/damaged/);
    // A time that runs past its cluster's end.
    expect(() => readCluster(new Uint8Array([0x1f, 0x43, 0xb6, 0x75, 0x82, 0xe7, 0x84, 0, 0, 0, 1, ...simpleBlock(0, true)]), 0, 0, head.scale)).toThrow(/damaged/);
    // A block group whose reference runs past the group's end.
    expect(() => readCluster(cluster([...el([0xe7], [0]), 0xa0, 0x80 | 8, ...el([0xa1], [0x81, 0, 0, 0]), 0xfb, 0x84, 0xff, 0xff]), 0, 0, head.scale)).toThrow(/damaged/);
  });
});

// Reads `bytes` through a view that counts the bytes looked at, one by one or handed out as a
// part (a subarray or a copy, read on from there): more than `limit` and the read is stopped (and
// reported), as a reader that counts to a size it was told would be. The count, not the clock,
// ends a read that runs away.
function bounded<T>(bytes: Uint8Array, read: (b: Uint8Array) => T, failures: string[], what: string): T | undefined {
  const limit = 16 * bytes.length + 4096;
  let looked = 0;
  let over = false;
  const look = (n: number) => {
    looked += n;
    if (looked > limit) { over = true; throw new Error("looked at too many bytes"); }
  };
  const view = new Proxy(bytes, {
    get(target, key) {
      if (typeof key === "string") {
        const c = key.charCodeAt(0);
        if ((c >= 48 && c <= 57) || c === 45) {
          look(1);
          return target[key as unknown as number];
        }
        if (key === "subarray" || key === "slice") {
          return (start?: number, end?: number) => {
            const part = target[key](start, end);
            look(part.length);
            return part;
          };
        }
      }
      const v = Reflect.get(target, key, target);
      return typeof v === "function" ? v.bind(target) : v;
    },
  });
  try {
    return read(view);
  } catch (e) {
    if (!(e instanceof Error)) failures.push(`${what}: threw ${String(e)}`);
    return undefined;
  } finally {
    if (over) failures.push(`${what}: looked at more than ${limit} bytes of ${bytes.length}`);
  }
}
