// The real parts of a live session for browser tests: the development server as a process (the
// organisation's server and the relay), the development Host on an X display of the test's own
// (Xvfb, or Xorg with the dummy driver for two screens), a browser window on that display that
// paints what the Host shows, and the technician's sign-in through the server's approval page.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { authenticatorCode, chromium, desktopContext, DIST, makeTestCa, nativeSide, ROOT, SHOTS, WEBSITE_USER } from "./shell.mjs";

export const DEVSERVER = process.env.VELMORA_DEVSERVER ?? `${ROOT}build/tools/devserver/velmora-devserver`;
export const DEVHOST = process.env.VELMORA_DEVHOST ?? `${ROOT}build/tools/devhost/velmora-devhost`;

// A program of the test's, its output lines kept; `until` waits for a line that matches.
export function program(file, args, env = {}) {
  const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  const waiters = new Set();
  const take = (line) => {
    lines.push(line);
    for (const w of waiters) if (w.match.test(line)) { waiters.delete(w); w.resolve(line); }
  };
  createInterface({ input: child.stdout }).on("line", take);
  createInterface({ input: child.stderr }).on("line", take);
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(signal ?? code)));
  const until = (match) => {
    const seen = lines.find((l) => match.test(l));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      waiters.add({ match, resolve });
      exited.then((how) => reject(new Error(`${file} ended (${how}) before ${match}:\n${lines.join("\n")}`)));
    });
  };
  const stop = async () => { if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM"); return exited; };
  return { child, lines, until, stop, exited };
}

// An X server on a display number it picks itself.
async function startX(file, args) {
  const child = spawn(file, ["-displayfd", "3", ...args], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    child.stdio[3].on("data", (d) => { text += d; if (text.includes("\n")) resolve(`:${text.trim()}`); });
    child.on("exit", (code) => reject(new Error(`${file} ended (${code}) before it named its display`)));
  });
  return { display, stop: () => { child.kill("SIGTERM"); return new Promise((r) => child.on("exit", r)); } };
}

export const startXvfb = (width, height) => startX("Xvfb", ["-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-br"]);

// Xorg with the dummy driver as the Host's own tests start it: one 1920 × 1080 monitor, and a
// second one beside it once `addSecondMonitor` turned it on.
export async function startXorgDummy(dir) {
  return startX("Xorg", ["-nolisten", "tcp", "-noreset", "-novtswitch", "-sharevts", "-config",
    `${ROOT}tests/platform/support/xorg-dummy.conf`, "-logfile", join(dir, "xorg.log")]);
}

export async function addSecondMonitor(display, mode = "1920x1080") {
  const run = (args) => new Promise((resolve, reject) => {
    const child = spawn("xrandr", args, { env: { ...process.env, DISPLAY: display }, stdio: "ignore" });
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`xrandr ${args.join(" ")}: ${code}`))));
  });
  await run(["--addmode", "DUMMY1", mode]);
  await run(["--output", "DUMMY1", "--mode", mode, "--pos", "1920x0"]);
  await run(["--query"]);
}

// A PulseAudio server of the test's own, as the Host's tests start it: no configuration of the
// machine, one sink that plays into nothing (the default, whose monitor the Host captures), one
// socket in a folder of its own. `env` is what its clients need; `tone` plays a sine into the sink.
export async function startPulse() {
  const dir = mkdtempSync(join(tmpdir(), "velmora-web-pulse-"));
  mkdirSync(join(dir, "home"));
  mkdirSync(join(dir, "run"));
  const socket = join(dir, "native");
  const child = spawn("/usr/bin/pulseaudio", ["--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
    "--log-target=stderr", `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    "--load=module-null-sink sink_name=speakers format=float32le rate=48000 channels=2"],
  { env: { PATH: "/usr/bin:/bin", HOME: join(dir, "home"), XDG_RUNTIME_DIR: join(dir, "run") }, stdio: "ignore" });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  for (let i = 0; i < 100 && !existsSync(socket); i++) await new Promise((r) => setTimeout(r, 50));
  if (!existsSync(socket)) throw new Error("pulseaudio did not open its socket");
  const env = { PULSE_SERVER: `unix:${socket}`, PULSE_COOKIE: join(dir, "client-cookie") };
  // A 440 Hz tone at half scale for as long as it runs, fed to pacat as fast as it plays.
  const tone = () => {
    const second = Buffer.alloc(48000 * 2 * 4);
    for (let i = 0; i < 48000; i++) {
      const v = 0.5 * Math.sin((2 * Math.PI * 440 * i) / 48000);
      second.writeFloatLE(v, i * 8);
      second.writeFloatLE(v, i * 8 + 4);
    }
    const pacat = spawn("/usr/bin/pacat", ["--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2", "--device=speakers"],
      { env: { PATH: "/usr/bin:/bin", HOME: join(dir, "home"), ...env }, stdio: ["pipe", "ignore", "ignore"] });
    pacat.stdin.on("error", () => {});
    const feed = () => { while (pacat.stdin.write(second)) { /* until the pipe is full */ } };
    pacat.stdin.on("drain", feed);
    feed();
    return { stop: () => { pacat.stdin.destroy(); pacat.kill("SIGTERM"); } };
  };
  const stop = async () => {
    child.kill("SIGTERM");
    await exited;
    rmSync(dir, { recursive: true, force: true });
  };
  return { env, tone, stop };
}

// What the page does for a session, as `window.__session`: its events kept, and frames pulled
// through the ipc scheme and decoded with WebCodecs until the pixel at (x, y) is near `rgb`.
const PAGE_HELPERS = () => {
  const events = [];
  window.__VELMORA__.listen("session-event", ({ payload }) => events.push(payload));
  const codecOf = (annexB) => {
    for (let i = 0; i + 4 < annexB.length; i++) {
      const start = annexB[i] === 0 && annexB[i + 1] === 0 && annexB[i + 2] === 1;
      if (start && (annexB[i + 3] & 0x1f) === 7) {
        const hex = (b) => b.toString(16).padStart(2, "0");
        return `avc1.${hex(annexB[i + 4])}${hex(annexB[i + 5])}${hex(annexB[i + 6])}`;
      }
    }
    return null;
  };
  // A Host's screen stream, or (screen null) the session's one picture, as a watcher gets it.
  const pull = async (id, screen) => window.__VELMORA__.invokeRaw("next_video",
    JSON.stringify(screen === null ? { id } : { id, screen }), { "content-type": "application/json" });
  const isMagic = (f) => f.length > 26 && f[0] === 0x4b && f[1] === 0x5a && f[2] === 0x34 && f[3] === 0x48;
  let decoder = null, lastPixel = null, drawn = 0, failure = null, output = null;
  const at = { x: 0, y: 0 };
  const canvas = new OffscreenCanvas(1, 1);
  const seePixel = (frame) => {
    canvas.width = frame.displayWidth; canvas.height = frame.displayHeight;
    const g = canvas.getContext("2d", { willReadFrequently: true });
    g.drawImage(frame, 0, 0);
    lastPixel = [...g.getImageData(at.x, at.y, 1, 1).data.slice(0, 3)];
    drawn++;
    frame.close();
    output?.();
  };
  return {
    events,
    async waitForPixel(id, x, y, rgb, limitMs, screen = 0) {
      const near = (p) => p && p.every((v, i) => Math.abs(v - rgb[i]) < 48);
      const deadline = Date.now() + limitMs;
      Object.assign(at, { x, y });
      lastPixel = null;
      while (Date.now() < deadline && !failure) {
        const frame = await pull(id, screen);
        if (!(frame instanceof Uint8Array) || !isMagic(frame)) continue;
        const keyframe = (frame[5] & 1) === 1;
        const unit = frame.subarray(26);
        if (!decoder) {
          const codec = codecOf(unit);
          if (!keyframe || !codec) continue;
          decoder = new VideoDecoder({ output: seePixel, error: (e) => { failure = String(e); } });
          decoder.configure({ codec, optimizeForLatency: true });
          this.codec = codec;
        }
        // Each frame's picture before the next pull (a flush would ask for a key frame next).
        const shown = new Promise((resolve) => { output = resolve; setTimeout(resolve, 2000); });
        decoder.decode(new EncodedVideoChunk({ type: keyframe ? "key" : "delta", timestamp: 0, data: unit }));
        await shown;
        if (near(lastPixel)) break;
      }
      return { pixel: lastPixel, codec: this.codec, drawn, failure };
    },
  };
};

export const installSessionHelpers = (page) =>
  page.evaluate(PAGE_HELPERS.toString().replace(/^\(\) => /, "window.__session = (() => ") + ")();");

// A click of the page's session `sessionId`, sent as the page sends input at (x, y) of the Host's
// display of `width` × `height`, into an xev window there around that point: where xev says the
// press was, on the display's root, and its line.
export async function clickIntoXev(page, sessionId, display, [x, y], [width, height]) {
  const xev = program("xev", ["-display", display, "-geometry", `200x200+${x - 100}+${y - 100}`, "-event", "structure", "-event", "button"]);
  try {
    await xev.until(/^MapNotify event/);
    const at = { x: Math.round((x * 65535) / (width - 1)), y: Math.round((y * 65535) / (height - 1)) };
    await page.evaluate(async ([id, p]) => {
      const send = (command) => window.__VELMORA__.invoke("send_command", { id, command });
      await send({ type: "pointer", x: p.x, y: p.y, button: 0, down: false });
      await send({ type: "pointer", x: p.x, y: p.y, button: 1, down: true });
      await send({ type: "pointer", x: p.x, y: p.y, button: 1, down: false });
    }, [sessionId, at]);
    const line = await xev.until(/root:\(\d+,\d+\)/);
    if (!xev.lines.some((l) => l.startsWith("ButtonPress event"))) throw new Error(`xev saw no press:\n${xev.lines.join("\n")}`);
    const [, rx, ry] = /root:\((\d+),(\d+)\)/.exec(line);
    return { x: Number(rx), y: Number(ry), line };
  } finally {
    await xev.stop();
  }
}

// The development server with its test hooks, the development Host on `display`, and what the
// Host's display shows: a browser window of its own there (an ordinary X client) at `at`.
// `hostArgs` are further options of the development Host (`--manage`).
// With `website`, the server also serves the organisation's website, where the website's
// technician signs in (`openWebsite` and `passwordAndCode` of shell.mjs).
export async function startLiveParts({ display, at = { x: 0, y: 0, width: 640, height: 480 }, hostEnv = {}, hostArgs = [], website = false }) {
  const ca = makeTestCa();
  const state = mkdtempSync(join(tmpdir(), "velmora-web-live-"));
  const accounts = join(state, "accounts.json");
  const authenticatorKey = randomBytes(20);
  writeFileSync(accounts, JSON.stringify({ viewers: [], hosts: [{ tenantId: "tenant-1", hostId: "local-host", secret: "host-secret-0123456789" }],
    ...(website ? { technicians: [{ ...WEBSITE_USER, authenticatorKey: authenticatorKey.toString("hex") }] } : {}) }));
  const server = program(DEVSERVER, ["--listen", "127.0.0.1:0", "--certificate", `${ca.dir}/server.pem`, "--key", `${ca.dir}/server.key`,
    "--accounts", accounts, "--issuer-key-file", join(state, "issuer-key"), "--test-hooks", ...(website ? ["--website", DIST] : [])]);
  const origin = (await server.until(/^Velmora development server on /)).replace(/^Velmora development server on /, "").replace(/\/$/, "");
  const issuerKey = readFileSync(join(state, "issuer-key"), "utf8").trim();
  const host = program(DEVHOST, ["--server", origin, "--issuer-key", issuerKey, "--accounts", accounts, "--display", display, ...hostArgs],
    { SSL_CERT_FILE: ca.ca, ...hostEnv });
  await host.until(/key registered/);
  const { browser: painter, page: paint } = await paintWindow(display, at, "#ff0000");
  // A test hook of the server: POST `path` with `body`; its answer.
  const hook = async (path, body) => {
    const { request } = await import("node:https");
    return new Promise((resolve, reject) => {
      const text = JSON.stringify(body);
      const req = request(`${origin}${path}`, { method: "POST", ca: readFileSync(ca.ca), headers: { "Content-Type": "application/json" } }, (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(Buffer.concat(chunks).toString("utf8") || "null"))
          : reject(new Error(`${path}: ${res.statusCode} ${Buffer.concat(chunks)}`))));
      });
      req.on("error", reject);
      req.end(text);
    });
  };
  // The organisation records no session unless a test asks for it: its sessions would
  // otherwise all be recorded, as the server's own default is "always".
  await hook("/v1/test/recording", { mode: "off" });
  const stop = async () => {
    await painter.close().catch(() => {});
    await host.stop();
    await server.stop();
    ca.remove();
    rmSync(state, { recursive: true, force: true });
  };
  return { ca, origin, server, host, painter, paint, hook, stop, authenticatorCode: (when) => authenticatorCode(authenticatorKey, when) };
}

// A browser window on the Host's display at `at`, filled with `colour`: an ordinary X client.
export async function paintWindow(display, at, colour) {
  const browser = await chromium.launch({
    executablePath: process.env.VELMORA_CHROMIUM ?? "/usr/bin/chromium", headless: false,
    env: { ...process.env, DISPLAY: display },
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", `--window-position=${at.x},${at.y}`, `--window-size=${at.width},${at.height}`],
  });
  const page = await (await browser.newContext({ viewport: null })).newPage();
  await page.setContent(`<body style="margin:0;height:100vh;background:${colour}"></body>`);
  return { browser, page };
}

// The technician signs in with an approval code, approved on the server's own page.
export async function approvalSignIn(browser, native, page, origin) {
  await page.getByRole("button", { name: "Sign in with an approval code" }).click();
  await page.locator(".approval-code").waitFor();
  const pollOf = () => native.calls.find((c) => c.command === "api_request" && /^\/v1\/desktop\/login\/[^/]+\/poll$/.test(c.args.path));
  while (!pollOf()) await new Promise((r) => setTimeout(r, 50));
  const login = pollOf().args.path.split("/")[4];
  const site = await browser.newContext({ ignoreHTTPSErrors: true });
  const approval = await site.newPage();
  await approval.goto(`${origin}/?approve=${login}`);
  await approval.getByRole("button", { name: "Approve" }).click();
  await site.close();
  const signedIn = () => native.calls.some((c) => c.command === "api_request" && c.args.path.endsWith("/poll") && /"actor"/.test(c.reply ?? ""));
  while (!signedIn()) await new Promise((r) => setTimeout(r, 50));
}

// The technician signs in and connects to the development Host from its row in the console;
// `env` adds to the environment of the technician's program (DISPLAY, for its clipboard).
export async function connected(browser, parts, { init, env } = {}) {
  const native = await nativeSide({ origin: parts.origin }, parts.ca, { env });
  const desk = await desktopContext(browser, native);
  if (init) await desk.context.addInitScript(init);
  const main = await desk.open("main");
  const { page } = main;
  await approvalSignIn(browser, native, page, parts.origin);
  await page.getByRole("button", { name: "local-host", exact: true }).click();
  await page.getByRole("button", { name: "Connect", exact: true }).first().click();
  const dialog = page.getByRole("dialog", { name: "Request a connection" });
  await dialog.getByLabel("Reason for connecting").fill("Ticket 49: the live view");
  await dialog.getByRole("button", { name: "Request connection" }).click();
  const canvas = page.getByLabel(/^Live desktop of /);
  await canvas.waitFor({ state: "visible", timeout: 30_000 }).catch(async (e) => {
    await page.screenshot({ path: `${SHOTS}/live-devhost-no-picture.png` });
    throw new Error(`${e.message}\nThe development Host said:\n${parts.host.lines.join("\n")}`);
  });
  const sessionId = native.calls.find((c) => c.command === "connect_viewer" && c.by === "C++")?.reply?.replace(/"/g, "");
  return { native, desk, main, page, canvas, sessionId };
}

// Reads a pixel of a canvas of the page, as drawn.
export const canvasPixel = (locator, fx, fy) => locator.evaluate((c, [fx, fy]) => {
  const g = c.getContext("2d");
  return [...g.getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data.slice(0, 3)];
}, [fx, fy]);
export const near = (p, rgb) => p.every((v, i) => Math.abs(v - rgb[i]) < 48);
