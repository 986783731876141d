import { describe, expect, it, vi } from "vitest";
import { memoryStorage } from "./memory";
import { ApiError } from "../../../../../desktop/web/src/lib/errors";
import {
  QUALITY_PREFIX, QualityRecord, addSample, saveQuality, cleanEncoder, isPoorConnection, lengthText, median, newSamples, shortForm,
} from "../../../../../desktop/web/src/lib/session/quality";
import type { StreamStats } from "../../../../../desktop/web/src/lib/session/types";


const reading = (fps: number, rttMs?: number, over: Partial<StreamStats> = {}): StreamStats =>
  ({ fps, rttMs, mbps: 2, dropped: 0, hostFps: fps, scale: 1, encoder: "H.264 (software)", ...over });

describe("samples and medians", () => {
  it("7200 readings keep at most 3600, thinned evenly", () => {
    const s = newSamples();
    for (let i = 0; i < 7200; i++) addSample(s, i);
    expect(s.values.length).toBeLessThanOrEqual(3600);
    expect(s.every).toBe(2);
    expect(s.values.slice(0, 4)).toEqual([0, 2, 4, 6]);
    expect(s.seen).toBe(7200);
  });
  const cases: [number[], number | null][] = [[[10, 20, 30, 40], 25], [[3, 1, 2], 2], [[], null], [[1.25, 1.36], 1.3]];
  it.each(cases)("median of %j is %s", (values, m) => { expect(median(values)).toBe(m); });
});

describe("texts and rules", () => {
  const poor: [number | null, number | null, boolean][] = [[30, 150, true], [10, 149, false], [9.9, null, true], [null, null, false]];
  it.each(poor)("fps %s and round trip %s: poor %s", (medianFps, medianRttMs, p) => {
    expect(isPoorConnection({ medianFps, medianRttMs })).toBe(p);
  });
  it("writes the short form, the length and the cleaned encoder", () => {
    expect(shortForm({ medianFps: 24, medianRttMs: 31 })).toBe("24 fps · 31 ms");
    expect(shortForm({ medianFps: null, medianRttMs: 31 })).toBe("31 ms");
    expect([12.4, 59.4, 90, 3599, 3600, 7325].map(lengthText)).toEqual(["12 s", "59 s", "2 min", "60 min", "1 h 0 min", "2 h 2 min"]);
    expect(cleanEncoder("  H.264 <b>(nv)</b>; x ", "")).toBe("H.264 b(nv)/b x");
    expect(cleanEncoder("<>;", "JPEG")).toBe("JPEG");
    expect(cleanEncoder("x".repeat(80), "").length).toBe(60);
  });
});

describe("the quality record", () => {
  it("sums the readings and saves every fifth second", () => {
    const storage = memoryStorage();
    const r = new QualityRecord("s1", storage, () => 1000, "a");
    for (let i = 0; i < 4; i++) r.add(reading(10 * (i + 1), 20, { dropped: 1 }));
    expect(JSON.parse(storage.getItem(`${QUALITY_PREFIX}s1`)!).seconds).toBe(0);
    r.add(reading(0, undefined, { mbps: 4 }));
    expect(JSON.parse(storage.getItem(`${QUALITY_PREFIX}s1`)!).seconds).toBe(5);
    expect(r.summary()).toEqual({ seconds: 5, medianFps: 25, medianRttMs: 20, averageMbps: 2.4, droppedFrames: 4, encoder: "H.264 (software)" });
  });
  it("has no summary without readings, and keeps nothing without a session id", () => {
    const storage = memoryStorage();
    const r = new QualityRecord(undefined, storage);
    expect(r.latest()).toBeNull();
    r.add(reading(30)); r.save();
    expect(storage.length).toBe(0);
  });
  it("gives one set of figures for a session window and the main window: the other's readings come through the tail", () => {
    const storage = memoryStorage();
    const main = new QualityRecord("s1", storage, () => 1000, "main");
    for (let i = 0; i < 5; i++) main.add(reading(30, 40));
    const popout = new QualityRecord("s1", storage, () => 1000, "popout"); // adopts and takes over as owner
    for (let i = 0; i < 5; i++) popout.add(reading(10, 100));
    for (let i = 0; i < 3; i++) main.add(reading(20, 60));
    main.save(); // not the owner now: its readings go to the tail
    expect(JSON.parse(storage.getItem(`${QUALITY_PREFIX}s1.tail`)!).readings).toHaveLength(3);
    const end = popout.latest();
    expect(end?.seconds).toBe(13);
    popout.save();
    expect(storage.getItem(`${QUALITY_PREFIX}s1.tail`)).toBeNull();
    expect(popout.latest()?.seconds).toBe(13);
    popout.forget();
    expect(storage.length).toBe(0);
    popout.add(reading(30));
    expect(storage.length).toBe(0);
  });
  it("removes entries older than two days and refuses a stored record that is not valid", () => {
    const storage = memoryStorage();
    const day = 24 * 3600 * 1000;
    storage.setItem(`${QUALITY_PREFIX}old`, JSON.stringify({ at: 0 }));
    storage.setItem(`${QUALITY_PREFIX}old.tail`, "not json");
    storage.setItem(`${QUALITY_PREFIX}recent`, JSON.stringify({ at: 2 * day }));
    storage.setItem("tarnis.other", "kept");
    storage.setItem(`${QUALITY_PREFIX}s2`, JSON.stringify({ fps: { values: [], every: 0, seen: 0 }, rtt: { values: [], every: 1, seen: 0 }, seconds: 9, megabits: 1, dropped: 0, encoder: "", at: 2.5 * day, owner: "x" }));
    const r = new QualityRecord("s2", storage, () => 2.5 * day, "me");
    expect(storage.getItem(`${QUALITY_PREFIX}old`)).toBeNull();
    expect(storage.getItem(`${QUALITY_PREFIX}old.tail`)).toBeNull();
    expect(storage.getItem(`${QUALITY_PREFIX}recent`)).not.toBeNull();
    expect(storage.getItem("tarnis.other")).toBe("kept");
    expect(r.summary()).toBeNull(); // the invalid stored record was not adopted
  });
  it("keeps its figures in memory when storage fails", () => {
    const broken = memoryStorage();
    broken.setItem = () => { throw new Error("quota"); };
    const r = new QualityRecord("s3", broken, () => 0, "me");
    for (let i = 0; i < 5; i++) r.add(reading(30));
    expect(r.latest()?.seconds).toBe(5);
  });
});

describe("saving the figures", () => {
  const summary = { seconds: 5, medianFps: 25, medianRttMs: 20, averageMbps: 2, droppedFrames: 0, encoder: "" };
  const answers = (...failures: (ApiError | undefined)[]) => {
    const calls: unknown[] = [];
    const request = async (path: string, method: string, body: unknown) => {
      calls.push([path, method, body]);
      const f = failures.shift();
      if (f) throw f;
      return {};
    };
    return { calls, request };
  };
  const early = () => new ApiError("The session has not ended yet", 425);
  const cases: [string, (ApiError | undefined)[], unknown, number][] = [
    ["saved at once", [], "saved", 1],
    ["saved after two early answers", [early(), early()], "saved", 3],
    ["six early answers are a failure", [early(), early(), early(), early(), early(), early()], { failed: "The session has not ended yet" }, 6],
    ["an older server", [new ApiError("Request failed (404)", 404)], "older", 1],
    ["a session the server does not know", [new ApiError("session not found", 404)], { failed: "session not found" }, 1],
    ["already saved", [new ApiError("saved already", 409)], "saved", 1],
    ["any other failure", [new ApiError("Bad body", 400)], { failed: "Bad body" }, 1],
  ];
  it.each(cases)("%s", async (_, failures, state, calls) => {
    const a = answers(...failures);
    const waits: number[] = [];
    expect(await saveQuality(a.request, "s/1", summary, async (ms) => { waits.push(ms); })).toEqual(state);
    expect(a.calls).toHaveLength(calls);
    expect(a.calls[0]).toEqual(["/v1/remote/sessions/s%2F1/quality", "POST", summary]);
    expect(waits.every((ms) => ms === 2000)).toBe(true);
  });
});

describe("the wait between early answers", () => {
  it("asks again only after two seconds of the page's own clock", async () => {
    vi.useFakeTimers();
    try {
      const calls: number[] = [];
      const request = async () => {
        calls.push(Date.now());
        if (calls.length < 3) throw new ApiError("The session has not ended yet", 425);
        return {};
      };
      const summary = { seconds: 1, medianFps: null, medianRttMs: null, averageMbps: 0, droppedFrames: 0, encoder: "" };
      const saved = saveQuality(request, "s1", summary);
      await vi.advanceTimersByTimeAsync(1999);
      expect(calls).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(calls).toHaveLength(2);
      await vi.advanceTimersByTimeAsync(2000);
      expect(await saved).toBe("saved");
      expect(calls.map((t) => t - calls[0])).toEqual([0, 2000, 4000]);
    } finally {
      vi.useRealTimers();
    }
  });
});
