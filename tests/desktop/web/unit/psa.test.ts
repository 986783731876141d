import { describe, expect, it } from "vitest";
import { NOT_UNDERSTOOD } from "../../../../desktop/web/src/lib/audit";
import {
  intentHashes, psaEnabled, readPsaClients, readPsaOrganisations, readPsaState, readSendReply, replacementKey, requestKey,
  requestKeyName, sendLine, sendsInProgress, sendStatusText, summaryFits, ticketIdValid, wantsResend, type SendReply,
} from "../../../../desktop/web/src/lib/psa";

describe("request keys", () => {
  // The first hash is 32-bit FNV-1a; for ASCII its published vectors hold ("a", "foobar").
  it.each([
    ["", 0x811c9dc5, 0x9747b28c],
    ["a", 0xe40c292c, 0xa111d8f1],
    ["foobar", 0xbf9cf968, 0xaa18f987],
    ["s1|note|42||Fixed the printer", 0xf4cacbfc, 0x6c0b478d],
    // Over code points, not UTF-16 units: the emoji is one step.
    ["s1|create||org-7|Café ☕ 😀", 0x9850935f, 0x297254c6],
  ])("hashes %j", (text, a, b) => { expect(intentHashes(text)).toEqual([a, b]); });

  it("names the intent's key by both hashes, unpadded", () => {
    expect(requestKeyName("s1", "note", 42, null, "Fixed the printer")).toBe("psa-key:f4cacbfc6c0b478d");
    expect(requestKeyName("s1", "create", null, "org-7", "Café ☕ 😀")).toBe("psa-key:9850935f297254c6");
  });

  it("reuses the key of one intent in the page and across reloads of the tab", () => {
    const stored = new Map<string, string>();
    const tab = { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => { stored.set(k, v); } };
    let n = 0;
    const fresh = () => `uuid-${++n}`;
    const name = requestKeyName("page-1", "note", 7, null, "twice");
    expect(requestKey(name, tab, fresh)).toBe("uuid-1");
    expect(requestKey(name, tab, fresh)).toBe("uuid-1");
    // Another page of the same tab (a reload) finds it in the tab's storage.
    stored.set(requestKeyName("page-2", "note", 7, null, "kept"), "from-before");
    expect(requestKey(requestKeyName("page-2", "note", 7, null, "kept"), tab, fresh)).toBe("from-before");
    expect(requestKey(requestKeyName("page-1", "note", 7, null, "other text"), tab, fresh)).toBe("uuid-2");
    // A storage that refuses still gives one key per intent.
    const broken = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("denied"); } };
    const k = requestKey("psa-key:broken", broken, fresh);
    expect(requestKey("psa-key:broken", broken, fresh)).toBe(k);
  });

  it.each([
    ["9f1c-22aa_b", "re-9f1c22aab"],
    ["ünï/x", "re-nx"],
    ["a".repeat(80), `re-${"a".repeat(61)}`],
  ])("makes the replacement key of send %j", (id, key) => { expect(replacementKey(id)).toBe(key); });
});

describe("ticket ids and summary length", () => {
  it.each([
    ["1", true], ["999999999999999", true], [" 42 ", true],
    ["0", false], ["012", false], ["1000000000000000", false], ["", false], ["12a", false], ["-3", false], ["1.5", false],
  ])("%j links by id: %s", (text, ok) => { expect(ticketIdValid(text)).toBe(ok); });

  it.each([
    ["x".repeat(4000), true], ["x".repeat(4001), false],
    // Code points, not UTF-16 units: 4000 emoji fit.
    ["😀".repeat(4000), true], ["😀".repeat(4001), false],
  ])("a summary of %#: fits %s", (text, ok) => { expect(summaryFits(text)).toBe(ok); });
});

const good = {
  mapped: true, closed: null, linked: { id: 12, number: "T-12", subject: "Printer" },
  suggestions: [{ id: 13, number: 13, subject: "Mail", thisPc: true }],
  psaOrgName: "Contoso", psaOrgId: 7, canCreate: true, ticketsUnavailable: false,
  sends: [{ id: "s-1", action: "note", ticketId: 12, message: "Fixed", state: "pending" }],
};

describe("the PSA state", () => {
  it("reads a whole answer", () => {
    expect(readPsaState(good)).toEqual({
      mapped: true, closed: null, linked: { id: 12, number: "T-12", subject: "Printer" },
      suggestions: [{ id: 13, number: "13", subject: "Mail", thisPc: true }],
      psaOrgName: "Contoso", psaOrgId: "7", canCreate: true, ticketsUnavailable: false,
      sends: [{ id: "s-1", action: "note", ticketId: 12, message: "Fixed", state: "pending", sendAgain: false }],
    });
  });
  it("reads an unmapped client's short answer", () => {
    expect(readPsaState({ mapped: false })).toMatchObject({ mapped: false, linked: null, suggestions: [], sends: [], psaOrgId: null });
  });
  it.each([
    ["not an object", []], ["null", null], ["no mapped", { ...good, mapped: undefined }], ["mapped as text", { ...good, mapped: "yes" }],
    ["closed as a number", { ...good, closed: 3 }], ["linked without id", { ...good, linked: { number: "1", subject: "" } }],
    ["ticket id 0", { ...good, linked: { ...good.linked, id: 0 } }], ["ticket id as text", { ...good, linked: { ...good.linked, id: "12" } }],
    ["suggestions an object", { ...good, suggestions: {} }], ["a suggestion without subject", { ...good, suggestions: [{ id: 1, number: "1" }] }],
    ["sends not a list", { ...good, sends: "none" }], ["an unknown action", { ...good, sends: [{ ...good.sends[0], action: "delete" }] }],
    ["a send without id", { ...good, sends: [{ ...good.sends[0], id: "" }] }], ["org id as an object", { ...good, psaOrgId: {} }],
    ["a fractional ticket id", { ...good, sends: [{ ...good.sends[0], ticketId: 1.5 }] }],
  ])("refuses %s", (_, value) => { expect(() => readPsaState(value)).toThrow(NOT_UNDERSTOOD); });

  it.each([[{ enabled: true }, true], [{ enabled: "true" }, false], [{}, false], [null, false], [[true], false]])(
    "takes %j as enabled: %s", (v, on) => { expect(psaEnabled(v)).toBe(on); });

  it.each([["pending", true], ["sending", true], ["held", true], ["done", false], ["failed", false], ["unconfirmed", false]])(
    "polls while a send is %s: %s", (state, polls) => {
      expect(sendsInProgress(readPsaState({ ...good, sends: [{ ...good.sends[0], state }] }).sends)).toBe(polls);
    });

  it("describes sends", () => {
    const [note] = readPsaState(good).sends;
    expect(sendLine(note)).toBe("Note for ticket id 12: Fixed");
    expect(sendLine({ ...note, action: "create", ticketId: null, message: "New" })).toBe("New ticket: New");
  });
});

describe("a queued send's answer", () => {
  const reply = (r: Partial<SendReply>): SendReply => ({ id: "a-1", state: "", message: "", sendAgain: false, ...r });
  it.each([
    ["note", {}, "Queued for the ticket"],
    ["create", { state: "pending" }, "Queued: the ticket is being created"],
    ["note", { state: "sending" }, "Queued for the ticket"],
    ["create", { state: "done" }, "This summary was already sent to the PSA"],
    ["note", { state: "failed", sendAgain: true, message: "Ticket is closed" }, "Not sent: Ticket is closed"],
    ["note", { state: "failed", sendAgain: true }, "Not sent: refused"],
    ["note", { state: "failed", message: "Too many notes" }, "This summary was queued before: Too many notes"],
    ["note", { state: "unconfirmed" }, "This summary was queued before: unconfirmed"],
    ["create", { state: "held", message: "Waiting for the PSA" }, "This summary was queued before: Waiting for the PSA"],
  ] as const)("%s %j reads %j", (action, r, text) => { expect(sendStatusText(action, reply(r))).toBe(text); });

  it.each([
    ["note", { state: "failed", sendAgain: true }, true], ["note", { state: "failed" }, false],
    ["note", { state: "done" }, false], ["create", { state: "done" }, true],
    ["create", { state: "done", id: null }, false], ["create", { state: "pending" }, false],
  ] as const)("%s %j sends again: %s", (action, r, again) => { expect(wantsResend(action, reply(r))).toBe(again); });

  it.each([[{ id: 5, state: 3 }, { id: "5", state: "", message: "", sendAgain: false }], [{}, { id: null, state: "", message: "", sendAgain: false }]])(
    "reads %j leniently", (v, r) => { expect(readSendReply(v)).toEqual(r); });
  it.each([[null], ["queued"], [[]]])("refuses %j", (v) => { expect(() => readSendReply(v)).toThrow(NOT_UNDERSTOOD); });
});

describe("client mappings and organisations", () => {
  it("reads them", () => {
    expect(readPsaClients([{ clientId: "c1", name: "Acme", psaOrgName: "Acme Ltd" }, { clientId: "c2", name: "B", psaOrgName: null }]))
      .toEqual([{ clientId: "c1", name: "Acme", psaOrgName: "Acme Ltd" }, { clientId: "c2", name: "B", psaOrgName: null }]);
    expect(readPsaOrganisations([{ id: 4, name: "Four" }])).toEqual([{ id: "4", name: "Four" }]);
    expect(readPsaClients([])).toEqual([]);
  });
  it.each([[{}], [[{ name: "x" }]], [[{ clientId: "", name: "x" }]], [[{ clientId: "c", name: 1 }]], [[null]]])(
    "refuses the clients %j", (v) => { expect(() => readPsaClients(v)).toThrow(NOT_UNDERSTOOD); });
  it.each([[null], [[{ name: "x" }]], [[{ id: 1.5, name: "x" }]], [[{ id: "1" }]]])(
    "refuses the organisations %j", (v) => { expect(() => readPsaOrganisations(v)).toThrow(NOT_UNDERSTOOD); });
});

// Whatever the server answers, the readers either read it or refuse with their one text.
describe("random answers", () => {
  it("never throw anything else", () => {
    let s = 124;
    const r = () => { s = (Math.imul(s, 1103515245) + 12345) >>> 0; return s / 2 ** 32; };
    const atoms = [null, true, false, 0, -1, 1.5, 2 ** 60, NaN, "", "x", "note", "create", "pending", "unconfirmed", "9".repeat(20)];
    const keys = ["mapped", "closed", "linked", "suggestions", "sends", "id", "number", "subject", "action", "ticketId", "state",
      "message", "psaOrgId", "clientId", "name", "psaOrgName", "thisPc", "sendAgain", "enabled"];
    const value = (depth: number): unknown => {
      const p = r();
      if (depth > 3 || p < 0.4) return atoms[Math.floor(r() * atoms.length)];
      if (p < 0.6) return Array.from({ length: Math.floor(r() * 4) }, () => value(depth + 1));
      return Object.fromEntries(keys.filter(() => r() < 0.4).map((k) => [k, value(depth + 1)]));
    };
    for (let i = 0; i < 2000; i++) {
      const v = value(0);
      for (const read of [readPsaState, readPsaClients, readPsaOrganisations, readSendReply]) {
        try { read(v); } catch (e) { expect((e as Error).message).toBe(NOT_UNDERSTOOD); }
      }
      expect(typeof psaEnabled(v)).toBe("boolean");
    }
  });
});
