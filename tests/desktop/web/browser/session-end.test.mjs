// The session view once its session has ended, in Chromium on a stand-in of the native side: the
// footer does not say it is connecting, the toolbar says "View only" once, the end's pill reads
// on its dark ground, and a menu's tooltip does not cover the menu it belongs to.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, SHOTS } from "./shell.mjs";
import { viewPage } from "./session-pages.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const SESSION = { id: "s1", name: "Reception PC", control: true, autoReconnect: false };
const READY = {
  type: "ready", ceiling: 1 | 2 | 4 | 8 | 16 | 32, controlling: true, transport: "Relay", encoder: "H.264", fileBrowser: true,
  screens: [{ name: "DISPLAY1", width: 640, height: 360, x: 0, y: 0 }],
  features: ["video2", "keyScan", "text", "control", "clipboardFiles"], videoCodecs: ["h264"],
};

// WCAG's contrast ratio of two "rgb(r, g, b)" colours.
function contrast(a, b) {
  const luminance = (css) => {
    const [r, g, bl] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("the session view after its end", () => {
  it("says what holds after the end, once, and readably", async () => {
    const { page, problems, close } = await viewPage(browser);
    try {
      await page.evaluate(([session, ready]) => {
        const p = window.viewPage;
        p.replies = { session_view: { events: [ready] }, keyboard_platform: { macKeyboard: false }, capture_keys: true };
        p.mount(session);
      }, [SESSION, READY]);
      const toolbar = page.getByRole("toolbar").first();
      const footer = page.locator("footer.live-status");
      await footer.getByText("End-to-end encrypted").waitFor();
      await toolbar.getByRole("button", { name: "View only" }).waitFor();

      // A menu's tooltip is its button's while closed, and none while its menu is open.
      const clipboard = toolbar.getByRole("button", { name: "Clipboard" });
      assert.match(await clipboard.getAttribute("title"), /^Send your clipboard/);
      await clipboard.click();
      await page.getByRole("menu", { name: "Clipboard" }).waitFor();
      assert.ok(!(await clipboard.getAttribute("title")), "no tooltip over the open menu");
      await page.keyboard.press("Escape");
      assert.match(await clipboard.getAttribute("title"), /^Send your clipboard/);

      await page.evaluate(() => window.viewPage.deliver("session-event", { sessionId: "s1", event: { type: "ended", message: "The PC went away", recoverable: false } }));
      await footer.getByText("Ended", { exact: true }).waitFor();
      assert.equal(await footer.getByText("Connecting securely").count(), 0);
      await footer.getByText("End-to-end encrypted").waitFor();
      // The take-control button goes with the session: "View only" is the pill's alone.
      assert.equal(await toolbar.getByText("View only", { exact: true }).count(), 1);
      const pill = page.locator(".session-wait .pill");
      await pill.getByText("Disconnected").waitFor();
      const [ink, ground] = await pill.evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).backgroundColor]);
      assert.ok(contrast(ink, ground) >= 4.5, `the pill's ${ink} on ${ground}: ${contrast(ink, ground).toFixed(2)}`);
      await page.screenshot({ path: `${SHOTS}/session-ended.png` });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
