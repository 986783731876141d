import { describe, expect, it } from "vitest";
import {
  PHONE_KEYS, PHONE_SWIPES, isPhoneHost, keyTap, runSwipes, swipeSteps, typeClipboard, typedStatus, typedText,
} from "../../../../../desktop/web/src/lib/session/keys";
import type { SessionMessage } from "../../../../../desktop/web/src/lib/session/types";

describe("typing the clipboard", () => {
  const cases: [string, string, string][] = [
    ["keeps plain text", "hello", "hello"],
    ["makes CR LF and CR line feeds", "one\r\ntwo\rthree\nfour", "one\ntwo\nthree\nfour"],
    ["keeps tabs", "a\tb", "a\tb"],
    ["drops C0 controls, DEL and C1 controls", "a\u0000b\u0007c\u001bd\u007fe\u0085f\u009fg\u000bh\u000ci", "abcdefghi"],
    ["drops the line feeds at the end, however they were written", "last line\r\n\r\n\n\r", "last line"],
    ["keeps line feeds before the text and inside it", "\n\nx\n\ny", "\n\nx\n\ny"],
    ["drops line feeds left at the end once the controls are gone", "x\n\u0007\n\u0000", "x"],
    ["keeps characters beyond the basic plane", "😀\r\n€", "😀\n€"],
    ["is empty for only controls and line ends", "\u0000\r\n\u0007\r", ""],
  ];
  for (const [what, text, want] of cases) it(what, () => expect(typedText(text)).toBe(want));

  it("counts what it typed", () => {
    expect(typedStatus(1)).toBe("Typed 1 character on the remote PC");
    expect(typedStatus(0)).toBe("Typed 0 characters on the remote PC");
    expect(typedStatus(12)).toBe("Typed 12 characters on the remote PC");
  });
});

describe("Type clipboard", () => {
  // What reading the clipboard gives (a text, or a failure), what is sent, the statuses, and
  // whether it counted as working on the remote PC and gave the stage the focus.
  it.each<[string, () => Promise<string>, SessionMessage[], string[], boolean]>([
    ["types the text with keys and counts it", async () => "a\r\nb\n", [{ type: "text", text: "a\nb", keys: true }],
      ["Typed 3 characters on the remote PC"], true],
    ["types a long text in chunks", async () => "x".repeat(450),
      [200, 200, 50].map((n) => ({ type: "text", text: "x".repeat(n), keys: true })), ["Typed 450 characters on the remote PC"], true],
    ["says when there is nothing to type", async () => "\u0007\n", [], ["Your clipboard has no text to type."], false],
    ["shows a failure to read the clipboard", () => Promise.reject("The clipboard is busy"), [], ["The clipboard is busy"], false],
  ])("%s", async (_, read, messages, statuses, typed) => {
    const sent: SessionMessage[] = [];
    const shown: string[] = [];
    const steps: string[] = [];
    await typeClipboard({
      read, send: (m) => sent.push(m), status: (t) => { shown.push(t); steps.push("status"); },
      worked: () => steps.push("worked"), focus: () => steps.push("focus"),
    });
    expect(sent).toEqual(messages);
    expect(shown).toEqual(statuses);
    expect(steps).toEqual(typed ? ["status", "worked", "focus"] : ["status"]);
  });
});

describe("a phone Host", () => {
  const cases: [string, { name: string }[], boolean][] = [
    ["one screen named Phone screen", [{ name: "Phone screen" }], true],
    ["a screen named otherwise", [{ name: "DISPLAY1" }], false],
    ["the name in another case", [{ name: "phone screen" }], false],
    ["two screens, one of them Phone screen", [{ name: "Phone screen" }, { name: "DISPLAY2" }], false],
    ["no screens yet", [], false],
  ];
  for (const [what, screens, phone] of cases) it(`is ${phone ? "" : "not "}told by ${what}`, () => expect(isPhoneHost(screens)).toBe(phone));

  it("presses and releases Back, Home and Recents as their keys", () => {
    expect(PHONE_KEYS).toEqual([["Back", 27], ["Home", 91], ["Recents", 93]]);
    expect(keyTap(27)).toEqual([{ type: "key", code: 27, down: true }, { type: "key", code: 27, down: false }]);
  });

  it("draws a swipe as a press, seven moves at the eighths of the way 25 ms apart, and a release 25 ms later", () => {
    const steps = swipeSteps({ x: 32768, y: 0 }, { x: 32768, y: 55705 });
    expect(steps.map((s) => s.wait)).toEqual([0, 25, 25, 25, 25, 25, 25, 25, 25]);
    expect(steps[0].message).toEqual({ type: "pointer", x: 32768, y: 0, button: 1, down: true });
    expect(steps.slice(1, 8).map((s) => s.message)).toEqual([1, 2, 3, 4, 5, 6, 7].map((k) =>
      ({ type: "pointer", x: 32768, y: Math.round((55705 * k) / 8), button: 0, down: false })));
    expect(steps[8].message).toEqual({ type: "pointer", x: 32768, y: 55705, button: 1, down: false });
  });

  it("swipes between 9830 and 55705 through the middle, and pulls the notifications down from the top", () => {
    const ways = Object.fromEntries(PHONE_SWIPES.map(([label, w]) => [label, w.map(([a, b]) => [a.x, a.y, b.x, b.y])]));
    expect(ways).toEqual({
      "Notifications": [[32768, 0, 32768, 55705]],
      "Quick settings": [[32768, 0, 32768, 55705], [32768, 0, 32768, 55705]],
      "Swipe up": [[32768, 55705, 32768, 9830]],
      "Swipe down": [[32768, 9830, 32768, 55705]],
      "Swipe left": [[55705, 32768, 9830, 32768]],
      "Swipe right": [[9830, 32768, 55705, 32768]],
    });
  });

  it("runs the quick settings swipe twice, 600 ms apart, each press released", async () => {
    const sent: SessionMessage[] = [];
    const waits: number[] = [];
    const [, ways] = PHONE_SWIPES.find(([label]) => label === "Quick settings")!;
    await runSwipes(ways, (m) => sent.push(m), async (ms) => { waits.push(ms); });
    expect(waits).toEqual([...Array(8).fill(25), 600, ...Array(8).fill(25)]);
    expect(sent.filter((m) => m.button === 1).map((m) => m.down)).toEqual([true, false, true, false]);
    expect(sent).toHaveLength(18);
  });
});
