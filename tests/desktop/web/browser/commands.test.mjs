// Commands without a session from the device details against the development server: a command
// is run on a PC after a confirmed step-up, its output streams in as the PC's Host sends it
// through the Host API, it is stopped, and it is listed in the PC's history and recent commands.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeTestCa, SHOTS, startDevServer } from "./shell.mjs";
import { confirmStepUp, signedInOnDevServer } from "./devserver-viewer.mjs";

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: false });
const FRONT = "front-desk";
const b64 = (text) => Buffer.from(text, "utf8").toString("base64");

describe("commands without a session", () => {
  let browser, ca, server;
  before(async () => {
    browser = await launchBrowser();
    ca = makeTestCa();
    server = await startDevServer(ca, { hostId: FRONT });
    await server.heartbeat(FRONT, { capabilities: ["commands", "tools", "resume"] });
    await server.inventory(FRONT, "FRONT-DESK");
  });
  after(async () => { await server?.close(); await browser?.close(); ca?.remove(); });

  it("runs a command on a PC, streams its output and stops it", async () => {
    const { native, desk, main: { page, problems } } = await signedInOnDevServer(browser, ca, server);
    try {
      await page.getByRole("button", { name: "FRONT-DESK", exact: true }).click();
      const details = page.getByRole("complementary", { name: "Details of FRONT-DESK" });
      await details.getByText("Nothing has been run on this PC without a session yet.").waitFor();
      await details.getByRole("button", { name: "Commands and tools…" }).click();
      const dialog = page.getByRole("dialog", { name: "Commands on FRONT-DESK" });
      await dialog.getByText("Nothing run yet. A command runs on FRONT-DESK without a session.", { exact: false }).waitFor();

      const box = dialog.getByLabel("Command", { exact: true });
      await dialog.getByLabel("Shell").selectOption({ label: "Command Prompt (one line)" });
      await box.fill("dir\ncls");
      await dialog.getByText("Command Prompt takes one line. Use PowerShell for several lines.").waitFor();
      assert.equal(await dialog.getByRole("button", { name: "Run command" }).isDisabled(), true);
      await dialog.getByLabel("Shell").selectOption({ label: "PowerShell" });
      await dialog.getByLabel("Timeout (seconds)").fill("9");
      await dialog.getByText("The timeout is 10 to 600 seconds.").waitFor();
      await dialog.getByLabel("Timeout (seconds)").fill("90");
      await box.fill("Get-Process | Select -First 3");
      await box.press("Enter");
      const stepUp = dialog.getByRole("region", { name: "Confirm it is you" });
      await stepUp.getByText("Running commands on PCs, and changing their processes and services, needs a fresh Microsoft multi-factor sign-in.").waitFor();
      assert.equal(await box.isDisabled(), true, "the composer waits for the step-up");
      await confirmStepUp(browser, server, native, stepUp);

      await dialog.getByText("Last run: Waiting for the PC to start it.").waitFor();
      // The refused first try and the one after the step-up send the same run.
      const sends = native.calls.filter((c) => c.command === "api_request" && c.args.path === "/v1/remote/commands" && c.args.method === "POST");
      assert.equal(sends.length, 2);
      const sent = sends[1];
      assert.deepEqual(sent.args.body, { runs: [{ shell: "powershell", runAs: "system", text: "Get-Process | Select -First 3", hostIds: [FRONT] }], timeout: 90 });
      const id = JSON.parse(sent.reply).runs[0].id;

      await server.asHost(FRONT, `commands/${id}/start`, { expiresAt: 1, id, notice: false, policyVersion: 1, sha256: "a".repeat(64) });
      await server.asHost(FRONT, `commands/${id}/output`, { data: b64("Handles  NPM(K)\n  310  ‮gnp.exe\n"), offset: 0 });
      const output = dialog.getByRole("log", { name: "Output" });
      await dialog.getByText("Last run: Running.").waitFor();
      await output.getByText("Handles  NPM(K)", { exact: false }).waitFor();
      await server.asHost(FRONT, `commands/${id}/output`, { data: b64("  98 sleep\n"), offset: Buffer.byteLength("Handles  NPM(K)\n  310  ‮gnp.exe\n") });
      await output.getByText("98 sleep", { exact: false }).waitFor();
      assert.equal(await output.textContent(), "Handles  NPM(K)\n  310  gnp.exe\n  98 sleep\n", "in order, without the override character");
      await dialog.getByText("PowerShell, SYSTEM · by Development Technician", { exact: false }).waitFor();
      await shot(page, "command-running");

      await dialog.getByRole("button", { name: "Stop command" }).click();
      await dialog.getByText("Stop requested. Waiting for the PC to confirm it stopped.").first().waitFor();
      const control = await server.call("GET", `/v1/remote/hosts/${FRONT}/commands/${id}/control`);
      assert.equal(control.status, 401, "the control resource is the Host's own");
      await server.asHost(FRONT, `commands/${id}/result`, { exitCode: null, finalBytes: 1, outputDropped: 0, reason: "Stopped by a technician",
        reasonCode: null, state: "cancelled", timedOut: false, toolResult: null });
      await dialog.getByText("Last run: Cancelled.").waitFor();
      assert.equal(await dialog.getByRole("button", { name: "Stop command" }).count(), 0);
      await dialog.getByRole("button", { name: "Edit and run again" }).click();
      await dialog.getByText("Command loaded into the box. Edit it if you need to, then press Run.").waitFor();
      assert.equal(await box.inputValue(), "Get-Process | Select -First 3");

      await dialog.getByRole("button", { name: "History", exact: true }).click();
      const table = dialog.getByRole("table", { name: "Command history" });
      await table.getByText("Get-Process | Select -First 3 (PowerShell, SYSTEM)").waitFor();
      await table.getByText("Cancelled").waitFor();
      await shot(page, "command-history");
      await dialog.getByRole("button", { name: "Close", exact: true }).click();

      await details.getByRole("button", { name: "Refresh" }).click();
      await details.getByText("Get-Process | Select -First 3").waitFor();
      await details.getByRole("button", { name: /^Show the output of the command run / }).click();
      await details.getByText("98 sleep", { exact: false }).waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await desk.context.close();
    }
  });
});
