import { describe, expect, it } from "vitest";
import { seeded } from "./random";
import {
  CHAT_BYTES, chatLines, changesText, readAiSummary, readAiSwitch, summariseLabel, summaryRequest, trimChat, writtenBy,
  type ChatLine,
} from "../../../../../desktop/web/src/lib/session/aiSummary";

const lines = (n: number, text = (i: number) => `message ${i}`): ChatLine[] =>
  Array.from({ length: n }, (_, i) => ({ from: i % 2 ? "technician" : "customer", text: text(i) }));
const bytes = (l: ChatLine[]) => l.reduce((n, m) => n + new TextEncoder().encode(m.from + m.text).length, 0);

describe("the chat sent with the request", () => {
  it("a chat of 300 short messages sends only the newest 200, in order", () => {
    const sent = trimChat(lines(300));
    expect(sent).toHaveLength(200);
    expect(sent[0].text).toBe("message 100");
    expect(sent[199].text).toBe("message 299");
  });
  const big = "é".repeat(10_000); // 20,000 bytes
  const cases: [string, ChatLine[], number][] = [
    ["nothing", [], 0],
    ["exactly 48 KiB fits", [{ from: "customer", text: "a".repeat(CHAT_BYTES - 8) }], 1],
    ["one byte over does not", [{ from: "customer", text: "a".repeat(CHAT_BYTES - 7) }], 0],
    // Three of 20,009 bytes: the newest two fit, the oldest would pass 48 KiB.
    ["counted in UTF-8 from the newest back", [1, 2, 3].map((i) => ({ from: "customer", text: big + i })), 2],
    // A message too large ends the count: nothing older is sent past the gap.
    ["a gap ends the count", [{ from: "customer", text: "old" }, { from: "customer", text: "x".repeat(CHAT_BYTES) },
      { from: "technician", text: "newest" }], 1],
  ];
  it.each(cases)("%s", (_, chat, count) => {
    const sent = trimChat(chat);
    // Always the conversation's unbroken end, oldest first.
    expect(sent).toEqual(chat.slice(chat.length - count));
    expect(bytes(sent)).toBeLessThanOrEqual(CHAT_BYTES);
  });
  it("cuts the sender to 40 characters, by code point, and counts the cut one", () => {
    const from = "🙂".repeat(50);
    const sent = trimChat([{ from, text: "hi" }]);
    expect([...sent[0].from]).toHaveLength(40);
    expect(trimChat([{ from, text: "a".repeat(CHAT_BYTES - 160) }])).toHaveLength(1);
    expect(trimChat([{ from, text: "a".repeat(CHAT_BYTES - 159) }])).toHaveLength(0);
  });
  const requests: [string, ChatLine[], boolean, unknown][] = [
    ["chat included", lines(2), true, { chat: lines(2) }],
    ["chat left out", lines(2), false, {}],
    ["included but empty", [], true, {}],
    ["included but nothing fits", [{ from: "customer", text: "x".repeat(CHAT_BYTES) }], true, {}],
  ];
  it.each(requests)("posts %s", (_, chat, include, body) => { expect(summaryRequest(chat, include)).toEqual(body); });
  it("names local messages the technician's and the rest the customer's, leaving out what it cannot read", () => {
    expect(chatLines({ messages: [{ local: true, text: "hello", sequence: 1 }, { local: false, text: "hi" }, { text: "who" },
      { local: true }, null, "text", { local: "yes", text: 7 }] })).toEqual([
      { from: "technician", text: "hello" }, { from: "customer", text: "hi" }, { from: "customer", text: "who" }]);
    for (const bad of [undefined, null, {}, { messages: {} }, "x", [], { messages: null }]) expect(chatLines(bad)).toEqual([]);
  });
});

describe("the server's answers", () => {
  const switches: [unknown, unknown][] = [
    [{ enabled: true, includeChat: true }, { enabled: true, includeChat: true }],
    [{ enabled: false }, { enabled: false, includeChat: false }],
    [{ enabled: true, includeChat: false, provider: "openai", keySet: true }, { enabled: true, includeChat: false }],
    [{ enabled: "true", includeChat: true }, undefined],
    [{ enabled: true, includeChat: "yes" }, undefined],
    [{ includeChat: true }, undefined],
    [[], undefined], [null, undefined], ["on", undefined], [undefined, undefined],
  ];
  it.each(switches)("reads the AI switch %j", (answer, read) => { expect(readAiSwitch(answer)).toEqual(read); });

  const good = { summary: "One.\n\nTwo.", changes: ["Tool run"], model: "m", chatIncluded: false, generatedAt: "2026-12-31T21:00:00.000Z" };
  const broken: [string, unknown][] = [
    ["no summary", { ...good, summary: undefined }],
    ["an empty summary", { ...good, summary: "  " }],
    ["a summary of the wrong type", { ...good, summary: ["One."] }],
    ["changes not a list", { ...good, changes: "Tool run" }],
    ["a change not a text", { ...good, changes: ["Tool run", 3] }],
    ["no model", { ...good, model: null }],
    ["chatIncluded not a flag", { ...good, chatIncluded: "no" }],
    ["no time", { ...good, generatedAt: undefined }],
    ["a list", [good]], ["nothing", null], ["a text", "summary"],
  ];
  it.each(broken)("refuses a summary with %s", (_, answer) => { expect(readAiSummary(answer)).toBeUndefined(); });
  it("reads a whole summary, the empty list of changes too", () => {
    expect(readAiSummary(good)).toEqual(good);
    expect(readAiSummary({ ...good, changes: [] })?.changes).toEqual([]);
  });
  it("survives random answers: each reads as whole or as nothing", () => {
    const r = seeded(117);
    const value = (depth: number): unknown => {
      switch (r.int(depth > 2 ? 5 : 8)) {
        case 0: return null;
        case 1: return r.int(2) === 0;
        case 2: return r.int(1e6) - 5e5;
        case 3: return "x".repeat(r.int(5));
        case 4: return undefined;
        case 5: return Array.from({ length: r.int(4) }, () => value(depth + 1));
        default: {
          const keys = ["summary", "changes", "model", "chatIncluded", "generatedAt", "enabled", "includeChat", "messages", "text", "local"];
          return Object.fromEntries(Array.from({ length: r.int(8) }, () => [keys[r.int(keys.length)], value(depth + 1)]));
        }
      }
    };
    for (let i = 0; i < 3000; i++) {
      const v = value(0);
      const s = readAiSummary(v);
      if (s) expect(typeof s.summary === "string" && s.changes.every((c) => typeof c === "string")).toBe(true);
      const a = readAiSwitch(v);
      if (a) expect(typeof a.enabled === "boolean" && typeof a.includeChat === "boolean").toBe(true);
      expect(chatLines(v).every((m) => typeof m.text === "string")).toBe(true);
    }
  });
});

describe("the texts", () => {
  it("names the writer and whether the chat was read", () => {
    expect(writtenBy({ model: "m-1", chatIncluded: true }))
      .toBe("Written by m-1 from the audit trail and the chat. Check it before you file it; it is not saved.");
    expect(writtenBy({ model: "m-1", chatIncluded: false }))
      .toBe("Written by m-1 from the audit trail. Check it before you file it; it is not saved.");
  });
  it("lists the changes one a line", () => { expect(changesText(["A", "B"])).toBe("- A\n- B"); });
  const labels: [boolean, boolean, string][] = [[false, false, "Summarise with AI"], [true, false, "Summarising…"],
    [true, true, "Summarising…"], [false, true, "Summarise again"]];
  it.each(labels)("running %s with a result %s reads %s", (running, result, label) => {
    expect(summariseLabel(running, result)).toBe(label);
  });
});
