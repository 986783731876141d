// The session view's files panel in the console, in Chromium, against real parts: the development
// server, the development Host on an Xvfb of the test's own with a home of its own, and the
// program's command plane in velmora-web-bridge. It lists the Host's transfer folder with its
// files, goes to a folder typed in, opens its drive drop-down and lists the drive chosen, and a
// folder longer than the window scrolls in the panel while the page keeps to the window, its status
// line clear of the floating feedback button.
// (run.sh --check does the same in the real program: scripts/drive_viewer.py's check_files.)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, SHOTS } from "./shell.mjs";
import { connected, startLiveParts, startXvfb } from "./devhost.mjs";

// The Host's paths as the panel shows them: below drive C:, backslashes.
const shown = (path) => `C:${path.replace(/\//g, "\\")}`;

describe("the files panel against the development Host", () => {
  let browser, xvfb, parts, home;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb(640, 480);
    home = mkdtempSync(join(tmpdir(), "velmora-web-files-"));
    mkdirSync(join(home, "Downloads/Velmora"), { recursive: true });
    mkdirSync(join(home, "Empty"));
    writeFileSync(join(home, "notes.txt"), "n".repeat(3000));
    for (let i = 0; i < 120; i++) writeFileSync(join(home, "Downloads/Velmora", `listed-${String(i).padStart(3, "0")}.txt`), "x");
    parts = await startLiveParts({ display: xvfb.display, hostEnv: { HOME: home } });
    // The organisation takes feedback: the console floats its button over the window's corner.
    await parts.hook("/v1/test/feedback-loop", { feedbackLoop: false, feedback: true });
  });
  after(async () => {
    await browser?.close();
    await parts?.stop();
    await xvfb?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it("lists the transfer folder, goes to a folder typed in, lists the drive chosen, and keeps the page to the window", async () => {
    const s = await connected(browser, parts);
    try {
      const { page } = s;
      const files = page.getByRole("button", { name: "Files", exact: true });
      if (await files.count()) await files.click();
      else {
        await page.getByRole("button", { name: "More" }).click();
        await page.getByRole("menuitem", { name: "Files" }).click();
      }
      const panel = page.getByRole("complementary", { name: "Remote files" });
      const address = panel.getByLabel("Remote folder path");
      const transfer = shown(join(home, "Downloads/Velmora"));
      await panel.getByText("listed-000.txt").waitFor({ timeout: 20_000 });
      assert.equal(await address.inputValue(), transfer);
      assert.equal(await panel.getByText("This folder is empty.").count(), 0);

      // A page of 80 entries is longer than the window: the panel scrolls, the status line stays
      // in sight.
      const fits = () => page.evaluate(() => document.scrollingElement.scrollHeight <= innerHeight
        && document.querySelector(".live-status").getBoundingClientRect().bottom <= innerHeight);
      assert.ok(await fits(), "the page grew past the window");
      await page.screenshot({ path: `${SHOTS}/session-files-panel-long.png` });

      // The status line under the picture ends beside the floating feedback button: what it says
      // wraps there instead of running on under the button.
      await page.getByRole("button", { name: "Send feedback" }).waitFor();
      const corner = await page.evaluate(() => {
        const line = document.querySelector(".live-status");
        const box = line.getBoundingClientRect();
        const button = document.querySelector(".feedback-button").getBoundingClientRect();
        const texts = [...line.children].map((c) => c.getBoundingClientRect());
        return {
          end: box.right - parseFloat(getComputedStyle(line).paddingRight), button: button.left, below: box.bottom <= button.top,
          under: texts.filter((t) => t.right > button.left && t.bottom > button.top).length,
        };
      });
      assert.ok(corner.below || corner.end <= corner.button, JSON.stringify(corner));
      assert.equal(corner.under, 0, JSON.stringify(corner));

      // Go on a path typed in, with Enter as with the button.
      await address.fill(shown(home));
      await address.press("Enter");
      await panel.getByText("notes.txt").waitFor();
      assert.equal(await address.inputValue(), shown(home));
      await address.fill(shown(join(home, "Empty")));
      await panel.getByRole("button", { name: "Go" }).click();
      await panel.getByText("This folder is empty.").waitFor();

      // The drive drop-down: the transfer folder and the drives, each listed when chosen. No
      // tooltip of its button over it while it is open (nor the layer WebKitGTK takes one from).
      const choose = panel.getByRole("button", { name: "Choose a drive or transfer folder" });
      assert.match(await choose.getAttribute("title"), /^The drives and the transfer folder/);
      await choose.click();
      const drives = page.getByRole("menu", { name: "Remote drives" });
      await drives.waitFor();
      assert.ok(!(await choose.getAttribute("title")), "no tooltip over the open drive list");
      assert.equal(await choose.locator(".menu-pointer-layer").isVisible(), false);
      const offered = await drives.getByRole("menuitem").allInnerTexts();
      assert.deepEqual(offered.slice(0, 2), ["Transfer folder", "C:\\"], offered.join(", "));
      await drives.getByRole("menuitem", { name: "C:\\", exact: true }).click();
      await page.waitForFunction((a) => document.querySelector(a)?.value === "C:\\", "input[aria-label='Remote folder path']");
      await panel.getByText("tmp", { exact: true }).waitFor();
      await panel.getByRole("button", { name: "Choose a drive or transfer folder" }).click();
      await drives.getByRole("menuitem", { name: "Transfer folder" }).click();
      await panel.getByText("listed-000.txt").waitFor();
      assert.equal(await address.inputValue(), transfer);
      assert.ok(await fits(), "the page grew past the window");
      assert.deepEqual(s.main.problems, []);
    } finally {
      await s.desk.context.close();
    }
  });
});
