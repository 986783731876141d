// The installed Host's status window in Chromium on a stand-in of the native side: the PC
// password panel sends the new password, shows the Host's refusal, and when the refusal says an
// administrator is needed offers the elevated restart, which asks the program to restart elevated.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, SHOTS } from "./shell.mjs";
import { installedHostPage } from "./session-pages.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A Host that is not enrolled and has no PC password yet.
const STATUS = { enrolled: false, online: true, active: false, paused: false, code: "123456789", message: "",
  pcPassword: null, version: "0.49.4" };
// The Host's own refusal when the window runs without administrator rights.
const NOT_ADMINISTRATOR = "Open Velmora Host as administrator to change the PC's password";

async function refusedWith(refusal) {
  const { page, problems, close } = await installedHostPage(browser);
  await page.evaluate(([status, refusal]) => {
    const p = window.installedHostPage;
    p.replies.installed_host_action = status;
    p.failures.installed_host_pc_password = refusal;
    p.mount(false);
  }, [STATUS, refusal]);
  const calls = (command) => page.evaluate((c) =>
    window.installedHostPage.calls.filter((x) => x.command === c).map((x) => x.args), command);
  const panel = page.getByRole("region", { name: "Unattended access with a password" });
  await panel.getByText(/^Off\. Give this PC a password/).waitFor();
  await panel.getByRole("button", { name: "Set a password" }).click();
  await panel.getByLabel("New password").fill("long enough");
  await panel.getByLabel("Type it again").fill("long enough");
  await panel.getByRole("button", { name: "Save password" }).click();
  await panel.getByRole("alert").getByText(refusal, { exact: true }).waitFor();
  assert.deepEqual(await calls("installed_host_pc_password"), [{ phrase: "long enough" }]);
  return { page, problems, close, calls, panel };
}

describe("the PC password panel", () => {
  it("offers the elevated restart for a refusal that names an administrator, and asks for it", async () => {
    const { page, problems, close, calls, panel } = await refusedWith(NOT_ADMINISTRATOR);
    try {
      const elevate = panel.getByRole("button", { name: "Open as administrator", exact: true });
      await page.screenshot({ path: `${SHOTS}/installed-host-pc-password-administrator.png` });

      // The person dismisses the prompt: its text takes the refusal's place and the offer stays.
      await page.evaluate(() => { window.installedHostPage.failures.installed_host_elevate = "Opening as administrator was cancelled"; });
      await elevate.click();
      await panel.getByRole("alert").getByText("Opening as administrator was cancelled", { exact: true }).waitFor();
      assert.deepEqual(await calls("installed_host_elevate"), [{}], "the command takes no arguments");

      // Accepted: the program restarts elevated, and the window asks for nothing more.
      await page.evaluate(() => { delete window.installedHostPage.failures.installed_host_elevate; });
      await elevate.click();
      assert.deepEqual(await calls("installed_host_elevate"), [{}, {}]);
      assert.deepEqual(await calls("installed_host_pc_password"), [{ phrase: "long enough" }]);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  // The word in any case is what tells; a refusal for another reason gets no offer.
  for (const [refusal, offered] of [["ADMINISTRATOR rights are needed", true], ["The Host could not save the PC's password", false]]) {
    it(`${offered ? "offers" : "does not offer"} the elevated restart for "${refusal}"`, async () => {
      const { problems, close, calls, panel } = await refusedWith(refusal);
      try {
        assert.equal(await panel.getByRole("button", { name: "Open as administrator", exact: true }).count(), offered ? 1 : 0);
        assert.deepEqual(await calls("installed_host_elevate"), []);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  }
});
