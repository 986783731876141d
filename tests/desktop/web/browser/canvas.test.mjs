// The session canvas alone in Chromium on a stand-in of the native side: the
// engine's H.264 frames drawn, the technician's click, keys and the keyboard
// claim sent as the Host expects them, and input held back while a layout waits.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./shell.mjs";
import { canvasPage, encodedFrames } from "./session-pages.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const READY = { type: "ready", features: ["video2", "cursor", "keyScan", "text"], videoCodecs: ["h264"] };
const props = (o = {}) => ({
  sessionId: "s1", label: "Reception PC", screens: [{ index: null }],
  layout: { sizing: "fit", blocked: [], epoch: 0 }, inputEnabled: true, soundOn: false, ...o,
});

async function sessionPage({ decoder = true } = {}) {
  const { page, problems, close } = await canvasPage(browser, decoder ? undefined : () => { delete window.VideoDecoder; });
  // The first half of the frames: the red square.
  const frames = encodedFrames(640, 360, 30, 30).slice(0, 15).map((f) => Array.from(f));
  await page.evaluate(([frames, ready, props]) => {
    const p = window.canvasPage;
    p.replies = { session_view: { events: [ready] }, keyboard_platform: { macKeyboard: false }, capture_keys: true };
    p.frames.push(...frames.map((f) => Uint8Array.from(f)));
    p.mount(props);
  }, [frames, READY, props()]);
  const calls = (command) => page.evaluate((c) => window.canvasPage.calls.filter((x) => x.command === c).map((x) => x.args), command);
  const sent = async (type) => (await calls("send_command")).filter((a) => a.command.type === type);
  return { page, problems, close, calls, sent };
}

describe("the session canvas", () => {
  it("draws the Host's frames and tells the Host the picture it wants", async () => {
    const s = await sessionPage();
    try {
      const canvas = s.page.getByLabel("Live desktop of Reception PC");
      await canvas.waitFor({ state: "visible" });
      await s.page.waitForFunction(() => document.querySelector("canvas").width === 640);
      const reds = await s.page.evaluate(() => {
        const c = document.querySelector("canvas");
        const row = c.getContext("2d").getImageData(0, Math.round(c.height / 3 + c.height / 8), c.width, 1).data;
        let n = 0;
        for (let i = 0; i < row.length; i += 4) if (row[i] > 200 && row[i + 1] < 60 && row[i + 2] < 60) n++;
        return n;
      });
      assert.ok(reds > 40, `${reds} red pixels`);
      const next = await s.calls("next_video");
      assert.deepEqual(next[0], { id: "s1", screen: null });
      assert.deepEqual((await s.sent("videoFormat")).map((a) => a.command), [{ type: "videoFormat", h264: true }]);
      assert.deepEqual((await s.sent("videoConfig"))[0].command, { type: "videoConfig", quality: "auto", maxFps: 60, cursor: true, paused: false });
      // The statistics of the first tile, every second, name the decoder path.
      await s.page.waitForFunction(() => window.canvasPage.events.some((e) => e.stats?.fps > 0));
      const stats = await s.page.evaluate(() => window.canvasPage.events.find((e) => e.stats?.fps > 0));
      assert.match(stats.frameLabel, /^H\.264 \(software encoder\)/);
      assert.ok(stats.stats.mbps > 0, JSON.stringify(stats));
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("sends a click at its point, a key with its scan code, and claims the keyboard on the press", async () => {
    const s = await sessionPage();
    try {
      const canvas = s.page.getByLabel("Live desktop of Reception PC");
      await canvas.waitFor({ state: "visible" });
      const box = await canvas.boundingBox();
      await s.page.mouse.click(box.x + box.width / 4, box.y + box.height * 3 / 4);
      await s.page.keyboard.press("a");
      await s.page.waitForFunction(() => window.canvasPage.calls.some((c) => c.command === "send_command" && c.args.command.type === "key" && !c.args.command.down));
      const buttons = (await s.sent("pointer")).filter((a) => a.command.button === 1);
      assert.deepEqual(buttons.map((a) => [a.command.down, a.screen]), [[true, null], [false, null]]);
      assert.ok(Math.abs(buttons[0].command.x - 16384) < 200 && Math.abs(buttons[0].command.y - 49151) < 200, JSON.stringify(buttons[0]));
      assert.deepEqual((await s.sent("key")).map((a) => a.command), [
        { type: "key", code: 65, scan: 30, extended: false, down: true },
        { type: "key", code: 65, scan: 30, extended: false, down: false },
      ]);
      assert.ok((await s.calls("capture_keys")).some((a) => a.session === "s1" && a.stage === true));
      // Ctrl+Alt+Home gives the keyboard back and leaves the picture.
      await s.page.keyboard.press("Control+Alt+Home");
      await s.page.waitForFunction(() => window.canvasPage.calls.some((c) => c.command === "capture_keys" && c.args.release === "s1"));
      assert.equal(await s.page.evaluate(() => document.querySelector(".live-stage").contains(document.activeElement)), false);
      // Control and Alt went down before Home: they are released with it, Home itself never sent.
      const keys = (await s.sent("key")).map((a) => a.command);
      assert.deepEqual(keys.slice(2).map((k) => `${k.down ? "+" : "-"}${k.code}`).sort(), ["+17", "+18", "-17", "-18"]);
    } finally {
      await s.close();
    }
  });

  it("falls back to JPEG stills when the page cannot decode H.264, and draws them", async () => {
    const s = await sessionPage({ decoder: false });
    try {
      await s.page.waitForFunction(() => window.canvasPage.calls.some((c) => c.command === "send_command" && c.args.command.type === "videoFormat"));
      assert.deepEqual((await s.sent("videoFormat")).map((a) => a.command), [{ type: "videoFormat", h264: false }]);
      // The Host switched to JPEG: a blue still made by the page's own encoder.
      await s.page.evaluate(async () => {
        const c = document.createElement("canvas");
        c.width = 320, c.height = 200;
        const g = c.getContext("2d");
        g.fillStyle = "rgb(0, 0, 255)";
        g.fillRect(0, 0, 320, 200);
        const blob = await new Promise((r) => c.toBlob(r, "image/jpeg", 0.9));
        window.canvasPage.frames.push(new Uint8Array(await blob.arrayBuffer()));
      });
      await s.page.waitForFunction(() => document.querySelector("canvas[data-screen]").width === 320);
      const [r, g, b] = await s.page.evaluate(() => Array.from(document.querySelector("canvas[data-screen]").getContext("2d").getImageData(160, 100, 1, 1).data));
      assert.ok(b > 200 && r < 40 && g < 40, `${r}, ${g}, ${b}`);
      assert.equal((await s.sent("videoFormat")).length, 1);
    } finally {
      await s.close();
    }
  });

  it("scrolls a screen shown at its actual size when the pointer rests at the stage's edge", async () => {
    const s = await sessionPage();
    try {
      await s.page.getByLabel("Live desktop of Reception PC").waitFor({ state: "visible" });
      await s.page.evaluate((p) => window.canvasPage.mount(p), props({
        screens: [{ index: null, style: { left: 0, top: 0, width: 1600, height: 900 } }],
        layout: { sizing: "actual", blocked: [], epoch: 0 },
      }));
      const stage = await s.page.locator(".live-stage").boundingBox();
      await s.page.mouse.move(stage.x + stage.width / 2, stage.y + stage.height / 2);
      const before = (await s.sent("pointer")).length;
      await s.page.mouse.move(stage.x + stage.width - 2, stage.y + stage.height / 2);
      await s.page.waitForFunction(() => document.querySelector(".live-stage").scrollLeft > 50);
      assert.equal(await s.page.evaluate(() => document.querySelector(".live-stage").scrollTop), 0);
      // The remote pointer stays under the local one as the picture moves.
      const moves = (await s.sent("pointer")).slice(before + 1);
      assert.ok(moves.length > 0 && moves.at(-1).command.x > moves[0].command.x, JSON.stringify(moves.map((m) => m.command.x)));
    } finally {
      await s.close();
    }
  });

  it("drops input while the layout waits for its acknowledgement, and gives the keyboard back when control goes", async () => {
    const s = await sessionPage();
    try {
      const canvas = s.page.getByLabel("Live desktop of Reception PC");
      await canvas.waitFor({ state: "visible" });
      await s.page.evaluate((p) => window.canvasPage.mount(p), props({ layout: { sizing: "fit", blocked: ["one"], epoch: 1 } }));
      const box = await canvas.boundingBox();
      await s.page.mouse.click(box.x + 10, box.y + 10);
      await s.page.keyboard.press("b");
      await s.page.waitForTimeout(100);
      assert.deepEqual((await s.sent("pointer")).filter((a) => a.command.button === 1), []);
      assert.deepEqual(await s.sent("key"), []);
      await s.page.evaluate((p) => window.canvasPage.mount(p), props({ inputEnabled: false }));
      await s.page.waitForFunction(() => window.canvasPage.calls.some((c) => c.command === "capture_keys" && c.args.release === "s1"));
      // The Host ended the session: the picture goes.
      await s.page.evaluate(() => window.canvasPage.deliver("session-event", { sessionId: "s1", event: { type: "ended" } }));
      await canvas.waitFor({ state: "hidden" });
    } finally {
      await s.close();
    }
  });
});
