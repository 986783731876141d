// The session view's ready-made input in the console's own view, in Chromium, against real parts:
// the development server, the development Host on an Xvfb display of the test's own, and the
// program's command plane in velmora-web-bridge, whose clipboard is this PC's (an Xvfb display of
// its own). A shortcut of the "Windows keys" menu and "Type clipboard" reach an X client on the
// Host's display as its key presses; "Enroll this PC" asks the server through the session and
// shows what it answered.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { SHOTS, launchBrowser, until } from "./shell.mjs";
import { connected, program, startLiveParts, startXvfb } from "./devhost.mjs";

const WIDTH = 640, HEIGHT = 480;

// The keys an xev window saw, in order: "+name" for a press and "-name" for a release of a keysym.
function keysOf(xev, from = 0) {
  const out = [];
  let pending = null;
  for (const line of xev.lines.slice(from)) {
    const head = /^(KeyPress|KeyRelease) event/.exec(line);
    if (head) { pending = head[1] === "KeyPress" ? "+" : "-"; continue; }
    const sym = pending && /\(keysym 0x[0-9a-f]+, ([^)]+)\)/.exec(line);
    if (sym) { out.push(pending + sym[1]); pending = null; }
  }
  return out;
}

// An xev window on `display` that has the keyboard focus (there is no window manager to give it).
async function focusedXev(display) {
  const xev = program("xev", ["-display", display, "-geometry", "300x300+50+50", "-event", "structure", "-event", "keyboard"]);
  await xev.until(/^MapNotify event/);
  const [, window] = /^Outer window is (0x[0-9a-f]+)/.exec(await xev.until(/^Outer window is /));
  execFileSync("xdotool", ["windowfocus", "--sync", window], { env: { ...process.env, DISPLAY: display } });
  return xev;
}

// Puts `text` on the clipboard of `display`, as a program there copies it; xclip stays to serve it.
async function copyOn(display, text) {
  const xclip = spawn("xclip", ["-selection", "clipboard", "-i"], { env: { ...process.env, DISPLAY: display }, stdio: ["pipe", "ignore", "ignore"] });
  xclip.stdin.end(text);
  await new Promise((resolve) => xclip.on("exit", resolve));
}

// The console's session view, ready for input: the picture is shown and control is on.
async function controlling(browser, parts, env) {
  const s = await connected(browser, parts, { env });
  await s.canvas.waitFor({ state: "visible" });
  await s.page.locator(".session-toolbar .pill", { hasText: "Control enabled" }).waitFor({ timeout: 20_000 });
  const status = s.page.locator(".live-status [aria-live]");
  return { ...s, status };
}

describe("the session view's ready-made input against the development Host", () => {
  let browser, xvfb, here, parts;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb(WIDTH, HEIGHT);
    here = await startXvfb(320, 240);
    parts = await startLiveParts({ display: xvfb.display, at: { x: 0, y: 0, width: WIDTH, height: HEIGHT } });
  });
  after(async () => {
    await browser?.close();
    await parts?.stop();
    await here?.stop();
    await xvfb?.stop();
  });

  it("sends a Windows shortcut as its keys, and types this PC's clipboard as its text normalised", async () => {
    const s = await controlling(browser, parts, { DISPLAY: here.display });
    const xev = await focusedXev(xvfb.display);
    try {
      const shortcut = async (label) => {
        const from = xev.lines.length;
        await s.page.getByRole("button", { name: "More" }).click();
        await s.page.getByRole("group", { name: "Windows keys" }).getByRole("menuitem", { name: label }).click();
        return from;
      };
      // The menu's shortcuts press their keys in order and release them the other way round.
      let from = await shortcut("Win+R · Run");
      await until("the shortcut's last release", () => keysOf(xev, from).includes("-Super_L"));
      assert.deepEqual(keysOf(xev, from), ["+Super_L", "+r", "-r", "-Super_L"]);
      from = await shortcut("Ctrl+Shift+Esc · Task Manager");
      await until("the shortcut's last release", () => keysOf(xev, from).includes("-Control_L"));
      assert.deepEqual(keysOf(xev, from), ["+Control_L", "+Shift_L", "+Escape", "-Escape", "-Shift_L", "-Control_L"]);
      const shortcuts = s.native.calls.filter((c) => c.command === "send_shortcut");
      assert.deepEqual(shortcuts.map((c) => [c.args, c.by, c.error]),
        [[{ id: s.sessionId, shortcut: "run" }, "C++", undefined], [{ id: s.sessionId, shortcut: "taskManager" }, "C++", undefined]]);

      // This PC's clipboard, with Windows line ends, a bell, an escape and empty lines at the end,
      // is typed as its text with line feeds alone: the tab and each line end as their keys.
      await copyOn(here.display, "one\ttwo\r\nthree\u0007\rfour\u001b\r\n\r\n");
      from = xev.lines.length;
      await s.page.getByRole("button", { name: "Clipboard", exact: true }).click();
      await s.page.getByRole("menuitem", { name: "Type clipboard" }).click();
      await s.status.getByText("Typed 18 characters on the remote PC").waitFor();
      assert.equal(await s.page.evaluate(() => document.activeElement?.classList.contains("live-stage")), true, "the picture has the keyboard again");
      const wanted = [..."one", "Tab", ..."two", "Return", ..."three", "Return", ..."four"];
      const presses = () => keysOf(xev, from).filter((k) => k.startsWith("+")).map((k) => k.slice(1));
      await until("the typed text on the Host", () => presses().length >= wanted.length);
      assert.deepEqual(presses(), wanted, xev.lines.slice(from).join("\n"));
      const texts = s.native.calls.filter((c) => c.command === "send_command" && c.args.command.type === "text").map((c) => c.args.command);
      assert.deepEqual(texts, [{ type: "text", text: "one\ttwo\nthree\nfour", keys: true }]);

      // Nothing but line ends and controls is nothing to type.
      await copyOn(here.display, "\r\n\u0007\r\n");
      await s.page.getByRole("button", { name: "Clipboard", exact: true }).click();
      await s.page.getByRole("menuitem", { name: "Type clipboard" }).click();
      await s.status.getByText("Your clipboard has no text to type.").waitFor();
      assert.equal(s.native.calls.filter((c) => c.command === "send_command" && c.args.command.type === "text").length, 1);
      await s.page.screenshot({ path: `${SHOTS}/session-typed-clipboard.png` });
      assert.deepEqual(s.main.problems, []);
    } finally {
      await xev.stop();
      await s.desk.context.close();
    }
  });

  it("asks the server to enroll the PC through the session, and shows its answer in the dialog", async () => {
    const s = await controlling(browser, parts);
    try {
      await s.page.getByRole("button", { name: "More" }).click();
      const item = s.page.getByRole("group", { name: "Restart and enroll" }).getByRole("menuitem", { name: "Enroll this PC" });
      assert.equal(await item.getAttribute("title"), "Put this PC in a client so you can reach it without a code. The person at the PC approves.");
      await item.click();
      const dialog = s.page.getByRole("dialog", { name: "Enroll this PC" });
      await dialog.getByText("The client approves permanent enrollment separately. Remote input pauses while they decide.").waitFor();
      const request = dialog.getByRole("button", { name: "Request enrollment approval" });
      assert.equal(await request.isDisabled(), true, "a client is chosen first");
      await dialog.getByLabel("Client").selectOption({ label: "Development client client-1 · Unattended access" });
      await request.click();
      // The development Host's PC is in its client already: the server says so, and the dialog stays.
      await dialog.getByRole("alert").getByText("This PC is already enrolled").waitFor();
      const asked = s.native.calls.filter((c) => c.command === "api_request" && c.args.path?.endsWith("/enrollment"));
      assert.deepEqual(asked.map((c) => [c.args.method, c.args.path, c.args.body, c.by]),
        [["POST", `/v1/remote/sessions/${s.sessionId}/enrollment`, { clientId: "client-1" }, "C++"]]);
      assert.equal(await request.isEnabled(), true, "it may be asked again");
      await s.page.screenshot({ path: `${SHOTS}/session-enrol-refused.png` });
      await dialog.getByRole("button", { name: "Close dialog" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(s.main.problems, []);
    } finally {
      await s.desk.context.close();
    }
  });
});
