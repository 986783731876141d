// The session view's frame renderer against a bare WebCodecs VideoDecoder on the same
// H.264 frames of the engine's encoder, in the same Chromium page and run.
//   node bench/web/renderer_bench.mjs [--frames N]
// Target: at 1920 × 1080 and 60 frames a second, frames drawn per second at least
// 0.98 × the frames per second the bare decoder puts out; exits 1 when it is missed.
// The time per frame is printed beside it, judged no more: Chromium without a GPU is
// not the program's webview, and glass_bench measures the real Viewer window's time.
import { launchBrowser } from "../../tests/desktop/web/browser/shell.mjs";
import { encodedFrames, rendererPage } from "../../tests/desktop/web/browser/session-pages.mjs";

const USAGE = `usage: renderer_bench.mjs [--frames N]

Draws N H.264 frames of 1920 x 1080 at 60 a second (300 unless told) through the
session view's frame renderer and through a bare WebCodecs VideoDecoder, in one
Chromium page, and prints both rates; exits 1 when the renderer draws fewer than
0.98 times the frames a second the decoder puts out. It needs velmora-h264-frames
built in build/.

  --frames N   how many frames, at least 10
  --help       this text
`;
const args = process.argv.slice(2);
if (args.includes("--help") || args.includes("-h")) {
  process.stdout.write(USAGE);
  process.exit(0);
}
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--frames") {
    i++;
    continue;
  }
  process.stderr.write(`renderer_bench.mjs: unknown option ${args[i]}\n${USAGE}`);
  process.exit(2);
}
const at = process.argv.indexOf("--frames");
const count = at > 0 ? Number(process.argv[at + 1]) : 300;
if (!Number.isInteger(count) || count < 10) {
  console.error("renderer_bench: --frames takes a whole number of at least 10");
  process.exit(2);
}

const frames = encodedFrames(1920, 1080, count, 60).map((f) => Buffer.from(f).toString("base64"));
const browser = await launchBrowser();
try {
  const { page, problems, close } = await rendererPage(browser);
  const result = await page.evaluate(async (encoded) => {
    const { FrameRenderer, browserPlatform } = window.VelmoraRenderer;
    const packets = encoded.map((b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
    const HEADER = 26;
    const info = (p) => ({ key: (p[5] & 1) !== 0, timestamp: Number(new DataView(p.buffer, p.byteOffset).getBigUint64(18, true)) });
    const codec = (() => {
      const d = packets[0].subarray(HEADER);
      for (let n = 0; n + 6 < d.length; n++) {
        if (d[n] === 0 && d[n + 1] === 0 && d[n + 2] === 1 && (d[n + 3] & 31) === 7) {
          return "avc1." + [d[n + 4], d[n + 5], d[n + 6]].map((v) => v.toString(16).padStart(2, "0")).join("");
        }
      }
      throw new Error("no parameter set");
    })();
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const paced = async (each, fps) => {
      const start = performance.now();
      for (let i = 0; i < packets.length; i++) {
        const due = start + (i * 1000) / fps;
        const wait = due - performance.now();
        if (wait > 0) await sleep(wait);
        await each(packets[i], i);
      }
    };

    // The bare decoder: the same back-pressure as the renderer's pull loop (fewer than 3 queued).
    const bare = async (fps) => {
      let outputs = 0, last = 0, waiting = null;
      const decoder = new VideoDecoder({
        output: (frame) => { frame.close(); outputs++; last = performance.now(); waiting?.(); },
        error: (e) => { throw e; },
      });
      decoder.configure({ codec, codedWidth: 1920, codedHeight: 1080, optimizeForLatency: true, hardwareAcceleration: "no-preference" });
      const start = performance.now();
      const feed = async (p) => {
        while (decoder.decodeQueueSize >= 3) await new Promise((r) => { waiting = r; });
        const { key, timestamp } = info(p);
        decoder.decode(new EncodedVideoChunk({ type: key ? "key" : "delta", timestamp, data: p.subarray(HEADER) }));
      };
      if (fps) await paced(feed, fps); else for (const p of packets) await feed(p);
      await decoder.flush();
      decoder.close();
      return { outputs, seconds: (last - start) / 1000 };
    };

    const renderer = async (fps) => {
      const canvas = document.createElement("canvas");
      document.body.append(canvas);
      let drawn = 0, last = 0;
      const r = new FrameRenderer(canvas, {
        presented: () => { drawn++; last = performance.now(); },
        fallback: (reason) => { throw new Error(reason); },
        keyframe: () => {},
      }, browserPlatform(), async () => "no-preference");
      await r.prepare();
      const start = performance.now();
      const feed = async (p) => { await r.wait(); r.push(p); };
      if (fps) await paced(feed, fps); else for (const p of packets) await feed(p);
      // Until every frame was drawn or dropped.
      let handled = 0;
      for (let idle = 0; idle < 50 && handled < packets.length; idle++) {
        await sleep(10);
        const s = r.stats();
        handled += s.rendered + s.dropped;
      }
      r.dispose();
      canvas.remove();
      return { drawn, seconds: (last - start) / 1000 };
    };

    // Once each to warm up, then measured.
    await bare(0);
    await renderer(0);
    const bareFast = await bare(0);
    const rendererFast = await renderer(0);
    const barePaced = await bare(60);
    const rendererPaced = await renderer(60);
    return { bareFast, rendererFast, barePaced, rendererPaced };
  }, frames);
  await close();
  if (problems.length) throw new Error(problems.join("\n"));
  const perFrame = (r, n) => (r.seconds * 1000) / n;
  const bareMs = perFrame(result.bareFast, result.bareFast.outputs);
  const rendererMs = perFrame(result.rendererFast, count);
  const bareFps = result.barePaced.outputs / result.barePaced.seconds;
  const drawnFps = result.rendererPaced.drawn / result.rendererPaced.seconds;
  const timeRatio = rendererMs / bareMs;
  const rateRatio = drawnFps / bareFps;
  console.log(`bare VideoDecoder: ${bareMs.toFixed(2)} ms a frame; paced at 60 fps: ${bareFps.toFixed(1)} frames a second`);
  console.log(`renderer: ${rendererMs.toFixed(2)} ms a frame (${result.rendererFast.drawn} of ${count} drawn); paced: ${drawnFps.toFixed(1)} frames drawn a second`);
  console.log(`time per frame, renderer / bare: ${timeRatio.toFixed(3)} (not judged: glass_bench has the real window's)`);
  console.log(`frames a second at 1920 x 1080, 60 fps, drawn / decoded: ${rateRatio.toFixed(3)} (target at least 0.98)`);
  process.exitCode = rateRatio >= 0.98 ? 0 : 1;
} finally {
  await browser.close();
}
