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
import { approvalSignIn, clickIntoXev, DEVHOST, DEVSERVER, installSessionHelpers, paintWindow, program, startXvfb } from "./devhost.mjs";

const WIDTH = 640, HEIGHT = 480;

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
    await installSessionHelpers(page);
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
    const press = await clickIntoXev(page, sessionId, xvfb.display, [200, 200], [WIDTH, HEIGHT]);
    assert.ok(Math.abs(press.x - 200) <= 1 && Math.abs(press.y - 200) <= 1, `the press landed at ${press.x},${press.y}: ${press.line}`);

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
