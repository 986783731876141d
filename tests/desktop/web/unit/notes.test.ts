import { describe, expect, it } from "vitest";
import { memoryStorage } from "./session/memory";
import {
  SUMMARY_LIMIT, codePoints, linkableTicketId, notesBody, readNotes, replacementKey, requestKey, requestKeyName, summaryFits,
} from "../../../../desktop/web/src/lib/notes";


describe("request keys", () => {
  // Vectors computed apart from this code: both hashes of the intent's code points, in hexadecimal.
  it.each([
    [["s1", "note", 42, null, "Fixed the printer."], "psa-key:2d3edb9693d70cdf"],
    [["abc", "create", null, 7, "Ünïcode 😀"], "psa-key:3b2a110c5ea98e1f"],
  ] as const)("names the intent %j as %s", (args, name) => {
    expect(requestKeyName(...(args as unknown as Parameters<typeof requestKeyName>))).toBe(name);
  });
  it("reuses the key of the same intent within the page and across a reload of the tab, and makes one for a new intent", () => {
    const storage = memoryStorage();
    let n = 0;
    const fresh = () => `uuid-${++n}`;
    const name = requestKeyName("s1", "note", 42, null, "text");
    expect(requestKey(name, new Map(), storage, fresh)).toBe("uuid-1");
    const page = new Map<string, string>();
    expect(requestKey(name, page, storage, fresh)).toBe("uuid-1"); // a reload: only the tab's storage remembers
    expect(requestKey(name, page, undefined, fresh)).toBe("uuid-1");
    expect(requestKey(requestKeyName("s1", "note", 42, null, "other"), page, storage, fresh)).toBe("uuid-2");
  });
  it("makes a resend's key from the send id", () => {
    expect(replacementKey("send_12-ab/Ü")).toBe("re-send12ab");
    expect(replacementKey("x".repeat(100))).toHaveLength(67);
  });
});

describe("ticket ids and summaries", () => {
  it.each([["1", true], ["999999999999999", true], [" 42 ", true], ["0", false], ["012", false], ["1000000000000000", false], ["", false], ["1e3", false]])(
    "a typed ticket id %j links: %s", (text, ok) => { expect(linkableTicketId(text)).toBe(ok); });
  it("counts code points: 4000 fit, 4001 do not", () => {
    expect(summaryFits("a".repeat(SUMMARY_LIMIT))).toBe(true);
    expect(summaryFits("a".repeat(SUMMARY_LIMIT + 1))).toBe(false);
    expect(codePoints("😀😀")).toBe(2);
    expect(summaryFits("😀".repeat(SUMMARY_LIMIT))).toBe(true);
  });
});

describe("notes", () => {
  it("sends empty texts as null", () => {
    expect(notesBody("  ", "", 3)).toEqual({ ticketRef: null, notes: null, version: 3 });
    expect(notesBody("T-1", "Done", 0)).toEqual({ ticketRef: "T-1", notes: "Done", version: 0 });
  });
  it.each([[null], [[]], [{ version: "1", editable: true }], [{ version: -1, editable: true }], [{ version: 1 }]])(
    "refuses the malformed reply %j", (value) => { expect(() => readNotes(value)).toThrow("The server's answer was not understood."); });
  it("reads missing texts as none", () => {
    expect(readNotes({ version: 2, editable: false, ticketRef: 5, notes: "" })).toEqual(
      { ticketRef: null, notes: null, version: 2, editable: false, hostLabel: "", summary: null });
  });
});
