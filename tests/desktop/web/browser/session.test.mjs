// A live session in Chromium against real parts: the development server as a process (the
// organisation's server and the relay), the development Host on an Xvfb display of the test's
// own, and the program's command plane in velmora-web-bridge. The technician signs in through
// the page and the server's approval page, connects, and the page pulls the Host's frames.
//
// The page here decodes the pulled H.264 itself with WebCodecs' VideoDecoder (Chromium's
// software decoder) and reads the decoded pixels back from a canvas, below the session view;
// live.test.mjs runs the console's own view against the same parts.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { desktopContext, launchBrowser, makeTestCa, nativeSide, SHOTS } from "./shell.mjs";
import { approvalSignIn, DEVHOST, DEVSERVER, paintWindow, program, startXvfb } from "./devhost.mjs";

const WIDTH = 640, HEIGHT = 480;

// What the page does for a session: its events kept, and frames pulled through the ipc scheme
// and decoded with WebCodecs until the pixel at (x, y) is near `rgb`.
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
  const pull = async (id) => window.__VELMORA__.invokeRaw("next_video", JSON.stringify({ id, screen: 0 }), { "content-type": "application/json" });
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
    async waitForPixel(id, x, y, rgb, limitMs) {
      const near = (p) => p && p.every((v, i) => Math.abs(v - rgb[i]) < 48);
      const deadline = Date.now() + limitMs;
      Object.assign(at, { x, y });
      lastPixel = null;
      while (Date.now() < deadline && !failure) {
        const frame = await pull(id);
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

describe("a live session against the development Host", () => {
  let browser, ca, xvfb, server, host, state, origin, accounts, issuerKey, painter, paint;
  before(async () => {
    browser = await launchBrowser();
    ca = makeTestCa();
    xvfb = await startXvfb(WIDTH, HEIGHT);
    state = mkdtempSync(join(tmpdir(), "velmora-web-session-"));
    accounts = join(state, "accounts.json");
    writeFileSync(accounts, JSON.stringify({ viewers: [], hosts: [{ tenantId: "local", hostId: "local-host", secret: "host-secret-0123456789" }] }));
    server = program(DEVSERVER, ["--listen", "127.0.0.1:0", "--certificate", `${ca.dir}/server.pem`, "--key", `${ca.dir}/server.key`,
      "--accounts", accounts, "--issuer-key-file", join(state, "issuer-key")]);
    origin = (await server.until(/^Velmora development server on /)).replace(/^Velmora development server on /, "").replace(/\/$/, "");
    issuerKey = readFileSync(join(state, "issuer-key"), "utf8").trim();
    host = program(DEVHOST, ["--server", origin, "--issuer-key", issuerKey, "--accounts", accounts, "--display", xvfb.display],
      { SSL_CERT_FILE: ca.ca });
    await host.until(/key registered/);
    // What the Host's display shows: a browser window of its own there, an ordinary X client.
    ({ browser: painter, page: paint } = await paintWindow(xvfb.display, { x: 0, y: 0, width: WIDTH, height: HEIGHT }, "#ff0000"));
  });
  after(async () => {
    await browser?.close();
    await painter?.close();
    await host?.stop();
    await server?.stop();
    await xvfb?.stop();
    ca?.remove();
    if (state) rmSync(state, { recursive: true, force: true });
  });

  it("signs in, connects, shows the Host's picture, clicks into an X window there, and ends when the Host goes", async () => {
    const native = await nativeSide({ origin }, ca);
    const desk = await desktopContext(browser, native);
    const { page, problems } = await desk.open("main");

    await approvalSignIn(browser, native, page, origin);

    // The console's connect as its dialog makes it, then the session in this window.
    await page.evaluate(PAGE_HELPERS.toString().replace(/^\(\) => /, "window.__session = (() => ") + ")();");
    const sessionId = await page.evaluate(async () => {
      const v = window.__VELMORA__;
      const viewerKey = await v.invoke("identity_key");
      const made = await v.invoke("api_request", { method: "POST", path: "/v1/remote/sessions", body: { hostId: "local-host", viewerKey } });
      return v.invoke("connect_viewer", { grant: made.session.grant, issuer: made.issuerKey, ticket: made.ticket });
    });
    assert.match(sessionId, /^[0-9a-f]{32}$/);
    await page.waitForFunction(() => window.__session.events.some((e) => e.event?.type === "ready"), null, { timeout: 30_000 });
    await host.until(new RegExp(`session ${sessionId}: started`));
    await page.evaluate((id) => window.__VELMORA__.invoke("send_command", { id, command: { type: "videoFormat", h264: true } }), sessionId);
    // As the view does for a Host that streams screens: it streams only the screens a window shows.
    await page.evaluate((id) => window.__VELMORA__.invoke("view_screens", { id, screens: [0] }), sessionId);

    // The red, then the green drawn on the Host's display arrive as decoded pixels.
    const red = await page.evaluate((id) => window.__session.waitForPixel(id, 320, 240, [255, 0, 0], 20_000), sessionId);
    assert.ok(red.pixel && red.pixel[0] > 200 && red.pixel[1] < 60 && red.pixel[2] < 60, `red: ${JSON.stringify(red)}`);
    assert.match(red.codec, /^avc1\.[0-9a-f]{6}$/);
    await paint.evaluate(() => { document.body.style.background = "#00ff00"; });
    const green = await page.evaluate((id) => window.__session.waitForPixel(id, 320, 240, [0, 255, 0], 20_000), sessionId);
    assert.ok(green.pixel && green.pixel[1] > 200 && green.pixel[0] < 60 && green.pixel[2] < 60, `green: ${JSON.stringify(green)}`);
    await page.screenshot({ path: `${SHOTS}/session-devhost-connected.png` });

    // A click sent as the page sends input lands in an X client window at the matching point.
    const xev = program("xev", ["-display", xvfb.display, "-geometry", "200x200+100+100", "-event", "structure", "-event", "button"]);
    try {
      await xev.until(/^MapNotify event/);
      const at = { x: Math.round((200 * 65535) / (WIDTH - 1)), y: Math.round((200 * 65535) / (HEIGHT - 1)) };
      await page.evaluate(async ([id, p]) => {
        const send = (command) => window.__VELMORA__.invoke("send_command", { id, command });
        await send({ type: "pointer", x: p.x, y: p.y, button: 0, down: false });
        await send({ type: "pointer", x: p.x, y: p.y, button: 1, down: true });
        await send({ type: "pointer", x: p.x, y: p.y, button: 1, down: false });
      }, [sessionId, at]);
      const press = await xev.until(/root:\(\d+,\d+\)/);
      const [, rx, ry] = /root:\((\d+),(\d+)\)/.exec(press);
      assert.ok(Math.abs(rx - 200) <= 1 && Math.abs(ry - 200) <= 1, `the press landed at ${rx},${ry}: ${press}`);
      assert.ok(xev.lines.some((l) => l.startsWith("ButtonPress event")), xev.lines.join("\n"));
    } finally {
      await xev.stop();
    }

    // A page for the session's pop-out window: closing it asks that page, and only that page, to
    // dock the session; when it does not, the program's fallback docks it and closes the window.
    const listen = (p, name) => p.evaluate((n) => {
      window.__heard = window.__heard ?? {};
      window.__heard[n] = [];
      window.__VELMORA__.listen(n, ({ payload }) => window.__heard[n].push(payload));
    }, name);
    const heard = (p, name) => p.evaluate((n) => window.__heard[n], name);
    const popout = await desk.open(`session-${sessionId}`, `?session=${sessionId}`);
    await listen(popout.page, "popout-close-requested");
    await listen(page, "popout-close-requested");
    await listen(page, "session-view");
    const closed = popout.page.waitForEvent("close");
    assert.equal(await desk.requestClose(`session-${sessionId}`), true);
    await popout.page.waitForFunction(() => window.__heard["popout-close-requested"].length > 0);
    assert.deepEqual(await heard(popout.page, "popout-close-requested"), [{ sessionId }]);
    await closed;
    assert.deepEqual(native.windowActions, [`destroy session-${sessionId}`, "focus main"]);
    assert.deepEqual(await heard(page, "popout-close-requested"), []);
    await page.waitForFunction(() => window.__heard["session-view"].length > 0);
    assert.deepEqual(await heard(page, "session-view"), [{ sessionId, window: "main", focus: true }]);

    // Closing the main window during a session asks first: the program keeps it open and asks its page.
    await listen(page, "quit-requested");
    assert.equal(await desk.requestClose("main"), true);
    await page.waitForFunction(() => window.__heard["quit-requested"].length > 0);
    assert.deepEqual(await heard(page, "quit-requested"), [{ sessions: 1 }]);

    // The Host goes away, ending cleanly: the page gets the session's end.
    assert.equal(await host.stop(), 0, host.lines.join("\n"));
    await page.waitForFunction(() => window.__session.events.some((e) => e.event?.type === "ended"), null, { timeout: 30_000 });
    const ended = await page.evaluate(() => window.__session.events.find((e) => e.event?.type === "ended"));
    assert.equal(ended.sessionId, sessionId);
    assert.equal(ended.event.recoverable, true, "a Host that goes away leaves a session that may be resumed");
    assert.ok(host.lines.includes("velmora-devhost: stopped"), host.lines.join("\n"));
    assert.deepEqual(problems, []);
    await desk.context.close();
  });
});
