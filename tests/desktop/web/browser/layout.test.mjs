// The layout at the smallest window the pages are made for, 1280 × 800, and wider: nothing
// reaches out of its card or out of the window. The website's downloads, each card's actions with
// its steps shown; and the console's details of a session whose PC name and events hold long
// texts without a place to break; and a live session with its chat docked, whose controls the
// floating feedback button covers at no window size, also while the page reconnects. (The session view's menus are checked in view.test.mjs, the
// files panel's drive list in files-panel.test.mjs; run.sh --check's Viewer does the same with
// the details of its session.)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, layoutFaults, makeTestCa, openWebsite, SHOTS, startDevServer } from "./shell.mjs";
import { signedInOnDevServer } from "./devserver-viewer.mjs";
import { connected, startLiveParts, startXvfb } from "./devhost.mjs";

const WIDTHS = [1280, 1440, 1920];

describe("the layout at 1280 × 800 and above", () => {
  // A PC known by its id alone, which is long and has no place to break.
  const PC = `front-desk-${"0".repeat(40)}`;
  let browser, ca, server;
  before(async () => { browser = await launchBrowser(); ca = makeTestCa(); server = await startDevServer(ca, { hostId: PC }); });
  after(async () => { await browser?.close(); await server?.close(); ca?.remove(); });

  it("keeps every download card's actions and steps inside the card", async () => {
    for (const width of WIDTHS) {
      const site = await openWebsite(browser, server, "/downloads");
      try {
        await site.page.setViewportSize({ width, height: 800 });
        const cards = site.page.locator(".download-card");
        await cards.first().getByText(/^File: /).waitFor();
        for (const steps of await site.page.getByRole("button", { name: "How to install" }).all()) await steps.click();
        await site.page.getByRole("link", { name: "Show me how" }).first().waitFor();
        assert.deepEqual(await layoutFaults(site.page), [], `at ${width} px`);
        if (width === WIDTHS[0]) await site.page.screenshot({ path: `${SHOTS}/layout-downloads.png`, fullPage: true });
      } finally {
        await site.context.close();
      }
    }
  });

  it("keeps the details of a session within the window however long its PC's name and events", async () => {
    await server.sessionKey(PC);
    const viewer = await signedInOnDevServer(browser, ca, server);
    try {
      const { page, problems } = viewer.main;
      await page.getByRole("table").waitFor();
      const api = (path, body) => page.evaluate(([path, body]) => window.__VELMORA__.invoke("api_request", { path, method: "POST", body }), [path, body]);
      const made = await api("/v1/remote/sessions", { hostId: PC, viewerKey: Buffer.alloc(32, 7).toString("base64") });
      const id = (typeof made === "string" ? JSON.parse(made) : made).session.id;
      await server.asHost(PC, `sessions/${id}/events`, { kind: "session.started", detail: "Peer identity verified" });
      await server.asHost(PC, `sessions/${id}/events`, {
        kind: "file.sent", detail: "C:\\Users\\jsmith\\AppData\\Local\\Temp\\Velmora\\Transfers\\quarterly-report-final-version-2-with-all-the-figures.xlsx",
      });
      await api(`/v1/remote/sessions/${id}/end`, {});
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 800 });
        await page.getByRole("button", { name: "Sessions", exact: true }).click();
        const open = page.locator(".sessions-table").getByRole("button", { name: /^Details of the session with / }).first();
        if ((await open.getAttribute("aria-pressed")) !== "true") await open.click();
        const details = page.getByRole("complementary", { name: "Session details" });
        await details.getByText(/quarterly-report-final-version-2/).waitFor();
        assert.deepEqual(await layoutFaults(page), [], `at ${width} px`);
        const box = await details.boundingBox();
        assert.ok(box.x + box.width <= width, `the details end at ${box.x + box.width} in a window of ${width}`);
        if (width === WIDTHS[0]) await page.screenshot({ path: `${SHOTS}/layout-session-details.png` });
      }
      assert.deepEqual(problems, []);
    } finally {
      await viewer.desk.context.close();
    }
  });
});

// The controls the floating feedback button lies over: every shown button, field, link and
// check box of the page whose box meets the button's.
const coveredByFeedback = (page) => page.evaluate(() => {
  const button = document.querySelector(".feedback-button");
  if (!button) return ["no feedback button"];
  const f = button.getBoundingClientRect();
  const out = [];
  for (const e of document.querySelectorAll("button, input, select, textarea, a[href], [role=button], [tabindex]")) {
    if (e === button || button.contains(e) || e.closest("[hidden]")) continue;
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    if (r.left < f.right && r.right > f.left && r.top < f.bottom && r.bottom > f.top) {
      out.push(`${e.tagName.toLowerCase()} "${(e.getAttribute("aria-label") ?? e.textContent).trim().slice(0, 40)}" at ` +
        `${Math.round(r.left)}–${Math.round(r.right)} × ${Math.round(r.top)}–${Math.round(r.bottom)}`);
    }
  }
  return out.length ? [`the button at ${Math.round(f.left)}–${Math.round(f.right)} × ${Math.round(f.top)}–${Math.round(f.bottom)}`, ...out] : [];
});

describe("a live session with its chat docked, beside the floating feedback button", () => {
  const SIZES = [[1280, 800], [1024, 640], [1440, 900], [1920, 1080]];
  let browser, xvfb, parts;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb(640, 480);
    parts = await startLiveParts({ display: xvfb.display });
    // The organisation takes feedback: the console floats its button over the window's corner.
    await parts.hook("/v1/test/feedback-loop", { feedbackLoop: false, feedback: true });
  });
  after(async () => {
    await browser?.close();
    await parts?.stop();
    await xvfb?.stop();
  });

  it("leaves every control clear of the button at each window size, while the page reconnects to the server too", async () => {
    const s = await connected(browser, parts);
    try {
      const { page } = s;
      const chat = page.getByRole("complementary", { name: "Chat with the person at the PC" });
      await chat.getByRole("button", { name: "Send" }).waitFor();
      await page.getByRole("button", { name: "Send feedback" }).waitFor();
      const everySize = async (what) => {
        for (const [width, height] of SIZES) {
          await page.setViewportSize({ width, height });
          await chat.getByRole("button", { name: "Send" }).waitFor();
          assert.deepEqual(await coveredByFeedback(page), [], `${what} at ${width} × ${height}`);
          if (width === 1280) await page.screenshot({ path: `${SHOTS}/layout-session-chat-${what.replace(/\W+/g, "-")}.png` });
        }
      };
      await everySize("connected");
      // Without control the keyboard's hint goes from under the picture.
      await page.getByRole("button", { name: "View only", exact: true }).click();
      await page.locator(".keyboard-hint").waitFor({ state: "detached" });
      await everySize("view only");
      // The server reconnects to its database: the page says so above the session, which stays.
      await parts.hook("/v1/test/database-unavailable", { seconds: 600 });
      await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
      await page.locator(".reconnecting-banner").getByText("Reconnecting to the server…").waitFor();
      await everySize("reconnecting to the server");
      await parts.hook("/v1/test/database-unavailable", { seconds: 0 });
      await page.locator(".reconnecting-banner").waitFor({ state: "detached", timeout: 20_000 });
      // The link drops while the PC does not answer (its Host is stopped): the view resumes the
      // session, with the chat docked beside it, until the PC is back.
      parts.host.child.kill("SIGSTOP");
      await parts.hook("/v1/test/drop", { session: s.sessionId, side: "viewer" });
      await page.getByRole("heading", { name: /^Reconnecting… \(\d:\d\d\)$/ }).waitFor({ timeout: 30_000 });
      await everySize("resuming the session");
      assert.deepEqual(s.main.problems, []);
    } finally {
      parts.host.child.kill("SIGCONT");
      await s.desk.context.close();
    }
  });
});
