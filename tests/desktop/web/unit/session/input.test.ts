import { describe, expect, it } from "vitest";
import {
  KeyboardInput, WheelSteps, keyRecord, keyboardHint, mapKey, pointerPosition, protocolButton, scanCode, textChunks, textMessages,
  type KeyEventLike,
} from "../../../../../desktop/web/src/lib/session/input";
import type { SessionMessage } from "../../../../../desktop/web/src/lib/session/types";
import { seeded } from "./random";

describe("scan table", () => {
  const cases: [string, { scan: number; extended: boolean } | null][] = [
    ["Escape", { scan: 1, extended: false }], ["Digit1", { scan: 2, extended: false }], ["Digit0", { scan: 11, extended: false }],
    ["KeyQ", { scan: 16, extended: false }], ["KeyP", { scan: 25, extended: false }], ["KeyA", { scan: 30, extended: false }],
    ["KeyL", { scan: 38, extended: false }], ["KeyZ", { scan: 44, extended: false }], ["KeyM", { scan: 50, extended: false }],
    ["Enter", { scan: 28, extended: false }], ["ControlLeft", { scan: 29, extended: false }], ["ShiftRight", { scan: 54, extended: false }],
    ["NumpadMultiply", { scan: 55, extended: false }], ["Space", { scan: 57, extended: false }], ["F1", { scan: 59, extended: false }],
    ["F10", { scan: 68, extended: false }], ["F11", { scan: 87, extended: false }], ["F12", { scan: 88, extended: false }],
    ["ScrollLock", { scan: 70, extended: false }], ["Numpad7", { scan: 71, extended: false }], ["Numpad0", { scan: 82, extended: false }],
    ["NumpadDecimal", { scan: 83, extended: false }], ["IntlBackslash", { scan: 86, extended: false }], ["IntlRo", { scan: 115, extended: false }],
    ["IntlYen", { scan: 125, extended: false }],
    ["NumpadEnter", { scan: 28, extended: true }], ["ControlRight", { scan: 29, extended: true }], ["NumpadDivide", { scan: 53, extended: true }],
    ["PrintScreen", { scan: 55, extended: true }], ["AltRight", { scan: 56, extended: true }], ["Home", { scan: 71, extended: true }],
    ["ArrowUp", { scan: 72, extended: true }], ["ArrowLeft", { scan: 75, extended: true }], ["Delete", { scan: 83, extended: true }],
    ["MetaLeft", { scan: 91, extended: true }], ["MetaRight", { scan: 92, extended: true }], ["ContextMenu", { scan: 93, extended: true }],
    ["NumLock", null], ["Fn", null], ["toString", null], ["", null],
  ];
  for (const [code, want] of cases) it(`maps ${code || "no code"}`, () => expect(scanCode(code)).toEqual(want));

  it("adds the scan code only when the Host has keyScan", () => {
    expect(keyRecord(46, "Delete", true)).toEqual({ code: 46, scan: 83, extended: true });
    expect(keyRecord(46, "Delete", false)).toEqual({ code: 46 });
    expect(keyRecord(144, "NumLock", true)).toEqual({ code: 144 });
  });
});

describe("pointer", () => {
  it("scales positions over the canvas to 0-65535, clamped", () => {
    const rect = { left: 100, top: 50, width: 200, height: 100 };
    expect(pointerPosition(100, 50, rect)).toEqual({ x: 0, y: 0 });
    expect(pointerPosition(300, 150, rect)).toEqual({ x: 65535, y: 65535 });
    expect(pointerPosition(200, 75, rect)).toEqual({ x: 32768, y: 16384 });
    expect(pointerPosition(0, 500, rect)).toEqual({ x: 0, y: 65535 });
    expect(pointerPosition(5, 5, { left: 0, top: 0, width: 0, height: 0 })).toEqual({ x: 0, y: 0 });
  });

  const buttons: [number, boolean, number | null][] = [
    [0, false, 1], [2, false, 2], [1, false, 3], [3, false, null], [4, false, null], [3, true, 4], [4, true, 5], [5, true, null],
  ];
  for (const [button, xbutton, want] of buttons) {
    it(`maps browser button ${button}${xbutton ? " with xbutton" : ""}`, () => expect(protocolButton(button, xbutton)).toBe(want));
  }
});

describe("wheel steps", () => {
  const cases: [string, [number, number, number][], boolean, SessionMessage[][], { vertical: number; horizontal: number }][] = [
    ["three 40-pixel events give one notch and keep 20 pixels", [[0, 40, 0], [0, 40, 0], [0, 40, 0]], false, [[], [], [{ type: "wheel", delta: -120 }]], { vertical: 20, horizontal: 0 }],
    ["a line counts 40 pixels", [[0, 5, 1]], false, [[{ type: "wheel", delta: -240 }]], { vertical: 0, horizontal: 0 }],
    ["a page counts 800 pixels", [[0, -1, 2]], false, [[{ type: "wheel", delta: 960 }]], { vertical: 0, horizontal: 0 }],
    ["sideways without hwheel is not sent", [[300, 0, 0]], false, [[]], { vertical: 0, horizontal: 0 }],
    ["sideways with hwheel", [[250, 0, 0]], true, [[{ type: "wheel", delta: 240, horizontal: true }]], { vertical: 0, horizontal: 50 }],
    ["up and down cancel out", [[0, 60, 0], [0, -60, 0]], false, [[], []], { vertical: 0, horizontal: 0 }],
  ];
  for (const [name, events, hwheel, want, rest] of cases) {
    it(name, () => {
      const steps = new WheelSteps();
      expect(events.map(([dx, dy, mode]) => steps.take(dx, dy, mode, hwheel))).toEqual(want);
      expect(steps.remainder).toEqual(rest);
    });
  }
});

describe("text chunks", () => {
  const pair = "\u{1F600}";
  const cases: [string, string, number[]][] = [
    ["an empty text", "", []],
    ["200 units in one chunk", "a".repeat(200), [200]],
    ["201 units in two", "a".repeat(201), [200, 1]],
    ["a pair whose high half is the 200th unit", "a".repeat(199) + pair, [199, 2]],
    ["a pair ending at the 200th unit", "a".repeat(198) + pair + "b", [200, 1]],
    ["only pairs", pair.repeat(150), [200, 100]],
  ];
  for (const [name, text, sizes] of cases) {
    it(`splits ${name}`, () => {
      const chunks = textChunks(text);
      expect(chunks.map((c) => c.length)).toEqual(sizes);
      expect(chunks.join("")).toBe(text);
    });
  }

  it("never splits a pair and never exceeds 200 units, whatever the text", () => {
    const r = seeded(4904);
    for (let i = 0; i < 500; i++) {
      const units = Array.from({ length: r.int(700) }, () => (r.next() < 0.4 ? "\u{1F600}" : r.next() < 0.1 ? "\ud800" : "é"));
      const text = units.join("");
      const chunks = textChunks(text);
      expect(chunks.join("")).toBe(text);
      for (const c of chunks) {
        expect(c.length).toBeGreaterThan(0);
        expect(c.length).toBeLessThanOrEqual(200);
        const last = c.charCodeAt(c.length - 1), next = text.charCodeAt(chunks.slice(0, chunks.indexOf(c) + 1).join("").length);
        if (last >= 0xd800 && last <= 0xdbff) expect(next >= 0xdc00 && next <= 0xdfff).toBe(false);
      }
    }
  });

  it("marks text typed from the clipboard", () => {
    expect(textMessages("ab", true)).toEqual([{ type: "text", text: "ab", keys: true }]);
    expect(textMessages("ab")).toEqual([{ type: "text", text: "ab" }]);
  });
});

describe("Control and Command", () => {
  const cases: [string, number, string, { macKeyboard: boolean | null; macHost: boolean; ctrlAsCommand: boolean }, { keyCode: number; code: string }][] = [
    ["a Mac keyboard's left Command", 91, "MetaLeft", { macKeyboard: true, macHost: false, ctrlAsCommand: true }, { keyCode: 17, code: "ControlLeft" }],
    ["a Mac keyboard's right Command", 93, "MetaRight", { macKeyboard: true, macHost: true, ctrlAsCommand: true }, { keyCode: 17, code: "ControlRight" }],
    ["a Mac keyboard's Control", 17, "ControlLeft", { macKeyboard: true, macHost: true, ctrlAsCommand: true }, { keyCode: 17, code: "ControlLeft" }],
    ["right Control to a Mac Host", 17, "ControlRight", { macKeyboard: false, macHost: true, ctrlAsCommand: true }, { keyCode: 92, code: "MetaRight" }],
    ["left Control to a Mac Host", 17, "ControlLeft", { macKeyboard: false, macHost: true, ctrlAsCommand: true }, { keyCode: 91, code: "MetaLeft" }],
    ["a code-less Control to a Mac Host", 17, "", { macKeyboard: false, macHost: true, ctrlAsCommand: true }, { keyCode: 91, code: "MetaLeft" }],
    ["Control to a Mac Host with the real Control", 17, "ControlLeft", { macKeyboard: false, macHost: true, ctrlAsCommand: false }, { keyCode: 17, code: "ControlLeft" }],
    ["Control to a Windows Host", 17, "ControlLeft", { macKeyboard: false, macHost: false, ctrlAsCommand: true }, { keyCode: 17, code: "ControlLeft" }],
    ["Control of an unknown keyboard to a Mac Host", 17, "ControlLeft", { macKeyboard: null, macHost: true, ctrlAsCommand: true }, { keyCode: 17, code: "ControlLeft" }],
    ["the Windows key of a Windows keyboard", 91, "MetaLeft", { macKeyboard: false, macHost: false, ctrlAsCommand: true }, { keyCode: 91, code: "MetaLeft" }],
  ];
  for (const [name, keyCode, code, ctx, want] of cases) it(`maps ${name}`, () => expect(mapKey(keyCode, code, ctx)).toEqual(want));
});

function key(type: "keydown" | "keyup", code: string, keyCode: number, extra: Partial<KeyEventLike> = {}): KeyEventLike {
  return { type, code, key: "", keyCode, repeat: false, isComposing: false, ctrlKey: false, altKey: false, metaKey: false, preventDefault() {}, ...extra };
}

function keyboard(o: { macHost?: boolean; ctrlAsCommand?: boolean; keyScan?: boolean } = {}) {
  const sent: SessionMessage[] = [];
  const input = new KeyboardInput({
    send: (m) => sent.push(m), keyScan: () => o.keyScan ?? false, macHost: () => o.macHost ?? false, ctrlAsCommand: () => o.ctrlAsCommand ?? true,
  });
  const keys = () => sent.map((m) => (m.type === "key" ? `${m.down ? "+" : "-"}${m.code}` : `${m.type}:${m.text}`));
  return { input, sent, keys };
}

describe("keyboard", () => {
  type Step = [KeyEventLike["type"], string, number, Partial<KeyEventLike>?];
  const sequences: [string, { macHost?: boolean }, boolean | null, Step[], string[]][] = [
    ["sends nothing for the Windows key alone before the platform is known", {}, null,
      [["keydown", "MetaLeft", 91], ["keyup", "MetaLeft", 91]], []],
    ["sends Windows+E with the Windows key first", {}, null,
      [["keydown", "MetaLeft", 91], ["keydown", "KeyE", 69], ["keyup", "KeyE", 69], ["keyup", "MetaLeft", 91]],
      ["+91", "+69", "-69", "-91"]],
    ["releases on a Mac keyboard the keys pressed with Command, whose releases it does not report", {}, true,
      [["keydown", "MetaLeft", 91], ["keydown", "KeyA", 65], ["keyup", "MetaLeft", 91], ["keyup", "KeyA", 65]],
      ["+17", "+65", "-65", "-17"]],
    ["sends Ctrl+C to a Mac Host as Command+C", { macHost: true }, false,
      [["keydown", "ControlLeft", 17], ["keydown", "KeyC", 67], ["keyup", "KeyC", 67], ["keyup", "ControlLeft", 17]],
      ["+91", "+67", "-67", "-91"]],
    ["sends AltGr+Q to a Mac Host with Ctrl-as-Command without a Command key held", { macHost: true }, false, [
      ["keydown", "ControlLeft", 17, { ctrlKey: true }], ["keydown", "AltRight", 18, { altGraph: true }],
      ["keydown", "ControlLeft", 17, { altGraph: true, repeat: true }], ["keydown", "KeyQ", 81, { altGraph: true }],
      ["keyup", "KeyQ", 81, { altGraph: true }], ["keyup", "ControlLeft", 17, { altGraph: true }], ["keyup", "AltRight", 18],
    ], ["+91", "-91", "+18", "+81", "-81", "-18"]],
  ];
  for (const [name, options, platform, steps, want] of sequences) {
    it(name, () => {
      const k = keyboard(options);
      k.input.settle(platform);
      for (const [type, code, keyCode, extra] of steps) k.input.handle(key(type, code, keyCode, extra));
      expect(k.keys()).toEqual(want);
    });
  }



  it("holds keys until the platform answers, then sends them mapped", () => {
    const k = keyboard();
    k.input.handle(key("keydown", "MetaLeft", 91));
    k.input.handle(key("keydown", "KeyC", 67));
    expect(k.sent).toEqual([]);
    k.input.settle(true);
    k.input.handle(key("keyup", "KeyC", 67));
    expect(k.keys()).toEqual(["+17", "+67", "-67"]);
  });


  it("releases a key pressed before the focus went, and its later key-up sends nothing", () => {
    const k = keyboard({ keyScan: true });
    k.input.settle(false);
    k.input.handle(key("keydown", "ShiftLeft", 16));
    k.input.handle(key("keydown", "KeyA", 65));
    k.input.releaseAll();
    k.input.handle(key("keyup", "KeyA", 65));
    expect(k.sent).toEqual([
      { type: "key", code: 16, scan: 42, extended: false, down: true },
      { type: "key", code: 65, scan: 30, extended: false, down: true },
      { type: "key", code: 65, scan: 30, extended: false, down: false },
      { type: "key", code: 16, scan: 42, extended: false, down: false },
    ]);
  });



  it("leaves the Mac's own Command shortcuts and input-method keys to this PC", () => {
    const k = keyboard();
    k.input.settle(true);
    let prevented = 0;
    const taken = [
      key("keydown", "Tab", 9, { metaKey: true, preventDefault: () => prevented++ }),
      key("keydown", "KeyA", 229, { preventDefault: () => prevented++ }),
      key("keydown", "KeyA", 65, { isComposing: true, preventDefault: () => prevented++ }),
    ].map((e) => k.input.handle(e));
    expect(taken).toEqual([false, false, false]);
    expect(prevented).toBe(0);
    expect(k.sent).toEqual([]);
  });

  it("types a code-less key as text, joining surrogate halves and dropping a lone low one", () => {
    const k = keyboard();
    k.input.settle(false);
    k.input.handle(key("keydown", "", 0, { key: "é" }));
    k.input.handle(key("keydown", "", 0, { key: "\ud83d" }));
    k.input.handle(key("keydown", "", 0, { key: "\ude00" }));
    k.input.handle(key("keydown", "", 0, { key: "\ude00" }));
    k.input.handle(key("keyup", "", 0, { key: "é" }));
    expect(k.sent).toEqual([{ type: "text", text: "é" }, { type: "text", text: "\u{1F600}" }]);
  });

  it("ignores virtual-key codes outside 1-255 and reuses the press record for the release", () => {
    const k = keyboard();
    k.input.settle(false);
    k.input.handle(key("keydown", "Unidentified", 0, { key: "Unidentified" }));
    k.input.handle(key("keydown", "KeyA", 65));
    k.input.handle(key("keydown", "KeyA", 65, { repeat: true }));
    k.input.handle(key("keyup", "KeyA", 65));
    expect(k.keys()).toEqual(["+65", "+65", "-65"]);
    expect(k.input.pressedCount).toBe(0);
  });

  it("matches every press with a release under random key sequences", () => {
    const r = seeded(4905);
    const pool: [string, number][] = [["KeyA", 65], ["ShiftLeft", 16], ["ControlLeft", 17], ["ControlRight", 17], ["MetaLeft", 91], ["AltRight", 18], ["", 17], ["Digit1", 49]];
    for (let run = 0; run < 200; run++) {
      const k = keyboard({ macHost: r.next() < 0.5 });
      k.input.settle([true, false, null][r.int(3)]);
      for (let i = 0; i < 30; i++) {
        const [code, keyCode] = pool[r.int(pool.length)];
        k.input.handle(key(r.next() < 0.6 ? "keydown" : "keyup", code, keyCode, { altGraph: r.next() < 0.2 }));
      }
      k.input.releaseAll();
      const down = new Map<number, number>();
      for (const m of k.sent) if (m.type === "key") down.set(m.code as number, m.down ? 1 : 0);
      expect([...down.values()].every((v) => v === 0)).toBe(true);
    }
  });
});

describe("the keyboard hint under the picture", () => {
  const none = { lockInForce: false, sasOffered: false, macKeyboard: false, macHost: false, ctrlAsCommand: true };
  it.each([
    [{ ...none, lockInForce: true }, "Keyboard locked to this session: Windows shortcuts go to the remote PC · Ctrl+Alt+Home releases it"],
    [none, "Press Ctrl+Alt+Home to release the keyboard"],
    [{ ...none, sasOffered: true }, "Press Ctrl+Alt+Home to release the keyboard · Ctrl+Alt+End sends Ctrl+Alt+Delete"],
    [{ ...none, macKeyboard: true }, "Press Ctrl+Alt+Home to release the keyboard · ⌘ acts as Ctrl; the Windows key is in Windows keys"],
    [{ ...none, macHost: true }, "Press Ctrl+Alt+Home to release the keyboard · Ctrl acts as ⌘ on the Mac"],
    [{ ...none, macHost: true, ctrlAsCommand: false }, "Press Ctrl+Alt+Home to release the keyboard"],
    [{ lockInForce: true, sasOffered: true, macKeyboard: true, macHost: true, ctrlAsCommand: true },
      "Keyboard locked to this session: Windows shortcuts go to the remote PC · Ctrl+Alt+Home releases it · Ctrl+Alt+End sends Ctrl+Alt+Delete · ⌘ acts as Ctrl; the Windows key is in Windows keys · Ctrl acts as ⌘ on the Mac"],
  ])("%j", (o, text) => {
    expect(keyboardHint(o)).toBe(text);
  });
});
