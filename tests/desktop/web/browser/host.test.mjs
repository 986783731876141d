// The view of the person at the PC in Chromium, on a stand-in of the native side that plays the
// in-process Host's `host-event`s: the code behind its check box, the consent card with its
// mask and countdown, the session bar with its feed shrinking into the session box and coming
// back for a colleague's question, the end of support and help again; and the standalone
// Host's enrolment form.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, SHOTS } from "./shell.mjs";
import { hostPage } from "./session-pages.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const START = new Date("2026-03-02T09:00:00Z");
const unix = (ms) => Math.floor(ms / 1000);
const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png` });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The bar tells the session box from its effects, just after the page shows the change.
async function eventually(what, read, want) {
  const end = Date.now() + 5000;
  for (;;) {
    const got = await read();
    try { return assert.deepEqual(got, want); } catch (e) { if (Date.now() > end) throw new Error(`${what}: ${e.message}`); }
    await sleep(50);
  }
}

async function mounted(mode, replies = {}, failures = {}) {
  const { page, problems, close } = await hostPage(browser, START);
  await page.evaluate(([mode, replies, failures]) => {
    const p = window.hostPage;
    Object.assign(p.replies, replies);
    Object.assign(p.failures, failures);
    p.mount(mode, "https://support.acme.example");
  }, [mode, replies, failures]);
  const calls = (command) => page.evaluate((c) => window.hostPage.calls.filter((x) => x.command === c).map((x) => x.args), command);
  const names = () => page.evaluate(() => window.hostPage.calls.map((x) => x.command));
  const host = (payload) => page.evaluate((p) => window.hostPage.deliver("host-event", p), payload);
  return { page, problems, close, calls, names, host };
}

describe("run-once support", () => {
  it("shows the code, asks, runs the session bar, shrinks it, asks again for a colleague and ends", async () => {
    const code = { code: "123456789", expiresAt: unix(START.getTime()) + 1800, reconnect: false };
    const { page, problems, close, calls, names, host } = await mounted("pellwin", {
      start_pellwin: code, check_pellwin_update: { available: false, version: "", currentVersion: "0.49.4" },
    });
    try {
      await page.getByText("Waiting for your technician").waitFor();
      assert.deepEqual(await calls("window:set_title"), [{ value: "Velmora — Pellwin" }]);
      assert.equal((await calls("start_pellwin")).length, 1);
      await page.getByText("Pellwin 0.49.4 is up to date.").waitFor();
      await page.getByText("Is this a scam?").waitFor();
      // The code stays hidden until the person says they asked for help.
      assert.equal(await page.getByLabel("Your support code").count(), 0);
      await page.getByLabel("I asked Caldrith for help. Show my code.").check();
      assert.equal(await page.getByLabel("Your support code").textContent(), "123 456 789");
      await page.getByRole("button", { name: "Copy code" }).click();
      await page.getByRole("button", { name: "Copied" }).waitFor();
      assert.deepEqual(await calls("set_local_clipboard_text"), [{ text: "123456789" }]);
      await shot(page, "pellwin-code");

      // A technician connects and asks for everything; the person keeps only the keyboard.
      await host({ type: "connecting", sessionId: "s1", technician: "Ada", organisation: "Acme IT", permissions: 63, handedOverBy: null });
      await page.getByText("Ada from Acme IT is connecting…").waitFor();
      assert.equal(await page.getByLabel("Your support code").count(), 0, "the code hides while someone connects");
      const now = unix(await page.evaluate(() => Date.now()));
      await host({ type: "consent", sessionId: "s1", technician: "Ada\u202e", organisation: "Acme IT", reason: "Printer\u200bstuck",
        permissions: 63, expiresAt: now + 90 });
      await page.getByRole("heading", { name: "Ada would like to help" }).waitFor();
      await page.getByText("Printer stuck").waitFor();
      await page.getByText(/This request expires in 1:(30|29)/).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Decline", "the safe answer has the focus");
      assert.deepEqual(await calls("window:set_always_on_top"), [{ value: true }]);
      assert.ok((await names()).includes("window:unminimize"));
      assert.equal(await page.getByLabel("View my screen").isDisabled(), true);
      for (const line of ["Use my keyboard and mouse", "Share text clipboard in both directions",
        "Browse, download and upload files your account on this PC can access"]) {
        assert.equal(await page.getByLabel(line).isChecked(), true, `${line} is preset from the request`);
      }
      await page.getByLabel("Share text clipboard in both directions").uncheck();
      await page.getByLabel("Browse, download and upload files your account on this PC can access").uncheck();
      await shot(page, "pellwin-consent");
      await page.getByRole("button", { name: "Allow support" }).click();
      await page.getByText("Connecting securely…").waitFor();
      assert.deepEqual(await calls("consent"), [{ id: "s1", permissions: 3 }]);

      // The session runs: the bar with its facts and feed.
      await host({ type: "granted", sessionId: "s1", technician: "Ada", organisation: "Acme IT", reason: "Printer stuck", permissions: 3, resumed: false });
      await host({ type: "active", sessionId: "s1" });
      await host({ type: "participants", participants: [{ name: "Ada", primary: true, controlling: true }] });
      await page.getByRole("heading", { name: "Screen sharing is active" }).waitFor();
      await page.getByText("File transfers and clipboard use will appear here.").waitFor();
      await host({ type: "activity", sessionId: "s1", kind: "file.received", detail: "Begin file: driver.zip (2048 bytes)" });
      await host({ type: "activity", sessionId: "s1", kind: "file.received", detail: "End file" });
      await host({ type: "activity", sessionId: "s1", kind: "session.recording_on", detail: "" });
      await page.getByText("Your technician finished sending “driver.zip” to this PC").waitFor();
      await page.getByText("Ada is connected to this computer.").waitFor();
      for (const chip of ["Sees your screen", "Uses keyboard and mouse"]) await page.getByText(chip, { exact: true }).waitFor();
      assert.equal(await page.getByText("Shares clipboard").count(), 0);
      await page.getByTitle("Your technician is recording this session").waitFor();
      assert.match(await page.locator(".session-activity .newest").textContent(), /Your technician started recording this session/);
      assert.equal(await page.getByRole("button", { name: "Pause remote access" }).count(), 0, "no pause in this view");
      await page.getByRole("button", { name: "Chat with your technician" }).click();
      assert.deepEqual(await calls("open_chat"), [{ id: "s1" }]);
      await shot(page, "pellwin-session-bar");

      // Left alone it becomes the pill, then the box minimises.
      await page.clock.runFor(10_500);
      await page.getByRole("button", { name: "End support" }).waitFor();
      await page.getByRole("button", { name: "Session details" }).waitFor();
      assert.deepEqual(await calls("session_box_compact"), [{ compact: true }]);
      assert.deepEqual(await calls("session_box_title"), [{ title: "Ada is connected" }]);
      await page.setViewportSize({ width: 420, height: 44 });
      await shot(page, "pellwin-session-pill");
      await page.clock.runFor(20_500);
      assert.deepEqual(await calls("session_box_minimise"), [{ title: "Ada is connected" }]);

      // A colleague asks to watch: the box comes back expanded with the question.
      await page.setViewportSize({ width: 520, height: 760 });
      await host({ type: "watcherConsent", sessionId: "w1", technician: "Bea", reason: "Learning", expiresAt: now + 180 });
      await page.getByRole("heading", { name: "Bea would like to watch" }).waitFor();
      await eventually("the box is restored", () => calls("session_box_restore"), [{ expanded: true }]);
      await eventually("the pill is gone", async () => (await calls("session_box_compact")).at(-1), { compact: false });
      assert.equal(await page.getByRole("button", { name: "Make this a small bar" }).isDisabled(), true);
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Decline");
      await shot(page, "pellwin-watcher");
      await page.getByRole("button", { name: "Allow watching" }).click();
      await page.getByRole("heading", { name: "Bea would like to watch" }).waitFor({ state: "detached" });
      assert.deepEqual((await calls("consent")).at(-1), { id: "w1", permissions: 1 });
      await host({ type: "participants", participants: [{ name: "Ada", primary: true, controlling: true }, { name: "Bea", primary: false, controlling: false }] });
      await page.getByText("2 technicians are connected to this computer.").waitFor();
      await page.getByText("Bea is watching").waitFor();

      // End support: the Host stops and the session ends; support is finished. The window drops
      // the technician from its title at once, before the Host has told the server (which takes
      // as long as the link is down).
      await page.getByRole("button", { name: "End support" }).click();
      assert.equal((await calls("stop_host")).length, 1);
      await eventually("the window's own title", () => calls("window:set_title"), [{ value: "Velmora — Pellwin" }, { value: "Velmora — Pellwin" }]);
      await host({ type: "ended", sessionId: "s1", message: "", interrupted: false });
      await page.getByRole("heading", { name: "Support finished" }).waitFor();
      assert.equal(await page.getByText("Is this a scam?").count(), 0);
      // The code is hidden again behind its box, and the Host that still runs can be ended.
      assert.equal(await page.getByLabel("I asked Caldrith for help. Show my code.").isChecked(), false);
      assert.equal(await page.getByLabel("Your support code").count(), 0);
      for (const name of ["End support", "Close", "Get help again"]) await page.getByRole("button", { name, exact: true }).waitFor();
      assert.deepEqual(await calls("session_box_compact"), [{ compact: true }, { compact: false }]);
      assert.deepEqual((await calls("window:set_always_on_top")).at(-1), { value: false });
      await shot(page, "pellwin-finished");
      // Help again stops the Host first and asks for a new code only when it has stopped.
      await page.getByRole("button", { name: "Get help again" }).click();
      assert.equal((await calls("stop_host")).length, 2);
      assert.equal((await calls("start_pellwin")).length, 1);
      await host({ type: "stopped", message: "Support closed" });
      await page.getByText("Waiting for your technician").waitFor();
      assert.equal((await calls("start_pellwin")).length, 2);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("lets a request run out: the countdown ends, Allow is disabled, and the card goes", async () => {
    const { page, close, calls, host } = await mounted("pellwin", { start_pellwin: { code: "987654321", reconnect: true } });
    try {
      await page.getByText("Your technician is reconnecting after the restart").waitFor();
      await page.getByLabel("I asked Caldrith for help. Show my code.").check();
      await page.getByText("This is a new code after the restart. The old one no longer works.").waitFor();
      const now = unix(await page.evaluate(() => Date.now()));
      await host({ type: "consent", sessionId: "s2", technician: "", permissions: 17, expiresAt: now + 5 });
      await page.getByRole("heading", { name: "A technician would like to help" }).waitFor();
      await page.getByText("Verified technician of Caldrith").waitFor();
      assert.equal(await page.getByLabel("Use my keyboard and mouse").count(), 0, "only the asked lines are offered");
      await page.clock.runFor(6000);
      await page.getByText("This request has expired").waitFor();
      assert.equal(await page.getByRole("button", { name: "Allow support" }).isDisabled(), true);
      await host({ type: "consentExpired", sessionId: "s2" });
      await page.getByText("The support request expired before it was answered. Nothing was shared.").waitFor();
      assert.equal(await page.getByRole("button", { name: "Allow support" }).count(), 0);
      assert.deepEqual(await calls("consent"), []);
    } finally {
      await close();
    }
  });

  it("offers to try again when no code could be had, and points to the help page when no browser opens", async () => {
    const { page, close, calls } = await mounted("pellwin", {}, { start_pellwin: "Host server returned 503", open_help: "no browser" });
    try {
      await page.getByText("Couldn’t get a support code").waitFor();
      await page.getByText("Host server returned 503").waitFor();
      await page.getByRole("button", { name: "Help with Pellwin" }).click();
      await page.getByText("Your browser could not be opened. Help is at https://support.acme.example/support/windows-pellwin.html").waitFor();
      assert.deepEqual(await calls("open_help"), [{ page: "windows-pellwin" }]);
      await page.evaluate(() => { delete window.hostPage.failures.start_pellwin; window.hostPage.replies.start_pellwin = { code: "111222333" }; });
      await page.getByRole("button", { name: "Try again" }).click();
      await page.getByText("Waiting for your technician").waitFor();
      assert.equal((await calls("start_pellwin")).length, 2);
    } finally {
      await close();
    }
  });
});

describe("the standalone Host", () => {
  it("refuses a run-once invitation, enrols with a standalone one, and resumes", async () => {
    const { page, close, calls, names } = await mounted("host", { enroll_host: { reconnect: false }, resume_host: { reconnect: false } });
    try {
      await page.getByRole("heading", { name: "Make this computer available." }).waitFor();
      assert.deepEqual(await calls("window:set_title"), [{ value: "Velmora — Host" }]);
      assert.equal(await page.getByLabel("Server address").inputValue(), "https://support.acme.example");
      const invitation = page.getByLabel("Host enrollment");
      await invitation.fill(JSON.stringify({ token: "t", pellwin: true, tenantId: "a", clientId: "b", issuerKey: "k" }));
      await page.getByRole("button", { name: "Enroll this computer" }).click();
      await page.getByText("Use a standalone host enrollment.").waitFor();
      await invitation.fill("{oops");
      await page.getByRole("button", { name: "Enroll this computer" }).click();
      await page.getByRole("alert").filter({ hasText: /JSON/ }).waitFor();
      assert.equal((await names()).filter((n) => n === "set_server" || n === "enroll_host").length, 0);
      await shot(page, "host-enrol");
      const good = { token: "t", pellwin: false, tenantId: "a", clientId: "b", issuerKey: "k" };
      await page.getByLabel("Server address").fill("https://rmm.acme.example");
      await invitation.fill(JSON.stringify(good));
      await page.getByRole("button", { name: "Enroll this computer" }).click();
      await page.getByText("Host is online. Keep this window open to receive support requests.").waitFor();
      assert.deepEqual(await calls("set_server"), [{ server: "https://rmm.acme.example" }]);
      assert.deepEqual(await calls("enroll_host"), [{ invitation: good }]);
      assert.deepEqual((await names()).filter((n) => n === "set_server" || n === "enroll_host"), ["set_server", "enroll_host"]);
      await page.getByText("Waiting for your technician").waitFor();
      await page.getByText("Enrollment credentials are protected by your account on this PC.").waitFor();
      assert.equal(await page.getByText("Is this a scam?").count(), 0);
      assert.equal(await page.getByRole("region", { name: "Pellwin updates" }).count(), 0);
      await shot(page, "host-online");
    } finally {
      await close();
    }
    const again = await mounted("host", { resume_host: { reconnect: false } });
    try {
      await again.page.getByRole("button", { name: "Resume existing enrollment" }).click();
      await again.page.getByText("Host is online", { exact: true }).waitFor();
      assert.equal((await again.calls("resume_host")).length, 1);
      assert.equal((await again.calls("enroll_host")).length, 0);
    } finally {
      await again.close();
    }
  });
});
