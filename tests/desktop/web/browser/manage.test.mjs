// The Manage panel of a live session against the development Host, whose sessions answer
// management requests with this PC's own management code: the processes are this machine's,
// and ending one ends it here.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { launchBrowser, SHOTS, until } from "./shell.mjs";
import { connected, startLiveParts, startXvfb } from "./devhost.mjs";

describe("the Manage panel in a live session", () => {
  let browser, xvfb, parts;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb(640, 480);
    parts = await startLiveParts({ display: xvfb.display, hostArgs: ["--manage"] });
    // Management needs elevated control, which this client's policy grants.
    await parts.hook("/v1/test/session-permissions", { permissions: 127 });
  });
  after(async () => {
    await browser?.close();
    await parts?.stop();
    await xvfb?.stop();
  });

  it("lists the PC's processes and ends one after asking", async () => {
    const victim = spawn("/bin/sleep", ["600"], { stdio: "ignore" });
    const gone = new Promise((resolve) => victim.on("exit", (code, signal) => resolve(signal ?? code)));
    const s = await connected(browser, parts);
    try {
      const { page } = s;
      await page.getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitemcheckbox", { name: "Manage" }).click();
      const panel = page.getByRole("complementary", { name: "Manage this PC" });
      await panel.getByText("Runs on the remote PC in the background; the signed-in user is not interrupted.").waitFor();
      await panel.locator(".manage-table tbody tr").first().waitFor({ timeout: 20_000 });
      await panel.getByLabel("Search processes").fill(String(victim.pid));
      const row = panel.locator(".manage-table tbody tr", { hasText: String(victim.pid) });
      await row.getByRole("button", { name: "End sleep" }).waitFor();
      await page.screenshot({ path: `${SHOTS}/manage-processes.png` });
      await row.getByRole("button", { name: "End sleep" }).click();
      const dialog = page.getByRole("dialog", { name: "End this process?" });
      await dialog.getByText(`sleep (PID ${victim.pid},`).waitFor();
      await dialog.getByRole("button", { name: "End process" }).click();
      await panel.getByRole("status").getByText(`sleep (PID ${victim.pid}) ended`).waitFor({ timeout: 20_000 });
      // Closed, the dialog gives the focus back to the button that opened it.
      await dialog.waitFor({ state: "detached" });
      assert.ok(await Promise.race([gone, new Promise((r) => setTimeout(() => r(false), 5000))]), "the process ended");

      // The Services tab loads on its first visit and the arrow keys move between tabs.
      const processesTab = panel.getByRole("tab", { name: "Processes" });
      await processesTab.focus();
      await until("the Processes tab's focus", () => processesTab.evaluate((e) => e === document.activeElement));
      await page.keyboard.press("ArrowRight");
      // The selection follows the key once the page has handled it: waited for, not read at once.
      await panel.getByRole("tab", { name: "Services", selected: true }).waitFor({ timeout: 5_000 });
      await panel.locator("#manage-section-services").locator(".manage-table, [role=alert]").first().waitFor({ timeout: 20_000 });
      // The Processes section keeps its state out of sight: its search is still there when it comes back.
      assert.equal(await panel.locator("#manage-section-processes").isVisible(), false);
      await page.screenshot({ path: `${SHOTS}/manage-services.png` });
      // Every other section reads the PC on its first visit: each as it then shows.
      for (const [id, name] of [["apps", "Apps"], ["printers", "Printers"], ["registry", "Registry"],
        ["cleanup", "Disk cleanup"], ["events", "Event log"]]) {
        await panel.getByRole("tab", { name, exact: true }).click();
        const section = panel.locator(`#manage-section-${id}`);
        await section.waitFor();
        await until(`the ${name} section's answer`,
          async () => await section.getByText(/^(Reading from the remote PC…|Loading…)$/).count() === 0, 20_000);
        await page.screenshot({ path: `${SHOTS}/manage-${id}.png` });
      }
      await page.keyboard.press("End");
      await panel.getByRole("tab", { name: "Console", selected: true }).waitFor({ timeout: 5_000 });
      await page.screenshot({ path: `${SHOTS}/manage-console.png` });

      // A command typed in is kept as the technician's own script, listed first under its name,
      // removed, and put back by undoing the removal.
      const consoleTab = panel.locator("#manage-section-console");
      await consoleTab.getByRole("textbox", { name: "Command", exact: true }).fill("Get-PSDrive -PSProvider FileSystem");
      await consoleTab.getByRole("button", { name: "Save as my script…" }).click();
      await consoleTab.getByLabel("Name this script").fill("Disk space");
      await consoleTab.getByLabel("Name this script").press("Enter");
      await panel.getByRole("status").getByText("Saved “Disk space” to your scripts").waitFor({ timeout: 10_000 });
      const mine = consoleTab.locator("optgroup[label='My scripts'] option");
      assert.deepEqual(await mine.allTextContents(), ["Disk space"]);

      // The console's scripts come as the technician's own, the built-in one, then the library's;
      // the built-in one shows what it does and keeps its shell.
      const groups = await consoleTab.locator("optgroup").evaluateAll((all) => all.map((g) => g.label));
      const order = ["My scripts", "Built in", "Script library"];
      assert.deepEqual(groups, order.filter((g) => groups.includes(g)), groups.join(", "));
      assert.ok(groups.includes("My scripts") && groups.includes("Built in"), groups.join(", "));
      await page.screenshot({ path: `${SHOTS}/manage-console-my-script.png` });
      await consoleTab.getByRole("button", { name: "Remove from my scripts" }).click();
      await panel.getByRole("status").getByText("Removed “Disk space” from your scripts").waitFor({ timeout: 10_000 });
      await mine.waitFor({ state: "detached" });
      await consoleTab.getByRole("button", { name: "Undo" }).click();
      await panel.getByRole("status").getByText("Put “Disk space” back in your scripts").waitFor({ timeout: 10_000 });
      assert.deepEqual(await mine.allTextContents(), ["Disk space"]);
      await consoleTab.getByLabel("Script").selectOption({ label: "Power: Balanced, never sleep or turn the screen off" });
      await consoleTab.getByText(/^Makes Balanced the active power plan/).waitFor();
      assert.equal(await consoleTab.getByLabel("Shell").isDisabled(), true);
      await page.screenshot({ path: `${SHOTS}/manage-console-built-in.png` });
      await panel.getByRole("tab", { name: "Processes" }).click();
      assert.equal(await panel.getByLabel("Search processes").inputValue(), String(victim.pid));
      assert.equal(await consoleTab.isVisible(), false);

      // The system information is the Host's own inventory report from the server.
      await page.getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitemcheckbox", { name: "System" }).click();
      const system = page.getByRole("complementary", { name: "System information" });
      await system.getByRole("region", { name: "System" }).waitFor({ timeout: 20_000 });
      assert.equal(await system.getByRole("alert").count(), 0);
      await page.screenshot({ path: `${SHOTS}/system-information.png` });
      await system.getByRole("button", { name: "Close system information" }).click();
      await system.waitFor({ state: "detached" });
    } finally {
      victim.kill();
      await s.desk.context.close();
    }
  });
});
