// A colleague around a live session, and the server's own notices, in Chromium against real
// parts: the development server, the development Host on an X display of the test's own, and the
// technician's page on the program's command plane. A second technician of the organisation
// signs in to the server with a Viewer token of their own and speaks to it over HTTPS, as their
// console would. The technician invites the colleague from the toolbar, sees the colleague's
// request to join within the 10 s poll and invites them to watch from it; the sessions page
// shows the team charts; the device details show the Host's usage history; the settings show the backup server's state; a 503 while the server
// reconnects to its database shows the reconnecting banner until the server answers again. On the
// website, the audit trail's exports and a session's PDF report download with the sign-in cookie.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:https";
import { readFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { launchBrowser, openWebsite, passwordAndCode, showAgainUntil, SHOTS } from "./shell.mjs";
import { connected, startLiveParts, startXvfb } from "./devhost.mjs";

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png` });
const COLLEAGUE_TOKEN = "colleague-token-0123456789";

// A call of the colleague's console: their sign-in and the product header.
const asColleague = (parts, method, path, body) => new Promise((resolve, reject) => {
  const req = request(`${parts.origin}${path}`, {
    method, ca: readFileSync(parts.ca.ca),
    headers: { Authorization: `Bearer ${COLLEAGUE_TOKEN}`, "X-Tarnis": "1", ...(body ? { "Content-Type": "application/json" } : {}) },
  }, (res) => {
    const chunks = [];
    res.on("data", (c) => chunks.push(c));
    res.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      res.statusCode === 200 ? resolve(JSON.parse(text || "null")) : reject(new Error(`${path}: ${res.statusCode} ${text}`));
    });
  });
  req.on("error", reject);
  req.end(body ? JSON.stringify(body) : undefined);
});

// An inventory report of the development Host, as it posts one: the server keeps only a whole
// record whose members are in name order at every depth.
const reportInventory = (parts, disks) => new Promise((resolve, reject) => {
  const record = {
    antivirus: { products: [], status: "unavailable" }, collectedAt: Math.floor(Date.now() / 1000), cpu: null, defaultPrinter: null,
    disks, firewall: { profiles: [], status: "unavailable" }, machineName: "local-host", manufacturer: null,
    memory: null, model: null, os: null, privateIps: [], updates: { checkedAt: null, missing: null, status: "pending", titles: [] },
    uptimeSeconds: 600, user: null, version: 1, wake: [],
  };
  const req = request(`${parts.origin}/v1/remote/hosts/local-host/inventory`, {
    method: "POST", ca: readFileSync(parts.ca.ca),
    headers: { "X-Tenant-Id": "tenant-1", "X-Host-Secret": "host-secret-0123456789", "Content-Type": "application/json" },
  }, (res) => {
    const chunks = [];
    res.on("data", (c) => chunks.push(c));
    res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`inventory: ${res.statusCode} ${Buffer.concat(chunks)}`))));
  });
  req.on("error", reject);
  req.end(JSON.stringify(record));
});
const GIB = 1024 ** 3;

describe("colleagues in a live session and the server's notices", () => {
  let browser, xvfb, parts;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb(640, 480);
    parts = await startLiveParts({ display: xvfb.display, website: true });
    await parts.hook("/v1/test/colleagues", { id: "colleague-1", name: "Second Technician", token: COLLEAGUE_TOKEN });
  });
  after(async () => {
    await browser?.close();
    await parts?.stop();
    await xvfb?.stop();
  });

  it("invites a colleague, answers their request to join, and shows the team charts, the backup server and the reconnecting banner", async () => {
    const s = await connected(browser, parts);
    try {
      const { page } = s;
      // The toolbar's invitation: the colleague is chosen, the strip closes with what follows.
      await page.getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitemcheckbox", { name: "Invite" }).click();
      const strip = page.getByRole("dialog", { name: "Invite a colleague" });
      const send = strip.getByRole("button", { name: "Send invitation" });
      assert.equal(await send.isEnabled(), false, "no colleague chosen yet");
      await strip.getByLabel("Colleague").selectOption({ label: "Second Technician" });
      await shot(page, "colleague-invite");
      await send.click();
      await page.getByText("Second Technician is invited to watch. They join from their console within ten minutes.").waitFor();
      await strip.waitFor({ state: "detached" });
      const invites = await asColleague(parts, "GET", "/v1/remote/invites");
      assert.equal(invites.length, 1);
      assert.equal(invites[0].sessionId, s.sessionId);
      assert.equal(invites[0].kind, "watch");
      assert.equal(invites[0].fromName, "Development Technician");

      // The colleague asks to join from Live sessions; the view's poll shows it within 10 s.
      await asColleague(parts, "POST", `/v1/remote/sessions/${s.sessionId}/join-request`, {});
      const requests = page.getByRole("region", { name: "Requests to join" });
      await requests.getByText("Second Technician asks to join this session.").waitFor({ timeout: 15_000 });
      await shot(page, "colleague-join-request");
      await requests.getByRole("button", { name: "Invite to watch" }).click();
      await requests.getByText("Second Technician is invited to watch. They join from their console within ten minutes.").waitFor();
      await requests.getByRole("button", { name: "Dismiss" }).click();
      await requests.waitFor({ state: "detached" });
      // The accepted invitation grants the colleague a watcher's session of their own, view only.
      const [invitation] = await asColleague(parts, "GET", "/v1/remote/invites");
      const joined = await asColleague(parts, "POST", `/v1/remote/invites/${invitation.id}/accept`, { viewerKey: "A".repeat(43) + "=" });
      assert.equal(joined.session.observerOf, s.sessionId);
      assert.equal(joined.session.permissions, 1);

      // The sessions page: the team charts of what the server recorded.
      await page.getByRole("tab", { name: "Workspace" }).click();
      await page.getByRole("button", { name: "Sessions", exact: true }).click();
      const charts = page.locator(".team-charts");
      await charts.getByRole("region", { name: "Connection quality" }).waitFor();
      await charts.getByRole("region", { name: "Time to connect" }).getByText("Collecting data, first figures after 24 hours").waitFor();
      await charts.getByRole("region", { name: "Fixed in one session" }).getByText("Collecting data, first figures after 168 hours").waitFor();
      // Two technicians ran sessions (the colleague's watcher's among them): both are listed.
      const handled = charts.getByRole("region", { name: "Sessions handled" });
      await handled.getByText("Development Technician").waitFor();
      await handled.getByText("Second Technician").waitFor();
      await shot(page, "sessions-team-charts");

      // The devices page: the development Host's usage history from the load its own heartbeats
      // reported, and the drives of the inventory it reports now.
      await reportInventory(parts, [
        { drive: "C:", freeBytes: 400 * GIB, label: null, totalBytes: 500 * GIB },
        { drive: "D:", freeBytes: 16 * GIB, label: "Data", totalBytes: 64 * GIB },
      ]);
      await page.getByRole("button", { name: /^Devices, \d+$/ }).click();
      await page.getByRole("button", { name: "View local-host" }).click();
      const usage = page.getByRole("region", { name: "Usage history" });
      assert.equal(await usage.getByRole("button", { name: "24 hours" }).getAttribute("aria-pressed"), "true");
      const percent = String.raw`\d+(\.\d)?%`;
      await usage.getByRole("img", { name: new RegExp(`^CPU used: latest ${percent}, highest ${percent} at \\d\\d:\\d\\d$`) }).waitFor();
      await usage.getByRole("img", { name: new RegExp(`^Memory used: latest ${percent}, highest ${percent} at \\d\\d:\\d\\d$`) }).waitFor();
      await usage.getByRole("img", { name: /^Drive C: latest 20%, highest 20% at \d\d:\d\d; Drive D: latest 75%, highest 75% at \d\d:\d\d$/ }).waitFor();
      await usage.getByText("C: 100 GB used of 500 GB").waitFor();
      await usage.getByText("D: 48.0 GB used of 64.0 GB").waitFor();
      await usage.getByText(/^Disk read at .+$/).waitFor();
      await usage.evaluate((e) => e.scrollIntoView({ block: "start" }));
      await shot(page, "device-usage-history");
      // A week: the axis names days.
      await usage.getByRole("button", { name: "7 days" }).click();
      await usage.getByRole("img", { name: new RegExp(`^CPU used: latest ${percent}, highest ${percent} at \\d{1,2} [A-Z][a-z]{2}$`) }).waitFor();
      assert.equal(await usage.getByRole("button", { name: "24 hours" }).getAttribute("aria-pressed"), "false");

      // Settings: the backup server's state, asked again when the page shows.
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const backup = page.getByRole("region", { name: "Backup server" });
      await backup.getByText("Not checked yet").waitFor();
      await backup.getByText("Last checked not yet").waitFor();
      await parts.hook("/v1/test/standby", { state: "not_streaming", lastStreamingAt: "2026-12-31T10:00:00Z", checkedAt: "2026-12-31T10:05:00Z" });
      await showAgainUntil(page, "the backup server's new state", () => backup.getByText("Not streaming").isVisible());
      await backup.getByText(/^The backup server stopped receiving updates at .+\. If the main server failed right now, anything since then would be lost\.$/).waitFor();
      await shot(page, "backup-server");

      // The server reconnects to its database for 12 s: every console ask is refused with a 503, the
      // banner counts down, then asks the server each second and goes once it answers.
      await parts.hook("/v1/test/database-unavailable", { seconds: 12 });
      await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
      const banner = page.locator(".reconnecting-banner");
      await banner.getByText("Reconnecting to the server…").waitFor();
      await banner.getByText(/^Retrying automatically in \d+s\.$/).waitFor();
      await shot(page, "server-reconnecting");
      await banner.waitFor({ state: "detached", timeout: 20_000 });
      assert.deepEqual(s.main.problems, []);
    } finally {
      await s.desk.context.close();
    }
  });

  it("exports the audit trail on the website: a day's range and one client's, as JSON lines and CSV, and a session's PDF report", async () => {
    const { context, page } = await openWebsite(browser, parts);
    try {
      await page.getByRole("button", { name: "Admin login" }).click();
      await passwordAndCode(page, parts);
      await page.getByRole("button", { name: "Audit trail", exact: true }).click();
      const ledger = page.locator(".audit-ledger");
      await ledger.getByText("session / created").first().waitFor();
      assert.equal(await ledger.getByRole("link", { name: "Export all" }).getAttribute("href"), "/v1/remote/audit/export");
      await ledger.getByText("Date range").click();
      const today = await page.evaluate(() => {
        const d = new Date();
        return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
      });
      await ledger.getByLabel("From").fill(today);
      await ledger.getByLabel("To").fill(today);
      const range = await ledger.getByRole("link", { name: "Export range" }).getAttribute("href");
      const q = new URLSearchParams(range.split("?")[1]);
      const [from, to] = await page.evaluate(() => {
        const d = new Date();
        const start = new Date(d.getFullYear(), d.getMonth(), d.getDate());
        return [start.toISOString(), new Date(new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime() - 1).toISOString()];
      });
      assert.deepEqual([q.get("from"), q.get("to")], [from, to]);
      await shot(page, "audit-export-range");
      // The download the link starts, with the website's sign-in.
      const lines = (await (await context.request.get(`${parts.origin}${range}`)).text()).trim().split("\n").map((l) => JSON.parse(l));
      assert.ok(lines.length >= 2, `${lines.length}`);
      assert.deepEqual(lines.map((e) => e.sequence), [...lines.map((e) => e.sequence)].sort((a, b) => a - b), "oldest first");
      for (let i = 1; i < lines.length; i++) assert.equal(lines[i].previousHash, lines[i - 1].hash);

      // One client's trail from the devices page.
      await page.getByRole("button", { name: /^Devices/ }).first().click();
      await page.getByRole("button", { name: /^Development client client-1/ }).click();
      await page.getByLabel("Export audit for Development client client-1").click();
      const csv = page.getByRole("menuitem", { name: /^CSV/ });
      await csv.waitFor();
      await shot(page, "client-audit-export");
      const text = await (await context.request.get(`${parts.origin}${await csv.getAttribute("href")}`)).text();
      assert.match(text, /^sequence,at,kind,actor,subject,detail,hash,previousHash\r\n1,"/);
      await page.locator(".sessions-per-day, [aria-label='Sessions per day']").first().waitFor();

      // A session's printed report, downloaded from its details with the reader's offset from UTC.
      await page.getByRole("button", { name: "Sessions", exact: true }).click();
      await page.getByRole("button", { name: /^Details of the session with / }).first().click();
      const details = page.getByRole("complementary", { name: "Session details" });
      const report = details.getByRole("link", { name: "Download PDF report" });
      const offset = await page.evaluate(() => -new Date().getTimezoneOffset());
      assert.match(await report.getAttribute("href"), new RegExp(`^/v1/remote/sessions/[0-9a-f]+/report\\.pdf\\?offset=${offset}$`));
      const [download] = await Promise.all([page.waitForEvent("download"), report.click()]);
      assert.match(download.suggestedFilename(), /^session-[0-9a-f]+-report\.pdf$/);
      const pdf = readFileSync(await download.path());
      assert.equal(pdf.subarray(0, 5).toString("latin1"), "%PDF-");
      const printed = execFileSync("pdftotext", [await download.path(), "-"], { encoding: "utf8" });
      assert.match(printed, /Generated by Development Technician at /);
      assert.match(printed, /Audit chain verified/);
    } finally {
      await context.close();
    }
  });
});
