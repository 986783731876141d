// The session view's ready-made input: Windows shortcuts sent by name, the buttons
// and swipes of a phone, and this PC's clipboard typed on the remote keyboard.
import { errorText } from "../errors";
import { textMessages } from "./input";
import type { RemoteScreen } from "./layout";
import type { SessionMessage } from "./types";

export const SHORTCUT_TITLE = "Send a Windows shortcut to the remote PC";

// The shortcuts the program sends by name (`send_shortcut`), in menu order.
export const WINDOWS_SHORTCUTS: readonly (readonly [id: string, label: string])[] = [
  ["start", "Windows / Start"],
  ["run", "Win+R · Run"],
  ["explorer", "Win+E · File Explorer"],
  ["desktop", "Win+D · Desktop"],
  ["settings", "Win+I · Settings"],
  ["quickLink", "Win+X · Quick Link"],
  ["taskManager", "Ctrl+Shift+Esc · Task Manager"],
  ["switchWindow", "Alt+Tab · Switch window"],
  ["closeWindow", "Alt+F4 · Close window…"],
  ["escape", "Escape"],
];

// A phone shows its Host exactly one screen, named so.
export function isPhoneHost(screens: readonly Pick<RemoteScreen, "name">[]): boolean {
  return screens.length === 1 && screens[0].name === "Phone screen";
}

// The phone's own buttons: a press and a release of their virtual-key codes.
export const PHONE_KEYS: readonly (readonly [label: string, code: number])[] = [["Back", 27], ["Home", 91], ["Recents", 93]];

export function keyTap(code: number): SessionMessage[] {
  return [{ type: "key", code, down: true }, { type: "key", code, down: false }];
}

export interface Point { x: number; y: number }
const MIDDLE = 32768, NEAR = 9830, FAR = 55705;

// The swipes of the phone buttons: their ways across the screen (0-65535), one or more.
export const PHONE_SWIPES: readonly (readonly [label: string, ways: readonly (readonly [Point, Point])[]])[] = (() => {
  const notifications = [{ x: MIDDLE, y: 0 }, { x: MIDDLE, y: FAR }] as const;
  return [
    ["Notifications", [notifications]],
    ["Quick settings", [notifications, notifications]],
    ["Swipe up", [[{ x: MIDDLE, y: FAR }, { x: MIDDLE, y: NEAR }]]],
    ["Swipe down", [[{ x: MIDDLE, y: NEAR }, { x: MIDDLE, y: FAR }]]],
    ["Swipe left", [[{ x: FAR, y: MIDDLE }, { x: NEAR, y: MIDDLE }]]],
    ["Swipe right", [[{ x: NEAR, y: MIDDLE }, { x: FAR, y: MIDDLE }]]],
  ] as const;
})();

export const SWIPE_STEP_MS = 25;
export const SWIPE_AGAIN_MS = 600;

// One swipe as the pointer draws it: the press at the start, a move at each eighth of
// the way between, and the release at the end; `wait` is the pause before each message.
export function swipeSteps(from: Point, to: Point): { wait: number; message: SessionMessage }[] {
  const at = (k: number) => ({ x: Math.round(from.x + ((to.x - from.x) * k) / 8), y: Math.round(from.y + ((to.y - from.y) * k) / 8) });
  const steps: { wait: number; message: SessionMessage }[] = [{ wait: 0, message: { type: "pointer", ...from, button: 1, down: true } }];
  for (let k = 1; k < 8; k++) steps.push({ wait: SWIPE_STEP_MS, message: { type: "pointer", ...at(k), button: 0, down: false } });
  steps.push({ wait: SWIPE_STEP_MS, message: { type: "pointer", ...to, button: 1, down: false } });
  return steps;
}

// Runs the swipes of one button, one after another with a pause between; every press is
// released, whatever happens meanwhile.
export async function runSwipes(ways: readonly (readonly [Point, Point])[], send: (m: SessionMessage) => void,
  sleep: (ms: number) => Promise<void>): Promise<void> {
  for (let i = 0; i < ways.length; i++) {
    if (i > 0) await sleep(SWIPE_AGAIN_MS);
    for (const step of swipeSteps(ways[i][0], ways[i][1])) {
      if (step.wait > 0) await sleep(step.wait);
      send(step.message);
    }
  }
}

// Control characters other than tab and line feed: C0, DEL and C1.
const CONTROLS = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g;

// The clipboard text as it is typed: line ends as line feeds, no control characters but tab
// and line feed, and no line feeds at the end.
export function typedText(text: string): string {
  return text.replace(/\r\n?/g, "\n").replace(CONTROLS, "").replace(/\n+$/, "");
}

export const NOTHING_TO_TYPE = "Your clipboard has no text to type.";
export const typedStatus = (n: number) => `Typed ${n} ${n === 1 ? "character" : "characters"} on the remote PC`;

// What "Type clipboard" works with: this PC's clipboard text, the canvas's input, the status
// line, the automatic paste's cancel and the stage's focus.
export interface ClipboardTyping {
  read: () => Promise<string>;
  send: (m: SessionMessage) => void;
  status: (text: string) => void;
  worked: () => void;
  focus: () => void;
}

// "Type clipboard": the text typed as key presses. Typing is working on the remote PC, so a
// planned automatic paste of a picture or files is cancelled; its message, when it had one to
// cancel, is the status the technician is left with, as they have to paste it themselves.
export async function typeClipboard(t: ClipboardTyping): Promise<void> {
  let text: string;
  try {
    text = typedText(await t.read());
  } catch (e) {
    t.status(errorText(e));
    return;
  }
  if (!text) {
    t.status(NOTHING_TO_TYPE);
    return;
  }
  for (const m of textMessages(text, true)) t.send(m);
  t.status(typedStatus(text.length));
  t.worked();
  t.focus();
}

// The Mac Host's Control key: acting as Command, or the Mac's own Control.
export const CTRL_AS_COMMAND_KEY = "tarnis.ctrlAsCommand";
export function ctrlToggle(on: boolean): { label: string; title: string } {
  return on
    ? { label: "Ctrl is ⌘ Command", title: "Ctrl acts as Command on the Mac, so Ctrl+C and Ctrl+V work as on a PC. Turn this off to send the Mac's real Control key." }
    : { label: "Ctrl is Control", title: "Ctrl is the Mac's real Control key. Turn this on for Ctrl to act as Command." };
}
