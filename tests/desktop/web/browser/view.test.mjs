// The whole session view with the real canvas in Chromium on a stand-in of the
// native side fed with the engine's H.264 frames: the picture sized in its stage,
// one status line, the toolbar that Ctrl+Alt+Home reaches, sound asked for once,
// two tiled screens whose input is held back per screen until its layout is shown, and a
// Manage panel that outlasts such holds.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, SHOTS } from "./shell.mjs";
import { encodedFrames, viewPage } from "./session-pages.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: false });
const SESSION = { id: "s1", name: "Reception PC", control: true, autoReconnect: false };
const hd = (x) => ({ name: `DISPLAY${x / 1920 + 1}`, width: 1920, height: 1080, x, y: 0 });
// The red half of the engine's test sequence.
const RED = encodedFrames(640, 360, 30, 30).slice(0, 15).map((f) => Array.from(f));

// A layout marker as the Host sends it ahead of the first frame of a new layout.
function marker(layout) {
  const m = Buffer.alloc(39);
  m.write("KZ4H", 0, "latin1");
  m.writeUInt16LE(1, 4);
  m.write("KZ4LAYOU", 10, "latin1");
  m.write("KZ4LAYOUT", 26, "latin1");
  m.writeUInt32LE(layout, 35);
  return Array.from(m);
}

async function viewOn(saved, replies = {}) {
  const { page, problems, close } = await viewPage(browser);
  await page.addStyleTag({ content: ".live-stage { flex: none; width: 1000px; height: 600px; }" });
  await page.evaluate(([saved, replies, session]) => {
    const p = window.viewPage;
    p.replies = { session_view: saved, keyboard_platform: { macKeyboard: false }, capture_keys: true, ...replies };
    p.mount(session);
  }, [saved, replies, SESSION]);
  const feed = (key, frames) => page.evaluate(([key, frames]) => {
    const p = window.viewPage;
    (p.frames[key] ??= []).push(...frames.map((f) => Uint8Array.from(f)));
  }, [key, frames]);
  const sent = (type) => page.evaluate((t) => window.viewPage.calls
    .filter((c) => c.command === "send_command" && c.args.command.type === t).map((c) => c.args), type);
  const box = async (locator) => {
    const b = await locator.boundingBox();
    return [b.width, b.height].map(Math.round);
  };
  return { page, problems, close, feed, sent, box };
}

// A menu open at 1280 × 800: its button has neither its tooltip nor the layer under the pointer
// that WebKitGTK takes a tooltip from, and it ends within the window, scrolling in it when taller;
// closed, the button has both again.
async function menuHolds(page, name, menuName) {
  const button = page.getByRole("button", { name, exact: true });
  const title = await button.getAttribute("title");
  assert.ok(title, `${name} has a tooltip while closed`);
  await button.click();
  const menu = page.getByRole("menu", { name: menuName });
  await menu.waitFor();
  assert.ok(!(await button.getAttribute("title")), `no tooltip over the open ${name} menu`);
  assert.equal(await button.locator(".menu-pointer-layer").isVisible(), false);
  const box = await menu.boundingBox();
  const window = page.viewportSize();
  assert.ok(box.y + box.height <= window.height && box.x >= 0 && box.x + box.width <= window.width,
    `the ${name} menu at ${JSON.stringify(box)} is within the window`);
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  assert.equal(await button.getAttribute("title"), title);
  assert.equal(await button.locator(".menu-pointer-layer").isVisible(), true);
}

const redPixels = (page, label) => page.getByLabel(label).evaluate((c) => {
  const row = c.getContext("2d").getImageData(0, Math.round(c.height / 3 + c.height / 8), c.width, 1).data;
  let n = 0;
  for (let i = 0; i < row.length; i += 4) if (row[i] > 200 && row[i + 1] < 60 && row[i + 2] < 60) n++;
  return n;
});

describe("the live session view", () => {
  it("shows the picture fitted in its stage, keeps one status line, and leaves the picture for its own toolbar", async () => {
    const ready = {
      type: "ready", ceiling: 3, controlling: true, transport: "Relay", encoder: "H.264",
      screens: [{ name: "DISPLAY1", width: 640, height: 360, x: 0, y: 0 }],
      features: ["video2", "cursor", "keyScan", "text", "control", "audio"], videoCodecs: ["h264"],
    };
    // The keyboard cannot be locked on this PC: the canvas's word for it reaches the view's status line.
    const s = await viewOn({ events: [ready] }, { capture_keys: false });
    try {
      await s.feed("one", RED);
      const canvas = s.page.getByLabel("Live desktop of Reception PC");
      await canvas.waitFor({ state: "visible" });
      await s.page.locator(".session-wait").waitFor({ state: "detached" });
      // 640 × 360 fitted into 1000 × 600.
      assert.deepEqual(await s.box(s.page.locator(".live-frame")), [1000, 562]);
      assert.ok(await redPixels(s.page, "Live desktop of Reception PC") > 40);
      assert.equal(await s.page.locator(".live-stage").count(), 1);

      const at = await canvas.boundingBox();
      await s.page.mouse.click(at.x + at.width / 4, at.y + at.height / 2);
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "send_command" && c.args.command.type === "pointer" && c.args.command.down === false && c.args.command.button === 1));
      const clicks = (await s.sent("pointer")).filter((a) => a.command.button === 1);
      assert.deepEqual(clicks.map((a) => [a.command.down, a.screen]), [[true, null], [false, null]]);
      assert.ok(Math.abs(clicks[0].command.x - 16384) < 200 && Math.abs(clicks[0].command.y - 32768) < 200, JSON.stringify(clicks[0]));
      const status = s.page.locator(".live-status");
      await status.getByText(/^Windows shortcuts cannot be locked to the session on this PC/).waitFor();
      assert.equal(await s.page.locator(".session-notice").count(), 0);
      await shot(s.page, "live-session-canvas");

      // Ctrl+Alt+Home: the focus goes to the first control of this view's toolbar.
      await s.page.keyboard.press("Control+Alt+Home");
      assert.equal(await s.page.evaluate(() => document.activeElement?.closest('[role="toolbar"]')?.getAttribute("aria-label")), "Session controls");

      // Sound from the menu: the Host is asked once, by the canvas.
      await s.page.getByRole("button", { name: "More" }).click();
      await s.page.getByRole("menuitemcheckbox", { name: "Sound" }).click();
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "send_command" && c.args.command.type === "audio"));
      await s.page.evaluate(() => window.viewPage.deliver("session-event", { sessionId: "s1", event: { type: "audioResult", on: true } }));
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "next_audio"));
      assert.deepEqual((await s.sent("audio")).map((a) => a.command), [{ type: "audio", on: true }]);
      // A refusal turns the toggle off for this view; the stored choice stays.
      await s.page.evaluate(() => window.viewPage.deliver("session-event", { sessionId: "s1", event: { type: "audioResult", on: false, error: "No sound device" } }));
      await status.getByText("Sound: No sound device").waitFor();
      await s.page.getByRole("button", { name: "More" }).click();
      assert.equal(await s.page.getByRole("menuitemcheckbox", { name: "Sound" }).getAttribute("aria-checked"), "false");
      assert.equal(await s.page.evaluate(() => localStorage.getItem("tarnis.sound")), "on");
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("offers the More menu's picture settings, the keyboard lock, the statistics and the Host's tools, and hears only while the stage is seen", async () => {
    const ready = {
      type: "ready", ceiling: 3, controlling: true, transport: "Relay + Noise", encoder: "x264",
      screens: [{ name: "DISPLAY1", width: 640, height: 360, x: 0, y: 0 }],
      features: ["video2", "cursor", "keyScan", "text", "control", "audio", "tools"], videoCodecs: ["h264"],
      tools: ["flushDns", "taskManager", "registryEditor"],
    };
    const s = await viewOn({ events: [ready] });
    const more = () => s.page.getByRole("button", { name: "More" }).click();
    const calls = (command) => s.page.evaluate((c) => window.viewPage.calls.filter((x) => x.command === c).map((x) => x.args), command);
    try {
      await s.feed("one", RED);
      await s.page.getByLabel("Live desktop of Reception PC").waitFor({ state: "visible" });

      // Neither menu has its button's tooltip over it, and each keeps within the window.
      assert.deepEqual(s.page.viewportSize(), { width: 1280, height: 800 });
      await menuHolds(s.page, "More", "More session controls");
      await menuHolds(s.page, "Tools", "Remote tools");

      // The overlay names the path the frames took: Chromium decodes in software.
      await more();
      await s.page.getByRole("menuitemcheckbox", { name: "Stream statistics" }).click();
      const overlay = s.page.getByRole("status", { name: "Stream statistics" });
      await overlay.getByText(/^H\.264 \(software encoder\)$/).waitFor();
      await overlay.getByText("Screen 1 · Quality: Auto").waitFor();
      await overlay.getByText("Relay + Noise").waitFor();

      // A frame rate limit is stored and reaches the Host as the next picture configuration.
      await more();
      await s.page.getByRole("combobox", { name: "Maximum frame rate" }).selectOption("30");
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "send_command" && c.args.command.type === "videoConfig" && c.args.command.maxFps === 30));
      assert.equal(await s.page.evaluate(() => localStorage.getItem("tarnis.maxFps")), "30");
      assert.deepEqual((await s.sent("videoConfig")).at(-1).command, { type: "videoConfig", quality: "auto", maxFps: 30, cursor: true, paused: false });
      // A select leaves the menu open.
      await s.page.getByRole("combobox", { name: "Stream quality" }).selectOption("sharp");
      await overlay.getByText("Screen 1 · Sharp (clarity)").waitFor();
      await shot(s.page, "live-session-statistics");

      // The keyboard lock, on by default: off gives the keyboard back, on claims it for the stage;
      // the hint under the picture follows it.
      const hint = s.page.locator(".keyboard-hint");
      assert.equal(await hint.textContent(), "Keyboard locked to this session: Windows shortcuts go to the remote PC · Ctrl+Alt+Home releases it");
      await s.page.getByRole("menuitemcheckbox", { name: "Keyboard locked" }).click();
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "capture_keys" && c.args.release === "s1"));
      assert.equal(await s.page.evaluate(() => localStorage.getItem("tarnis.keyboardLock")), "off");
      assert.equal(await hint.textContent(), "Press Ctrl+Alt+Home to release the keyboard");
      const before = (await calls("capture_keys")).length;
      await more();
      await s.page.getByRole("menuitemcheckbox", { name: "Lock keyboard" }).click();
      await s.page.waitForFunction((n) => window.viewPage.calls.filter((c) => c.command === "capture_keys").length > n, before);
      assert.deepEqual((await calls("capture_keys")).slice(before).filter((a) => a.session === "s1").at(-1), { session: "s1", stage: true });
      assert.equal(await s.page.evaluate(() => document.activeElement?.classList.contains("live-stage")), true);
      // Ctrl+Alt+Home releases it: the menu says so until a press on the picture takes it again.
      await s.page.keyboard.press("Control+Alt+Home");
      await more();
      await s.page.getByRole("menuitemcheckbox", { name: "Keyboard released" }).waitFor();
      await s.page.keyboard.press("Escape");
      const at = await s.page.getByLabel("Live desktop of Reception PC").boundingBox();
      await s.page.mouse.click(at.x + 5, at.y + 5);
      await more();
      await s.page.getByRole("menuitemcheckbox", { name: "Keyboard locked" }).waitFor();
      await s.page.keyboard.press("Escape");

      // The tools the session offers: no elevated ones without Elevate.
      await s.page.getByRole("button", { name: "Tools" }).click();
      const tools = s.page.getByRole("menu", { name: "Remote tools" });
      assert.deepEqual(await tools.getByRole("menuitem").allTextContents(), ["Flush DNS cache", "Task Manager"]);
      assert.deepEqual(await tools.getByRole("group").evaluateAll((gs) => gs.map((g) => g.getAttribute("aria-label"))), ["Quick fixes", "Windows tools"]);
      await shot(s.page, "live-session-tools");
      await tools.getByRole("menuitem", { name: "Flush DNS cache" }).click();
      const status = s.page.locator(".live-status");
      await status.getByText("Starting Flush DNS cache…").waitFor();
      assert.deepEqual((await s.sent("runTool")).map((a) => a.command), [{ type: "runTool", tool: "flushDns" }]);
      await s.page.evaluate(() => window.viewPage.deliver("session-event", { sessionId: "s1", event: { type: "toolResult", tool: "flushDns", value: null } }));
      await status.getByText("DNS cache flushed on the remote computer").waitFor();

      // Sound pulls run while the stage is in sight, stop when it leaves, and come back with it.
      await more();
      await s.page.getByRole("menuitemcheckbox", { name: "Sound" }).click();
      await s.page.evaluate(() => window.viewPage.deliver("session-event", { sessionId: "s1", event: { type: "audioResult", on: true } }));
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "next_audio"));
      await s.page.evaluate(() => { document.querySelector(".live-stage").style.transform = "translateY(4000px)"; });
      // The pulls end: once one in flight has answered, none follows however long the page waits.
      const pulls = () => s.page.evaluate(() => window.viewPage.calls.filter((c) => c.command === "next_audio").length);
      let seen = await pulls();
      for (let settled = 0; settled < 10;) {
        await s.page.waitForTimeout(100);
        const now = await pulls();
        settled = now === seen ? settled + 1 : 0;
        seen = now;
      }
      await s.page.evaluate(() => { document.querySelector(".live-stage").style.transform = ""; });
      await s.page.waitForFunction((n) => window.viewPage.calls.filter((c) => c.command === "next_audio").length > n, seen);
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("tiles two screens and, after a layout change, takes input only on the screen whose new layout is shown", async () => {
    const screens = [hd(0), hd(1920)];
    const ready = {
      type: "ready", ceiling: 3, controlling: true, transport: "Relay", encoder: "H.264", screens,
      features: ["video2", "cursor", "keyScan", "text", "control", "screens2", "layoutAck"], videoCodecs: ["h264"],
    };
    const s = await viewOn({ events: [ready], screens: [0, 1] });
    try {
      await s.feed("0", RED);
      await s.feed("1", RED);
      const first = s.page.getByLabel("Live desktop of Reception PC, Screen 1");
      const second = s.page.getByLabel("Live desktop of Reception PC, Screen 2");
      await first.waitFor({ state: "visible" });
      await second.waitFor({ state: "visible" });
      assert.deepEqual(await s.box(s.page.locator(".screen-grid")), [1000, 281]);
      assert.deepEqual(await s.box(s.page.locator('.live-frame[data-screen="0"]')), [494, 275]);
      assert.deepEqual(await s.box(s.page.locator('.live-frame[data-screen="1"]')), [494, 275]);
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "view_screens"));
      const streamed = await s.page.evaluate(() => window.viewPage.calls.filter((c) => c.command === "view_screens").map((c) => c.args));
      assert.deepEqual(streamed.at(-1), { id: "s1", screens: [0, 1] });
      await shot(s.page, "live-session-two-screens");

      const clickOn = async (tile) => {
        const at = await tile.boundingBox();
        await s.page.mouse.click(at.x + at.width / 2, at.y + at.height / 2);
      };
      const downs = async () => (await s.sent("pointer")).filter((a) => a.command.button === 1 && a.command.down).map((a) => a.screen);
      // Both screens drew a frame of layout 0: each takes its click.
      await s.page.locator(".session-wait").waitFor({ state: "detached" });
      await clickOn(first);
      await clickOn(second);
      await s.page.waitForFunction(() => window.viewPage.calls.filter((c) => c.command === "send_command" && c.args.command.type === "pointer" && c.args.command.down).length >= 2);
      assert.deepEqual(await downs(), [0, 1]);

      // Layout 1: Screen 2 draws its first frame behind the marker, Screen 1 has not yet.
      await s.page.evaluate((screens) => window.viewPage.deliver("session-event", { sessionId: "s1", event: { type: "screens", screens, selected: 0, layout: 1 } }), screens);
      await s.feed("1", [marker(1), ...RED]);
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "send_command" && c.args.command.type === "layoutSeen" && c.args.command.layout === 1));
      assert.deepEqual((await s.sent("layoutSeen")).map((a) => a.command), [{ type: "layoutSeen", layout: 0 }, { type: "layoutSeen", layout: 1, screen: 1 }]);
      await clickOn(first);
      await clickOn(second);
      await s.page.waitForFunction(() => window.viewPage.calls.filter((c) => c.command === "send_command" && c.args.command.type === "pointer" && c.args.command.down).length >= 3);
      assert.deepEqual(await downs(), [0, 1, 1]);
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("keeps the Manage panel and the section it shows while input waits for a new layout or the desktop is out of reach, and closes it with control", async () => {
    const screens = [{ name: "DISPLAY1", width: 640, height: 360, x: 0, y: 0 }];
    const ready = {
      type: "ready", ceiling: 67, controlling: true, transport: "Relay", encoder: "H.264", screens,
      features: ["video2", "cursor", "keyScan", "text", "control", "layoutAck", "manage"], videoCodecs: ["h264"],
    };
    const s = await viewOn({ events: [ready] });
    try {
      await s.feed("one", RED);
      await s.page.locator(".session-wait").waitFor({ state: "detached" });
      const hint = s.page.locator(".keyboard-hint");
      await hint.waitFor();
      await s.page.getByRole("button", { name: "More" }).click();
      await s.page.getByRole("menuitemcheckbox", { name: "Manage" }).click();
      const panel = s.page.getByRole("complementary", { name: "Manage this PC" });
      await panel.getByRole("tab", { name: "Services" }).click();
      await panel.getByLabel("Search services").fill("spooler");
      const kept = async (why) => {
        assert.equal(await panel.getByRole("tab", { name: "Services" }).getAttribute("aria-selected"), "true", why);
        assert.equal(await panel.getByLabel("Search services").inputValue(), "spooler", why);
      };
      const deliver = (event) => s.page.evaluate((event) => window.viewPage.deliver("session-event", { sessionId: "s1", event }), event);

      // A new layout holds input back until its first frame is drawn; the panel stays as it was.
      await deliver({ type: "screens", screens, selected: 0, layout: 1 });
      await hint.waitFor({ state: "detached" });
      await kept("while the new layout is not yet drawn");
      await s.feed("one", [marker(1), ...RED]);
      await hint.waitFor();
      await kept("once the new layout is drawn");

      // So does a remote desktop out of reach for a while.
      await deliver({ type: "desktopUnavailable", reason: "locked" });
      await hint.waitFor({ state: "detached" });
      await kept("while the remote desktop is out of reach");

      // Control taken away closes it.
      await deliver({ type: "controlState", controlling: false });
      await panel.waitFor({ state: "detached" });
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });
});
