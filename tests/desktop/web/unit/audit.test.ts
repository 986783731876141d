import { describe, expect, it } from "vitest";
import {
  AUDIT_PAGE, NOT_UNDERSTOOD, auditEndText, brokenText, chainDetail, chainHeadline, detailsDuration, eventSeal, figuresText,
  firstPage, isPoor, kindText, liveDuration, mergeAudit, olderPage, olderPath, readAuditEvents, readChainCheck, readReport, readSessions,
  verifiedText, type AuditEvent, type ChainCheck, type ReportEvent,
} from "../../../../desktop/web/src/lib/audit";

const ev = (sequence: number, detail = `d${sequence}`): AuditEvent =>
  ({ sequence, kind: "session.started", detail, actor: "Host host-1", subject: "s1", hash: `h${sequence}`, at: "2026-01-01T00:00:00.000Z" });
const seqs = (l: AuditEvent[]) => l.map((e) => e.sequence);
const range = (from: number, to: number) => Array.from({ length: from - to + 1 }, (_, i) => ev(from - i));

describe("mergeAudit", () => {
  it("keeps one entry per sequence, the later list's, newest first", () => {
    const merged = mergeAudit([ev(5), ev(4), ev(3)], [ev(4, "newer"), ev(2), ev(1)]);
    expect(seqs(merged)).toEqual([5, 4, 3, 2, 1]);
    expect(merged.find((e) => e.sequence === 4)?.detail).toBe("newer");
  });
  it("sorts lists that arrive out of order", () => {
    expect(seqs(mergeAudit([ev(1), ev(9)], [], [ev(3)]))).toEqual([9, 3, 1]);
  });
});

describe("audit paging", () => {
  const cases: { name: string; shown: AuditEvent[]; reply: AuditEvent[]; events: number[]; end: boolean; ignores: boolean }[] = [
    { name: "a full older page goes on", shown: range(200, 101), reply: range(100, 1), events: [200, 1], end: false, ignores: false },
    { name: "a short older page ends", shown: range(150, 51), reply: range(50, 1), events: [150, 1], end: true, ignores: false },
    { name: "an empty reply ends, paging kept", shown: range(150, 51), reply: [], events: [150, 51], end: true, ignores: false },
    { name: "only events not older ends and marks paging ignored", shown: range(150, 51), reply: range(150, 60), events: [150, 51], end: true, ignores: true },
    { name: "older events among newer ones are kept", shown: range(150, 51), reply: [...range(150, 100), ...range(50, 1)], events: [150, 1], end: false, ignores: false },
  ];
  it.each(cases)("$name", ({ shown, reply, events, end, ignores }) => {
    const page = olderPage(shown, reply);
    expect([page.events[0]?.sequence, page.events.at(-1)?.sequence]).toEqual(events);
    expect(new Set(seqs(page.events)).size).toBe(page.events.length);
    expect(page.end).toBe(end);
    expect(page.ignoresPaging).toBe(ignores);
  });
  it("asks for the page before the oldest shown", () => {
    expect(olderPath(range(150, 51))).toBe(`/v1/remote/audit?before=51&limit=${AUDIT_PAGE}`);
  });
  it("ends at a first page of more than a page, which means the server does not page", () => {
    const page = firstPage(range(500, 1), []);
    expect(page).toMatchObject({ end: true, ignoresPaging: true });
    expect(auditEndText(page.events.length, page.ignoresPaging)).toBe("This server shows the newest 500 events.");
    expect(firstPage(range(100, 1), []).end).toBe(false);
    expect(firstPage(range(3, 1), []).end).toBe(true);
    expect(auditEndText(3, false)).toBe("You have reached the oldest event.");
  });
  it("keeps pages loaded before through a poll's first page", () => {
    expect(seqs(firstPage(range(205, 106), range(105, 6)).events)).toEqual(seqs(range(205, 6)));
  });
});

describe("poor connection", () => {
  const cases: [number | null, number | null, boolean, string][] = [
    [30, 150, true, "30 fps · 150 ms"], [10, 149, false, "10 fps · 149 ms"], [9.9, 20, true, "9.9 fps · 20 ms"],
    [null, 200, true, "200 ms"], [5, null, true, "5 fps"], [null, null, false, ""],
  ];
  it.each(cases)("fps %s, round trip %s: poor %s", (medianFps, medianRttMs, poor, text) => {
    expect(isPoor({ medianFps, medianRttMs })).toBe(poor);
    expect(figuresText({ medianFps, medianRttMs })).toBe(text);
  });
});

describe("texts", () => {
  it("names kinds, durations and the chain", () => {
    expect(kindText("session.file.sent")).toBe("session / file / sent");
    expect([5, 65, 3725].map(detailsDuration)).toEqual(["5 s", "1 min 5 s", "1 h 2 min"]);
    const start = "2026-01-01T10:00:00.000Z", at = (m: number) => Date.parse(start) + m * 60000;
    expect([0.5, 59.9, 60, 125].map((m) => liveDuration(start, at(m)))).toEqual(["0 min", "59 min", "1 h 0 min", "2 h 5 min"]);
    expect(chainHeadline({ verified: true, events: 0, broken: [], linksChecked: 0, linksBroken: 0 })).toBe("No events recorded");
    expect(chainHeadline({ verified: true, events: 1, broken: [], linksChecked: 1, linksBroken: 0 })).toBe("Audit chain verified · 1 event");
    expect(chainHeadline({ verified: false, events: 3, broken: [2], linksChecked: 2, linksBroken: 0 })).toBe("1 of 3 events failed verification");
    expect(chainDetail({ verified: true, events: 2, broken: [], linksChecked: 1, linksBroken: 0 }))
      .toBe("Each event’s hash recomputed on the server; 1 link to the previous event checked.");
    expect(chainDetail({ verified: false, events: 3, broken: [3], linksChecked: 2, linksBroken: 1 }))
      .toBe("Each event’s hash recomputed on the server; 2 links to the previous event checked, 1 broken.");
    const bad: ReportEvent = { sequence: 7, at: "", kind: "k", actorName: "", subject: "", detail: "", hash: "0123456789abcdef", previousHash: "", valid: false, linked: false };
    expect(eventSeal(bad)).toBe("#7 · 0123456789ab… · hash does not match · link broken");
    const whole: ChainCheck = { verified: true, events: 3, firstSequence: 1, lastSequence: 3, startsAtGenesis: true, lastHash: "a".repeat(64), checkedAt: "" };
    expect(verifiedText(whole, "T")).toBe(`3 events, #1 to #3 from the first; every hash recomputed and every link checked · last hash ${"a".repeat(16)}… · checked T`);
    expect(verifiedText({ ...whole, events: 0, firstSequence: null, lastSequence: null }, "T")).toBe("No events yet · checked T");
    expect(brokenText({ ...whole, verified: false, events: 1, brokenAt: 2, reason: "Hash differs" }, "T")).toBe("Hash differs · 1 event before it verified · checked T");
  });
});

describe("malformed answers", () => {
  const report = () => ({
    session: { id: "s1", state: "ended", quality: { medianFps: null } },
    chain: { verified: true, events: 1, broken: [], linksChecked: 0, linksBroken: 0 },
    events: [{ sequence: 1, kind: "session.created", hash: "h" }], truncated: false,
  });
  const refused: [string, () => unknown][] = [
    ["audit list not a list", () => readAuditEvents({ events: [] })],
    ["audit event without a sequence", () => readAuditEvents([{ kind: "k", hash: "h" }])],
    ["audit sequence as text", () => readAuditEvents([{ sequence: "1", kind: "k", hash: "h" }])],
    ["audit sequence beyond a safe number", () => readAuditEvents([{ sequence: 2 ** 60, kind: "k", hash: "h" }])],
    ["sessions not a list", () => readSessions(null)],
    ["report without its chain", () => readReport({ ...report(), chain: undefined })],
    ["report events not a list", () => readReport({ ...report(), events: {} })],
    ["report event without a kind", () => readReport({ ...report(), events: [{ sequence: 1 }] })],
    ["report chain count negative", () => readReport({ ...report(), chain: { verified: true, events: -1 } })],
    ["check without verified", () => readChainCheck({ events: 1 })],
    ["broken check without brokenAt", () => readChainCheck({ verified: false, events: 1 })],
  ];
  it.each(refused)("%s is refused with one text", (_, read) => {
    expect(read).toThrow(NOT_UNDERSTOOD);
  });
  it("reads what it can show: empty lists, sessions without an id left out, missing members blank", () => {
    expect(readAuditEvents([])).toEqual([]);
    const sessions = readSessions([{ id: "a" }, { hostId: "x" }, 7, { id: "b", quality: { medianFps: "fast", medianRttMs: 12 } }]);
    expect(sessions.map((s) => s.id)).toEqual(["a", "b"]);
    expect(sessions[0]).toMatchObject({ state: "unknown", hostName: "", quality: { medianFps: null, medianRttMs: null } });
    expect(sessions[1].quality).toEqual({ medianFps: null, medianRttMs: 12 });
    // Times as texts, or as the Unix seconds older servers send.
    expect(readSessions([{ id: "a", created: 1767225600 }, { id: "b", created: "2026-01-01T00:00:00.000Z" }, { id: "c", created: 1e300 }])
      .map((s) => s.created)).toEqual(["2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", ""]);
    const r = readReport(report());
    expect(r.session.durationSeconds).toBeNull();
    expect(r.events[0]).toMatchObject({ valid: true, linked: true, detail: "" });
  });
  it("cleans the server's texts", () => {
    expect(readAuditEvents([{ sequence: 1, kind: "k", hash: "h", detail: "a\u202eb\n c" }])[0].detail).toBe("a b c");
  });
});

// A seeded generator of JSON-like values: whatever the server sends, the readers and the merge
// either answer or refuse with their one text.
function random(seed: number) {
  let s = seed >>> 0;
  return () => { s = (Math.imul(s, 1664525) + 1013904223) >>> 0; return s / 2 ** 32; };
}
function value(r: () => number, depth: number): unknown {
  const pick = Math.floor(r() * 9);
  if (depth > 3) return pick < 4 ? Math.floor(r() * 2e3) - 100 : "x";
  switch (pick) {
    case 0: return null;
    case 1: return r() < 0.5;
    case 2: return Math.floor(r() * 300) - 50;
    case 3: return [NaN, Infinity, -1, 1e300, 2 ** 53, 0.5][Math.floor(r() * 6)];
    case 4: return ["", "a.b", "\u0000", "x".repeat(600)][Math.floor(r() * 4)];
    case 5: case 6: return Array.from({ length: Math.floor(r() * 5) }, () => value(r, depth + 1));
    default: {
      const keys = ["sequence", "kind", "hash", "detail", "session", "chain", "events", "verified", "broken", "quality", "id", "brokenAt"];
      const o: Record<string, unknown> = {};
      for (const k of keys) if (r() < 0.5) o[k] = value(r, depth + 1);
      return o;
    }
  }
}

describe("random answers", () => {
  it("never throw anything but the one text, and merging what was read stays ordered", () => {
    const r = random(65);
    for (let i = 0; i < 1000; i++) {
      const v = value(r, 0);
      for (const read of [readAuditEvents, readSessions, readReport, readChainCheck]) {
        try { read(v); } catch (e) { expect((e as Error).message).toBe(NOT_UNDERSTOOD); }
      }
      let events: AuditEvent[] = [];
      try { events = readAuditEvents(v); } catch { /* refused */ }
      const merged = mergeAudit(events, events);
      expect(seqs(merged)).toEqual([...new Set(seqs(events))].sort((a, b) => b - a));
      if (merged.length) expect(olderPage(merged, events).events.length).toBe(merged.length);
    }
  });
});
