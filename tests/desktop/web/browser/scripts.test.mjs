// The script library in the console's settings against the development server: a script is
// added and edited behind a confirmed step-up, its history shows the change as a line diff and
// restores the first text, and a run on two PCs shows each PC's result as its Host reports it.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeTestCa, SHOTS, startDevServer } from "./shell.mjs";
import { confirmStepUp, signedInOnDevServer } from "./devserver-viewer.mjs";

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: false });
const [FRONT, LAB] = ["front-desk", "lab-01"];

describe("the script library", () => {
  let browser, ca, server;
  before(async () => {
    browser = await launchBrowser();
    ca = makeTestCa();
    server = await startDevServer(ca, { hostId: FRONT, moreHosts: [LAB] });
    for (const [id, name] of [[FRONT, "FRONT-DESK"], [LAB, "LAB-01"]]) {
      await server.heartbeat(id, { capabilities: ["scriptJobs", "resume"] });
      await server.inventory(id, name);
    }
  });
  after(async () => { await server?.close(); await browser?.close(); ca?.remove(); });

  it("edits a script, diffs and restores its history, and follows a run to its PCs' results until it finishes", async () => {
    const { native, desk, main: { page, problems } } = await signedInOnDevServer(browser, ca, server);
    try {
      await page.getByRole("button", { name: "FRONT-DESK", exact: true }).waitFor();
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const panel = page.getByRole("region", { name: "Scripts" });
      await panel.getByText("No scripts in the library yet.").waitFor();

      await panel.getByRole("button", { name: "Add a script" }).click();
      const editor = panel.getByRole("form", { name: "Add a script" });
      await editor.getByLabel("Name").fill("Flush DNS");
      await editor.getByLabel("Description").fill("Clears the resolver cache");
      await editor.getByLabel("Shell").selectOption({ label: "Command Prompt (one line)" });
      await editor.getByLabel("Script", { exact: true }).fill("ipconfig /flushdns");
      await editor.getByRole("button", { name: "Save script" }).click();
      const stepUp = panel.getByRole("region", { name: "Confirm it is you" });
      await stepUp.getByText("Changing and running scripts needs a fresh Microsoft multi-factor sign-in.").waitFor();
      await confirmStepUp(browser, server, native, stepUp);
      await panel.getByText("Saved Flush DNS.").waitFor();
      const item = panel.getByRole("listitem", { name: "Flush DNS" });
      await item.getByText(" · Command Prompt · revision 1 by Development Technician").waitFor();
      await item.getByText("Changed in the last 24 h").waitFor();
      await shot(page, "script-library");

      await item.getByRole("button", { name: "Edit" }).click();
      const edit = panel.getByRole("form", { name: "Edit Flush DNS" });
      await edit.getByLabel("Shell").selectOption({ label: "PowerShell" });
      await edit.getByLabel("Script", { exact: true }).fill("Clear-DnsClientCache\nipconfig /flushdns");
      await edit.getByRole("button", { name: "Save script" }).click();
      await item.getByText(" · PowerShell · revision 2 by Development Technician").waitFor();

      await item.getByRole("button", { name: "History" }).click();
      const history = panel.getByRole("region", { name: "History of Flush DNS" });
      await history.getByText("Revision 1 (before) to revision 2 (after)").waitFor();
      await history.getByText("The shell changed from Command Prompt to PowerShell.").waitFor();
      const diff = history.getByLabel("Changes from revision 1 to 2");
      assert.equal((await diff.textContent()).trim(), "+ Clear-DnsClientCache\n  ipconfig /flushdns");
      await shot(page, "script-history");
      await history.getByRole("button", { name: "Show changes of revision 1" }).click();
      await history.getByText("Revision 1 is the first saved version.").waitFor();
      await history.getByRole("button", { name: "Restore revision 1" }).click();
      const ask = history.getByRole("group", { name: "Restore revision 1" });
      await ask.getByText("Restore revision 1 of Flush DNS? Its text becomes a new revision, 3.").waitFor();
      await ask.getByRole("button", { name: "Restore revision 1" }).click();
      await panel.getByText("Restored revision 1 of Flush DNS as revision 3.").waitFor();
      await item.getByText(" · Command Prompt · revision 3 by Development Technician").waitFor();

      // A recently edited script on two PCs asks for the review before it runs.
      await item.getByRole("button", { name: "Run on PCs…" }).click();
      const dialog = page.getByRole("dialog", { name: "Run Flush DNS on PCs" });
      await dialog.getByRole("button", { name: /^Select all in / }).click();
      const run = dialog.getByRole("button", { name: "Run on 2 PCs" });
      await run.waitFor();
      assert.equal(await run.isDisabled(), true, "the review box comes first");
      await dialog.getByText('Runs "Flush DNS" as SYSTEM on 2 PCs now.').waitFor();
      await dialog.getByLabel(/^I have reviewed the edit made .* by Development Technician, and want it to run on 2 PCs\.$/).check();
      await dialog.getByLabel("Timeout (seconds)").fill("601");
      assert.equal(await run.isDisabled(), true, "601 s is refused");
      await dialog.getByLabel("Timeout (seconds)").fill("120");
      await shot(page, "script-run-dialog");
      await run.click();
      await panel.getByText("Started Flush DNS.").waitFor();

      const runs = page.getByRole("region", { name: "Script runs" });
      const entry = runs.getByRole("listitem", { name: "Run of Flush DNS" });
      await entry.getByText("Running").first().waitFor();
      await entry.getByText(" · by Development Technician · timeout 120 s", { exact: false }).waitFor();
      await entry.getByRole("button", { name: "Results" }).click();
      const results = entry.getByRole("table", { name: "Results of Flush DNS" });
      await results.getByRole("row").filter({ hasText: FRONT }).getByText("Waiting").waitFor();

      // The PCs' Hosts report on the job through the Host API; the list follows while it runs.
      const job = await entry.getAttribute("data-run");
      await server.asHost(FRONT, `jobs/${job}/start`, {});
      await server.asHost(FRONT, `jobs/${job}/result`,
        { exitCode: 0, output: "Successfully flushed the DNS Resolver Cache.\r\n", state: "done", timedOut: false, truncated: false });
      await server.asHost(LAB, `jobs/${job}/result`, { state: "failed", reason: "Exit code 1" });
      await results.getByRole("row").filter({ hasText: FRONT }).getByText("Done").waitFor({ timeout: 15_000 });
      await results.getByRole("row").filter({ hasText: LAB }).getByText("Exit code 1").waitFor();
      await entry.getByText("2 PCs · 1 done · 1 failed").waitFor();
      await shot(page, "script-runs");

      // With every PC's result in, the run has finished and offers no Cancel.
      await entry.getByText("Finished").waitFor({ timeout: 15_000 });
      assert.equal(await entry.getByRole("button", { name: "Cancel" }).count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      await desk.context.close();
    }
  });
});
