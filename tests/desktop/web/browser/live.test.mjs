// Live sessions in the console's own session view, in Chromium, against real parts: the
// development server (organisation's server and relay), the development Host on an X display
// of the test's own, and the program's command plane in velmora-web-bridge. What the Host's
// display shows is a browser window there; the technician's page reads the canvas it draws.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { desktopContext, launchBrowser, nativeSide, SHOTS } from "./shell.mjs";
import {
  addSecondMonitor, approvalSignIn, canvasPixel, connected, near, paintWindow, program, startLiveParts, startPulse, startXorgDummy, startXvfb,
} from "./devhost.mjs";

const WIDTH = 640, HEIGHT = 480;
const RED = [255, 0, 0], GREEN = [0, 255, 0];
const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png` });

// Waits until the canvas shows `rgb` at the fraction (fx, fy) of the picture.
async function showsColour(canvas, rgb, fx = 0.5, fy = 0.5, limitMs = 20_000) {
  const deadline = Date.now() + limitMs;
  let last;
  while (Date.now() < deadline) {
    last = await canvasPixel(canvas, fx, fy);
    if (near(last, rgb)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`the canvas shows ${JSON.stringify(last)}, not ${JSON.stringify(rgb)}`);
}

async function statistics(page) {
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitemcheckbox", { name: "Stream statistics" }).click();
  return page.getByRole("status", { name: "Stream statistics" });
}

describe("live sessions in the console against the development Host", () => {
  let browser, xvfb, pulse, parts;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb(WIDTH, HEIGHT);
    // The Host's sound: what its PulseAudio's default sink plays.
    pulse = await startPulse();
    parts = await startLiveParts({ display: xvfb.display, at: { x: 0, y: 0, width: WIDTH, height: HEIGHT }, hostEnv: pulse.env });
  });
  after(async () => {
    await browser?.close();
    await parts?.stop();
    await pulse?.stop();
    await xvfb?.stop();
  });

  it("shows the Host's picture through WebCodecs, names that path, and clicks and types non-ASCII text into an X client there", async () => {
    const s = await connected(browser, parts);
    try {
      await showsColour(s.canvas, RED);
      await parts.paint.evaluate(() => { document.body.style.background = "#00ff00"; });
      await showsColour(s.canvas, GREEN);
      const overlay = await statistics(s.page);
      await overlay.getByText(/^H\.264 \(software encoder\)/).waitFor();
      await shot(s.page, "live-devhost-statistics");

      // A click in the picture lands in an X client there at the matching point; the typed text
      // arrives in it.
      const xev = program("xev", ["-display", xvfb.display, "-geometry", "200x200+100+100", "-event", "structure", "-event", "button", "-event", "keyboard"],
        { LANG: "C.UTF-8", LC_ALL: "C.UTF-8" });
      try {
        await xev.until(/^MapNotify event/);
        // Without a window manager the Host display's browser keeps the keyboard focus: give it to the client.
        const [, window] = /^Outer window is (0x[0-9a-f]+)/.exec(await xev.until(/^Outer window is /));
        execFileSync("xdotool", ["windowfocus", "--sync", window], { env: { ...process.env, DISPLAY: xvfb.display } });
        const box = await s.canvas.boundingBox();
        await s.page.mouse.click(box.x + (box.width * 200) / WIDTH, box.y + (box.height * 200) / HEIGHT);
        const press = await xev.until(/root:\(\d+,\d+\)/);
        const [, rx, ry] = /root:\((\d+),(\d+)\)/.exec(press);
        assert.ok(Math.abs(rx - 200) <= 2 && Math.abs(ry - 200) <= 2, `the press landed at ${rx},${ry}: ${press}`);
        // Keys of the technician's layout go as keys; characters it makes without a key of its own
        // reach the page as keys without a code (as a packet character does) and go as text.
        const cdp = await s.page.context().newCDPSession(s.page);
        await s.page.keyboard.press("Shift+KeyG");
        await s.page.keyboard.press("KeyR");
        for (const ch of ["ü", "ß", "€"]) {
          await cdp.send("Input.dispatchKeyEvent", { type: "keyDown", key: ch, text: ch, unmodifiedText: ch, code: "", windowsVirtualKeyCode: 0 });
          await cdp.send("Input.dispatchKeyEvent", { type: "keyUp", key: ch, code: "", windowsVirtualKeyCode: 0 });
        }
        await s.page.keyboard.press("KeyE");
        // What the X client read from its key presses, in its UTF-8 locale.
        const typed = () => xev.lines.map((l) => /^\s*XmbLookupString gives \d+ bytes: \([0-9a-f ]+\) "(.+)"$/.exec(l)?.[1]).filter(Boolean).join("");
        const deadline = Date.now() + 20_000;
        while (typed() !== "Grüß€e" && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
        assert.equal(typed(), "Grüß€e", xev.lines.slice(-40).join("\n"));
      } finally {
        await xev.stop();
      }
      const texts = s.native.calls.filter((c) => c.command === "send_command" && c.args.command.type === "text").map((c) => c.args.command.text);
      assert.deepEqual(texts, ["ü", "ß", "€"]);
      assert.deepEqual(s.main.problems, []);
    } finally {
      await s.desk.context.close();
    }
  });

  it("falls back to JPEG when the page's decoder refuses, comes back after a relay cut, and shows the end", async () => {
    await parts.paint.evaluate(() => { document.body.style.background = "#ff0000"; });
    // This page's H.264 decoder takes no stream: each configuration is refused.
    const refuse = () => {
      const Real = window.VideoDecoder;
      window.VideoDecoder = class extends Real {
        configure() { throw new DOMException("This page refuses H.264", "NotSupportedError"); }
      };
    };
    const s = await connected(browser, parts, { init: refuse });
    try {
      await showsColour(s.canvas, RED);
      const overlay = await statistics(s.page);
      await overlay.getByText(/^JPEG \(software\)/).waitFor();
      const formats = s.native.calls.filter((c) => c.command === "send_command" && c.args.command.type === "videoFormat");
      assert.deepEqual(formats.map((c) => [c.args.command.h264, c.by, c.error]), [[true, "C++", undefined], [false, "C++", undefined]]);
      // The Host really sends stills now: the page pulls JPEG packets.
      const still = await s.page.evaluate(async (id) => {
        for (let i = 0; i < 100; i++) {
          const f = await window.__VELMORA__.invokeRaw("next_video", JSON.stringify({ id, screen: 0 }), { "content-type": "application/json" });
          if (f instanceof Uint8Array && f.length > 2) return [f[0], f[1]];
        }
        return null;
      }, s.sessionId);
      assert.deepEqual(still, [0xff, 0xd8]);
      await parts.paint.evaluate(() => { document.body.style.background = "#00ff00"; });
      await showsColour(s.canvas, GREEN);
      await shot(s.page, "live-devhost-jpeg");

      // The relay drops the technician's end mid-session: the view says so and the session comes back.
      const made = JSON.parse(s.native.calls.find((c) => c.command === "api_request" && c.args.path === "/v1/remote/sessions" && c.args.method === "POST").reply);
      await parts.hook("/v1/test/drop", { session: made.session.id, side: "viewer" });
      const reconnecting = s.page.getByRole("heading", { name: /^Reconnecting… \(\d:\d\d\)$/ });
      await reconnecting.waitFor({ timeout: 20_000 });
      await shot(s.page, "live-devhost-reconnecting");
      await parts.paint.evaluate(() => { document.body.style.background = "#0000ff"; });
      await showsColour(s.canvas, [0, 0, 255], 0.5, 0.5, 60_000);
      await reconnecting.waitFor({ state: "detached" });
      assert.ok(s.native.calls.some((c) => c.command === "api_request" && /^\/v1\/remote\/sessions\/[^/]+\/reconnect$/.test(c.args.path) && c.by === "C++"));

      // The technician ends it: the Host ends its side and the view shows the end.
      const ids = s.native.calls.filter((c) => c.command === "connect_viewer" && c.by === "C++").map((c) => JSON.parse(c.reply));
      assert.equal(ids.length, 2, "the session came back on a second connection");
      await s.page.getByRole("button", { name: "End session" }).click();
      await s.page.getByRole("heading", { name: "Session ended" }).waitFor({ timeout: 30_000 });
      await parts.host.until(new RegExp(`session ${ids[1]}: ended`));
      await shot(s.page, "live-devhost-ended");
      assert.deepEqual(s.main.problems, []);
    } finally {
      await s.desk.context.close();
    }
  });

  it("pops the session out to a window of its own and docks it back, by its button and by closing the window", async () => {
    await parts.paint.evaluate(() => { document.body.style.background = "#ff0000"; });
    const s = await connected(browser, parts);
    try {
      await showsColour(s.canvas, RED);
      const label = `session-${s.sessionId}`;
      const popOut = async () => {
        await s.page.getByRole("button", { name: "Pop out", exact: true }).click();
        const w = await s.desk.opened(label);
        const canvas = w.page.getByLabel("Live desktop of local-host");
        await canvas.waitFor({ state: "visible", timeout: 20_000 });
        return { w, canvas };
      };
      let { w, canvas } = await popOut();
      // The window's page shows the session and the main window says where it went.
      await w.page.getByRole("main", { name: "Live session with local-host" }).waitFor();
      assert.equal(await w.page.title(), "local-host – Velmora");
      await parts.paint.evaluate(() => { document.body.style.background = "#00ff00"; });
      await showsColour(canvas, GREEN);
      await s.page.getByRole("heading", { name: "Open in its own window" }).waitFor();
      await shot(w.page, "live-devhost-popout");

      // Its "Return to tab": the program closes the window and the tab shows the picture again.
      const closed = w.page.waitForEvent("close");
      await w.page.getByRole("button", { name: "Return to tab" }).click();
      await closed;
      await showsColour(s.canvas, GREEN);

      // Out again, then the user closes the window: its page docks the session back first.
      ({ w, canvas } = await popOut());
      await showsColour(canvas, GREEN);
      const closedAgain = w.page.waitForEvent("close");
      assert.equal(await s.desk.requestClose(label), true, "the program asks the window's page first");
      await closedAgain;
      await showsColour(s.canvas, GREEN);
      assert.deepEqual(s.native.windowActions.filter((a) => a.endsWith(label)), [`open ${label}`, `focus ${label}`, `destroy ${label}`, `open ${label}`, `focus ${label}`, `destroy ${label}`]);
      assert.deepEqual([...s.main.problems, ...w.problems], []);
    } finally {
      await s.desk.context.close();
    }
  });

  it("shows the ended panel when the server ends the session: the Host ends its side and the session is not resumed", async () => {
    await parts.paint.evaluate(() => { document.body.style.background = "#ff0000"; });
    const s = await connected(browser, parts);
    try {
      await showsColour(s.canvas, RED);
      await parts.hook("/v1/test/sessions/end", { session: s.sessionId });
      await parts.host.until(new RegExp(`session ${s.sessionId}: ended$`));
      await s.page.getByRole("heading", { name: "Session ended" }).waitFor({ timeout: 30_000 });
      await s.page.getByText("This session has ended; reconnect to ask the PC again").first().waitFor();
      await s.page.getByText("Reconnect opens a new session to this PC.").waitFor();
      await shot(s.page, "live-devhost-ended-by-server");
      // The page tried to resume the dropped link once and took the server's refusal as final.
      const resumes = s.native.calls.filter((c) => c.command === "api_request" && c.args.path === `/v1/remote/sessions/${s.sessionId}/reconnect`);
      assert.equal(resumes.length, 1);
      assert.equal(resumes[0].by, "C++");
      assert.match(String(resumes[0].error), /^API_ERROR:410:This session has ended; reconnect to ask the PC again$/);
      assert.ok(!s.native.calls.some((c) => c.command === "connect_viewer" && c.by === "C++" && JSON.parse(c.reply) !== s.sessionId),
        "no second connection was made");
      assert.deepEqual(s.main.problems, []);
    } finally {
      await s.desk.context.close();
    }
  });

  it("opens a launch link's session as the inbox hands it over: redeemed without the sign-in, connected to the Host", async () => {
    await parts.paint.evaluate(() => { document.body.style.background = "#ff0000"; });
    const native = await nativeSide({ origin: parts.origin }, parts.ca);
    const desk = await desktopContext(browser, native);
    try {
      const main = await desk.open("main");
      await approvalSignIn(browser, native, main.page, parts.origin);
      await main.page.getByRole("button", { name: "local-host", exact: true }).waitFor();
      // The server files a launch for the technician; its link reaches the running program.
      const { reference } = await parts.hook("/v1/test/launches", { tenantId: "tenant-1", hostId: "local-host" });
      await native.fileLink(`velmora://launch?server=${parts.origin}&tenant=tenant-1&ref=${reference}`);
      const canvas = main.page.getByLabel(/^Live desktop of /);
      await canvas.waitFor({ state: "visible", timeout: 30_000 });
      await showsColour(canvas, RED);
      await shot(main.page, "live-devhost-launch");
      const opened = native.calls.filter((c) => c.command === "open_launch");
      assert.ok(opened.length > 0 && opened.every((c) => c.by === "C++"), JSON.stringify(opened));
      // The page's own organisation goes with it, the launch opens without the cross-organisation
      // question, and the session's own token stays in the program.
      const taken = opened.find((c) => c.reply !== "null");
      assert.deepEqual(taken.args, { tenant: "tenant-1" });
      const launch = JSON.parse(taken.reply);
      assert.deepEqual([launch.confirm, launch.tenant, launch.hostId], [false, "tenant-1", "local-host"]);
      assert.ok(opened.every((c) => !/token/i.test(c.reply ?? "")), "the session token never reaches the page");
      // The one reference is used up: filed again, it is refused and the page says so.
      await native.fileLink(`velmora://launch?server=${parts.origin}&tenant=tenant-1&ref=${reference}`);
      const again = () => native.calls.filter((c) => c.command === "open_launch" && c.reply !== "null" && /"error"/.test(c.reply ?? ""));
      for (const deadline = Date.now() + 20_000; again().length === 0 && Date.now() < deadline;) await new Promise((r) => setTimeout(r, 50));
      assert.equal(again().length, 1, JSON.stringify(native.calls.filter((c) => c.command === "open_launch")));
      assert.deepEqual(main.problems, []);
    } finally {
      await desk.context.close();
    }
  });

  it("plays the Host's sound once switched on, and stops pulling it once switched off", async () => {
    // The page's audio graph gets an analyser before its output, and its sound pulls are counted.
    const tap = () => {
      window.__analysers = [];
      window.__soundPulls = 0;
      const Real = window.AudioContext;
      window.AudioContext = class extends Real {
        constructor(...args) {
          super(...args);
          const analyser = this.createAnalyser();
          analyser.connect(super.destination);
          Object.defineProperty(this, "destination", { value: analyser });
          window.__analysers.push(analyser);
        }
      };
      const load = window.fetch;
      window.fetch = (input, init) => {
        if (String(typeof input === "string" ? input : input.url).includes("next_audio")) window.__soundPulls++;
        return load(input, init);
      };
    };
    await parts.paint.evaluate(() => { document.body.style.background = "#ff0000"; });
    const s = await connected(browser, parts, { init: tap });
    const tone = pulse.tone();
    try {
      await showsColour(s.canvas, RED);
      await s.page.getByRole("button", { name: "More" }).click();
      await s.page.getByRole("menuitemcheckbox", { name: "Sound" }).click();
      const level = () => s.page.evaluate(() => {
        let peak = 0;
        for (const a of window.__analysers) {
          const samples = new Float32Array(a.fftSize);
          a.getFloatTimeDomainData(samples);
          for (const v of samples) peak = Math.max(peak, Math.abs(v));
        }
        return peak;
      });
      const deadline = Date.now() + 20_000;
      let peak = 0;
      while ((peak = await level()) < 0.05 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
      assert.ok(peak >= 0.05, `the analyser's peak is ${peak}`);
      assert.deepEqual(s.native.calls.filter((c) => c.command === "send_command" && c.args.command.type === "audio").map((c) => [c.args.command.on, c.by, c.error]),
        [[true, "C++", undefined]]);

      // Off: the Host is told, and the pulls end (once one in flight has answered, none follows).
      await s.page.getByRole("button", { name: "More" }).click();
      await s.page.getByRole("menuitemcheckbox", { name: "Sound" }).click();
      const pulls = () => s.page.evaluate(() => window.__soundPulls);
      let seen = await pulls();
      for (let settled = 0; settled < 10;) {
        await new Promise((r) => setTimeout(r, 100));
        const now = await pulls();
        settled = now === seen ? settled + 1 : 0;
        seen = now;
      }
      assert.ok(seen > 0);
      assert.deepEqual(s.native.calls.filter((c) => c.command === "send_command" && c.args.command.type === "audio").map((c) => c.args.command.on), [true, false]);
      assert.deepEqual(s.main.problems, []);
    } finally {
      tone.stop();
      await s.desk.context.close();
    }
  });
});

// Two monitors: Xorg with the dummy driver, as the Host's own tests start it, and a browser
// window on each that paints it.
describe("a Host with two screens", () => {
  let browser, dir, xorg, parts, second;
  before(async () => {
    browser = await launchBrowser();
    dir = mkdtempSync(join(tmpdir(), "velmora-web-xorg-"));
    xorg = await startXorgDummy(dir);
    await addSecondMonitor(xorg.display);
    parts = await startLiveParts({ display: xorg.display, at: { x: 0, y: 0, width: 1920, height: 1080 } });
    second = await paintWindow(xorg.display, { x: 1920, y: 0, width: 1920, height: 1080 }, "#00ff00");
  });
  after(async () => {
    await browser?.close();
    await second?.browser.close();
    await parts?.stop();
    await xorg?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("opens Screen 2 in a window of its own beside the session's view of Screen 1, and brings it back", async () => {
    const s = await connected(browser, parts);
    try {
      const screens = s.page.getByRole("button", { name: /^Screen/ }).first();
      const one = s.page.getByLabel(/^Live desktop of local-host/).first();
      await showsColour(one, RED);
      await screens.click();
      await s.page.getByRole("button", { name: "Open Screen 2 in its own window" }).click();
      const label = `session-${s.sessionId}-screen-1`;
      const w = await s.desk.opened(label);
      const canvas = w.page.getByLabel(/^Live desktop of local-host/);
      await canvas.waitFor({ state: "visible", timeout: 20_000 });
      await showsColour(canvas, GREEN);
      assert.equal(await w.page.title(), "local-host – Screen 2 – Velmora");
      await w.page.getByText("Screen 2", { exact: true }).waitFor();
      await shot(w.page, "live-devhost-screen-window");
      // The session's own view keeps Screen 1 and marks Screen 2 as in its own window.
      await showsColour(one, RED);
      await s.page.getByText("1920 × 1080 · in its own window").waitFor();
      await shot(s.page, "live-devhost-two-screens");

      const closed = w.page.waitForEvent("close");
      await s.page.getByRole("button", { name: "Bring back" }).click();
      await closed;
      assert.deepEqual(s.native.calls.filter((c) => c.command === "dock_screen").map((c) => [c.args, c.by, c.error]),
        [[{ id: s.sessionId, screen: 1 }, "C++", undefined]]);
      assert.deepEqual([...s.main.problems, ...w.problems], []);
    } finally {
      await s.desk.context.close();
    }
  });
});
