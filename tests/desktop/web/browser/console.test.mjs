// The front-end in a real browser: the desktop context under the program's
// policy and bridge, and the website context as a plain page of the
// organisation's server, the development server.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeTestCa, SHOTS, startDevServer, until } from "./shell.mjs";
import * as shared from "./devserver-viewer.mjs";
import { readFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { join } from "node:path";

let browser, ca;
before(async () => { browser = await launchBrowser(); ca = makeTestCa(); });
after(async () => { await browser?.close(); ca?.remove(); });

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: false });

// The same console signed in on the development server, its sign-in approved by its test hook.
const signedInOnDevServer = (server, prepare, options) => shared.signedInOnDevServer(browser, ca, server, prepare, options);

// Signed in, with the workspace shown. Sessions are the program's own, granted by the server and
// connecting through its relay to Hosts that never answer, so they stay connecting.
async function signedInDesktop(server) {
  const viewer = await signedInOnDevServer(server);
  await viewer.main.page.getByRole("table").waitFor();
  return viewer;
}

// Waits until the page took `count` launches from the program; the launches as the program answered them.
async function launchesTaken(native, count) {
  const asked = () => native.calls.filter((c) => c.command === "open_launch");
  const taken = () => asked().filter((c) => c.reply !== undefined && c.reply !== "null");
  for (let i = 0; i < 400 && taken().length < count; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(taken().length, count, JSON.stringify(asked()));
  // Every answered one (the page may be asking again) was the program's own.
  assert.ok(asked().filter((c) => c.by !== undefined).every((c) => c.by === "C++"), JSON.stringify(asked()));
  return taken().map((c) => JSON.parse(c.reply));
}

// A sign-in of the technician made as the Viewer makes it, approved by the server's test hook; its token.
async function technicianToken(server) {
  const product = { "X-Tarnis": "1" };
  const login = JSON.parse((await server.call("POST", "/v1/desktop/login", { deviceName: "LAPTOP-ADA", clientVersion: "0.49.4" }, product)).body);
  await server.hook(`/v1/test/logins/${login.id}/approve`);
  const polled = await server.call("POST", `/v1/desktop/login/${login.id}/poll`, { secret: login.secret }, product);
  return JSON.parse(polled.body).token;
}

// The organisation's PCs: FRONT-DESK and RECEPTION online with a Windows user each, LAB-01 known
// by its inventory alone, and PCs that launch links open (one of another organisation).
const PCS = { front: "h-0000front", lab: "h-00000lab1", reception: "0000000000000000000000000000beef",
  till1: "till-1", till2: "till-2", studio: "studio" };
const KIOSK = { tenantId: "other-org", hostId: "kiosk" };

// The organisation on the development server: its PCs, their Hosts' reports and session keys, and one
// earlier session of the technician with FRONT-DESK, ended, which the recent PCs and the sessions show.
async function startOrganisation() {
  const org = await startDevServer(ca, { hostId: PCS.front, moreHosts: Object.values(PCS).slice(1), otherHosts: [KIOSK] });
  await org.heartbeat(PCS.front, { capabilities: ["rename", "resume"], windowsSessions: [{ id: 2, epoch: "e2", name: "ACME\\jsmith (session 2)", screen: false }] });
  await org.inventory(PCS.front, "FRONT-DESK", { uptimeSeconds: 7200 });
  await org.inventory(PCS.lab, "LAB-01", { uptimeSeconds: 60 });
  await org.heartbeat(PCS.reception, { windowsSessions: [{ id: 1, epoch: "e1", name: "amy", screen: true }] });
  await org.inventory(PCS.reception, "RECEPTION", { uptimeSeconds: 300 });
  for (const id of [...Object.values(PCS), KIOSK.hostId]) await org.sessionKey(id);
  const token = await technicianToken(org);
  const asTechnician = { "X-Tarnis": "1", Authorization: `Bearer ${token}` };
  const made = await org.call("POST", "/v1/remote/sessions", { hostId: PCS.front, viewerKey: randomBytes(32).toString("base64") }, asTechnician);
  assert.equal(made.status, 200, made.body);
  const ended = await org.call("POST", `/v1/remote/sessions/${JSON.parse(made.body).session.id}/end`, {}, asTechnician);
  assert.equal(ended.status, 200, ended.body);
  return org;
}

describe("the technician's console", () => {
  let org;
  before(async () => { org = await startOrganisation(); });
  after(async () => { await org.close(); });

  it("lists the workspace's PCs once signed in, opens one and connects", async () => {
    const { native, desk, main: { page, problems } } = await signedInDesktop(org);
    await page.getByText("Development Technician").first().waitFor();
    const rows = await page.locator(".device-table tbody tr").count();
    assert.equal(rows, Object.keys(PCS).length, "every listed PC shows");
    await shot(page, "devices");

    await page.getByRole("button", { name: "FRONT-DESK", exact: true }).click();
    const details = page.getByRole("complementary", { name: "Details of FRONT-DESK" });
    await details.waitFor();
    await details.getByText("Standalone 0.49.4").waitFor();
    await shot(page, "device-details");

    await details.getByRole("button", { name: "Connect", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Request a connection" });
    await dialog.getByText("Automatic · ACME\\jsmith (session 2)").waitFor();
    await dialog.getByLabel("Reason for connecting").fill("Ticket 4411: printer");
    await shot(page, "connect-dialog");
    await dialog.getByRole("button", { name: "Request connection" }).click();
    await page.getByRole("tab", { name: "FRONT-DESK" }).waitFor();
    await shot(page, "live-session-tab");
    const asked = native.calls.find((c) => c.command === "api_request" && c.args.method === "POST" && c.args.path === "/v1/remote/sessions");
    assert.deepEqual(asked.args.body, {
      hostId: PCS.front, code: null, pcPassword: null, reason: "Ticket 4411: printer", permissions: null,
      viewerKey: (await native.bridge.call("main", "identity_key")).ok.replace(/"/g, ""), windowsTarget: { id: "2", epoch: "e2" },
    });
    assert.match(asked.args.body.viewerKey, /^[A-Za-z0-9+/]{43}=$/, "the program's own X25519 key");
    assert.equal(asked.by, "C++");
    // The program connects with what the server granted, and names the session by the server's id.
    const granted = JSON.parse(asked.reply);
    const connect = native.calls.find((c) => c.command === "connect_viewer");
    assert.deepEqual([connect.args, connect.by], [{ grant: granted.session.grant, issuer: granted.issuerKey, ticket: granted.ticket }, "C++"]);
    assert.equal(JSON.parse(connect.reply), granted.session.id);
    assert.ok(org.lines.includes(`POST /v1/remote/sessions/${granted.session.id}/redeem 200`), org.lines.join("\n"));

    // Delete on the active tab closes it and returns to the workspace; the server hears of its end.
    await page.getByRole("tab", { name: "FRONT-DESK" }).focus();
    await page.keyboard.press("Delete");
    await page.getByRole("tab", { name: "FRONT-DESK" }).waitFor({ state: "detached" });
    const ended = native.calls.find((c) => c.command === "end_session");
    assert.deepEqual([ended.args.id, ended.by, ended.reply], [granted.session.id, "C++", "null"]);
    assert.ok(org.lines.includes(`POST /v1/remote/sessions/${granted.session.id}/end 200`), org.lines.join("\n"));
    assert.deepEqual(problems, []);
    await desk.context.close();
  });

  it("keeps nothing of a session tab once it is closed", async () => {
    const { desk, main: { page, problems } } = await signedInDesktop(org);
    const cdp = await page.context().newCDPSession(page);
    // The session tabs' buttons the page still holds once its garbage is collected, though no
    // longer in the document: a kept button keeps its whole tab with it.
    const keptTabs = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      const prototype = await cdp.send("Runtime.evaluate", { expression: "HTMLButtonElement.prototype" });
      const { objects } = await cdp.send("Runtime.queryObjects", { prototypeObjectId: prototype.result.objectId });
      const kept = await cdp.send("Runtime.callFunctionOn", { objectId: objects.objectId, returnByValue: true,
        functionDeclaration: "function () { return this.filter((b) => !b.isConnected && b.getAttribute('role') === 'tab').length; }" });
      return kept.result.value;
    };
    // A session to FRONT-DESK opened from its details and closed with Delete, back to the workspace.
    const session = async () => {
      const details = page.getByRole("complementary", { name: "Details of FRONT-DESK" });
      if (!(await details.isVisible())) await page.getByRole("button", { name: "FRONT-DESK", exact: true }).click();
      await details.getByRole("button", { name: "Connect", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Request a connection" });
      await dialog.getByLabel("Reason for connecting").fill("Ticket 4412: memory");
      await dialog.getByRole("button", { name: "Request connection" }).click();
      const tab = page.getByRole("tab", { name: "FRONT-DESK" });
      await tab.focus();
      await page.keyboard.press("Delete");
      await tab.waitFor({ state: "detached" });
    };
    try {
      for (let i = 0; i < 4; i++) await session();
      assert.equal(await keptTabs(), 0, "closed tabs the page still holds");
      assert.deepEqual(problems, []);
    } finally {
      await desk.context.close();
    }
  });

  it("shows a PC waiting for enrolment and the Mac readiness table, and writes it as a spreadsheet-safe CSV", async () => {
    // A server of its own answers a workspace with a pending enrolment and a Mac, for as long as this page asks.
    const t = Math.floor(Date.now() / 1000);
    const hosts = [
      { id: PCS.front, name: "FRONT-DESK", clientId: "c-acme", online: true, installed: true, lastSeen: t, hostVersion: "0.49.4", publicKey: "host-key-front" },
      { id: "h-macstudio1", name: "=MAC-STUDIO", platform: "mac", clientId: "c-acme", online: true, installed: true, lastSeen: t, hostVersion: "0.49.4",
        inventory: { updatedAt: t, data: { os: { version: "14.5" }, permissions: { screenRecording: "denied", accessibility: "granted" } } } },
      { id: "h-pending001", name: "NEW-PC", pendingEnrollment: true, installed: true, online: true, lastSeen: t, replaces: { name: "OLD-PC", reason: "tpm" } },
    ];
    const own = await startDevServer(ca);
    await own.answers("GET", "/v1/remote/hosts", Array.from({ length: 50 }, () => ({ status: 200, body: JSON.stringify(hosts) })));
    const { desk, main: { page } } = await signedInOnDevServer(own);
    try {
      await page.getByRole("table").waitFor();
      await page.getByRole("button", { name: "Unassigned" }).first().click();
      await page.getByText("Replaces OLD-PC (identity lost after a TPM reset)").waitFor();
      await page.getByRole("button", { name: "All clients" }).click();
      await page.getByRole("tab", { name: "Mac readiness" }).click();
      await page.getByText("1 of 1 Macs need something fixed").waitFor();
      const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download CSV" }).click()]);
      assert.match(download.suggestedFilename(), /^mac-readiness-\d{4}-\d{2}-\d{2}\.csv$/);
      const text = readFileSync(await download.path(), "utf8");
      assert.equal(text.split("\r\n")[0], "Mac,Screen Recording,Accessibility,macOS,Host,Last seen,Fix");
      assert.ok(text.startsWith("Mac,") && text.includes("\r\n'=MAC-STUDIO,Off,On,14.5,0.49.4,Now,") && text.endsWith("\r\n"));
      await shot(page, "mac-readiness");
    } finally {
      await desk.context.close();
      await own.close();
    }
  });

  it("opens a launch at once and asks before the one from another organisation", async () => {
    const { native, desk, main } = await signedInDesktop(org);
    // Two launches reach the running program: the inbox files each and tells the main window.
    await native.fileLink(await org.launchLink(KIOSK.hostId));
    await native.fileLink(await org.launchLink(PCS.till2));
    const confirm = main.page.getByRole("dialog", { name: "Open a session for another organisation?" });
    await confirm.getByText("It opens a live session to kiosk for organisation other-org, as Development Technician.").waitFor();
    await main.page.getByRole("tab", { name: "till-2" }).waitFor();
    await shot(main.page, "launch-confirmation");
    const [kiosk, till] = await launchesTaken(native, 2);
    assert.deepEqual([kiosk.confirm, kiosk.tenant, till.confirm, till.tenant], [true, "other-org", false, "tenant-1"]);
    assert.ok(native.calls.filter((c) => c.command === "open_launch").every((c) => !/token/i.test(c.reply ?? "")), "no session token reaches the page");
    // The question comes first: the kiosk's session is not connected before it is answered.
    assert.ok(!org.lines.includes(`POST /v1/remote/sessions/${kiosk.id}/redeem 200`));
    await confirm.getByRole("button", { name: "Connect", exact: true }).click();
    await main.page.getByRole("tab", { name: "kiosk" }).waitFor();
    assert.deepEqual(native.calls.filter((c) => c.command === "confirm_launch").map((c) => [c.args, c.by, c.reply]),
      [[{ id: kiosk.id, accept: true }, "C++", "null"]]);
    assert.deepEqual(native.calls.filter((c) => c.command === "open_launch").at(-1).args, { tenant: "tenant-1" });
    for (const id of [kiosk.id, till.id]) assert.ok(org.lines.includes(`POST /v1/remote/sessions/${id}/redeem 200`), org.lines.join("\n"));

    // Another launch of that organisation, declined: never connected, and the server hears of its end.
    await native.fileLink(await org.launchLink(KIOSK.hostId));
    const [, , declined] = await launchesTaken(native, 3);
    await confirm.getByRole("button", { name: "Don’t connect" }).click();
    await confirm.waitFor({ state: "detached" });
    assert.deepEqual(native.calls.filter((c) => c.command === "confirm_launch").at(-1).args, { id: declined.id, accept: false });
    assert.ok(org.lines.includes(`POST /v1/remote/sessions/${declined.id}/end 200`), org.lines.join("\n"));
    assert.ok(!org.lines.includes(`POST /v1/remote/sessions/${declined.id}/redeem 200`));

    // A tab pops out to its own window and comes back when that window is closed.
    await main.page.getByRole("button", { name: "Pop out till-2 to its own window" }).click();
    await main.page.getByRole("button", { name: "Return till-2 to its tab" }).waitFor();
    const popout = await desk.opened(`session-${till.id}`);
    await main.page.getByRole("tab", { name: "till-2" }).click();
    await main.page.getByRole("heading", { name: "Open in its own window" }).waitFor();
    // Closing the window asks its page first, which docks the session back.
    const closed = popout.page.waitForEvent("close");
    assert.equal(await desk.requestClose(`session-${till.id}`), true);
    await closed;
    await main.page.getByRole("button", { name: "Pop out till-2 to its own window" }).waitFor();
    const popped = native.calls.find((c) => c.command === "pop_out_session");
    assert.deepEqual([popped.args.details, popped.by], [{ name: "till-2", reason: "Remote support", hostId: PCS.till2 }, "C++"]);

    // Shift+F10 opens the tab's menu; Escape closes it and keeps the focus on the tab.
    await main.page.getByRole("tab", { name: "till-2" }).focus();
    await main.page.keyboard.press("Shift+F10");
    const menu = main.page.getByRole("menu", { name: "till-2 tab" });
    await menu.getByRole("menuitem", { name: "Pop out to its own window" }).waitFor();
    await shot(main.page, "tab-menu");
    await main.page.keyboard.press("ArrowDown");
    await main.page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(await main.page.evaluate(() => document.activeElement?.textContent), "till-2");

    // The Host's end, as its session task hands it to the page (these Hosts never answer).
    await main.deliver("session-event", { sessionId: till.id, event: { type: "ended", message: "The PC went away", recoverable: false } });
    const ended = main.page.getByRole("region", { name: "The live session with till-2" });
    await ended.getByRole("heading", { name: "Session ended" }).waitFor();
    await ended.getByText("The PC went away").first().waitFor();
    await shot(main.page, "session-ended");
    await desk.context.close();
  });

  // The Host's messages below are the harness's: these Hosts never answer, and the views are
  // checked for what a Host with these features would send.
  it("shows a live session from the Host's messages: screens, layout acknowledgement, the waiting panel and the reconnect offer", async () => {
    const { native, desk, main } = await signedInDesktop(org);
    await native.fileLink(await org.launchLink(PCS.reception));
    const [{ id }] = await launchesTaken(native, 1);
    const view = main.page.getByRole("region", { name: `The live session with ${PCS.reception}` });
    await view.getByRole("heading", { name: PCS.reception }).waitFor();
    const screens = [{ name: "DISPLAY1", width: 1920, height: 1080, x: 0, y: 0 }, { name: "DISPLAY2", width: 1920, height: 1080, x: 1920, y: 0 }];
    await main.deliver("session-event", { sessionId: id, event: {
      type: "ready", ceiling: 67, controlling: true, screens, transport: "Relay", encoder: "H.264",
      features: ["screens2", "layoutAck", "control", "annotate", "privacy", "reboot"], hostActions: ["sas"],
    } });
    await main.deliver("session-event", { sessionId: id, event: { type: "participants", participants: [
      { name: "Ada", controlling: true }, { name: "Sam", controlling: false }] } });
    await view.getByLabel("Technicians connected").getByText("Ada (control) · Sam (view only)").waitFor();
    // A Host with layout acknowledgement is told at once that layout 0 is in hand.
    const sent = () => native.calls.filter((c) => c.command === "send_command").map((c) => c.args.command);
    assert.deepEqual(sent(), [{ type: "layoutSeen", layout: 0 }]);

    // Both screens tiled: the native side is asked to stream them to this window.
    await view.getByRole("button", { name: "Screen 1", exact: true }).click();
    await view.getByRole("checkbox", { name: /Screen 2/ }).check();
    await view.getByRole("button", { name: "All screens" }).waitFor();
    const streamed = native.calls.filter((c) => c.command === "view_screens").map((c) => c.args);
    assert.deepEqual(streamed.at(-1), { id, screens: [0, 1] });
    assert.equal(await view.getByRole("button", { name: "1:1" }).isDisabled(), true);
    await view.getByRole("button", { name: "All screens" }).click();
    await view.getByRole("group", { name: "Screens to show" }).waitFor({ state: "detached" });

    await main.deliver("session-event", { sessionId: id, event: { type: "desktopUnavailable", reason: "locked" } });
    await view.getByText("The PC is locked at the sign-in screen. Nobody can use it until someone signs in.").first().waitFor();
    await view.getByText("Ask them to sign in.").waitFor();
    await shot(main.page, "live-session-view");

    await view.getByRole("button", { name: "More" }).click();
    const more = view.getByRole("menu", { name: "More session controls" });
    await more.getByRole("menuitem", { name: "Reboot & reconnect" }).waitFor();
    await shot(main.page, "session-more-menu");
    await main.page.keyboard.press("Escape");
    await more.waitFor({ state: "detached" });
    assert.equal(await main.page.evaluate(() => document.activeElement?.textContent), "More");

    // A dropped connection tries to resume; the server no longer knows the session, so the offer to reconnect stays.
    await org.answers("POST", `/v1/remote/sessions/${id}/reconnect`, [{ status: 404, body: JSON.stringify({ message: "No such session" }) }]);
    await main.deliver("session-event", { sessionId: id, event: { type: "ended", message: "Connection lost", recoverable: true, resumeUntil: Date.now() + 120_000 } });
    await view.getByText("Reconnect opens a new session to this PC.").waitFor();
    await view.getByRole("button", { name: "Reconnect", exact: true }).waitFor();
    const resumed = native.calls.find((c) => c.command === "api_request" && c.args.path === `/v1/remote/sessions/${id}/reconnect`);
    assert.equal(resumed?.by, "C++");
    assert.match(resumed.error, /^API_ERROR:404:No such session$/);
    await shot(main.page, "session-reconnect-offer");
    await desk.context.close();
  });

  it("changes a remote screen's resolution from the menu beside More", async () => {
    const { native, desk, main } = await signedInDesktop(org);
    await native.fileLink(await org.launchLink(PCS.studio));
    const [{ id }] = await launchesTaken(native, 1);
    const view = main.page.getByRole("region", { name: "The live session with studio" });
    await view.getByRole("heading", { name: "studio" }).waitFor();
    await main.deliver("session-event", { sessionId: id, event: {
      type: "ready", ceiling: 3, screens: [{ name: "DISPLAY1", width: 1920, height: 1080, x: 0, y: 0 }], features: ["resolution", "control"],
    } });
    await view.getByText("Control enabled").waitFor();
    await view.getByRole("button", { name: "More" }).click();
    await view.getByRole("menuitemcheckbox", { name: "Resolution" }).click();
    const menu = view.getByRole("menu", { name: "Resolution of DISPLAY1" });
    await menu.getByText("Asking the PC…").waitFor();
    const sent = () => native.calls.filter((c) => c.command === "send_command").map((c) => c.args.command);
    assert.deepEqual(sent().at(-1), { type: "displayModes", screen: 0 });
    await main.deliver("session-event", { sessionId: id, event: {
      type: "displayModes", screen: 0, modes: [{ width: 1920, height: 1080 }, { width: 1280, height: 720 }],
      current: { width: 1920, height: 1080 }, own: { width: 1920, height: 1080 }, changed: false,
    } });
    await menu.getByRole("menuitemradio", { name: "1280 × 720" }).waitFor();
    await shot(main.page, "session-resolution-menu");
    await menu.getByRole("menuitemradio", { name: "1280 × 720" }).click();
    assert.deepEqual(sent().at(-1), { type: "resolution", screen: 0, width: 1280, height: 720 });
    // The program's own session refuses the command (its Host lists no such feature): the Host's
    // result goes to the page after that answer, as a Host's result follows its command. A refusal
    // that came later would replace the result's text.
    const chosen = native.calls.findLast((c) => c.command === "send_command");
    await until("the program's answer to the resolution command", () => chosen.error !== undefined || chosen.reply !== undefined);
    await main.deliver("session-event", { sessionId: id, event: {
      type: "resolutionResult", screen: 0, changed: true, current: { width: 1280, height: 720 }, own: { width: 1920, height: 1080 },
    } });
    await menu.waitFor({ state: "detached" });
    await view.getByText("DISPLAY1 now shows 1280 × 720 for this session. It goes back when the session ends.").first().waitFor();
    await desk.context.close();
  });

  it("asks before sign-out or quitting ends live sessions", async () => {
    const { native, desk, main: { page } } = await signedInDesktop(org);
    await native.fileLink(await org.launchLink(PCS.till1));
    await native.fileLink(await org.launchLink(PCS.till2));
    const ids = (await launchesTaken(native, 2)).map((l) => l.id);
    await page.getByRole("tab", { name: "till-2" }).waitFor();
    await page.getByRole("button", { name: "Sign out" }).click();
    const ask = page.getByRole("dialog", { name: "End 2 live sessions and sign out?" });
    await ask.getByRole("button", { name: "Keep working" }).click();
    await page.getByRole("tab", { name: "till-1" }).waitFor();

    // The user closes the main window: the program keeps it open and asks its page.
    assert.equal(await desk.requestClose("main"), true);
    const quit = page.getByRole("dialog", { name: "End 2 live sessions and quit?" });
    await quit.getByText("Quitting Velmora ends every live session for both sides.").waitFor();
    await quit.getByRole("button", { name: "Keep working" }).click();
    assert.equal(native.quit, undefined);

    const loggedOut = () => org.lines.filter((l) => l === "POST /v1/identity/logout 200").length;
    const before = loggedOut();
    await page.getByRole("button", { name: "Sign out" }).click();
    await ask.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Sign in with an approval code" }).waitFor();
    assert.equal(loggedOut(), before + 1);
    const ended = native.calls.filter((c) => c.command === "end_session");
    assert.deepEqual(ended.map((c) => c.args.id).sort(), [...ids].sort());
    assert.ok(ended.every((c) => c.by === "C++" && c.reply === "null"), JSON.stringify(ended));
    for (const id of ids) assert.ok(org.lines.includes(`POST /v1/remote/sessions/${id}/end 200`), org.lines.join("\n"));
    await desk.context.close();
  });

  it("finds pages in the palette and follows the theme in every window", async () => {
    const { native, desk, main } = await signedInDesktop(org);
    const { page } = main;
    await page.getByRole("button", { name: /^Devices, \d+$/ }).click();

    await page.getByLabel("Search devices").click();
    await page.keyboard.type("/");
    assert.equal(await page.getByLabel("Search devices").inputValue(), "/", "a slash in a text field is typed");
    await page.getByLabel("Search devices").fill("");
    await page.locator("body").click({ position: { x: 700, y: 10 } });
    await page.keyboard.press("/");
    const palette = page.getByRole("dialog", { name: "Command palette" });
    await palette.getByRole("option", { name: /Recently connected\s+FRONT-DESK/ }).waitFor();
    await palette.getByLabel("Search pages, PCs, clients, sessions and actions").fill("jsmith");
    await palette.getByRole("option", { name: /FRONT-DESK: details/ }).first().waitFor();
    await palette.getByLabel("Search pages, PCs, clients, sessions and actions").fill("devicas");
    await palette.getByRole("option", { name: /Devices/ }).waitFor();
    await shot(page, "command-palette");
    await page.keyboard.press("Enter");
    await palette.waitFor({ state: "detached" });

    // Whether a window's theme is set before its content shows (set after, a dark theme's window
    // showed light first).
    await desk.context.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (document.documentElement.dataset.theme === undefined) return;
        window.__themeBeforeContent = ![...document.querySelectorAll("h1, h2")].some((h) => h.textContent === "Support chat");
        observer.disconnect();
      }).observe(document, { attributes: true, subtree: true, attributeFilter: ["data-theme"] });
    });
    const chat = await desk.open("chat-s1", "?chat=s1&popout=s2");
    await chat.page.getByRole("heading", { name: "Support chat" }).waitFor();
    assert.equal(await chat.page.evaluate(() => window.__themeBeforeContent), true);
    const before = await chat.page.evaluate(() => document.documentElement.dataset.theme);
    await page.getByRole("button", { name: /Colour theme/ }).click(); // system → light
    await page.getByRole("button", { name: /Colour theme/ }).click(); // light → dark
    await chat.page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    assert.equal(before, "light");
    await shot(page, "console-dark");

    await chat.page.evaluate(() => localStorage.setItem("textSize", "larger"));
    await chat.page.reload();
    await chat.page.getByRole("heading", { name: "Support chat" }).waitFor();
    assert.equal(native.zoom.at(-1), 1.3);
    assert.equal(native.calls.filter((c) => c.command === "webview:set_webview_zoom").at(-1).label, "chat-s1");
    await desk.context.close();
  });

  it("sorts by the server's order while a column sort is on, and drops it after the third click", async () => {
    const { desk, main } = await signedInDesktop(org);
    const { page } = main;
    const first = () => page.locator(".device-table tbody tr").first().locator("button.name").textContent();
    const unsorted = await first();
    const uptime = page.getByRole("button", { name: /^Uptime/ });
    await uptime.click();
    await page.getByRole("button", { name: "Uptime ↓" }).waitFor();
    // The server puts the longest uptime first (FRONT-DESK, two hours), whatever the page's own order.
    await page.waitForFunction(() => document.querySelector(".device-table tbody tr button.name")?.textContent === "FRONT-DESK");
    await uptime.click();
    await page.getByRole("button", { name: "Uptime ↑" }).waitFor();
    await page.waitForFunction(() => document.querySelector(".device-table tbody tr button.name")?.textContent === "LAB-01");
    await uptime.click();
    await page.getByRole("button", { name: "Uptime", exact: true }).waitFor();
    assert.equal(await first(), unsorted);
    const sortedAsks = async () => (await org.requests()).map((r) => r.target).filter((t) => /^\/v1\/remote\/hosts\?sort=/.test(t));
    const sorted = await sortedAsks();
    assert.deepEqual(sorted.slice(-2), ["/v1/remote/hosts?sort=uptime&dir=desc", "/v1/remote/hosts?sort=uptime&dir=asc"]);
    const before = sorted.length;
    await page.getByRole("button", { name: "Refresh workspace" }).click();
    await page.getByRole("table").waitFor();
    assert.equal((await sortedAsks()).length, before);

    // Recently online: the PCs whose Host reported in the last hour.
    await page.getByRole("button", { name: /^Recently online/ }).click();
    await page.waitForFunction(() => document.querySelectorAll(".device-table tbody tr").length === 2);
    await desk.context.close();
  });

  // The update banner and panel are in updates.test.mjs, against a release the server publishes.
  it("marks What's new read once opened", async () => {
    const { desk, main } = await signedInOnDevServer(org);
    const { page } = main;
    await page.getByRole("table").waitFor();
    await page.getByRole("button", { name: "What's new (unread)" }).click();
    const notes = page.getByRole("dialog", { name: "What's new" });
    await notes.getByRole("heading", { name: /^0\.49\.4 · \d+ December 2026$/ }).waitFor();
    await shot(page, "whats-new");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "What's new", exact: true }).waitFor();
    await page.reload();
    await page.getByRole("button", { name: "What's new", exact: true }).waitFor();
    await desk.context.close();
  });

  it("contains a view that fails to render and shows it again after Try again", async () => {
    const { desk, main } = await signedInDesktop(org);
    // A failed refresh shows as the page error until the next one succeeds.
    await org.answers("GET", "/v1/clients", [{ status: 500, body: JSON.stringify({ message: "The server had a problem" }) }]);
    await main.page.getByRole("button", { name: "Refresh workspace" }).click();
    await main.page.getByRole("alert").getByText("The server had a problem").waitFor();
    await main.page.getByRole("button", { name: "Refresh workspace" }).click();
    await main.page.getByText("The server had a problem").waitFor({ state: "detached" });

    await org.answers("GET", "/v1/remote/hosts", [{ status: 200, body: JSON.stringify([{ id: "bad", name: "BAD", windowsSessions: "broken" }]) }]);
    await main.page.getByRole("button", { name: "Refresh workspace" }).click();
    await main.page.getByText("Velmora could not be displayed.").waitFor();
    await main.page.getByText("Other sessions and pages are not affected.").waitFor();
    await shot(main.page, "view-guard");
    await main.page.getByRole("button", { name: "Try again" }).click();
    await main.page.getByRole("table").waitFor();
    await desk.context.close();
  });

  it("shows one failure text for each malformed sessions answer and for a server without the newer pages, never a blank view", async () => {
    // An organisation of its own: no live session of the other tests is listed.
    const own = await startOrganisation();
    const { native, desk, main: { page, problems } } = await signedInDesktop(own);
    try {
      await page.getByRole("button", { name: "Sessions", exact: true }).click();
      const cases = [
        [{ sessions: "not a list" }, "Sessions could not be loaded"],
        [[], "No sessions yet"],
        [[{ id: "s-bare" }, { hostId: "no id" }, 7], "Removed host"],
      ];
      for (const [answer, text] of cases) {
        // The workspace's own poll may take the scripted answer before the refresh does, and the
        // refresh's real list then replaces it: scripted again until the page shows it.
        const shown = page.locator("main.page").getByText(text).first();
        await until(`"${text}"`, async () => {
          await own.answers("GET", "/v1/remote/sessions", [{ status: 200, body: JSON.stringify(answer) }]);
          await page.getByRole("button", { name: "Refresh workspace" }).click();
          return shown.waitFor({ timeout: 3_000 }).then(() => true, () => false);
        });
        assert.ok((await page.locator("main.page").innerText()).trim().length > 0);
      }
      await page.getByRole("button", { name: "Refresh workspace" }).click();
      // A server without session reports or the audit ledger (their routes unknown to it): the page says the server needs an update.
      await page.getByRole("button", { name: "Details of the session with FRONT-DESK" }).first().waitFor();
      // The sessions the server listed last, as the program answered the page.
      const listed = native.calls.filter((c) => c.command === "api_request" && c.args.path === "/v1/remote/sessions" && c.reply).at(-1);
      const unknown = [{ status: 404, body: JSON.stringify({ message: "No such API endpoint" }) }];
      const older = [["GET", "/v1/remote/audit"], ["POST", "/v1/remote/audit/verify"],
        ...JSON.parse(listed.reply).filter((s) => s.hostId === PCS.front).map((s) => ["GET", `/v1/remote/sessions/${s.id}/report`])];
      for (const [method, path] of older) await own.answers(method, path, unknown);
      await page.getByRole("button", { name: "Details of the session with FRONT-DESK" }).first().click();
      await page.getByRole("complementary", { name: "Session details" })
        .getByText("This server cannot show session details yet. Update the server.").waitFor();
      await page.getByRole("button", { name: "Audit trail", exact: true }).click();
      await page.getByText("The audit trail could not be loaded").waitFor();
      await page.getByRole("button", { name: "Verify chain" }).click();
      await page.getByText("This server cannot verify the chain yet. Update the server.").waitFor();
      await shot(page, "audit-older-server");
      await page.getByRole("button", { name: "Live sessions", exact: true }).click();
      await page.getByText("No live sessions").waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await desk.context.close();
      await own.close();
    }
  });
});
