// A WebM video as a browser's MediaRecorder writes it, made by Debian's Chromium from a canvas:
// clusters of unknown size and blocks without durations, no cues, no duration. Frame n is filled
// with the colour of frame n of colour_video.hpp, painted at `fps`, so the video holds what a
// recording of a session's canvas holds.
//   node media_recorder_webm.mjs OUT vp8|vp9 opaque|alpha FRAMES FPS
import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";

const [out, codec, surface, frames, fps] = process.argv.slice(2);
const require = createRequire(new URL("../../../desktop/web/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const browser = await chromium.launch({
  executablePath: process.env.VELMORA_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
try {
  const page = await browser.newPage();
  const made = await page.evaluate(async ({ codec, alpha, frames, fps }) => {
    const canvas = document.createElement("canvas");
    canvas.width = 160;
    canvas.height = 120;
    document.body.append(canvas);
    // An opaque canvas records as simple blocks; one with alpha as block groups with its alpha.
    const g = canvas.getContext("2d", { alpha });
    const mimeType = `video/webm;codecs=${codec}`;
    if (!MediaRecorder.isTypeSupported(mimeType)) throw new Error(`Chromium does not record ${mimeType}`);
    const recorder = new MediaRecorder(canvas.captureStream(fps), { mimeType, videoBitsPerSecond: 1_500_000 });
    const chunks = [];
    recorder.ondataavailable = (e) => chunks.push(e.data);
    const paint = (n) => {
      const k = n % 28;
      g.fillStyle = `rgb(${16 + 8 * k}, ${240 - 8 * k}, 128)`;
      g.fillRect(0, 0, canvas.width, canvas.height);
    };
    paint(0);
    recorder.start(1000);
    const start = performance.now();
    for (let n = 1; n < frames; n++) {
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, start + (n * 1000) / fps - performance.now())));
      paint(n);
    }
    // Time for the last frame to be captured before the recorder stops.
    await new Promise((resolve) => setTimeout(resolve, 500));
    await new Promise((resolve) => { recorder.onstop = resolve; recorder.stop(); });
    return [...new Uint8Array(await new Blob(chunks).arrayBuffer())];
  }, { codec, alpha: surface === "alpha", frames: Number(frames), fps: Number(fps) });
  writeFileSync(out, Uint8Array.from(made));
} finally {
  await browser.close();
}
