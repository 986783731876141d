// The website's account views on the development server: an administrator invites a technician
// and keeps the setup link shown across pages, disables them, issues an API token limited to one
// client and fewer Host permissions, revokes it, then changes their own password with a fresh
// authenticator code, is signed out and signs in with the new password.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeTestCa, openWebsite, passwordAndCode, SHOTS, startDevServer, WEBSITE_USER } from "./shell.mjs";

let browser, ca, server;
before(async () => { browser = await launchBrowser(); ca = makeTestCa(); server = await startDevServer(ca); });
after(async () => { await server?.close(); await browser?.close(); ca?.remove(); });

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: false });
// What the server keeps, asked with the page's own sign-in.
const asked = (page, path) => page.evaluate(async (p) => (await fetch(p, { headers: { "X-Tarnis": "1" } })).json(), path);

describe("account views", () => {
  it("invites and disables a technician, issues and revokes an API token, and changes the password", async () => {
    const { context, page } = await openWebsite(browser, server);
    await page.getByRole("button", { name: "Admin login" }).click();
    await passwordAndCode(page, server);
    const nav = page.getByRole("navigation");
    await nav.getByRole("button", { name: "Approvals" }).click();

    // Technician accounts come first on the approvals page.
    const accounts = page.getByRole("region", { name: "Technician accounts" });
    await accounts.getByLabel("Technician name").fill("Grace Hopper");
    await accounts.getByLabel("Technician username").fill("grace");
    await accounts.getByLabel("Administrator").check();
    await accounts.getByRole("button", { name: "Create invitation" }).click();
    const linkBox = accounts.getByRole("region", { name: "Setup link for grace" });
    const link = await linkBox.getByLabel("Technician setup link").inputValue();
    assert.match(link, new RegExp(`^${server.origin.replaceAll(".", "\\.")}/#activate=[0-9a-f]{64}$`));
    assert.equal(await accounts.getByRole("button", { name: "Create invitation" }).isDisabled(), true);
    const grace = accounts.getByRole("row", { name: /Grace Hopper/ });
    await grace.getByRole("cell", { name: "Setup required" }).waitFor();
    await grace.getByRole("cell", { name: "Not yet" }).waitFor();
    assert.equal(await grace.getByRole("button", { name: "Recover account" }).count(), 0);
    const own = accounts.getByRole("row", { name: /· you/ });
    assert.equal(await own.getByRole("button", { name: "Disable" }).isDisabled(), true);
    assert.equal(await own.getByRole("button", { name: "Disable" }).getAttribute("title"), "Ask another administrator to change your own access");
    await shot(page, "technician-accounts");

    // The link stays shown across pages until it is saved.
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("heading", { name: "API tokens" }).waitFor();
    await nav.getByRole("button", { name: "Approvals" }).click();
    assert.equal(await linkBox.getByLabel("Technician setup link").inputValue(), link);
    await linkBox.getByRole("button", { name: "I have saved it" }).click();
    await linkBox.waitFor({ state: "detached" });
    await grace.getByRole("button", { name: "Recover account" }).waitFor();

    await grace.getByRole("button", { name: "Disable" }).click();
    const question = page.getByRole("dialog", { name: "Technician account" });
    await question.getByText("Disable Grace Hopper? Existing sign-ins will be revoked. Deployment keys and API tokens they created stop working, and need replacing.").waitFor();
    await question.getByRole("button", { name: "Confirm" }).click();
    await accounts.getByText("Account access updated.").waitFor();
    await grace.getByRole("cell", { name: "Disabled" }).waitFor();
    assert.equal(await grace.getByRole("button", { name: "Recover account" }).count(), 0);
    const kept = (await asked(page, "/v1/identity/technicians")).find((t) => t.username === "grace");
    assert.equal(kept.enabled, false);
    assert.equal(kept.isAdmin, true);

    // An API token for one client, without elevated control for the Hosts it enrols.
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const tokens = page.getByRole("region", { name: "API tokens" });
    await tokens.getByText("No API tokens yet.").waitFor();
    const create = tokens.getByRole("button", { name: "Create API token" });
    await tokens.getByLabel("Token name").fill("RMM enrollment");
    assert.equal(await create.isDisabled(), true);  // no client yet
    await tokens.getByLabel("Development client client-1").check();
    await tokens.getByLabel("Create single-use Host enrollment tokens").check();
    const view = tokens.getByLabel("View", { exact: true });
    assert.equal(await view.isChecked(), true);
    assert.equal(await view.isDisabled(), true);
    await tokens.getByLabel("Elevated control").uncheck();
    await tokens.getByLabel("Expires in").selectOption("7");
    await create.click();
    const shown = tokens.getByRole("region", { name: "New API token" });
    await shown.getByText("Save this token now — it is shown once.").waitFor();
    assert.match(await shown.getByLabel("API token").inputValue(), /^vt_[0-9a-f]{64}$/);
    assert.equal(await create.isDisabled(), true);
    assert.equal(await tokens.getByLabel("Token name").inputValue(), "");
    await tokens.getByText("inventory.read, enrollments.create").waitFor();
    await tokens.getByText(/^Development client client-1 · Expires .+ · Created by Development Technician$/).waitFor();
    await shot(page, "api-tokens");
    const [issued] = await asked(page, "/v1/tokens");
    assert.equal(issued.permissions, 63);
    assert.deepEqual(issued.clientIds, ["client-1"]);
    assert.ok(Date.parse(issued.expires) - Date.now() < 7 * 86400_000 + 60_000);
    await shown.getByRole("button", { name: "I have saved it" }).click();
    await shown.waitFor({ state: "detached" });

    await tokens.getByRole("button", { name: "Revoke RMM enrollment" }).click();
    const revoke = tokens.getByRole("alertdialog", { name: "Revoke RMM enrollment" });
    await revoke.getByText("Revoke RMM enrollment? Its next API request will be rejected. Existing enrolled Hosts keep their enrollment.").waitFor();
    await revoke.getByRole("button", { name: "Confirm revoke" }).click();
    await tokens.getByText("No API tokens yet.").waitFor();

    // The password: the two new ones must match, and the code is a fresh one.
    const security = page.getByRole("region", { name: "Account security" });
    const newPassword = "a brand new passphrase of ours";
    await security.getByLabel("Current password").fill(WEBSITE_USER.password);
    await security.getByLabel("New password", { exact: true }).fill(newPassword);
    await security.getByLabel("Confirm new password").fill(`${newPassword}!`);
    const code = server.authenticatorCode(Date.now() + 30_000);
    await security.getByLabel("Fresh authenticator code").fill(`${code.slice(0, 3)}-${code.slice(3)}x`);
    assert.equal(await security.getByLabel("Fresh authenticator code").inputValue(), code);
    await security.getByRole("button", { name: "Change password" }).click();
    await security.getByText("Passwords do not match").waitFor();
    await security.getByLabel("Confirm new password").fill(newPassword);
    await shot(page, "account-security");
    await security.getByRole("button", { name: "Change password" }).click();
    const confirm = page.getByRole("dialog", { name: "Change password" });
    await confirm.getByText("Change your password and sign out on every device? Your active support sessions will end.").waitFor();
    await confirm.getByRole("button", { name: "Change password and sign out" }).click();

    await page.waitForURL((url) => url.search === "?passwordChanged=1");
    const signIn = page.getByRole("dialog", { name: "Admin login" });
    if (!(await signIn.isVisible())) await page.getByRole("button", { name: "Admin login" }).click();
    await signIn.getByText("Password updated. Sign in with your new password.").waitFor();
    await signIn.getByLabel("Username").fill(WEBSITE_USER.username);
    await signIn.getByLabel("Password").fill(WEBSITE_USER.password);
    await signIn.getByRole("button", { name: "Continue" }).click();
    await signIn.getByText("Wrong username or password").waitFor();
    await signIn.getByLabel("Password").fill(newPassword);
    await signIn.getByRole("button", { name: "Continue" }).click();
    await signIn.getByLabel("Authenticator code").fill(server.authenticatorCode());
    await signIn.getByRole("button", { name: "Verify and sign in" }).click();
    await nav.getByRole("button", { name: "Approvals" }).waitFor();
    await context.close();
  });
});
