// Macs on the devices page against the development server: fix steps go to a Mac whose Screen
// Recording and Accessibility are off after a confirmed step-up, and the row follows the run the
// Mac's Host reports to the end, and then the report that says it is fixed; a Mac too old for
// the steps says so, and one the server refuses for sending too often waits until the time the
// refusal names. The details name the organisation's recording, and the printed readiness
// report sums the Macs up in plain words.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeTestCa, SHOTS, startDevServer, until } from "./shell.mjs";
import { confirmStepUp, signedInOnDevServer } from "./devserver-viewer.mjs";

const STUDIO = "studio-mac", OLD = "old-mac", GRAPHICS = "graphics-mac";
const START = (id) => ({ expiresAt: 1, id, notice: false, policyVersion: 1, sha256: "a".repeat(64) });
const DONE = { exitCode: null, finalBytes: 0, outputDropped: 0, reason: null, reasonCode: null, state: "done", timedOut: false, toolResult: null };
const macOs = { build: null, edition: "macOS Sequoia", version: "15.4" };

describe("Macs on the devices page", () => {
  let browser, ca, server;
  // A Mac's reports: its heartbeat and its inventory with its permissions.
  const mac = async (id, name, capabilities, permissions) => {
    await server.heartbeat(id, { capabilities });
    await server.inventory(id, name, { os: macOs, permissions, platform: "mac" });
  };
  before(async () => {
    browser = await launchBrowser();
    ca = makeTestCa();
    server = await startDevServer(ca, { hostId: STUDIO, moreHosts: [OLD, GRAPHICS] });
    await mac(STUDIO, "STUDIO-MAC", ["commands", "tools", "fixSteps", "resume"], { accessibility: "denied", screenRecording: "denied" });
    await mac(OLD, "OLD-MAC", ["commands", "tools", "resume"], { accessibility: "granted", screenRecording: "denied" });
    await mac(GRAPHICS, "GRAPHICS-MAC", ["commands", "tools", "fixSteps", "resume"], { accessibility: "denied", screenRecording: "granted" });
  });
  after(async () => { await server?.close(); await browser?.close(); ca?.remove(); });

  it("sends fix steps, follows them to the Mac's report that it is fixed, and waits as the server asks", async () => {
    const { native, desk, main: { page, problems } } = await signedInOnDevServer(browser, ca, server);
    try {
      await page.getByRole("tab", { name: "Mac readiness" }).click();
      const table = page.locator(".mac-readiness");
      await table.getByText("3 of 3 Macs need something fixed").waitFor();
      const row = (name) => table.getByRole("row").filter({ has: page.getByRole("button", { name, exact: true }) });

      // Too old a Host for the steps.
      assert.equal(await page.getByRole("button", { name: "Send fix steps to OLD-MAC" }).isDisabled(), true);
      await row("OLD-MAC").getByText("Host too old: update this Mac's Velmora").waitFor();

      // The steps for both permissions, after the step-up the server asks for.
      await page.getByRole("button", { name: "Send fix steps to STUDIO-MAC" }).click();
      const dialog = page.getByRole("dialog", { name: "Send steps to the person signed in? They'll see a pop-up." });
      await dialog.getByText("STUDIO-MAC: how to turn on Screen Recording and Accessibility.").waitFor();
      await dialog.getByRole("button", { name: "Send", exact: true }).click();
      await confirmStepUp(browser, server, native, dialog.getByRole("region", { name: "Confirm it is you" }));
      await dialog.waitFor({ state: "detached" });
      const studio = row("STUDIO-MAC");
      await studio.getByText("Waiting for the Mac").waitFor();
      await studio.getByText(/^Sent\. You can send again at \d{2}:\d{2}\.$/).waitFor();
      assert.equal(await page.getByRole("button", { name: "Send fix steps to STUDIO-MAC" }).isDisabled(), true);
      const sends = native.calls.filter((c) => c.command === "api_request" && c.args.path === `/v1/remote/hosts/${STUDIO}/tools`);
      const sent = sends.at(-1);
      assert.deepEqual(sent.args.body, { tool: "show_fix_steps", permissions: ["screenRecording", "accessibility"], organisation: "Development organisation" });
      const run = JSON.parse(sent.reply).id;

      // The Mac's Host shows them, then reports the permissions on.
      await server.asHost(STUDIO, `commands/${run}/start`, START(run));
      await server.asHost(STUDIO, `commands/${run}/result`, DONE);
      await studio.getByText(/^Shown on the Mac \d{2}:\d{2}$/).waitFor();
      await page.screenshot({ path: `${SHOTS}/devices-mac-fix-steps.png` });
      await server.inventory(STUDIO, "STUDIO-MAC", { os: macOs, permissions: { accessibility: "granted", screenRecording: "granted" }, platform: "mac" });
      await studio.getByText(/^Fixed \d{2}:\d{2}$/).waitFor();
      await table.getByText("2 of 3 Macs need something fixed").waitFor();
      assert.equal(await page.getByRole("button", { name: "Send fix steps to STUDIO-MAC" }).count(), 0, "nothing is left to turn on");

      // The server refuses: steps went to that Mac a moment ago; it may be asked again at the time it names.
      const again = new Date(Date.now() + 10 * 60_000);
      const hhmm = `${String(again.getUTCHours()).padStart(2, "0")}:${String(again.getUTCMinutes()).padStart(2, "0")}`;
      await server.answers("POST", `/v1/remote/hosts/${GRAPHICS}/tools`, [{ status: 429,
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ error: "rate_limited", message: `Fix steps went to this Mac a moment ago. Try again after ${hhmm} UTC.` }) }]);
      await page.getByRole("button", { name: "Send fix steps to GRAPHICS-MAC" }).click();
      await page.getByRole("dialog").getByText("GRAPHICS-MAC: how to turn on Accessibility.").waitFor();
      await page.getByRole("dialog").getByRole("button", { name: "Send", exact: true }).click();
      const graphics = row("GRAPHICS-MAC");
      await graphics.getByText("Steps were sent to this Mac in the last 5 minutes.").waitFor();
      const local = await page.evaluate((t) => new Date(t).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }),
        Date.UTC(again.getUTCFullYear(), again.getUTCMonth(), again.getUTCDate(), again.getUTCHours(), again.getUTCMinutes()));
      await graphics.getByText(`Sent. You can send again at ${local}.`).waitFor();
      assert.equal(await page.getByRole("button", { name: "Send fix steps to GRAPHICS-MAC" }).isDisabled(), true);
      assert.deepEqual(problems, []);
    } finally {
      await desk.context.close();
    }
  });

  it("names the organisation's recording in the details, and prints the readiness report in plain words", async () => {
    const { desk, main: { page, problems } } = await signedInOnDevServer(browser, ca, server);
    try {
      await page.getByRole("button", { name: "OLD-MAC", exact: true }).click();
      const details = page.getByRole("complementary", { name: "Details of OLD-MAC" });
      const facts = details.locator("dl.facts");
      await facts.getByText("Recording").waitFor();
      assert.equal(await facts.locator("dt:text-is('Recording') + dd").textContent(), "Every session");
      await details.getByRole("button", { name: "Close device details" }).click();

      await page.getByRole("tab", { name: "Mac readiness" }).click();
      await page.locator(".mac-readiness").getByRole("table").waitFor();
      await page.emulateMedia({ media: "print" });
      const report = page.locator(".print-report");
      await report.getByText("Development organisation", { exact: true }).waitFor();
      assert.equal(await report.locator("h2").textContent(), "Mac readiness for all clients");
      assert.match(await report.locator("p").first().textContent(), /^Printed .+ \S+$/);
      await report.getByText(/^\d of 3 Macs are ready for remote support\. \d need attention\.$/).waitFor();
      const rows = await report.locator("tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
      const old = rows.find((r) => r[0] === "OLD-MAC");
      assert.deepEqual([old[1], old[2], old[3], old[4], old[5]],
        ["Off", "On", "15.4", "Online now", "Needs a setting turned on so support can see and use the screen"]);
      await report.getByText("Prepared by Development organisation").waitFor();
      await report.getByText("Velmora by Caldrith").waitFor();
      assert.equal(await page.locator(".mac-readiness > header").isVisible(), false, "the page's own controls are not printed");
      await page.screenshot({ path: `${SHOTS}/devices-mac-print.png` });
      await page.emulateMedia({ media: "screen" });
      assert.equal(await report.isVisible(), false);
      assert.deepEqual(problems, []);
    } finally {
      await desk.context.close();
    }
  });
});
