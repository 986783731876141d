import { describe, expect, it } from "vitest";
import { adoptsTicket, notesBody, paragraphs, readNotes, type SessionNotesReply } from "../../../../desktop/web/src/lib/notes";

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

describe("a ticket linked meanwhile", () => {
  const at = (r: Partial<SessionNotesReply>): SessionNotesReply =>
    ({ ticketRef: null, notes: "Done", version: 3, editable: true, hostLabel: "pc", summary: null, ...r });
  const loaded = at({});
  it.each([
    ["the server's one new version", at({ ticketRef: "T-7", version: 4 }), "", null, true],
    ["an edited field, the server's reference being the linked ticket", at({ ticketRef: "T-7", version: 4 }), "T-8", "T-7", true],
    ["an edited field, the link naming another ticket", at({ ticketRef: "T-7", version: 4 }), "T-8", "T-9", false],
    ["an edited field with no link known", at({ ticketRef: "T-7", version: 4 }), "T-8", null, false],
    ["two versions on", at({ ticketRef: "T-7", version: 5 }), "", null, false],
    ["other notes", at({ ticketRef: "T-7", notes: "Else", version: 4 }), "", null, false],
    ["no ticket on the server", at({ version: 4 }), "", null, false],
  ])("%s: adopted %s", (_, server, field, linked, adopt) => {
    expect(adoptsTicket(loaded, field, server, linked)).toBe(adopt);
  });
  it("keeps a ticket the technician had", () => {
    expect(adoptsTicket(at({ ticketRef: "T-1" }), "T-1", at({ ticketRef: "T-7", version: 4 }), "T-7")).toBe(false);
  });
});

describe("a saved summary", () => {
  it.each([
    ["One.\n\nTwo\nlines.\n \nThree.", ["One.", "Two\nlines.", "Three."]],
    ["\n\nOnly\n\n\n", ["Only"]],
    ["", []],
  ])("splits %j at blank lines", (text, parts) => { expect(paragraphs(text)).toEqual(parts); });
});
