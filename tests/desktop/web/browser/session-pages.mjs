// Pages with pieces of the session view bundled into them (the frame renderer, the
// sound, the whole canvas, the whole view), and frames of the engine's encoder to feed them.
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

// These pages leave the renderer's picture module out (its import answers no addresses): they
// draw decoded pictures whole, with drawImage.
const withoutPictureModules = {
  name: "without-picture-modules",
  resolveId: (source) => (source === "virtual:picture-modules" ? "\0virtual:picture-modules" : null),
  load: (id) => (id === "\0virtual:picture-modules" ? "export const simd = undefined;\nexport const plain = undefined;\n" : null),
};

const bundles = new Map();
// `entry` bundled for a page as one script that sets `name` on the window.
async function pageBundle(entry, name) {
  if (bundles.has(entry)) return bundles.get(entry);
  const require = createRequire(`${ROOT}desktop/web/package.json`);
  const { build } = await import(require.resolve("vite"));
  const preset = await import(require.resolve("@preact/preset-vite"));
  const preact = preset.preact ?? preset.default.preact ?? preset.default;
  const out = mkdtempSync(join(tmpdir(), "velmora-page-"));
  try {
    await build({
      configFile: false, logLevel: "silent", root: `${ROOT}desktop/web`, plugins: [preact(), withoutPictureModules],
      // An entry outside the front-end's folder takes Preact from the front-end's packages.
      resolve: { alias: [{ find: /^preact(\/.*)?$/, replacement: `${ROOT}desktop/web/node_modules/preact$1` }] },
      build: {
        outDir: out, emptyOutDir: true, minify: false, write: true,
        lib: { entry, formats: ["iife"], name, fileName: () => "page.js" },
      },
    });
    bundles.set(entry, readFileSync(`${out}/page.js`, "utf8"));
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
  return bundles.get(entry);
}

// A secure page (WebCodecs needs one: *.localhost is) with a canvas and the renderer.
export async function rendererPage(browser) {
  return scriptPage(browser, await pageBundle(`${ROOT}desktop/web/src/lib/session/frameRenderer.ts`, "VelmoraRenderer"), undefined,
    "<canvas></canvas>", () => window.VelmoraRenderer !== undefined);
}

// The session view's sound player and pull loop.
export async function soundPage(browser) {
  return scriptPage(browser, await pageBundle(`${ROOT}desktop/web/src/lib/session/sound.ts`, "VelmoraSound"), undefined,
    "<p>sound</p>", () => window.VelmoraSound !== undefined);
}

// The session canvas alone on a stand-in bridge (canvas-page.tsx), on a stage of 800 × 450.
// `prepare` runs in the page before any of its scripts.
export async function canvasPage(browser, prepare) {
  const here = new URL(".", import.meta.url).pathname;
  return scriptPage(browser, await pageBundle(`${here}canvas-page.tsx`, "VelmoraCanvasPage"), prepare,
    `<style>.live-stage { position: relative; width: 800px; height: 450px; } .live-frame { position: relative; width: 100%; height: 100%; }</style><div id="root"></div>`,
    () => window.canvasPage !== undefined);
}

// The whole session view with the real canvas on a stand-in bridge (view-page.tsx).
export async function viewPage(browser) {
  const here = new URL(".", import.meta.url).pathname;
  return scriptPage(browser, await pageBundle(`${here}view-page.tsx`, "VelmoraViewPage"), undefined,
    `<div id="root"></div>`, () => window.viewPage !== undefined);
}

// The run-once support and standalone Host view on a stand-in bridge (host-page.tsx), in a
// window the size of the program's main window, its timers and clock the test's (from `time`).
export async function hostPage(browser, time) {
  const here = new URL(".", import.meta.url).pathname;
  return scriptPage(browser, await pageBundle(`${here}host-page.tsx`, "VelmoraHostPage"), undefined,
    `<div id="root"></div>`, () => window.hostPage !== undefined, { viewport: { width: 520, height: 760 }, time });
}

// The installed Host's status window on a stand-in bridge (installed-host-page.tsx), in a window
// the size of the program's main window.
export async function installedHostPage(browser) {
  const here = new URL(".", import.meta.url).pathname;
  return scriptPage(browser, await pageBundle(`${here}installed-host-page.tsx`, "VelmoraInstalledHostPage"), undefined,
    `<div id="root"></div>`, () => window.installedHostPage !== undefined, { viewport: { width: 520, height: 760 } });
}

// The enrolment of a pending PC on a stand-in bridge (enrol-page.tsx).
export async function enrolPage(browser) {
  const here = new URL(".", import.meta.url).pathname;
  return scriptPage(browser, await pageBundle(`${here}enrol-page.tsx`, "VelmoraEnrolPage"), undefined,
    `<div id="root"></div>`, () => window.enrolPage !== undefined);
}

async function scriptPage(browser, script, prepare, body, loaded, { viewport = { width: 1280, height: 800 }, time } = {}) {
  const context = await browser.newContext({ viewport });
  if (prepare) await context.addInitScript(prepare);
  if (time !== undefined) await context.clock.install({ time });
  await context.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === "/page.js") return route.fulfill({ contentType: "text/javascript", body: script });
    return route.fulfill({ contentType: "text/html", body: `<!doctype html><meta charset="utf-8">${body}<script src="/page.js"></script>` });
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(`${ORIGIN}/`);
  await page.waitForFunction(loaded);
  return { page, problems, context, close: () => context.close() };
}
