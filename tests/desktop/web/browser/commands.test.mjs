// Commands without a session from the device details against the development server: a command
// is run on a PC after a confirmed step-up, its output streams in as the PC's Host sends it
// through the Host API, it is stopped, and it is listed in the PC's history and recent commands.
// The PC's processes and services are listed and acted on through tool runs, its shell history
// is read, a command is saved as a library script, and one command runs on several PCs at once.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { launchBrowser, makeTestCa, SHOTS, startDevServer } from "./shell.mjs";
import { confirmStepUp, signedInOnDevServer } from "./devserver-viewer.mjs";

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: false });
const FRONT = "front-desk";
const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const OTHERS = [["back-office", "BACK-OFFICE", ["commands", "tools", "resume"]], ["till", "TILL", ["commands", "tools", "resume"]], ["old-pc", "OLD-PC", ["resume"]]];

// The id of the next run the page starts through `path`, once the server answered it.
async function nextRun(native, path, seen) {
  for (;;) {
    const calls = native.calls.filter((c) => c.command === "api_request" && c.args.path === path && c.args.method === "POST" && c.reply !== undefined);
    const fresh = calls.map((c) => JSON.parse(c.reply)).filter((r) => r?.id && !seen.has(r.id));
    if (fresh.length) { seen.add(fresh[0].id); return fresh[0].id; }
    await new Promise((r) => setTimeout(r, 50));
  }
}
// What the Host reports on a tool run it carried out.
const START = (id) => ({ expiresAt: 1, id, notice: false, policyVersion: 1, sha256: "a".repeat(64) });
const DONE = (toolResult) => ({ exitCode: null, finalBytes: 0, outputDropped: 0, reason: null, reasonCode: null, state: "done", timedOut: false, toolResult });
async function hostRuns(server, id, run, toolResult) {
  await server.asHost(id, `commands/${run}/start`, START(run));
  await server.asHost(id, `commands/${run}/result`, DONE(toolResult));
}
const PROCESSES = { rows: [
  { cpu: 0.5, memory: 2147483648, name: "sqlservr.exe", parent: 1, pid: 4242, session: 0, startTime: "133", user: "NT SERVICE\\MSSQLSERVER" },
  { cpu: 12.25, memory: 52428800, name: "chrome.exe", parent: 900, pid: 5120, session: 1, startTime: "140", user: "ACME\\ann" },
  { cpu: null, memory: null, name: "System", parent: 0, pid: 4, session: 0, startTime: "1", user: null },
], total: 3, truncated: false };
const SERVICES = { rows: [
  { displayName: "Print Spooler", name: "Spooler", pid: 700, startType: "automatic", state: "running" },
  { displayName: "Windows Update", name: "wuauserv", pid: null, startType: "manual", state: "stopped" },
], total: 2, truncated: false };

describe("commands without a session", () => {
  let browser, ca, server;
  before(async () => {
    browser = await launchBrowser();
    ca = makeTestCa();
    server = await startDevServer(ca, { hostId: FRONT, moreHosts: OTHERS.map(([id]) => id) });
    await server.heartbeat(FRONT, { capabilities: ["commands", "tools", "shellHistory", "resume"] });
    await server.inventory(FRONT, "FRONT-DESK");
    for (const [id, name, capabilities] of OTHERS) {
      await server.heartbeat(id, { capabilities });
      await server.inventory(id, name);
    }
  });
  after(async () => { await server?.close(); await browser?.close(); ca?.remove(); });

  it("runs a command on a PC, streams its output and stops it", async () => {
    const { native, desk, main: { page, problems } } = await signedInOnDevServer(browser, ca, server);
    try {
      await page.getByRole("button", { name: "FRONT-DESK", exact: true }).click();
      const details = page.getByRole("complementary", { name: "Details of FRONT-DESK" });
      await details.getByText("Nothing has been run on this PC without a session yet.").waitFor();
      // The details carry the PC's system card from its inventory report.
      await details.getByRole("region", { name: "System" }).getByText(/^Updated /).waitFor();
      await page.screenshot({ path: `${SHOTS}/device-details-system.png` });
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
      const [saved] = await Promise.all([page.waitForEvent("download"), dialog.getByRole("button", { name: "Save output so far" }).click()]);
      assert.equal(saved.suggestedFilename(), `Velmora-command-${id.replaceAll("-", "").slice(0, 8)}-FRONT-DESK-partial.txt`);
      assert.equal(readFileSync(await saved.path(), "utf8"), "Handles  NPM(K)\n  310  gnp.exe\n  98 sleep\n", "the whole output, read page by page");
      await dialog.getByText("Saved the output so far. The command is still running, so the file is partial.").waitFor();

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
  it("lists and acts on a PC's processes and services, reads its shell history and saves a command as a library script", async () => {
    const { native, desk, main: { page, problems } } = await signedInOnDevServer(browser, ca, server);
    const seen = new Set();
    const tools = `/v1/remote/hosts/${FRONT}/tools`;
    try {
      await page.getByRole("button", { name: "FRONT-DESK", exact: true }).click();
      const details = page.getByRole("complementary", { name: "Details of FRONT-DESK" });
      await details.getByRole("button", { name: "Commands and tools…" }).click();
      const dialog = page.getByRole("dialog", { name: "Commands on FRONT-DESK" });

      await dialog.getByRole("button", { name: "Processes", exact: true }).click();
      const processes = dialog.getByRole("region", { name: "Processes" });
      await processes.getByText("Reading processes from the PC…").waitFor();
      let run = await nextRun(native, tools, seen);
      await hostRuns(server, FRONT, run, PROCESSES);
      const table = processes.getByRole("table", { name: "Processes" });
      await table.getByText("sqlservr.exe").waitFor();
      await processes.getByText(/^Read at /).waitFor();
      const names = await table.locator("tbody tr td:first-child").allTextContents();
      assert.deepEqual(names, ["chrome.exe", "sqlservr.exe", "System"], "by CPU, the unknown last");
      assert.equal(await table.getByRole("row", { name: /sqlservr\.exe/ }).getByText("2.0 GB").count(), 1);
      assert.equal(await table.getByRole("button", { name: "End task System (PID 4)" }).count(), 0, "the system's own processes are not offered");
      await processes.getByLabel("Search processes").fill("zzz");
      await processes.getByText("No processes match \"zzz\". Clear the search to see all 3.").waitFor();
      await processes.getByLabel("Search processes").fill("ann");
      await table.getByText("chrome.exe").waitFor();
      assert.equal(await table.getByText("sqlservr.exe").count(), 0);
      await processes.getByLabel("Search processes").fill("");

      const endButton = table.getByRole("button", { name: "End task sqlservr.exe (PID 4242)" });
      await endButton.click();
      const ask = processes.getByRole("alertdialog", { name: "End sqlservr.exe (PID 4242)?" });
      await ask.getByText("sqlservr.exe, run by NT SERVICE\\MSSQLSERVER, is closed at once. Unsaved work in it is lost.").waitFor();
      await ask.getByLabel("Type sqlservr.exe to confirm").press("Escape");
      await ask.waitFor({ state: "detached" });
      assert.equal(await endButton.evaluate((b) => b === document.activeElement), true, "Escape returns to the button");
      await endButton.click();
      assert.equal(await ask.getByRole("button", { name: "End process" }).isDisabled(), true);
      await ask.getByLabel("Type sqlservr.exe to confirm").fill("sqlservr.exe");
      await ask.getByRole("button", { name: "End process" }).click();
      const stepUp = dialog.getByRole("region", { name: "Confirm it is you" }).first();
      await confirmStepUp(browser, server, native, stepUp);
      run = await nextRun(native, tools, seen);
      const ending = native.calls.find((c) => c.args.path === tools && c.args.body?.tool === "end_process");
      assert.deepEqual(ending.args.body, { tool: "end_process", pid: 4242, startTime: "133", name: "sqlservr.exe", confirm: "sqlservr.exe" });
      await processes.getByText("Ending sqlservr.exe (PID 4242). Waiting for the PC.").waitFor();
      await hostRuns(server, FRONT, run, { ended: true });
      await processes.getByText("sqlservr.exe (PID 4242) ended.").waitFor();
      run = await nextRun(native, tools, seen);
      await hostRuns(server, FRONT, run, { ...PROCESSES, rows: PROCESSES.rows.filter((r) => r.pid !== 4242), total: 2 });
      await table.getByText("sqlservr.exe").waitFor({ state: "detached" });
      await shot(page, "command-processes");

      await dialog.getByRole("button", { name: "Services", exact: true }).click();
      const services = dialog.getByRole("region", { name: "Services" });
      run = await nextRun(native, tools, seen);
      await hostRuns(server, FRONT, run, SERVICES);
      const list = services.getByRole("table", { name: "Services" });
      await list.getByText("Print Spooler").waitFor();
      assert.equal(await list.getByRole("button", { name: "Start Windows Update" }).count(), 1, "a stopped service starts");
      const restart = list.getByRole("button", { name: "Restart Print Spooler" });
      await restart.click();
      const again = services.getByRole("alertdialog", { name: "Restart Print Spooler?" });
      await again.getByText("It stops and starts again. Programs using it may be interrupted.").waitFor();
      // Shown, it holds the focus already: an Escape at once is its own.
      assert.equal(await again.evaluate((d) => d.contains(document.activeElement)), true, "the confirmation takes the focus as it shows");
      await page.keyboard.press("Escape");
      await again.waitFor({ state: "detached" });
      assert.equal(await restart.evaluate((b) => b === document.activeElement), true, "Escape ends the confirmation, not the dialog");
      await list.getByRole("button", { name: "Stop Print Spooler" }).click();
      const stop = services.getByRole("alertdialog", { name: "Stop Print Spooler?" });
      await stop.getByLabel("Type Spooler to confirm").fill("Spooler");
      await stop.getByRole("button", { name: "Stop", exact: true }).click();
      run = await nextRun(native, tools, seen);
      await services.getByText("Stopping Print Spooler. Waiting for the PC.").waitFor();
      await server.asHost(FRONT, `commands/${run}/start`, START(run));
      await server.asHost(FRONT, `commands/${run}/result`, { exitCode: null, finalBytes: 0, outputDropped: 0, reason: "The service did not stop in time",
        reasonCode: "timeout", state: "failed", timedOut: true, toolResult: null });
      await services.getByText("Stopping Print Spooler did not go through. Timed out after 60 s. The service did not stop in time").waitFor();
      await shot(page, "command-services");
      await dialog.getByRole("button", { name: "Close", exact: true }).click();

      const history = details.getByRole("region", { name: "PowerShell history" });
      await history.getByText("What each person typed at PowerShell on this PC, newest last. Each read is recorded, kept a day and shown only to you.").waitFor();
      await history.getByRole("button", { name: "Show PowerShell history" }).click();
      await history.getByText("Reading the history…").waitFor();
      run = await nextRun(native, tools, seen);
      await hostRuns(server, FRONT, run, { people: [
        { lines: ["Get-Service", "Set-Location C:\\"], redacted: 1, shell: "powershell", truncated: true, user: "ACME\\ann" },
        { shell: "powershell", skipped: "A folder on the way is a link", user: "ACME\\bob" },
      ], leftOut: 2 });
      await history.getByText("2 more histories not read: the answer was full.").waitFor();
      const ann = history.getByRole("group", { name: "ACME\\ann powershell" });
      await ann.getByText("1 likely secret hidden · older lines left out").waitFor();
      assert.equal(await ann.locator("pre").textContent(), "Get-Service\nSet-Location C:\\");
      await history.getByText("Not read: A folder on the way is a link.").waitFor();
      await history.getByRole("button", { name: "Read the PowerShell history again" }).waitFor();
      await history.scrollIntoViewIfNeeded();
      await shot(page, "command-shell-history");

      await details.getByRole("button", { name: "Commands and tools…" }).click();
      const box = dialog.getByLabel("Command", { exact: true });
      await dialog.getByLabel("Shell").selectOption({ label: "Command Prompt (one line)" });
      await box.fill("ipconfig /all");
      await box.press("Enter");
      await dialog.getByText("Last run: Waiting for the PC to start it.").waitFor();
      await dialog.getByRole("button", { name: "Save as library script" }).click();
      await dialog.waitFor({ state: "detached" });
      const editor = page.getByRole("form", { name: "Add a script" });
      await editor.waitFor();
      assert.equal(await editor.getByLabel("Name").inputValue(), "");
      assert.equal(await editor.getByLabel("Shell").inputValue(), "cmd");
      assert.equal(await editor.getByLabel("Script", { exact: true }).inputValue(), "ipconfig /all");
      await editor.scrollIntoViewIfNeeded();
      await shot(page, "command-library-script");
      assert.deepEqual(problems, []);
    } finally {
      await desk.context.close();
    }
  });

  it("runs one command on several PCs, skips the one too old for it, follows their results and stops the run", async () => {
    const { native, desk, main: { page, problems } } = await signedInOnDevServer(browser, ca, server);
    try {
      await page.getByRole("button", { name: "FRONT-DESK", exact: true }).waitFor();
      await page.getByRole("button", { name: "Run a command on PCs…" }).click();
      const dialog = page.getByRole("dialog", { name: "Run a command on PCs" });
      const groups = dialog.locator("fieldset");
      await groups.first().waitFor();
      const client = (await groups.first().locator("legend").textContent()).trim();
      await dialog.getByRole("button", { name: `Select all in ${client}` }).click();
      await dialog.getByText("Runs on 3 of the 4 PCs (1 is skipped, see below), as SYSTEM (root on a Mac).").waitFor();
      await dialog.getByText("1 PC has a Velmora too old for commands; they are skipped.").waitFor();
      const send = dialog.getByRole("button", { name: "Run on 3 of 4 PCs" });
      assert.equal(await send.isDisabled(), true, "no command yet");
      await dialog.getByLabel("Command for the Windows PCs").fill("hostname");
      await dialog.getByLabel("Timeout (seconds)").fill("120");
      await shot(page, "command-many-pcs");
      await send.click();
      await confirmStepUp(browser, server, native, dialog.getByRole("region", { name: "Confirm it is you" }));
      await dialog.getByText("Sent to 3 PCs; 1 skipped.").waitFor();
      const sent = native.calls.filter((c) => c.args.path === "/v1/remote/commands" && c.args.method === "POST").at(-1);
      assert.deepEqual(sent.args.body, { runs: [{ shell: "powershell", runAs: "system", text: "hostname", hostIds: ["back-office", FRONT, "till"] }], timeout: 120 });
      const id = JSON.parse(sent.reply).runs[0].id;

      const results = dialog.getByRole("table", { name: "Results" });
      await results.getByRole("row", { name: /OLD-PC/ }).getByText("Skipped. This PC's Velmora is too old for commands; update it.").waitFor();
      for (const pc of ["back-office", FRONT, "till"]) await server.asHost(pc, `commands/${id}/start`, START(id));
      await server.asHost("till", `commands/${id}/output`, { data: b64("TILL\n"), offset: 0 });
      await server.asHost("till", `commands/${id}/result`, { exitCode: 0, finalBytes: 5, outputDropped: 0, reason: null, reasonCode: null,
        state: "done", timedOut: false, toolResult: null });
      await dialog.getByText("4 PCs · 2 running · 1 done · 1 skipped").waitFor();
      const till = results.getByRole("row", { name: /TILL/ });
      await till.getByRole("button", { name: "Show" }).click();
      await till.getByRole("log").getByText("TILL").waitFor();
      await dialog.getByText("Some PCs have not finished. Closing does not stop the run.", { exact: false }).waitFor();

      await results.getByRole("button", { name: "Open the run on FRONT-DESK" }).click();
      const one = page.getByRole("dialog", { name: "Commands on FRONT-DESK" });
      await one.getByRole("button", { name: "Stop on all 3 PCs" }).click();
      const ask = one.getByRole("alertdialog", { name: "Stop on all 3 PCs?" });
      await ask.getByText("This run is on 3 PCs, and stopping it stops it on all of them, not only FRONT-DESK.", { exact: false }).waitFor();
      await ask.getByRole("button", { name: "Keep running" }).click();
      await one.getByRole("button", { name: "Close", exact: true }).click();

      await dialog.getByRole("button", { name: "Stop the run" }).click();
      await dialog.getByText("Stop requested for every PC that has not finished.").waitFor();
      for (const pc of ["back-office", FRONT]) {
        await server.asHost(pc, `commands/${id}/result`, { exitCode: null, finalBytes: 0, outputDropped: 0, reason: "Stopped by a technician",
          reasonCode: null, state: "cancelled", timedOut: false, toolResult: null });
      }
      await dialog.getByText("Finished: 4 PCs · 1 done · 1 skipped · 2 cancelled").waitFor();
      await shot(page, "command-many-results");
      await dialog.getByRole("button", { name: "Done" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(problems, []);
    } finally {
      await desk.context.close();
    }
  });
});
