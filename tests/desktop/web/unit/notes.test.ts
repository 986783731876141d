import { describe, expect, it } from "vitest";
import { notesBody, readNotes } from "../../../../desktop/web/src/lib/notes";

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
