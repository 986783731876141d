// A page with the session view's frame renderer bundled into it, and frames of the
// engine's encoder to feed it.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ROOT } from "./shell.mjs";

const FRAMES = process.env.VELMORA_H264_FRAMES ?? `${ROOT}build/tools/h264frames/velmora-h264-frames`;
const ORIGIN = "http://renderer.localhost";

// The frames as the Host sends them, each a whole packet with its header.
export function encodedFrames(width, height, count, fps) {
  const dir = mkdtempSync(join(tmpdir(), "velmora-frames-"));
  try {
    execFileSync(FRAMES, [String(width), String(height), String(count), String(fps), `${dir}/frames.bin`]);
    const all = readFileSync(`${dir}/frames.bin`);
    const frames = [];
    for (let at = 0; at + 4 <= all.length;) {
      const n = all.readUInt32LE(at);
      frames.push(all.subarray(at + 4, at + 4 + n));
      at += 4 + n;
    }
    return frames;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

let bundle;
async function rendererBundle() {
  if (bundle) return bundle;
  const require = createRequire(`${ROOT}desktop/web/package.json`);
  const { build } = await import(require.resolve("vite"));
  const out = mkdtempSync(join(tmpdir(), "velmora-renderer-"));
  try {
    await build({
      configFile: false, logLevel: "silent", root: `${ROOT}desktop/web`,
      build: {
        outDir: out, emptyOutDir: true, minify: false, write: true,
        lib: { entry: `${ROOT}desktop/web/src/lib/session/frameRenderer.ts`, formats: ["iife"], name: "VelmoraRenderer", fileName: () => "renderer.js" },
      },
    });
    bundle = readFileSync(`${out}/renderer.js`, "utf8");
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
  return bundle;
}

// A secure page (WebCodecs needs one: *.localhost is) with a canvas and the renderer.
export async function rendererPage(browser) {
  const script = await rendererBundle();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === "/renderer.js") return route.fulfill({ contentType: "text/javascript", body: script });
    return route.fulfill({ contentType: "text/html", body: '<!doctype html><meta charset="utf-8"><canvas></canvas><script src="/renderer.js"></script>' });
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(`${ORIGIN}/`);
  await page.waitForFunction(() => window.VelmoraRenderer !== undefined);
  return { page, problems, close: () => context.close() };
}
