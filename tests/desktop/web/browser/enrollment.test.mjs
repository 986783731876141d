// Putting the Host on PCs from the website of the development server: the "Add host" dialog makes
// a deployment key on the server, its enrolment file downloads with the server added and enrols a
// Host through the Host's own route, the key is listed and revoked in Settings, a Mac token counts
// down, the Pellwin link is shared; and the downloads page follows its address and what the server has.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { signedInOnDevServer } from "./devserver-viewer.mjs";
import { launchBrowser, makeTestCa, SHOTS, startDevServer, WEBSITE_USER } from "./shell.mjs";

let browser, ca, server;
before(async () => {
  browser = await launchBrowser();
  ca = makeTestCa();
  server = await startDevServer(ca);
});
after(async () => { await server?.close(); await browser?.close(); ca?.remove(); });

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: false });

async function signedInSite() {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, ignoreHTTPSErrors: true, acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(`${server.origin}/`);
  await page.getByRole("button", { name: "Admin login" }).click();
  await page.getByLabel("Username").fill(WEBSITE_USER.username);
  await page.getByLabel("Password").fill(WEBSITE_USER.password);
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByLabel("Authenticator code").fill(server.authenticatorCode());
  await page.getByRole("button", { name: "Verify and sign in" }).click();
  await page.getByRole("table").waitFor();
  return { context, page };
}

// The Host's own enrolment with a token, as the installed Host sends it.
const enrollHost = (token) => server.call("POST", "/v1/remote/enroll", {
  installed: true, name: "PC-ENROLLED", publicKey: "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", tenantId: "tenant-1", token,
});

describe("enrolment from the website", () => {
  it("makes a deployment key whose enrolment file enrols a Host, then revokes it", async () => {
    const { context, page } = await signedInSite();
    await page.getByRole("button", { name: "Settings" }).first().click();
    await page.getByRole("button", { name: "Add host" }).click();
    const dialog = page.getByRole("dialog", { name: "Add host" });
    // Unassigned: the plain installer at once, and no request.
    const link = dialog.getByLabel("Download link");
    assert.equal(await link.inputValue(), `${server.origin}/downloads/Velmora-Host-Setup.exe`);
    assert.ok(!server.lines.some((l) => l.startsWith("POST /v1/remote/enrollments")));

    await dialog.getByRole("combobox", { name: /^Client/ }).selectOption({ label: "Development client client-1" });
    await dialog.getByRole("combobox", { name: /^Valid for/ }).selectOption({ label: "Several PCs, 7 days" });
    await dialog.getByRole("combobox", { name: /^Up to/ }).selectOption({ label: "25 PCs" });
    await dialog.getByRole("button", { name: "Create enrollment" }).click();
    await dialog.getByText(/^Deployment key ready\. .* Once all 25 are used it moves to Finished\.$/).waitFor();
    assert.match(await link.inputValue(), new RegExp(`^${server.origin.replace(/\./g, "\\.")}/downloads/Velmora-Host-Setup-[0-9a-f]{64}\\.exe$`));
    await shot(page, "add-host-key");

    await dialog.getByText("Or deploy the Host MSI with an enrollment file").click();
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      dialog.getByRole("button", { name: "Download RMM enrollment file" }).click(),
    ]);
    assert.equal(download.suggestedFilename(), "Velmora-enrollment.json");
    const text = readFileSync(await download.path(), "utf8");
    const record = JSON.parse(text);
    assert.equal(text, JSON.stringify(record, null, 2));
    assert.equal(record.server, server.origin);
    assert.equal(record.tenantId, "tenant-1");
    assert.equal(record.clientId, "client-1");
    assert.equal(record.reusable, true);
    assert.equal(record.maxUses, 25);
    assert.equal(record.pellwin, false);
    assert.match(record.token, /^[0-9a-f]{64}$/);
    assert.ok(await link.inputValue().then((l) => l.includes(record.token)), "the link and the file carry the same enrolment");
    await dialog.getByText("Enrollment file saved. Protect it for Administrators and SYSTEM before RMM deployment.").waitFor();

    const enrolled = await enrollHost(record.token);
    assert.equal(enrolled.status, 200, enrolled.body);
    assert.equal(JSON.parse(enrolled.body).clientId, "client-1");

    await dialog.getByRole("button", { name: "Done" }).click();
    await dialog.waitFor({ state: "detached" });
    // The list loads when its panel appears.
    await page.getByRole("button", { name: "Devices" }).first().click();
    await page.getByRole("button", { name: "Settings" }).first().click();
    const keys = page.getByRole("region", { name: "Deployment keys" });
    await keys.getByText("1 of 25 PCs").waitFor();
    await keys.getByRole("button", { name: "Revoke the deployment key for Development client client-1" }).click();
    await keys.getByText("Revoke the deployment key for Development client client-1? PCs installed with it from now on are refused; PCs already enrolled keep working. This cannot be undone.").waitFor();
    await keys.getByRole("button", { name: "Confirm revoke" }).click();
    await keys.getByText(/^No active deployment keys\./).waitFor();
    assert.equal((await enrollHost(record.token)).status, 410, "a revoked key enrols no Host");
    await context.close();
  });

  it("shows a one-time Mac token with its countdown", async () => {
    const { context, page } = await signedInSite();
    await page.getByRole("button", { name: "Settings" }).first().click();
    await page.getByRole("button", { name: "Add host" }).click();
    const dialog = page.getByRole("dialog", { name: "Add host" });
    await dialog.getByRole("combobox", { name: /^Client/ }).selectOption({ label: "Development client client-1" });
    const mac = dialog.getByRole("region", { name: "Add a Mac to this client" });
    await mac.getByRole("button", { name: "Create Mac enrollment token" }).click();
    assert.match(await mac.getByLabel("Mac enrollment token").inputValue(), /^[0-9a-f]{64}$/);
    const timer = mac.getByRole("timer");
    assert.match(await timer.textContent(), /^Expires in (10:00|9:5\d)$/);
    const first = await timer.textContent();
    await page.waitForFunction((t) => document.querySelector("[role=timer]")?.textContent !== t, first);
    await shot(page, "add-host-mac-token");
    // Several Macs clears the token shown.
    await mac.getByLabel("Several Macs (deployment key)").check();
    assert.equal(await mac.getByLabel("Mac enrollment token").count(), 0);
    await dialog.getByRole("button", { name: "Done" }).click();

    await page.getByRole("button", { name: "Share Pellwin" }).click();
    const share = page.getByRole("dialog", { name: "Share Pellwin" });
    assert.equal(await share.getByLabel("Pellwin download link").inputValue(), `${server.origin}/downloads/Velmora-Pellwin.exe`);
    await context.close();
  });
});

describe("the downloads page", () => {
  const WINDOWS_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
  // Only the Mac Host package is checked; the server's answer to it is scripted per page. The
  // reader is on Windows unless `userAgent` says otherwise (null: this browser's own, on Linux).
  async function downloadsPage(path, answer, userAgent = WINDOWS_AGENT) {
    const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, ignoreHTTPSErrors: true,
      ...(userAgent ? { userAgent } : {}) });
    const page = await context.newPage();
    const heads = [];
    await page.route("**/downloads/Velmora-Host-mac.pkg", (route) => {
      heads.push(route.request().method());
      return route.fulfill(answer);
    });
    await page.goto(`${server.origin}${path}`);
    return { context, page, heads };
  }

  it("follows the address's system and shows the Mac Host once the server has it", async () => {
    const missing = await downloadsPage("/downloads?os=macos", { status: 404, contentType: "application/json", body: "{}" });
    const { page } = missing;
    await page.getByRole("heading", { name: "Get Velmora" }).waitFor();
    await page.getByText("Downloading for someone else? Showing Mac downloads.").waitFor();
    await page.getByText("The Mac Host installer is being finished and is not available yet. The install steps below show what it will take.").first().waitFor();
    assert.deepEqual(missing.heads, ["HEAD"]);
    await page.getByRole("button", { name: /^Set up this computer for my IT team/ }).click();
    await page.getByText("Coming soon for Mac", { exact: true }).first().waitFor();
    assert.match(page.url(), /[?&]want=host(&|$)/);
    await page.getByRole("button", { name: "Show me the Windows one" }).click();
    await page.getByText("Showing downloads for Windows, the system you are using.").waitFor();
    assert.match(page.url(), /[?&]os=windows(&|$)/);
    const windowsHost = page.getByRole("link", { name: "Download for Windows" });
    assert.equal(await windowsHost.getAttribute("href"), `${server.origin}/downloads/Velmora-Host-Setup.exe`);
    await page.getByRole("link", { name: "Get the MSI instead" }).waitFor();
    await shot(page, "downloads-windows-host");
    await missing.context.close();

    const ready = await downloadsPage("/downloads?os=mac", { status: 200, contentType: "application/octet-stream", body: "" });
    const card = ready.page.getByRole("article", { name: "Host for Mac" });
    await card.getByRole("link", { name: "Download" }).waitFor();
    assert.equal(await card.getByRole("link", { name: "Download" }).getAttribute("href"), `${server.origin}/downloads/Velmora-Host-mac.pkg`);
    await ready.context.close();

    // A page where the file should be is no file.
    const page404 = await downloadsPage("/downloads?os=mac", { status: 200, contentType: "TEXT/HTML; charset=utf-8", body: "<html></html>" });
    await page404.page.getByRole("article", { name: "Host for Mac" }).getByText("Coming soon").waitFor();
    await page404.context.close();
  });

  it("does not call Windows the system of a reader on Linux", async () => {
    const linux = await downloadsPage("/downloads", { status: 404, contentType: "application/json", body: "{}" }, null);
    assert.match(await linux.page.evaluate(() => navigator.userAgent), /Linux/);
    await linux.page.getByText("There are no downloads for Linux, the system you are using. Showing Windows downloads.").waitFor();
    assert.equal(await linux.page.getByText("the system you are using.", { exact: false }).count(), 1);
    await linux.page.getByRole("tab", { name: "macOS" }).click();
    await linux.page.getByText("There are no downloads for Linux, the system you are using. Showing Mac downloads.").waitFor();
    await linux.context.close();
  });
});

describe("in the desktop program", () => {
  let work;
  before(() => { work = mkdtempSync(join(tmpdir(), "velmora-web-enrol-")); });
  after(() => { if (work) rmSync(work, { recursive: true, force: true }); });

  it("saves the enrolment file through the program's save dialog, for its owner only", async () => {
    const viewer = await signedInOnDevServer(browser, ca, server);
    try {
      const { page } = viewer.main;
      await page.getByRole("table").waitFor();
      await page.getByRole("button", { name: "Settings" }).first().click();
      await page.getByRole("button", { name: "Add host" }).click();
      const dialog = page.getByRole("dialog", { name: "Add host" });
      await dialog.getByRole("combobox", { name: /^Client/ }).selectOption({ label: "Development client client-1" });
      await dialog.getByRole("combobox", { name: /^Valid for/ }).selectOption({ label: "Several PCs, 7 days" });
      await dialog.getByRole("button", { name: "Create enrollment" }).click();
      await dialog.getByText(/^Deployment key ready\./).waitFor();
      await dialog.getByText("Or deploy the Host MSI with an enrollment file").click();
      const save = dialog.getByRole("button", { name: "Download RMM enrollment file" });

      // Cancelled: nothing written, and the dialog says so.
      await save.click();
      await dialog.getByText("Save cancelled").waitFor();
      const path = join(work, "Velmora-enrollment.json");
      assert.ok(!existsSync(path));

      await viewer.native.bridge.request({ dialogAnswers: [path] });
      await save.click();
      await dialog.getByText("Enrollment file saved. Protect it for Administrators and SYSTEM before RMM deployment.").waitFor();
      const asked = viewer.native.dialogs.at(-1);
      assert.deepEqual([asked.kind, asked.proposed], ["save", "Velmora-enrollment.json"]);
      assert.equal(statSync(path).mode & 0o777, 0o600, "a reusable secret is readable by its owner only");
      const text = readFileSync(path, "utf8");
      const record = JSON.parse(text);
      const sorted = Object.fromEntries(Object.entries(record).sort(([a], [b]) => (a < b ? -1 : 1)));
      assert.equal(text, JSON.stringify(sorted, null, 2), "two-space indent, sorted keys, no final line break");
      assert.equal(record.server, server.origin);
      assert.equal(record.clientId, "client-1");
      assert.equal(record.reusable, true);
      assert.match(record.token, /^[0-9a-f]{64}$/);
      const enrolled = await enrollHost(record.token);
      assert.equal(enrolled.status, 200, enrolled.body);
    } finally {
      await viewer.desk.context.close();
      await viewer.native.bridge.close();
    }
  });

  it("offers on the downloads page what the program found on the server", async () => {
    const offer = (body) => server.call("POST", "/v1/test/downloads", { name: "Velmora-Host-mac.pkg", ...body });
    const viewer = await signedInOnDevServer(browser, ca, server);
    try {
      const { page } = viewer.main;
      await page.getByRole("table").waitFor();
      const macHost = async () => {
        await page.getByRole("button", { name: "Downloads" }).first().click();
        await page.getByRole("tab", { name: "macOS" }).click();
        return page.getByRole("article", { name: "Host for Mac" });
      };
      // Not published: the card says it comes later.
      await (await macHost()).getByText("Coming soon").waitFor();
      await page.getByRole("button", { name: "Devices" }).first().click();

      assert.equal((await offer({ status: 200, contentType: "application/octet-stream" })).status, 200);
      const card = await macHost();
      await card.getByRole("link", { name: "Download" }).waitFor();
      assert.equal(await card.getByRole("link", { name: "Download" }).getAttribute("href"), `${server.origin}/downloads/Velmora-Host-mac.pkg`);
      await page.getByRole("button", { name: "Devices" }).first().click();

      // A page where the file should be is no file.
      await offer({ status: 200, contentType: "TEXT/HTML; charset=utf-8" });
      await (await macHost()).getByText("Coming soon").waitFor();
      assert.ok(server.lines.some((l) => l.startsWith("HEAD /downloads/Velmora-Host-mac.pkg")), "the program asked the server");
    } finally {
      await offer({ withdraw: true });
      await viewer.desk.context.close();
      await viewer.native.bridge.close();
    }
  });
});
