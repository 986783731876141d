// The session view's frame renderer alone in Chromium, on H.264 frames of the
// engine's own encoder (velmora-h264-frames): WebCodecs decodes them for real,
// the canvas shows the picture, and the decoder's acceleration is what the
// page's decoder accepts. The speed figures are the bench's (bench/web).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./shell.mjs";
import { rendererPage, encodedFrames } from "./session-pages.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe("the frame renderer in Chromium", () => {
  it("decodes the engine's H.264 through WebCodecs and draws the red, then the green square", async () => {
    const frames = encodedFrames(640, 360, 40, 30);
    const { page, close } = await rendererPage(browser);
    try {
      const result = await page.evaluate(async (frames) => {
        const { FrameRenderer } = window.VelmoraRenderer;
        const canvas = document.querySelector("canvas");
        const labels = [];
        const colours = [];
        // The square's colour: what the row through it holds besides the grey page.
        const pixel = () => {
          const data = canvas.getContext("2d").getImageData(0, Math.round(canvas.height / 3 + canvas.height / 8), canvas.width, 1).data;
          let red = 0, green = 0;
          for (let i = 0; i < data.length; i += 4) {
            if (data[i] > 200 && data[i + 1] < 60 && data[i + 2] < 60) red++;
            if (data[i + 1] > 200 && data[i] < 60 && data[i + 2] < 60) green++;
          }
          return red > 40 ? "red" : green > 40 ? "green" : "grey";
        };
        const renderer = new FrameRenderer(canvas, {
          presented: (label) => { labels.push(label); colours.push(pixel()); },
          fallback: (reason) => labels.push(`fallback ${reason}`),
          keyframe: () => labels.push("keyframe"),
        });
        const acceleration = await FrameRenderer.acceleration();
        await renderer.prepare();
        for (const b64 of frames) {
          await renderer.wait();
          renderer.push(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
          // Every frame drawn: a renderer left to itself draws only the newest.
          await new Promise((r) => setTimeout(r, 20));
        }
        await new Promise((r) => setTimeout(r, 200));
        return { acceleration, labels, colours, size: [canvas.width, canvas.height] };
      }, frames.map((f) => Buffer.from(f).toString("base64")));
      console.log(`acceleration the page accepts: ${result.acceleration}`);
      assert.deepEqual(result.size, [640, 360]);
      assert.ok(result.acceleration === "prefer-hardware" || result.acceleration === "no-preference", String(result.acceleration));
      assert.ok(!result.labels.some((l) => l.startsWith("fallback")), result.labels.join("; "));
      assert.ok(result.labels.length >= 30, `only ${result.labels.length} frames drawn`);
      assert.match(result.labels[0], /^H\.264 \(software encoder\)/);
      assert.equal(result.colours[0], "red");
      assert.equal(result.colours.at(-1), "green");
      assert.ok(!result.colours.includes("grey"), JSON.stringify(result.colours));
    } finally {
      await close();
    }
  });

  it("falls back to no preference for real when the hardware decoder refuses the stream", async () => {
    const frames = encodedFrames(320, 180, 6, 30);
    const { page, close } = await rendererPage(browser);
    try {
      const result = await page.evaluate(async (frames) => {
        const { FrameRenderer, browserPlatform } = window.VelmoraRenderer;
        const canvas = document.querySelector("canvas");
        const events = [];
        const configs = [];
        const platform = browserPlatform();
        const create = platform.createDecoder;
        platform.createDecoder = (init) => {
          const decoder = create(init);
          const configure = decoder.configure.bind(decoder);
          decoder.configure = (c) => { configs.push(c.hardwareAcceleration); configure(c); };
          return decoder;
        };
        // The page's answer as a PC with a hardware decoder gives it; Chromium here has none.
        const renderer = new FrameRenderer(canvas, {
          presented: (label) => events.push(label),
          fallback: (reason) => events.push(`fallback ${reason}`),
          keyframe: () => events.push("keyframe"),
        }, platform, async () => "prefer-hardware");
        await renderer.prepare();
        for (const b64 of [...frames, ...frames]) {
          await renderer.wait();
          renderer.push(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
          await new Promise((r) => setTimeout(r, 30));
        }
        await new Promise((r) => setTimeout(r, 200));
        return { events, configs };
      }, frames.map((f) => Buffer.from(f).toString("base64")));
      assert.equal(result.configs[0], "prefer-hardware", JSON.stringify(result));
      assert.equal(result.configs.at(-1), "no-preference", JSON.stringify(result));
      assert.ok(result.events.some((e) => e.startsWith("H.264 (software encoder)")), JSON.stringify(result.events));
      assert.ok(!result.events.some((e) => e.startsWith("fallback")), JSON.stringify(result.events));
    } finally {
      await close();
    }
  });
});

