import { afterEach, describe, expect, it, vi } from "vitest";
import { RecordingStream } from "../../../../desktop/web/src/lib/recordingStream";
import { readWebmHead } from "../../../../desktop/web/src/lib/webm";
import { framesOf, join, recorded, written } from "./webmFiles";

// A walk through the clusters that never ended would hold the page: each step of it is counted,
// and far more steps than a file has clusters end it as an error.
const walked = vi.hoisted(() => ({ steps: 0 }));
vi.mock("../../../../desktop/web/src/lib/webm", async (original) => {
  const webm = await original<typeof import("../../../../desktop/web/src/lib/webm")>();
  return {
    ...webm,
    readCluster: (...args: Parameters<typeof webm.readCluster>) => {
      if (++walked.steps > 10_000) throw new Error("the walk through the clusters does not end");
      return webm.readCluster(...args);
    },
  };
});

// The webview's side, as the stream uses it: a media source whose buffer keeps what is appended
// (and holds nothing for the video, so that every seek starts again at a cluster), a video, and
// the recording scheme's answers by range.
class Buffer extends EventTarget {
  updating = false;
  appended: Uint8Array[] = [];
  buffered = { length: 0, start: () => 0, end: () => 0 };
  appendBuffer(bytes: Uint8Array) { this.appended.push(bytes.slice()); this.update(); }
  remove() { this.update(); }
  abort() {}
  private update() {
    this.updating = true;
    setTimeout(() => { this.updating = false; this.dispatchEvent(new Event("updateend")); });
  }
}
class Source extends EventTarget {
  static isTypeSupported = () => true;
  static made: Source[] = [];
  readyState = "open";
  duration = NaN;
  ends = 0;
  buffer = new Buffer();
  constructor() { super(); Source.made.push(this); }
  addSourceBuffer() { return this.buffer; }
  endOfStream() { this.ends++; }
}
class Video extends EventTarget {
  currentTime = 0;
  duration = NaN;
  paused = true;
  seeking = false;
  ended = false;
  playbackRate = 1;
  set src(_: string) { setTimeout(() => Source.made.at(-1)!.dispatchEvent(new Event("sourceopen"))); }
  pause() {}
  load() {}
  removeAttribute() {}
}

function play(file: Uint8Array) {
  vi.stubGlobal("MediaSource", Source);
  vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:recording");
  vi.spyOn(URL, "revokeObjectURL").mockReturnValue(undefined);
  vi.stubGlobal("fetch", async (_: string, init: RequestInit) => {
    const [, from, to] = /^bytes=(\d+)-(\d+)$/.exec(new Headers(init.headers).get("Range")!)!.map(Number);
    if (from >= file.length) return new Response(null, { status: 416 });
    const end = Math.min(file.length - 1, to);
    return new Response(file.slice(from, end + 1), { status: 206, headers: { "content-range": `bytes ${from}-${end}/${file.length}` } });
  });
  const video = new Video();
  const errors: unknown[] = [];
  const stream = new RecordingStream(video as unknown as HTMLVideoElement, "recording://localhost/1", { onDuration: () => {}, onError: (e) => errors.push(e) });
  const made = Source.made.length;
  stream.start();
  // The media source that this stream makes.
  const source = () => Source.made.at(made);
  return { video, errors, stream, source };
}

// What was appended after the stream's initialisation was appended for the `n`th time.
function appendedAfter(buffer: Buffer, init: Uint8Array, n: number) {
  const inits = buffer.appended.flatMap((b, i) => (b.length === init.length && b.every((x, k) => x === init[k]) ? [i] : []));
  return inits.length >= n ? join(buffer.appended.slice(inits[n - 1] + 1, inits[n] ?? buffer.appended.length)) : undefined;
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  walked.steps = 0;
});

// Ten clusters of a second, a frame every 100 ms.
const seconds = Array.from({ length: 10 }, (_, s) => Array.from({ length: 10 }, (_, f) => s * 1000 + f * 100));

describe("The recording's stream", () => {
  it("appends a MediaRecorder's file with every frame's duration, and the writer's file as it is", async () => {
    const { bytes, firstCluster } = recorded(seconds);
    const played = play(bytes);
    await vi.waitFor(() => expect(played.source()?.ends).toBe(1), { timeout: 20_000 });
    const init = bytes.subarray(0, firstCluster);
    const frames = framesOf(appendedAfter(played.source()!.buffer, init, 1)!);
    expect(frames.map((f) => f.ms)).toEqual(seconds.flat());
    expect(frames.every((f) => f.duration === 100)).toBe(true);
    expect(played.errors).toEqual([]);
    played.stream.close();

    const writer = join(written("vp9", 25, 10));
    const other = play(writer);
    await vi.waitFor(() => expect(other.source()?.ends).toBe(1), { timeout: 20_000 });
    const head = readWebmHead(writer)!;
    expect(appendedAfter(other.source()!.buffer, writer.subarray(0, head.firstCluster), 1)).toEqual(writer.subarray(head.firstCluster));
    other.stream.close();
  }, 60_000);

  it("seeks into a MediaRecorder's file that ends within an element's head: the walk stops at its end", async () => {
    // The file cut one byte into a frame's head (a recording whose end was cut off).
    const { bytes, firstCluster } = recorded(seconds);
    const cut = new Uint8Array([...bytes, 0xa3]);
    const played = play(cut);
    await vi.waitFor(() => expect(played.source()?.ends).toBe(1), { timeout: 20_000 });
    played.video.currentTime = 9.5;
    played.video.dispatchEvent(new Event("seeking"));
    await vi.waitFor(() => expect([played.errors, played.source()?.ends]).toEqual([[], 2]), { timeout: 20_000 });
    // Played again from the cluster that holds 9.5 s.
    const again = framesOf(appendedAfter(played.source()!.buffer, bytes.subarray(0, firstCluster), 2)!);
    expect(again.map((f) => f.ms)).toEqual(seconds[9]);
    expect(played.errors).toEqual([]);
    played.stream.close();
  }, 60_000);

  // WebKitGTK's media source at times stops at the last frame's own time, short of where that
  // frame ends, and the video never ends: the stream takes it to its end once the rest of that
  // frame should have played, and only then. Here the last frame starts at 9.9 s and the video
  // says it lasts 10.4 s (the recording went on after it).
  it("takes a video that stops within its last frame to its end, at any rate, and no other", async () => {
    const cases: { what: string; at: number; rate: number; paused?: boolean; taken: boolean }[] = [
      { what: "stopped on the last frame at 1x", at: 9.9, rate: 1, taken: true },
      { what: "stopped on the last frame at 4x", at: 9.9, rate: 4, taken: true },
      { what: "stopped within the last frame at 4x", at: 10.2, rate: 4, taken: true },
      { what: "paused on the last frame", at: 9.9, rate: 1, paused: true, taken: false },
      { what: "stopped before the last frame", at: 9.5, rate: 1, taken: false },
    ];
    for (const c of cases) {
      const played = play(recorded(seconds).bytes);
      await vi.waitFor(() => expect(played.source()?.ends).toBe(1), { timeout: 20_000 });
      vi.useFakeTimers();
      const v = played.video;
      Object.assign(v, { duration: 10.4, currentTime: c.at, playbackRate: c.rate, paused: c.paused ?? false });
      v.dispatchEvent(new Event("timeupdate"));
      // The rest of the frame may still play: nothing is taken while it could.
      vi.advanceTimersByTime(((10.4 - c.at) / c.rate) * 1000 - 1);
      expect(v.currentTime, c.what).toBe(c.at);
      // Another report of the same place does not put the check off.
      v.dispatchEvent(new Event("timeupdate"));
      vi.advanceTimersByTime(2000);
      expect(v.currentTime, c.what).toBe(c.taken ? 10.4 : c.at);
      vi.useRealTimers();
      played.stream.close();
    }
  }, 60_000);

  it("leaves a video that plays on through its last frame, or is paused or seeked there, to end by itself", async () => {
    const played = play(recorded(seconds).bytes);
    await vi.waitFor(() => expect(played.source()?.ends).toBe(1), { timeout: 20_000 });
    vi.useFakeTimers();
    const v = played.video;
    Object.assign(v, { duration: 10.4, currentTime: 9.9, paused: false });
    v.dispatchEvent(new Event("timeupdate"));
    // Moving on puts the check off to the new place's end of the frame.
    vi.advanceTimersByTime(400);
    v.currentTime = 10.2;
    v.dispatchEvent(new Event("timeupdate"));
    vi.advanceTimersByTime(300);
    expect(v.currentTime).toBe(10.2);
    // It ends by itself; a pause, then a seek that starts again, each leave it.
    v.ended = true;
    v.dispatchEvent(new Event("timeupdate"));
    vi.advanceTimersByTime(5000);
    expect(v.currentTime).toBe(10.2);
    Object.assign(v, { ended: false, currentTime: 9.95 });
    v.dispatchEvent(new Event("timeupdate"));
    v.paused = true;
    v.dispatchEvent(new Event("pause"));
    vi.advanceTimersByTime(5000);
    expect(v.currentTime).toBe(9.95);
    v.paused = false;
    v.dispatchEvent(new Event("playing"));
    v.seeking = true;
    v.dispatchEvent(new Event("seeking"));
    vi.advanceTimersByTime(5000);
    expect(v.currentTime).toBe(9.95);
    played.stream.close();
  }, 60_000);
});
