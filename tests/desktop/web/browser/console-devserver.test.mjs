// The technician's console on the development server in a real browser: the desktop Viewer's
// sign-in and the website beside it. (The console's own views are in console.test.mjs; the two
// files run side by side.)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { DIST, launchBrowser, makeTestCa, passwordAndCode, SHOTS, startDevServer, until } from "./shell.mjs";
import * as shared from "./devserver-viewer.mjs";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

let browser, ca;
before(async () => { browser = await launchBrowser(); ca = makeTestCa(); });
after(async () => { await browser?.close(); ca?.remove(); });

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: false });

// The development server's website in a plain browser context.
const websiteSignIn = (server, path) => shared.websiteSignIn(browser, server, path);
// A desktop Viewer of the organisation's server with its main window open.
const desktopViewer = (org, prepare, options) => shared.desktopViewer(browser, ca, org, prepare, options);
// The same console signed in on the development server, its sign-in approved by its test hook.
const signedInOnDevServer = (server, prepare, options) => shared.signedInOnDevServer(browser, ca, server, prepare, options);

// The development server's Hosts: the one a connect link names, and three the website renames and revokes.
const DEV_PC = "0123456789abcdef0123456789abcdef";
const [FRONT, RECEPTION, LAB] = ["front-desk", "reception", "lab-01"];

// Whether the program's sealed sign-in is saved under a Viewer's HOME, and its sign-out marker there.
function savedSignIn(home) {
  const folder = join(home, ".local/share/velmora");
  return { saved: existsSync(join(folder, "viewer.dpapi")), signedOut: existsSync(join(folder, "viewer.signed-out")) };
}

// No answer the page received carries a token: the harness kept every reply.
function noTokenReached(native) {
  const carrying = native.calls.filter((c) => /token/i.test(c.reply ?? ""));
  assert.deepEqual(carrying.map((c) => c.command), [], "no token reaches the page");
}

// Waits for a Viewer's approval-code sign-in to finish: its poll answered with the actor, whose token no page received.
async function signedInByPoll(native, page) {
  await page.getByRole("table").waitFor();
  await page.getByText("Development Technician").first().waitFor();
  const polls = native.calls.filter((c) => c.command === "api_request" && /^\/v1\/desktop\/login\/[^/]+\/poll$/.test(c.args.path));
  assert.equal(JSON.parse(polls.at(-1).reply).actor.name, "Development Technician");
  assert.ok(polls.every((c) => c.by === "C++" && !/token/.test(c.reply ?? "")), "the sign-in token never reaches the page");
}

describe("the technician's console on the development server", () => {
  let server;
  before(async () => {
    server = await startDevServer(ca, { hostId: DEV_PC, moreHosts: [FRONT, RECEPTION, LAB] });
    for (const [id, name] of [[FRONT, "FRONT-DESK"], [RECEPTION, "RECEPTION"], [LAB, "LAB-01"]]) {
      await server.heartbeat(id, { capabilities: ["rename", "resume"] });
      await server.inventory(id, name);
    }
  });
  after(async () => { await server.close(); });

  it("signs in on the desktop once the technician approves the Viewer in the website's approvals", async () => {
    const { native, desk, main: { page, problems } } = await desktopViewer(server, () => {}, { server: null });
    assert.equal(await page.getByLabel("Server address").inputValue(), "https://remote.velmora.example");
    await page.getByLabel("Server address").fill(`${server.origin}///`);
    await page.getByRole("button", { name: "Sign in with an approval code" }).click();
    const code = (await page.locator(".approval-code").textContent()).trim();
    assert.match(code, /^[0-9A-F]{4}-[0-9A-F]{4}$/);
    assert.equal((await native.configuration()).server, server.origin, "the server address is kept without its trailing slashes");
    await shot(page, "desktop-sign-in");

    const site = await websiteSignIn(server);
    await site.page.getByRole("button", { name: "Admin login" }).click();
    await passwordAndCode(site.page, server);
    await site.page.getByRole("button", { name: "Approvals" }).click();
    await site.page.getByLabel("Viewer approval code").fill(code);
    await site.page.getByRole("button", { name: "Find request" }).click();
    await site.page.getByRole("button", { name: "Approve Viewer" }).click();
    await site.page.getByText("Viewer approved. It will remember this sign-in on this Windows account.").waitFor();
    await shot(site.page, "website-approvals");
    await site.context.close();

    // The desktop Viewer notices the approval on its next poll; the program keeps the token.
    await signedInByPoll(native, page);
    assert.ok(native.calls.filter((c) => c.command === "api_request" && c.args.path === "/v1/clients").every((c) => c.by === "C++"));
    await page.getByRole("button", { name: "FRONT-DESK", exact: true }).waitFor();
    assert.ok(server.lines.includes("POST /v1/desktop/login/claim 200") && server.lines.some((l) => /^POST \/v1\/desktop\/login\/[0-9a-f]{64}\/approve 200$/.test(l)),
      server.lines.join("\n"));
    assert.deepEqual(problems, []);
    await desk.context.close();
  });

  it("approves a Viewer on the server's approval page that its sign-in opened", async () => {
    const { native, desk, main: { page } } = await desktopViewer(server);
    await page.getByRole("button", { name: "Sign in with an approval code" }).click();
    const code = (await page.locator(".approval-code").textContent()).trim();
    const link = await native.openedAfter(0);
    assert.match(link, new RegExp(`^${server.origin.replace(/\./g, "\\.")}/\\?approve=[0-9a-f]{64}$`));
    const site = await websiteSignIn(server, new URL(link).search);
    // The page shows the code the Viewer shows, to be compared before approving.
    await site.page.getByText(code, { exact: true }).waitFor();
    await shot(site.page, "approval-page");
    await site.page.getByRole("button", { name: "Approve" }).click();
    await site.page.getByText("Approved. Go back to the Velmora Viewer.").waitFor();
    await site.context.close();
    await signedInByPoll(native, page);
    await desk.context.close();
  });

  it("renames a PC only after a fresh sign-in on a link of the organisation's own server", async () => {
    const { native, desk, main: { page } } = await signedInOnDevServer(server);
    await page.getByRole("button", { name: "FRONT-DESK", exact: true }).click();
    await page.getByRole("button", { name: "Rename computer…" }).click();
    const form = page.getByRole("form", { name: "Rename computer" });
    await form.getByLabel("New computer name").fill("12345");
    await form.getByText("A computer name cannot be only digits").waitFor();
    await form.getByLabel("New computer name").fill("FRONT-DESK-2");

    // A step-up link of another site is not shown.
    await server.hook("/v1/test/answers", { method: "POST", path: "/v1/remote/step-up",
      answers: [{ status: 200, body: JSON.stringify({ url: "https://evil.example/step-up?code=s1", expiresAt: Math.floor(Date.now() / 1000) + 300 }) }] });
    await form.getByRole("button", { name: "Rename", exact: true }).click();
    await page.getByText("The PC could not be renamed: The sign-in link did not come from the Velmora website, so it is not shown.").waitFor();

    await form.getByRole("button", { name: "Rename", exact: true }).click();
    const panel = page.getByRole("region", { name: "Confirm it is you" });
    await panel.getByText("Renaming a PC needs a fresh Microsoft multi-factor sign-in.").waitFor();
    const before = native.opened.length;
    await panel.getByRole("button", { name: "Open the website link" }).click();
    await shot(page, "step-up");
    const link = await native.openedAfter(before);
    assert.match(link, new RegExp(`^${server.origin.replace(/\./g, "\\.")}/step-up\\?code=[0-9a-f]{32}$`));
    await panel.getByRole("button", { name: "I have signed in, continue" }).click();
    await panel.getByText("That was not confirmed yet. Finish signing in on the website, then continue.").waitFor();

    // The person confirms on the link the program opened in their browser.
    const site = await websiteSignIn(server, new URL(link).pathname + new URL(link).search);
    await site.page.getByRole("button", { name: "Confirm" }).click();
    await site.page.getByText("Confirmed. Go back to Velmora and continue.").waitFor();
    await site.context.close();
    await panel.getByRole("button", { name: "I have signed in, continue" }).click();
    await page.getByText("Rename to FRONT-DESK-2 waits for the PC to check in").waitFor();
    await desk.context.close();
  });

  it("serves the front-end as the website: home page, sign-in, devices, a confirmed rename and a revoke", async () => {
    const site = await websiteSignIn(server);
    await site.page.getByRole("heading", { name: "Get support in one click" }).waitFor();
    await shot(site.page, "website-home");
    await site.page.getByRole("button", { name: "Admin login" }).click();
    await passwordAndCode(site.page, server);
    await site.page.getByRole("table").waitFor();
    const connect = site.page.getByRole("link", { name: "Connect to LAB-01" });
    assert.equal(await connect.getAttribute("href"), `velmora://connect?host=${LAB}`);
    await shot(site.page, "website-devices");

    // On the website a refused grant shows the server's own sign-in link; the rename runs once it is confirmed.
    await site.page.getByRole("button", { name: "RECEPTION", exact: true }).click();
    await site.page.getByRole("button", { name: "Rename computer…" }).click();
    const rename = site.page.getByRole("form", { name: "Rename computer" });
    await rename.getByLabel("New computer name").fill("FRONT-2");
    await rename.getByRole("button", { name: "Rename", exact: true }).click();
    const confirmIt = site.page.getByRole("region", { name: "Confirm it is you" });
    await confirmIt.getByText("Sign in again, then come back and continue.", { exact: false }).waitFor();
    const signIn = await confirmIt.getByRole("link", { name: "Sign in again" }).getAttribute("href");
    assert.match(signIn, new RegExp(`^${server.origin.replace(/\./g, "\\.")}/step-up\\?code=[0-9a-f]{32}$`));
    const confirmPage = await site.context.newPage();
    await confirmPage.goto(signIn);
    await confirmPage.getByRole("button", { name: "Confirm" }).click();
    await confirmPage.getByText("Confirmed. Go back to Velmora and continue.").waitFor();
    await confirmPage.close();
    await confirmIt.getByRole("button", { name: "I have signed in, continue" }).click();
    await site.page.getByText("Rename to FRONT-2 waits for the PC to check in").waitFor();

    // Administrators revoke on the website; the PC leaves the list and its Host's credential stops counting.
    await site.page.getByRole("button", { name: "LAB-01", exact: true }).click();
    await site.page.getByRole("button", { name: "Revoke this PC" }).click();
    const revoke = site.page.getByRole("dialog", { name: "Revoke LAB-01?" });
    const submit = revoke.getByRole("button", { name: "Revoke this PC" });
    assert.equal(await submit.isDisabled(), true);
    await revoke.getByLabel("Type REVOKE to confirm").fill(" revoke ");
    await shot(site.page, "website-revoke");
    await submit.click();
    await site.page.getByText("LAB-01 was revoked. Reinstall or re-enroll it before supporting it again.").waitFor();
    await site.page.getByRole("button", { name: "LAB-01", exact: true }).waitFor({ state: "detached" });
    await assert.rejects(server.heartbeat(LAB), /401/);

    for (const [path, title] of [["/privacy.html", "Privacy Policy · Velmora"], ["/support/windows-pellwin.html", "Run-once support on Windows · Velmora"]]) {
      await site.page.goto(`${server.origin}${path}`);
      assert.equal(await site.page.title(), title);
      await site.page.getByRole("link", { name: "Privacy" }).or(site.page.getByRole("heading", { name: "Privacy Policy" })).first().waitFor();
    }
    await site.context.close();
  });

  it("signs in with Microsoft through the program's listener, and again through a sign-in link the program is handed", async () => {
    const home = mkdtempSync(join(tmpdir(), "velmora-web-home-"));
    const { native, desk, main: { page, problems } } = await desktopViewer(server, undefined, { home });
    const microsoft = async () => {
      const before = native.opened.length;
      await page.getByRole("button", { name: "Sign in with Microsoft" }).click();
      await page.getByText("Finish signing in with Microsoft in your browser.").waitFor();
      const url = new URL(await native.openedAfter(before));
      assert.equal(url.origin + url.pathname, `${server.origin}/auth/microsoft/viewer`);
      assert.match(url.searchParams.get("login"), /^[0-9a-f]{64}$/);
      return url;
    };
    const signedIn = async () => {
      await page.getByRole("table").waitFor();
      const polls = native.calls.filter((c) => c.command === "api_request" && /\/poll$/.test(c.args.path));
      assert.ok(polls.some((c) => /"actor"/.test(c.reply ?? "")) && polls.every((c) => c.by === "C++" && !/token/.test(c.reply ?? "")),
        "the token never reaches the page");
      assert.equal(native.calls.filter((c) => c.command === "api_request" && c.args.body?.handoff !== undefined).at(-1).by, "C++");
      assert.deepEqual(savedSignIn(home), { saved: true, signedOut: false });
      noTokenReached(native);
    };

    // The browser goes from the server's page to the program's loopback listener, which answers with its own page.
    const first = await microsoft();
    assert.match(first.searchParams.get("port"), /^\d+$/);
    const site = await websiteSignIn(server, first.pathname + first.search);
    await site.page.getByRole("heading", { name: "You're signed in" }).waitFor();
    assert.match(site.page.url(), new RegExp(`^http://127\\.0\\.0\\.1:${first.searchParams.get("port")}/signin\\?login=[0-9a-f]{64}&code=[0-9a-f]{64}$`));
    await site.context.close();
    await signedIn();
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Sign in with Microsoft" }).waitFor();
    assert.deepEqual(savedSignIn(home), { saved: false, signedOut: true });

    // Without the listener's port the server's page shows a sign-in link; the program files it as its inbox does.
    const second = await microsoft();
    second.searchParams.delete("port");
    const page2 = await websiteSignIn(server, second.pathname + second.search);
    const href = await page2.page.getByRole("link", { name: "Open the Velmora Viewer" }).getAttribute("href");
    await page2.context.close();
    assert.match(href, new RegExp(`^velmora://signin\\?login=[0-9a-f]{64}&server=${server.origin.replace(/\./g, "\\.")}&code=[0-9a-f]{64}$`));
    await native.fileLink(href);
    await signedIn();
    assert.deepEqual(problems, []);
    await desk.context.close();
    await native.bridge.close();
    rmSync(home, { recursive: true, force: true });
  });

  it("stays signed in across restarts until a sign-out, which signs out for good with the server down", async () => {
    const home = mkdtempSync(join(tmpdir(), "velmora-web-home-"));
    const own = await startDevServer(ca);
    try {
      const first = await signedInOnDevServer(own, undefined, { home });
      await signedInByPoll(first.native, first.main.page);
      assert.deepEqual(savedSignIn(home), { saved: true, signedOut: false });
      noTokenReached(first.native);
      await first.desk.context.close();
      await first.native.bridge.close();

      // Started again (the page sets no server): signed in from the saved sign-in, without a new one.
      const again = await desktopViewer(own, undefined, { home, server: null });
      await again.main.page.getByRole("table").waitFor();
      await again.main.page.getByText("Development Technician").first().waitFor();
      assert.equal((await again.native.configuration()).server, own.origin);
      assert.ok(!again.native.calls.some((c) => ["begin_login", "begin_microsoft_login"].includes(c.command)));

      // The server is gone: the sign-out cannot revoke the token, yet the saved sign-in is removed.
      await own.close();
      await again.main.page.getByRole("button", { name: "Sign out" }).click();
      await again.main.page.getByRole("button", { name: "Sign in with an approval code" }).waitFor();
      const signOut = again.native.calls.find((c) => c.command === "sign_out");
      assert.deepEqual([signOut.by, JSON.parse(signOut.reply)], ["C++", { revoked: false, stored: "removed" }]);
      assert.deepEqual(savedSignIn(home), { saved: false, signedOut: true });
      await again.desk.context.close();
      await again.native.bridge.close();

      // And the next start is signed out.
      const third = await desktopViewer(own, undefined, { home, server: null });
      await third.main.page.getByRole("button", { name: "Sign in with an approval code" }).waitFor();
      assert.deepEqual(third.main.problems, []);
      await third.desk.context.close();
      await third.native.bridge.close();
    } finally {
      await own.close();
      rmSync(home, { recursive: true, force: true });
    }
  });

  it("keeps the program's policy and refuses the console's commands to other windows", async () => {
    const { native, desk, main } = await signedInOnDevServer(server);
    await main.page.getByRole("table").waitFor();
    const ran = await main.page.evaluate(async (server) => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.head.appendChild(s);
      let fetched = "blocked";
      try { await fetch(`${server}/v1/me`); fetched = "reached"; } catch { /* refused by the policy */ }
      return { inline: window.__inlineRan === true, fetched, frozen: Object.isFrozen(Object.prototype) };
    }, server.origin);
    assert.deepEqual(ran, { inline: false, fetched: "blocked", frozen: true });
    // The policy allows no evaluation of strings, so the bundle must not need it.
    for (const file of readdirSync(`${DIST}/assets`).filter((f) => f.endsWith(".js"))) {
      assert.doesNotMatch(readFileSync(`${DIST}/assets/${file}`, "utf8"), /\beval\(|new Function\(/, file);
    }

    // The page's policy is the program's, with the hashes of its scripts.
    const served = await main.page.reload();
    const policy = served.headers()["content-security-policy"];
    assert.match(policy, /script-src 'self' 'wasm-unsafe-eval'( 'sha256-[A-Za-z0-9+/]+=*')+;.* media-src 'self' recording: blob:; connect-src ipc: recording:;/);
    // The program's schemes are named as schemes only: no address on the network answers for them.
    assert.doesNotMatch(policy, /https?:/);

    const popout = await desk.open("session-local-9", "?popout=local-9&screen=07");
    // No such session in the program: the window says so and offers nothing else.
    await popout.page.getByRole("heading", { name: "This session is not here" }).waitFor();
    await shot(popout.page, "session-window-missing");
    const tries = await popout.page.evaluate(async () => {
      const run = (cmd, args) => window.__VELMORA__.invoke(cmd, args).then(() => "ran", (e) => e.message);
      return {
        login: await run("begin_login", {}),
        me: await run("api_request", { method: "GET", path: "/v1/me", body: null }),
        badArgs: await run("end_session", { id: 7 }),
      };
    });
    assert.deepEqual(tries, {
      login: "Command begin_login not allowed by ACL",
      me: "Use the main Velmora window for this",
      badArgs: "invalid args `id` for command `end_session`: invalid type: integer `7`, expected a string",
    });
    const tried = native.calls.filter((c) => c.label === "session-local-9" && ["begin_login", "api_request", "end_session"].includes(c.command));
    assert.deepEqual(tried.map((c) => [c.command, c.by]), [["begin_login", "C++"], ["api_request", "C++"], ["end_session", "C++"]]);
    // Only the program's own origin, compared whole, is granted anything.
    for (const url of [`${server.origin}/`, "http://velmora.localhost:8080/", "https://velmora.localhost/"]) {
      assert.equal((await native.bridge.call("main", "configuration", {}, url)).error, "Command configuration not allowed by ACL", url);
    }
    await desk.context.close();
  });

  it("counts the alerts the server holds, opens one's page, dismisses one for everyone and marks all read", async () => {
    await server.hook("/v1/test/alerts", {
      alerts: [
        { id: "a9", kind: "script_failed", title: "Disk clean-up failed on LAB-01", detail: "Exit code 1", read: false, link: { type: "approvals" } },
        { id: "a8", kind: "approval", title: "A Viewer waits for approval", detail: "LAPTOP-ADA", read: false, link: { type: "approvals" } },
      ],
      unread: 150, more: 3,
    });
    const { native, desk, main: { page, problems } } = await signedInOnDevServer(server);
    try {
      await page.getByRole("button", { name: "Alerts, 150 unread" }).click();
      assert.equal(await page.locator(".badge-count").textContent(), "99+");
      const bell = page.getByRole("dialog", { name: "Alerts" });
      await bell.getByText("3 more alerts not shown").waitFor();
      await bell.getByRole("button", { name: "Dismiss for everyone: Disk clean-up failed on LAB-01" }).waitFor();
      assert.equal(await bell.getByRole("button", { name: "Dismiss for everyone: A Viewer waits for approval" }).count(), 0,
        "only failures are dismissed for everyone");
      await shot(page, "alerts");
      await bell.getByRole("button", { name: /^Disk clean-up failed on LAB-01/ }).click();
      await page.getByRole("heading", { name: "Approvals", level: 1 }).waitFor();
      await page.getByRole("button", { name: "Alerts, 149 unread" }).click();

      await bell.getByRole("button", { name: "Dismiss for everyone: Disk clean-up failed on LAB-01" }).click();
      await page.getByRole("dialog", { name: "Dismiss for everyone" }).getByRole("button", { name: "Dismiss for everyone" }).click();
      // The question closes the panel; opened again it lists what the server still holds.
      if (!(await bell.isVisible())) await page.getByRole("button", { name: "Alerts, 149 unread" }).click();
      await bell.getByRole("button", { name: /^A Viewer waits for approval/ }).waitFor();
      await bell.getByRole("button", { name: /^Disk clean-up failed on LAB-01/ }).waitFor({ state: "detached" });
      await bell.getByRole("button", { name: "Mark all read" }).click();
      await page.getByRole("button", { name: "Alerts, 0 unread" }).waitFor();
      const posted = native.calls.filter((c) => c.command === "api_request" && c.args.method === "POST" && c.args.path.startsWith("/v1/remote/alerts/"));
      assert.deepEqual(posted.map((c) => [c.args.path, c.by, c.error]), [
        ["/v1/remote/alerts/a9/read", "C++", undefined],
        ["/v1/remote/alerts/a9/dismiss", "C++", undefined],
        ["/v1/remote/alerts/read-all", "C++", undefined],
      ]);
      assert.deepEqual(problems, []);
    } finally {
      await desk.context.close();
    }
  });

  it("opens the connect dialog for a connect link once the workspace is loaded, and says when the PC is not there", async () => {
    await server.heartbeat();
    const { native, desk, main: { page } } = await signedInOnDevServer(server,
      (n) => n.fileLink(`velmora://connect?host=${DEV_PC}`));
    const dialog = page.getByRole("dialog", { name: "Request a connection" });
    await dialog.getByText(DEV_PC, { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();

    // The program tells the page of the link it filed, as its inbox watcher does.
    await native.fileLink(`velmora://connect?host=${"f".repeat(32)}`);
    await page.getByText("That PC is not in the devices of the account signed in here.").waitFor();
    await desk.context.close();
  });

  it("signs in with an approval code and signs out again, the token revoked at the server", async () => {
    const { native, desk, main: { page } } = await signedInOnDevServer(server);
    await page.getByRole("table").waitFor();
    await page.getByText("Development Technician").first().waitFor();
    const polls = native.calls.filter((c) => c.command === "api_request" && /\/poll$/.test(c.args.path));
    assert.ok(polls.length > 0 && polls.every((c) => c.by === "C++" && !/token/.test(c.reply ?? "")), "the token never reaches the page");
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Sign in with an approval code" }).waitFor();
    assert.ok(server.lines.includes("POST /v1/identity/logout 200"), server.lines.join("\n"));
    await desk.context.close();
  });
});
