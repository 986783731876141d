import { describe, expect, it } from "vitest";
import { windowRecord, windowTitle } from "../../../../../desktop/web/src/views/SessionWindow";
import { LAUNCHED_KEY } from "../../../../../desktop/web/src/lib/session/launched";

function memory(entries: Record<string, string> = {}): Storage {
  const m = new Map(Object.entries(entries));
  return {
    getItem: (k) => m.get(k) ?? null, setItem: (k, v) => { m.set(k, v); }, removeItem: (k) => { m.delete(k); },
    clear: () => m.clear(), key: (i) => [...m.keys()][i] ?? null, get length() { return m.size; },
  };
}

describe("session window", () => {
  it.each([
    ["FRONT-DESK", 0, "FRONT-DESK – Screen 1 – Velmora"],
    ["FRONT-DESK", 2, "FRONT-DESK – Screen 3 – Velmora"],
    ["FRONT-DESK", undefined, "FRONT-DESK – Velmora"],
  ])("title of %s screen %s", (name, screen, title) => expect(windowTitle(name, screen)).toBe(title));

  it("builds its record from the native details and the stored launch", () => {
    const store = memory({ [LAUNCHED_KEY]: JSON.stringify({ s1: { tenant: "acme", foreign: true, at: Date.now() } }) });
    expect(windowRecord("s1", { name: "Till", reason: "printer", hostId: "h1", events: [] }, store)).toEqual({
      id: "s1", name: "Till", reason: "printer", hostId: "h1", control: true, autoReconnect: false,
      launched: { technician: "", tenant: "acme", foreign: true },
    });
    expect(windowRecord("s2", { name: "", hostId: null, events: [] }, store)).toEqual({
      id: "s2", name: "Live session", reason: "", control: true, autoReconnect: false,
    });
  });
});
