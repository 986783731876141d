// The layout at the smallest window the pages are made for, 1280 × 800, and wider: nothing
// reaches out of its card or out of the window. The website's downloads, each card's actions with
// its steps shown; and the console's details of a session whose PC name and events hold long
// texts without a place to break. (The session view's menus are checked in view.test.mjs, the
// files panel's drive list in files-panel.test.mjs; run.sh --check's Viewer does the same with
// the details of its session.)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, layoutFaults, makeTestCa, openWebsite, SHOTS, startDevServer } from "./shell.mjs";
import { signedInOnDevServer } from "./devserver-viewer.mjs";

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
