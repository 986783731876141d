// The view of the person at the PC served by velmora-web-bridge in the program's run-once and
// standalone Host modes: the program's own configuration names the mode, so the main window
// shows HostApp, and its calls reach the C++ side (the ones it has no handler for are the
// harness's stand-ins, and told apart as such).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { desktopContext, launchBrowser, makeTestCa, nativeSide, SHOTS } from "./shell.mjs";

let browser, ca;
before(async () => { browser = await launchBrowser(); ca = makeTestCa(); });
after(async () => { await browser?.close(); ca?.remove(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, test, limitMs = 15000) => {
  const end = Date.now() + limitMs;
  while (!test()) {
    if (Date.now() > end) throw new Error(`Timed out waiting for ${what}`);
    await sleep(50);
  }
};

describe("the bridge in the run-once and standalone Host modes", () => {
  for (const [mode, heading, title] of [
    ["pellwin", "A helping hand, remotely.", "Velmora — Pellwin"],
    ["host", "Make this computer available.", "Velmora — Host"],
  ]) {
    it(`serves the ${mode} mode's view`, async () => {
      const native = await nativeSide(null, ca, { server: null, mode });
      const desk = await desktopContext(browser, native);
      try {
        assert.equal((await native.configuration()).mode, mode);
        const { page, problems } = await desk.open("main", "index.html");
        await page.getByRole("heading", { name: heading }).waitFor();
        await until("the window's title", () => native.calls.some((c) => c.command === "window:set_title"));
        assert.deepEqual(native.calls.filter((c) => c.command === "window:set_title").map((c) => c.args), [{ value: title }]);
        assert.equal(native.calls.find((c) => c.command === "configuration")?.by, "C++");
        await page.screenshot({ path: `${SHOTS}/bridge-${mode}.png` });
        assert.deepEqual(problems, []);
      } finally {
        await desk.context.close();
      }
    });
  }
});
