// Client policies and the organisation's settings against the development server. In the desktop
// program an administrator narrows a client's policy (a refused save first shows why and keeps what
// was typed), confirms it is them, and the Host's next heartbeat carries the new signed policy; the
// organisation's sign-in screen access is turned off; after a reload both are as saved. On the
// website the Microsoft sign-in, the AI assistant and PCs out of contact are checked, saved and kept,
// and answers the panels cannot read show as such.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeTestCa, openWebsite, passwordAndCode, SHOTS, startDevServer } from "./shell.mjs";
import { confirmStepUp, signedInOnDevServer } from "./devserver-viewer.mjs";

const PC = "0123456789abcdef0123456789abcdef";
const CLIENT = "Development client client-1";
const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: false });
const signed = (policy) => JSON.parse(Buffer.from((typeof policy === "string" ? JSON.parse(policy) : policy).payload, "base64").toString("utf8"));

describe("client policies and organisation settings", () => {
  let browser, ca, server;
  before(async () => {
    browser = await launchBrowser(); ca = makeTestCa();
    server = await startDevServer(ca, { hostId: PC });
    await server.heartbeat(PC);
    await server.inventory(PC, "OFFICE-PC");
  });
  after(async () => { await server?.close(); await browser?.close(); ca?.remove(); });

  it("saves a client's policy to the Host and the sign-in screen flag, and keeps both over a reload", async () => {
    const { native, main: { page } } = await signedInOnDevServer(browser, ca, server);
    await page.getByRole("button", { name: "OFFICE-PC", exact: true }).waitFor();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const policies = page.getByRole("region", { name: "Client policies" });
    const item = policies.getByRole("listitem", { name: CLIENT });
    await item.getByText("Unattended", { exact: true }).waitFor();
    const revision = Number(/revision (\d+)/.exec(await item.textContent())[1]);
    await page.getByRole("region", { name: "Sign-in screen access" }).getByLabel("Allow sign-in screen access for this organisation").waitFor();
    await policies.scrollIntoViewIfNeeded();
    await shot(page, "policies-settings");

    await item.getByRole("button", { name: `Edit ${CLIENT}` }).click();
    const dialog = page.getByRole("dialog", { name: "Client access policy" });
    await dialog.getByText(`Policy for ${CLIENT}. Saving ends all current sessions for this client.`).waitFor();
    // Unattended on an installed Windows PC: the sign-in screen is offered until the mode changes.
    await dialog.getByLabel("Allow the Windows sign-in screen").waitFor();
    await shot(page, "policies-client-policy");
    await dialog.getByLabel("Access mode").selectOption({ label: "Ask first (recommended)" });
    assert.equal(await dialog.getByLabel("Allow the Windows sign-in screen").count(), 0);
    await dialog.getByLabel("Allow file uploads to the remote PC").uncheck();
    await dialog.getByLabel("Relay only: never connect directly").check();
    await dialog.getByLabel("Tell the person at the PC").selectOption({ label: "Always" });

    // The server refuses the first save: its reason, and the form as it was typed.
    await server.answers("PUT", "/v1/clients/client-1/capabilities",
      [{ status: 409, body: JSON.stringify({ error: "command_settings_changed", message: "The command settings were changed by someone else." }) }]);
    await dialog.getByRole("button", { name: "Save policy" }).click();
    await dialog.getByText("The settings were not saved: The command settings were changed by someone else. Try again.").waitFor();
    assert.equal(await dialog.getByLabel("Relay only: never connect directly").isChecked(), true);
    await shot(page, "policies-save-refused");

    // Again: the change needs a fresh multi-factor sign-in, then goes to the Host.
    await dialog.getByRole("button", { name: "Save policy" }).click();
    await confirmStepUp(browser, server, native, dialog.getByRole("region", { name: "Confirm it is you" }));
    await dialog.waitFor({ state: "detached" });
    const policy = signed((await server.heartbeat(PC)).policy);
    assert.equal(policy.mode, "AskFirst");
    assert.equal(policy.permissions, 127 & ~32);
    assert.equal(policy.stopped, false);
    assert.equal(policy.clientId, "client-1");
    assert.equal(policy.revision, revision + 1);
    await item.getByText(`Ask first`, { exact: true }).waitFor();

    // The organisation's sign-in screen access, inside the step-up just confirmed.
    const signin = page.getByRole("region", { name: "Sign-in screen access" });
    await signin.getByLabel("Allow sign-in screen access for this organisation").uncheck();
    await signin.getByRole("button", { name: "Save" }).click();
    await signin.getByText("Sign-in screen access is off. It was removed from every client and any open sign-in screen sessions ended.").waitFor();
    await shot(page, "policies-signin-screen");

    await page.reload();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("region", { name: "Client policies" }).getByRole("listitem", { name: CLIENT })
      .getByText(`Ask first`, { exact: true }).waitFor();
    const again = page.getByRole("region", { name: "Sign-in screen access" });
    await again.getByRole("button", { name: "Save" }).waitFor();
    assert.equal(await again.getByLabel("Allow sign-in screen access for this organisation").isChecked(), false);
    await page.getByRole("button", { name: `Edit ${CLIENT}` }).click();
    const kept = page.getByRole("dialog", { name: "Client access policy" });
    assert.equal(await kept.getByLabel("Access mode").inputValue(), "AskFirst");
    assert.equal(await kept.getByLabel("Relay only: never connect directly").isChecked(), true);
    assert.equal(await kept.getByLabel("Allow file uploads to the remote PC").isChecked(), false);
    assert.equal(await kept.getByLabel("Allow file downloads from the remote PC").isChecked(), true);
    assert.equal(await kept.getByLabel("Tell the person at the PC").inputValue(), "always");
    await kept.getByRole("button", { name: "Cancel" }).click();

    // The emergency stop for this client reaches the Host's next policy too.
    await page.getByRole("button", { name: "Emergency stop" }).click();
    const stop = page.getByRole("dialog", { name: "Emergency stop" });
    await stop.getByText("Access remains stopped until an administrator saves a new client policy.").waitFor();
    await stop.getByLabel("Stop access for").selectOption({ label: CLIENT });
    await shot(page, "policies-emergency-stop");
    await stop.getByRole("button", { name: "Emergency stop" }).click();
    await page.getByText(`Remote access stopped for ${CLIENT}. Resume it from the client's policy when ready.`).waitFor();
    assert.equal(signed((await server.heartbeat(PC)).policy).stopped, true);
    await page.getByRole("region", { name: "Client policies" }).getByText("Emergency stop active").waitFor();
  });

  it("checks, saves and keeps the website's organisation settings, and says when an answer cannot be read", async () => {
    const { context, page } = await openWebsite(browser, server);
    await page.getByRole("button", { name: "Admin login" }).click();
    await passwordAndCode(page, server);
    await page.getByRole("button", { name: "Settings", exact: true }).click();

    // A client made and removed again, behind the website's own step-up.
    await page.getByRole("button", { name: "Add client" }).click();
    const create = page.getByRole("dialog", { name: "Create a client" });
    await create.getByLabel("Client name").fill("Harbour Street Dental");
    await create.getByLabel("Ask first", { exact: true }).check();
    await shot(page, "policies-create-client");
    await create.getByRole("button", { name: "Create client" }).click();
    const made = page.getByRole("region", { name: "Client policies" }).getByRole("listitem", { name: "Harbour Street Dental" });
    await made.getByText("Ask first", { exact: true }).waitFor();
    await made.getByRole("button", { name: "Edit Harbour Street Dental" }).click();
    await page.getByRole("dialog", { name: "Client access policy" }).getByRole("button", { name: "Remove this client…" }).click();
    const remove = page.getByRole("dialog", { name: "Remove Harbour Street Dental?" });
    await remove.getByText("Harbour Street Dental and its access policy will be removed. It has no PCs. This cannot be undone.").waitFor();
    assert.equal(await remove.getByRole("button", { name: "Remove client" }).isDisabled(), true);
    await remove.getByLabel("Type REMOVE to confirm").fill("remove");
    await remove.getByRole("button", { name: "Remove client" }).click();
    const stepUp = remove.getByRole("region", { name: "Confirm it is you" });
    const link = await stepUp.getByRole("link", { name: "Sign in again" }).getAttribute("href");
    const confirmPage = await context.newPage();
    await confirmPage.goto(link);
    await confirmPage.getByRole("button", { name: "Confirm" }).click();
    await confirmPage.getByText("Confirmed. Go back to Velmora and continue.").waitFor();
    await confirmPage.close();
    await stepUp.getByRole("button", { name: "I have signed in, continue" }).click();
    await page.getByText("Harbour Street Dental was removed.").waitFor();
    assert.equal(await made.count(), 0);

    const microsoft = page.getByRole("region", { name: "Sign in with Microsoft" });
    await microsoft.getByRole("button", { name: "Edit" }).click();
    const guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    await microsoft.getByLabel("Directory (tenant) ID").fill(guid.slice(1));
    await microsoft.getByLabel("Application (client) ID").fill(guid);
    await microsoft.getByLabel("Client secret").fill("s3cret-value-abcd");
    await microsoft.getByRole("button", { name: "Save" }).click();
    await microsoft.getByText("The directory (tenant) ID and the application (client) ID are GUIDs, shown on the app registration's Overview.").waitFor();
    await microsoft.getByLabel("Directory (tenant) ID").fill(guid.toUpperCase());
    await microsoft.getByText("How to set up the app registration").click();
    await shot(page, "policies-microsoft-edit");
    await microsoft.getByRole("button", { name: "Save" }).click();
    await microsoft.getByText("Saved. Sign in with Microsoft is on.").waitFor();
    await microsoft.getByText("Saved, encrypted (ends abcd)").waitFor();

    const ai = page.getByRole("region", { name: "AI assistant" });
    await ai.getByRole("button", { name: "Edit" }).click();
    await ai.getByLabel("Endpoint (optional)").fill("https://llm.example.com/v1?key=1");
    await ai.getByLabel("API key").fill("sk-test-7777");
    await ai.getByRole("button", { name: "Save" }).click();
    await ai.getByText("The endpoint is an https:// address with no user name, password, query or fragment.").waitFor();
    await ai.getByLabel("Endpoint (optional)").fill("");
    await ai.getByRole("button", { name: "Test" }).click();
    await ai.getByText("The settings are complete. This development server does not call the provider.").waitFor();
    await shot(page, "policies-ai-edit");
    await ai.getByRole("button", { name: "Save" }).click();
    await ai.getByText("Saved. AI summaries are on.").waitFor();

    const cleanup = page.getByRole("region", { name: "PCs out of contact" });
    await cleanup.getByLabel("Remove PCs from All devices when they are out of contact").check();
    await cleanup.getByLabel("After this many days without contact").fill("3");
    assert.equal(await cleanup.getByRole("button", { name: "Save" }).isDisabled(), true);
    await cleanup.getByLabel("After this many days without contact").fill("45");
    await cleanup.getByRole("button", { name: "Save" }).click();
    await cleanup.getByText("PCs out of contact for 45 days now leave All devices.").waitFor();
    await shot(page, "policies-out-of-contact");

    await page.reload();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const keptMicrosoft = page.getByRole("region", { name: "Sign in with Microsoft" });
    await keptMicrosoft.getByText(guid.toUpperCase(), { exact: true }).waitFor();
    await keptMicrosoft.getByText("Saved, encrypted (ends abcd)").waitFor();
    const keptAi = page.getByRole("region", { name: "AI assistant" });
    await keptAi.getByText("Saved, encrypted (ends 7777)").waitFor();
    await keptAi.getByText("https://api.anthropic.com").waitFor();
    assert.equal(await page.getByRole("region", { name: "PCs out of contact" }).getByLabel("After this many days without contact").inputValue(), "45");

    // Answers that are no settings at all: each panel says so instead of showing nothing.
    for (const [path, body] of [["/v1/identity/microsoft", "[]"], ["/v1/remote/ai", "\"on\""], ["/v1/remote/host-cleanup", "null"]])
      await server.answers("GET", path, [{ status: 200, body }]);
    await page.reload();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    for (const name of ["Sign in with Microsoft", "AI assistant", "PCs out of contact"])
      await page.getByRole("region", { name }).getByText("The server's answer could not be read.").waitFor();
    await shot(page, "policies-unreadable");
    await context.close();
  });
});
