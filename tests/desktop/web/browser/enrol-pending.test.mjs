// Enrolling a PC that has the Host installed, in Chromium on a stand-in of the native side:
// with this window connected to the PC the dialog asks the person there by default and posts
// the request through the session; typing the code instead, a session that ends meanwhile, a
// watcher's session and a refused request take the other ways.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, SHOTS } from "./shell.mjs";
import { enrolPage } from "./session-pages.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const HOST = { id: "h-new", name: "NEW-PC", pendingEnrollment: true, installed: true, online: true, registeredAt: 1_780_000_000 };
const CLIENTS = [{ id: "c-acme", name: "Acme", mode: "Unattended" }, { id: "c-bolt", name: "Bolt", mode: "AskFirst" }];
const tab = (more = {}) => ({ id: "s-1", hostId: HOST.id, name: "NEW-PC", control: true, autoReconnect: true, ...more });
const ASK = "Ask the person at the PC (you are connected)";

async function mounted(tabs, settings = { withoutCode: false }) {
  const { page, problems, close } = await enrolPage(browser);
  await page.evaluate(([host, clients, tabs, settings]) => {
    window.enrolPage.replies.api_request = settings;
    window.enrolPage.mount(host, clients, tabs);
  }, [HOST, CLIENTS, tabs, settings]);
  // The server calls after the assignment settings the dialog fetched on opening.
  const posts = () => page.evaluate(() => window.enrolPage.calls.filter((c) => c.command === "api_request" && c.args.method === "POST").map((c) => c.args));
  const notices = () => page.evaluate(() => window.enrolPage.notices);
  await page.getByRole("button", { name: "Enroll into a client…" }).click();
  const dialog = page.getByRole("dialog", { name: "Enroll NEW-PC into a client" });
  await dialog.waitFor();
  return { page, problems, close, posts, notices, dialog };
}

describe("enrolling a pending PC", () => {
  it("asks the person at the PC through this window's session", async () => {
    const { page, problems, close, posts, notices, dialog } = await mounted([tab()]);
    try {
      const group = dialog.getByRole("group", { name: "Confirm it is this PC" });
      assert.equal(await group.getByRole("radio", { name: ASK }).isChecked(), true);
      assert.equal(await group.getByRole("radio", { name: "Type the code the PC shows" }).isChecked(), false);
      await dialog.getByText("They see who is asking, the client and its access, and choose Allow or Deny. Remote input pauses while they decide.").waitFor();
      assert.equal(await dialog.getByLabel("Code shown on the PC").count(), 0);
      await dialog.getByLabel("Client").selectOption("c-bolt");
      await shot(page, "enrol-ask-person");
      await dialog.getByRole("button", { name: "Enroll", exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(await posts(), [{ path: "/v1/remote/sessions/s-1/enrollment", method: "POST", body: { clientId: "c-bolt" } }]);
      assert.deepEqual(await notices(), ["Enrollment requested. The person at NEW-PC approves it on screen; the session then ends, and NEW-PC is in Bolt. Reconnect from Devices."]);
      assert.deepEqual(problems, []);
    } finally { await close(); }
  });

  it("takes the code instead when chosen, and keeps the dialog open with the server's refusal", async () => {
    const { page, close, posts, notices, dialog } = await mounted([tab()]);
    try {
      await dialog.getByRole("radio", { name: "Type the code the PC shows" }).check();
      const enroll = dialog.getByRole("button", { name: "Enroll", exact: true });
      assert.equal(await enroll.isDisabled(), true);
      await dialog.getByLabel("Code shown on the PC").fill("123 456 789");
      await page.evaluate(() => { window.enrolPage.failures.api_request = "API_ERROR:409:This PC is already enrolled"; });
      await enroll.click();
      await dialog.getByRole("alert").getByText("This PC is already enrolled").waitFor();
      assert.deepEqual(await posts(), [{ path: "/v1/remote/hosts/h-new/assign", method: "POST", body: { clientId: "c-acme", code: "123456789" } }]);
      // Asking again goes through the session, without the code typed meanwhile.
      await dialog.getByRole("radio", { name: ASK }).check();
      await page.evaluate(() => { delete window.enrolPage.failures.api_request; });
      await enroll.click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual((await posts()).at(-1), { path: "/v1/remote/sessions/s-1/enrollment", method: "POST", body: { clientId: "c-acme" } });
      assert.match((await notices()).join("\n"), /^Enrollment requested\. The person at NEW-PC .* NEW-PC is in Acme\./);
    } finally { await close(); }
  });

  it("offers enrolling from here where the organisation waives the code", async () => {
    const { close, posts, notices, dialog } = await mounted([tab()], { withoutCode: true });
    try {
      await dialog.getByRole("radio", { name: "Enroll it from here" }).check();
      await dialog.getByLabel("Code shown on the PC (optional)").waitFor();
      await dialog.getByRole("button", { name: "Enroll", exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(await posts(), [{ path: "/v1/remote/hosts/h-new/assign", method: "POST", body: { clientId: "c-acme", code: null } }]);
      assert.deepEqual(await notices(), ["NEW-PC will be enrolled into Acme when it next checks in (usually within a minute; up to 7 days if it is off)."]);
    } finally { await close(); }
  });

  it("asks for the code without a session of its own, and once the session ends", async () => {
    for (const tabs of [[], [tab({ watching: true })], [tab({ launched: { foreign: false } })], [tab({ hostId: "h-other" })]]) {
      const { close, dialog } = await mounted(tabs);
      try {
        await dialog.getByLabel("Code shown on the PC").waitFor();
        assert.equal(await dialog.getByRole("group", { name: "Confirm it is this PC" }).count(), 0, JSON.stringify(tabs));
      } finally { await close(); }
    }
    const { page, close, posts, dialog } = await mounted([tab()]);
    try {
      await dialog.getByRole("radio", { name: ASK }).waitFor();
      await page.evaluate(([host, clients, tabs]) => window.enrolPage.mount(host, clients, tabs), [HOST, CLIENTS, [tab({ ended: "The session ended." })]]);
      await dialog.getByLabel("Code shown on the PC").fill("987654321");
      assert.equal(await dialog.getByRole("radio", { name: ASK }).count(), 0);
      await dialog.getByRole("button", { name: "Enroll", exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(await posts(), [{ path: "/v1/remote/hosts/h-new/assign", method: "POST", body: { clientId: "c-acme", code: "987654321" } }]);
    } finally { await close(); }
  });
});

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png` });
