import { memoryStorage } from "./memory";
import { describe, expect, it } from "vitest";
import { windowRecord, windowTitle } from "../../../../../desktop/web/src/views/SessionWindow";
import { LAUNCHED_KEY } from "../../../../../desktop/web/src/lib/session/launched";


describe("session window", () => {
  it.each([
    ["FRONT-DESK", 0, "FRONT-DESK – Screen 1 – Velmora"],
    ["FRONT-DESK", 2, "FRONT-DESK – Screen 3 – Velmora"],
    ["FRONT-DESK", undefined, "FRONT-DESK – Velmora"],
  ])("title of %s screen %s", (name, screen, title) => expect(windowTitle(name, screen)).toBe(title));

  it("builds its record from the native details and the stored launch", () => {
    const store = memoryStorage({ [LAUNCHED_KEY]: JSON.stringify({ s1: { tenant: "acme", foreign: true, at: Date.now() } }) });
    expect(windowRecord("s1", { name: "Till", reason: "printer", hostId: "h1", events: [] }, store)).toEqual({
      id: "s1", name: "Till", reason: "printer", hostId: "h1", control: true, autoReconnect: false,
      launched: { technician: "", tenant: "acme", foreign: true },
    });
    expect(windowRecord("s2", { name: "", hostId: null, events: [] }, store)).toEqual({
      id: "s2", name: "Live session", reason: "", control: true, autoReconnect: false,
    });
  });
});
