// Run-once support and the standalone Host in Chromium against the real engine: the PC is
// velmora-web-bridge in the program's `pellwin` (then `host`) mode, running the in-process Host
// with the desktop side on an Xvfb display of the test's own, trusting the run's development
// server as the program does (through /etc/velmora, seen in a mount namespace of its own); the
// person at the PC acts through HostApp's page. The technician and a colleague are the program's
// own Viewers, signed in to the same server as two technicians of it, over its relay: the
// colleague joins through the invitation the technician sends from the session, and the
// technician records the session and plays the recording back.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { execFileSync, spawn } from "node:child_process";
import { desktopContext, launchBrowser, makeTestCa, nativeSide, ROOT, SHOTS, startDevServer, TRUSTED_PC, until } from "./shell.mjs";
import { canvasPixel, clickIntoXev, installSessionHelpers, near, paintWindow, startXvfb } from "./devhost.mjs";
import { signedInOnDevServer } from "./devserver-viewer.mjs";
import { closePlayer, newRecordingKey, openRecording, playRecording, recordingSettingsOnWebsite, startRecording, stopRecording } from "./recording-steps.mjs";

const WIDTH = 640, HEIGHT = 480;
const TENANT = "development", CLIENT = "0".repeat(32);
const NEEDS_ROOT = process.getuid?.() !== 0 &&
  "needs root: the PC's program trusts the run's server through /etc/velmora, in a mount namespace of its own";

// The C++ side's answer to the page's first call of `command`, once there is one.
async function answerOf(native, command) {
  const call = await until(`the answer to ${command}`,
    () => native.calls.find((c) => c.command === command && (c.reply !== undefined || c.error !== undefined)));
  if (call.error !== undefined) throw new Error(`${command}: ${call.error}`);
  return JSON.parse(call.reply);
}

// Left alone, the session bar shrinks to its pill; the person opens it again to read the feed.
async function expandedBar(page) {
  const details = page.getByRole("button", { name: "Session details" });
  if (await details.count()) await details.click();
}

describe("run-once support and the standalone Host against the real engine", { skip: NEEDS_ROOT }, () => {
  let browser, ca, server, xvfb, painter, paint, work, trust;
  before(async () => {
    browser = await launchBrowser();
    ca = makeTestCa();
    work = mkdtempSync(join(tmpdir(), "velmora-web-pellwin-"));
    mkdirSync(join(work, "trust"));
    // The run-once release is the program this tree built, as scripts/run.sh publishes it: without
    // its debug information, as a release file (at most 64 MiB) is.
    const release = join(work, "Velmora-Pellwin");
    execFileSync("strip", ["--strip-debug", "-o", release, `${ROOT}build/desktop/Velmora-Viewer`]);
    server = await startDevServer(ca, { trustFolder: join(work, "trust"), pellwinRelease: release });
    trust = JSON.parse(readFileSync(join(work, "trust", "development-trust.json"), "utf8"));
    xvfb = await startXvfb(WIDTH, HEIGHT);
    ({ browser: painter, page: paint } = await paintWindow(xvfb.display, { x: 0, y: 0, width: WIDTH, height: HEIGHT }, "#ff0000"));
  });
  after(async () => {
    await browser?.close();
    await painter?.close();
    await server?.close();
    await xvfb?.stop();
    ca?.remove();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // The PC's program on the test's display, with the home `home` (kept over its restarts).
  async function startPc(mode, home, name) {
    const native = await nativeSide(null, ca, {
      server: null, mode, home,
      wrap: ["unshare", "--mount", "--propagation", "private", "bash", TRUSTED_PC,
        join(work, "trust", "development-trust.json"), join(work, name)],
      env: { DISPLAY: xvfb.display },
    });
    const desk = await desktopContext(browser, native);
    const main = await desk.open("main");
    return { native, desk, page: main.page, problems: main.problems };
  }
  // A Viewer of the program, signed in through an approval the server's hook gives (as the
  // colleague `technician`, when named). `actor` is who the server signed in.
  async function signedInViewer(technician) {
    const viewer = await signedInOnDevServer(browser, ca, server, undefined, { technician });
    const poll = await until("the Viewer's sign-in", () => viewer.native.calls.find((c) => c.command === "api_request" &&
      c.args.path?.endsWith("/poll") && /"actor"/.test(c.reply ?? "")));
    return { ...viewer, actor: JSON.parse(poll.reply).actor };
  }
  // The run-once program's start: its Host id, and the support code the person shows.
  async function supportCode(pc) {
    await pc.page.getByText("Waiting for your technician").waitFor({ timeout: 30_000 });
    const { hostId } = await answerOf(pc.native, "start_pellwin");
    await pc.page.getByLabel(/Show my code\.$/).check();
    const code = (await pc.page.getByLabel("Your support code").textContent()).replace(/\s/g, "");
    assert.match(code, /^\d{9}$/);
    return { hostId, code };
  }
  const records = (hostId) => server.hook("/v1/test/hosts/records", { tenantId: TENANT, hostId });
  // The person's End support: the Viewer's page `viewer` sees its session end, the person sees
  // support closed, and the server has the end of `sessionId`; what the server has of the Host.
  async function endSupport(pc, viewer, hostId, sessionId) {
    await pc.page.getByRole("button", { name: "End support" }).click();
    await pc.page.getByText("Support closed").waitFor({ timeout: 30_000 });
    await viewer.waitForFunction(() => window.__session.events.some((e) => e.event?.type === "ended"), null, { timeout: 30_000 });
    return until("the session's end at the server", async () => {
      const got = await records(hostId);
      return got.events.some((e) => e.session === sessionId && e.kind === "session.ended") && got;
    });
  }

  it("gives a code, asks, runs the session with what the person allowed, and ends with End support", async () => {
    // A crash of the run-once program before this start, as the system filed it.
    const home = join(work, "pellwin-home");
    const report = join(home, ".local/share/velmora/WER/ReportQueue/AppCrash_Velmora-Pellwin_1");
    mkdirSync(report, { recursive: true });
    writeFileSync(join(report, "Report.wer"), "Sig[1].Name=Exception Code\nSig[1].Value=c0000005\n");
    mkdirSync(join(home, "Downloads/Velmora"), { recursive: true });
    const pc = await startPc("pellwin", home, "pellwin");
    const technician = await signedInViewer();
    try {
      const { page } = pc;
      const { hostId, code } = await supportCode(pc);
      // The page's first look for a newer copy of itself finds the server's release, its own.
      await page.getByRole("region", { name: "Pellwin updates" }).getByText(/^Pellwin \d+\.\d+\.\d+ is up to date\.$/)
        .waitFor({ timeout: 30_000 });

      // The technician joins with the code and asks for everything.
      const tech = technician.main.page;
      await installSessionHelpers(tech);
      const sessionId = await tech.evaluate(async (code) => {
        const v = window.__VELMORA__;
        const viewerKey = await v.invoke("identity_key");
        const made = await v.invoke("api_request", { method: "POST", path: "/v1/remote/sessions",
          body: { code, viewerKey, permissions: 63, reason: "Printer stuck" } });
        return v.invoke("connect_viewer", { grant: made.session.grant, issuer: made.issuerKey, ticket: made.ticket });
      }, code);
      assert.match(sessionId, /^[0-9a-f]{32}$/);

      // The person at the PC is asked, keeps the clipboard to themselves and allows the rest.
      await page.getByRole("heading", { name: /would like to help$/ }).waitFor({ timeout: 30_000 });
      await page.getByText("Printer stuck").waitFor();
      await page.getByLabel("Share text clipboard in both directions").uncheck();
      await page.screenshot({ path: `${SHOTS}/pellwin-flow-consent.png` });
      await page.getByRole("button", { name: "Allow support" }).click();
      assert.equal(await answerOf(pc.native, "consent"), null);
      assert.deepEqual(pc.native.calls.find((c) => c.command === "consent").args, { id: sessionId, permissions: 51 });
      await tech.waitForFunction(() => window.__session.events.some((e) => e.event?.type === "ready"), null, { timeout: 30_000 });
      await page.getByRole("heading", { name: "Screen sharing is active" }).waitFor({ timeout: 30_000 });
      assert.equal(await page.getByText("Shares clipboard").count(), 0);

      // The technician sees the PC's screen, red then green, and clicks into a window there.
      await tech.evaluate((id) => window.__VELMORA__.invoke("send_command", { id, command: { type: "videoFormat", h264: true } }), sessionId);
      await tech.evaluate((id) => window.__VELMORA__.invoke("view_screens", { id, screens: [0] }), sessionId);
      const red = await tech.evaluate((id) => window.__session.waitForPixel(id, 320, 240, [255, 0, 0], 20_000), sessionId);
      assert.ok(red.pixel && red.pixel[0] > 200 && red.pixel[1] < 60, `red: ${JSON.stringify(red)}`);
      await paint.evaluate(() => { document.body.style.background = "#00ff00"; });
      const green = await tech.evaluate((id) => window.__session.waitForPixel(id, 320, 240, [0, 255, 0], 20_000), sessionId);
      assert.ok(green.pixel && green.pixel[1] > 200 && green.pixel[0] < 60, `green: ${JSON.stringify(green)}`);
      const press = await clickIntoXev(tech, sessionId, xvfb.display, [220, 180], [WIDTH, HEIGHT]);
      assert.ok(Math.abs(press.x - 220) <= 1 && Math.abs(press.y - 180) <= 1, `the press landed at ${press.x},${press.y}`);

      // Management needs elevated access, which run-once support never admits: the Host offers no
      // Manage, and the technician's program refuses a request before it leaves; nothing ends.
      const ready = await tech.evaluate(() => window.__session.events.find((e) => e.event?.type === "ready").event);
      assert.ok(Array.isArray(ready.features) && !ready.features.includes("manage"), JSON.stringify(ready.features));
      const victim = spawn("/bin/sleep", ["600"], { stdio: "ignore" });
      const refused = await tech.evaluate(([id, pid]) => window.__VELMORA__.invoke("send_command",
        { id, command: { type: "manage", requestId: "mflow-1", op: "processEnd", pid, name: "sleep" } }).then(() => "sent", (e) => e?.message ?? String(e)),
      [sessionId, victim.pid]);
      const lived = victim.exitCode === null && victim.signalCode === null;
      victim.kill();
      assert.equal(refused, "This Host does not support that action; update the Host");
      assert.ok(lived, "a refused request ended the process");

      // A file dropped on the technician's window goes to the PC, and the person sees it arrive.
      const sent = join(work, "driver-notes.txt");
      const bytes = `notes for ${sessionId}\n`.repeat(4000);
      writeFileSync(sent, bytes);
      await tech.evaluate(() => {
        window.__drops = [];
        window.__VELMORA__.listen("files-dropped", ({ payload }) => window.__drops.push(payload));
      });
      await technician.native.bridge.request({ dropped: "main", paths: [sent] });
      const { token } = await until("the drop's report", () => tech.evaluate(() => window.__drops[0]));
      const upload = await tech.evaluate(([id, token]) => window.__VELMORA__.invoke("upload_dropped_files", { id, token }), [sessionId, token]);
      assert.equal(upload.files.length, 1, JSON.stringify(upload));
      await expandedBar(page);
      // The feed names the file as the Host described it: by its place in the PC's transfer folder.
      await page.getByText(/Your technician finished sending “.*\\Downloads\\Velmora\\driver-notes\.txt” to this PC$/)
        .waitFor({ timeout: 20_000 });
      assert.equal(readFileSync(join(home, "Downloads/Velmora/driver-notes.txt"), "utf8"), bytes);

      // Chat both ways: the technician's line opens the PC's chat window without the focus, and
      // the person's answer there reaches the technician.
      await tech.evaluate((id) => window.__VELMORA__.invoke("chat_send", { id, text: "Hello from your technician" }), sessionId);
      const chat = await pc.desk.opened(`chat-${sessionId}`);
      assert.ok(pc.native.windowActions.includes(`open chat-${sessionId} without focus`), pc.native.windowActions.join("\n"));
      await until("the technician's line on the PC", async () => (await chat.page.evaluate((id) =>
        window.__VELMORA__.invoke("chat_snapshot", { id }), sessionId)).messages.some((m) => m.text === "Hello from your technician"));
      await chat.page.evaluate((id) => window.__VELMORA__.invoke("chat_send", { id, text: "Hello from the PC" }), sessionId);
      await until("the PC's line at the technician", async () => (await tech.evaluate((id) =>
        window.__VELMORA__.invoke("chat_snapshot", { id }), sessionId)).messages.some((m) => m.text === "Hello from the PC"));

      // End support stops the Host: the technician sees the end, the person sees support closed,
      // and the window's title no longer names anyone. The end closes only the conversation: the
      // chat window stays, with both lines, and its disabled box says "Session ended".
      // What reached the server: the session's start and end, this PC's inventory, the stored crash.
      const seen = await endSupport(pc, tech, hostId, sessionId);
      const box = chat.page.getByRole("textbox", { name: "Chat message" });
      await until("the chat's box says the session ended", async () =>
        (await box.getAttribute("placeholder")) === "Session ended" && await box.isDisabled());
      for (const line of ["Hello from your technician", "Hello from the PC"]) await chat.page.getByText(line).waitFor();
      assert.ok(!pc.native.windowActions.includes(`destroy chat-${sessionId}`), pc.native.windowActions.join("\n"));
      const titles = pc.native.windowActions.filter((a) => a.startsWith("title main "));
      assert.ok(!/is connected/.test(titles.at(-1) ?? ""), titles.join("\n"));
      const kinds = seen.events.filter((e) => e.session === sessionId).map((e) => e.kind);
      assert.ok(kinds.includes("consent.accepted") && kinds.includes("session.started"), kinds.join(", "));
      assert.ok(seen.inventories.length >= 1, "the Host's start reported no inventory");
      const crashes = await server.hook("/v1/test/hosts/crash-reports", { tenantId: TENANT, hostId });
      assert.equal(crashes.reports.length, 1, JSON.stringify(crashes));
      assert.deepEqual(pc.problems, []);
    } finally {
      await technician.desk.context.close();
      await pc.desk.context.close();
    }
  });

  it("brings a colleague in through the console's invitation, and records the session and plays it back", async () => {
    // The organisation's recording key, made on the website, and the technician's choice to record.
    const site = await recordingSettingsOnWebsite(browser, server);
    let fingerprint;
    try {
      fingerprint = await newRecordingKey(site.settings);
    } finally {
      await site.context.close();
    }
    await server.hook("/v1/test/colleagues", { id: "colleague-1", name: "Second Technician", token: "colleague-token-0123456789" });
    await paint.evaluate(() => { document.body.style.background = "#0000ff"; });
    const home = join(work, "invited-home");
    mkdirSync(home, { recursive: true });
    const pc = await startPc("pellwin", home, "pellwin-invited");
    // The server takes feedback, as the pages read once they start: the session's rating is offered.
    await server.hook("/v1/test/feedback-loop", { feedbackLoop: false, feedback: true });
    const technician = await signedInViewer();
    const colleague = await signedInViewer("colleague-1");
    assert.equal(colleague.actor.name, "Second Technician");
    try {
      const { page } = pc;
      const { hostId, code } = await supportCode(pc);

      // The technician joins with the code from the console, and the person allows it.
      const tech = technician.main.page;
      await tech.getByLabel("Pellwin code").fill(code);
      await tech.getByRole("button", { name: "Join with code" }).click();
      const dialog = tech.getByRole("dialog", { name: "Request a connection" });
      await dialog.getByLabel("Reason for connecting").fill("Printer stuck");
      await dialog.getByRole("button", { name: "Request connection" }).click();
      await page.getByRole("heading", { name: /would like to help$/ }).waitFor({ timeout: 30_000 });
      await page.getByRole("button", { name: "Allow support" }).click();
      const sessionId = await answerOf(technician.native, "connect_viewer");
      assert.match(sessionId, /^[0-9a-f]{32}$/);
      const live = tech.getByLabel(/^Live desktop of /);
      await live.waitFor({ state: "visible", timeout: 30_000 });
      await until("the PC's screen at the technician", async () => near(await canvasPixel(live, 0.5, 0.5), [0, 0, 255]));

      // The technician records the session; the person at the PC is told.
      await startRecording(tech);
      const recordingSince = Date.now();
      await expandedBar(page);
      await page.getByText("Your technician started recording this session").waitFor({ timeout: 20_000 });

      // The technician invites the colleague to watch from the session's toolbar.
      await tech.getByRole("button", { name: "More" }).click();
      await tech.getByRole("menuitemcheckbox", { name: "Invite" }).click();
      const strip = tech.getByRole("dialog", { name: "Invite a colleague" });
      await strip.getByLabel("Colleague").selectOption({ label: "Second Technician" });
      await strip.getByRole("button", { name: "Send invitation" }).click();
      await tech.getByText("Second Technician is invited to watch. They join from their console within ten minutes.").waitFor();

      // The colleague's console lists the invitation within its 10 s poll, and they accept it.
      const watcher = colleague.main.page;
      await installSessionHelpers(watcher);
      const invitations = watcher.getByRole("region", { name: "Invitations from colleagues" });
      await invitations.getByText(/^Development Technician invites you to watch the session on .+\.$/).waitFor({ timeout: 15_000 });
      await invitations.getByRole("button", { name: "Watch" }).click();
      const accepted = await until("the colleague's accepted invitation", () => colleague.native.calls.find((c) =>
        c.command === "api_request" && /^\/v1\/remote\/invites\/[^/]+\/accept$/.test(c.args.path) && c.reply !== undefined));
      const watch = JSON.parse(accepted.reply).session;
      assert.equal(watch.observerOf, sessionId);
      assert.equal(watch.permissions, 1);

      // The person at the PC is asked by the colleague's name, and allows watching.
      await page.getByRole("heading", { name: "Second Technician would like to watch" }).waitFor({ timeout: 30_000 });
      await page.getByRole("button", { name: "Allow watching" }).click();
      await until("the PC's consent to watching", () => pc.native.calls.some((c) => c.command === "consent" && c.args.id === watch.id));
      assert.deepEqual(pc.native.calls.filter((c) => c.command === "consent").at(-1).args, { id: watch.id, permissions: 1 });

      // The colleague sees the PC's screen, view only.
      const watched = watcher.getByLabel(/^Live desktop of /);
      await watched.waitFor({ state: "visible", timeout: 30_000 });
      await until("the PC's screen at the colleague", async () => near(await canvasPixel(watched, 0.5, 0.5), [0, 0, 255]));
      await watcher.locator(".pill", { hasText: /^View only$/ }).waitFor();
      await watcher.getByLabel("Technicians connected").filter({ hasText: /· Second Technician \(view only\)$/ }).waitFor();
      await watcher.screenshot({ path: `${SHOTS}/pellwin-flow-invitation.png` });
      await page.getByText(/2 technicians are connected to this computer\./).waitFor({ timeout: 20_000 });
      await page.screenshot({ path: `${SHOTS}/pellwin-flow-session-bar.png` });

      // The technician stops recording, finds it in the list, opens it and plays it with its events.
      await stopRecording(tech, technician.native, { since: recordingSince });
      await until("the Host's record of the recording's end", async () => (await records(hostId)).events.some((e) =>
        e.session === sessionId && e.kind === "session.recording_off"));
      const panel = await openRecording(tech, technician.native, { fingerprint, host: "Support" });
      const { player, timeline } = await playRecording(tech, technician.native, panel);
      // The colleague joined while it recorded: a marker of its own along the recording.
      const joined = timeline.getByRole("button", { name: /^\d+:\d{2} Colleague joined: Second Technician is watching this session \(view only\)$/ });
      await joined.waitFor();
      assert.match(await joined.getAttribute("class"), /\brecording-marker kind-colleague\b/);
      await player.evaluate((e) => e.scrollIntoView({ block: "start" }));
      await tech.screenshot({ path: `${SHOTS}/pellwin-flow-recording.png` });
      await closePlayer(technician.native, player);

      // End support stops the Host: the colleague's watching ends with it.
      const seen = await endSupport(pc, watcher, hostId, sessionId);
      assert.ok(seen.events.some((e) => e.session === watch.id && e.kind === "session.started"), JSON.stringify(seen.events));

      // The technician rates the ended session, then finds it on the Sessions page with its audit trail.
      // The player left the technician on Settings: the session's tab, ended now, shows its report.
      await tech.getByRole("tablist", { name: "Workspace and live sessions" }).getByRole("tab", { name: /\(ended\)$/ }).click();
      await tech.getByRole("heading", { name: "Session ended" }).waitFor({ timeout: 30_000 });
      const rating = tech.getByRole("region", { name: "Session report" }).getByRole("group", { name: "How was this session?" });
      await rating.getByRole("button", { name: "Went well" }).click();
      await rating.getByRole("status").filter({ hasText: "Thanks — that's been sent." }).waitFor({ timeout: 20_000 });
      await tech.getByRole("tab", { name: "Workspace" }).click();
      await tech.getByRole("button", { name: "Sessions", exact: true }).click();
      const row = tech.locator(".sessions-table").getByRole("row").filter({ hasText: "Printer stuck" }).first();
      await row.getByText("ended").waitFor({ timeout: 30_000 });
      await row.getByRole("button", { name: /^Details of the session with / }).click();
      const details = tech.getByRole("complementary", { name: "Session details" });
      await details.getByRole("heading", { name: "Timeline" }).waitFor();
      await details.getByText("session / created").waitFor();
      await details.getByText(/^Audit chain verified · \d+ events$/).waitFor();
      assert.ok(await details.locator(".timeline li").count() >= 3, await details.textContent());
      assert.equal(await details.locator(".timeline li.bad").count(), 0);
      await tech.screenshot({ path: `${SHOTS}/pellwin-flow-session-details.png` });
      assert.deepEqual(pc.problems, []);
    } finally {
      await technician.desk.context.close();
      await colleague.desk.context.close();
      await pc.desk.context.close();
    }
  });

  it("enrols a standalone Host, and the program started again resumes it as the same Host", async () => {
    const home = join(work, "host-home");
    mkdirSync(home, { recursive: true });
    const token = `token-${Date.now()}`;
    await server.hook("/v1/test/enrollment-tokens", { tenantId: TENANT, clientId: CLIENT, token });
    const first = await startPc("host", home, "host-1");
    let hostId;
    try {
      const { page } = first;
      await page.getByRole("heading", { name: "Make this computer available." }).waitFor();
      await page.getByLabel("Server address").fill(server.origin);
      await page.getByLabel("Host enrollment").fill(JSON.stringify({ token, pellwin: false, tenantId: TENANT, clientId: CLIENT,
        issuerKey: trust.issuerKey }));
      await page.getByRole("button", { name: "Enroll this computer" }).click();
      await page.getByText("Host is online. Keep this window open to receive support requests.").waitFor({ timeout: 30_000 });
      ({ hostId } = await answerOf(first.native, "enroll_host"));
      assert.ok(hostId);
      await until("a heartbeat of the enrolled Host", async () => (await records(hostId)).heartbeats.length > 0);
      assert.deepEqual(first.problems, []);
    } finally {
      await first.desk.context.close();
      await first.native.bridge.close();
    }
    const heartbeats = (await records(hostId)).heartbeats.length;
    const again = await startPc("host", home, "host-2");
    try {
      await again.page.getByRole("button", { name: "Resume existing enrollment" }).click();
      await again.page.getByText("Host is online", { exact: true }).waitFor({ timeout: 30_000 });
      assert.equal((await answerOf(again.native, "resume_host")).hostId, hostId);
      assert.equal(again.native.calls.filter((c) => c.command === "enroll_host").length, 0);
      await until("a heartbeat of the resumed Host", async () => (await records(hostId)).heartbeats.length > heartbeats);
      assert.deepEqual(again.problems, []);
    } finally {
      await again.desk.context.close();
    }
  });
});
