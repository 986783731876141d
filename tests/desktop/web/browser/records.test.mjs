// The console's record of a session after it ended, in Chromium against real parts: the
// development server keeps the session and its audit ledger, the development Host on an X
// display of the test's own posts its own session events into it, and the technician's page
// runs on the program's command plane. The ended view's report shows the figures and takes the
// technician's rating as feedback; the sessions page lists the session; its details show the
// Host's events in the timeline, the figures the view measured and saved and the notes kept on
// it, and the chain check sees an entry a test hook altered.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:https";
import { readFileSync } from "node:fs";
import { launchBrowser, showAgainUntil, SHOTS } from "./shell.mjs";
import { connected, startLiveParts, startXvfb } from "./devhost.mjs";

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png` });

// The feedback the development server kept.
const keptFeedback = (parts) => new Promise((resolve, reject) => {
  request(`${parts.origin}/v1/test/feedback-loop`, { ca: readFileSync(parts.ca.ca) }, (res) => {
    const chunks = [];
    res.on("data", (c) => chunks.push(c));
    res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(Buffer.concat(chunks).toString("utf8")).feedback)
      : reject(new Error(`feedback: ${res.statusCode} ${Buffer.concat(chunks)}`))));
  }).on("error", reject).end();
});

describe("the sessions and audit pages after a session with the development Host", () => {
  let browser, xvfb, parts;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb(640, 480);
    parts = await startLiveParts({ display: xvfb.display });
    // The page asks once whether the server takes feedback; it does from the start.
    await parts.hook("/v1/test/feedback-loop", { feedbackLoop: false, feedback: true });
  });
  after(async () => {
    await browser?.close();
    await parts?.stop();
    await xvfb?.stop();
  });

  it("lists the ended session with the Host's events, and the chain check finds the altered entry", async () => {
    const s = await connected(browser, parts);
    try {
      const { page } = s;
      // The view keeps its figures every fifth second of picture.
      await page.waitForFunction((key) => JSON.parse(localStorage.getItem(key) ?? "null")?.seconds >= 5,
        `tarnis.quality.${s.sessionId}`, { timeout: 30_000 });
      // While it runs, Live sessions lists it as the technician's own, and Join brings its tab back.
      await page.getByRole("tab", { name: "Workspace" }).click();
      await page.getByRole("button", { name: "Live sessions", exact: true }).click();
      const liveRow = page.locator(".live-sessions tbody tr").filter({ hasText: "local-host" });
      await liveRow.getByText("Development Technician (you)").waitFor({ timeout: 30_000 });
      await shot(page, "live-sessions");
      await liveRow.getByRole("button", { name: "Join the session with local-host" }).click();
      await s.canvas.waitFor({ state: "visible" });
      await page.getByRole("button", { name: "End session" }).click();
      await page.getByRole("heading", { name: "Session ended" }).waitFor({ timeout: 30_000 });
      await parts.host.until(new RegExp(`session ${s.sessionId}: ended`));
      const report = page.getByRole("region", { name: "Session report" });
      await report.getByText(/^\d+(\.\d)? frames per second \(median while it changed\)$/).waitFor();
      await report.getByText(/ Mbps average/).waitFor();
      await report.getByText("Saved to the session's record and the Sessions page's connection chart.").waitFor({ timeout: 30_000 });
      assert.equal(await page.evaluate((key) => localStorage.getItem(key), `tarnis.quality.${s.sessionId}`), null, "saved figures are forgotten");
      await shot(page, "session-report");

      // The rating: a server that stopped taking feedback says why, and the technician tries again.
      const rating = report.getByRole("group", { name: "How was this session?" });
      const well = rating.getByRole("button", { name: "Went well" });
      const better = rating.getByRole("button", { name: "Could be better" });
      await parts.hook("/v1/test/feedback-loop", { feedbackLoop: false, feedback: false });
      await better.click();
      await rating.getByRole("alert").filter({ hasText: "Feedback is off" }).waitFor();
      await shot(page, "session-rating-failed");
      assert.equal(await better.getAttribute("aria-pressed"), "true");
      assert.equal(await better.isEnabled(), true, "a failed rating can be sent again");
      await parts.hook("/v1/test/feedback-loop", { feedbackLoop: false, feedback: true });
      await well.click();
      await rating.getByRole("status").filter({ hasText: "Thanks — that's been sent." }).waitFor();
      assert.equal(await well.getAttribute("aria-pressed"), "true");
      assert.equal(await better.getAttribute("aria-pressed"), "false");
      await shot(page, "session-rating");
      // A change of mind is sent too, under the view's one report id.
      await better.click();
      // Pressed and enabled again only once the answer came.
      await rating.locator("button[aria-pressed=true]:not([disabled])").filter({ hasText: "Could be better" }).waitFor();
      await rating.getByRole("status").filter({ hasText: "Thanks — that's been sent." }).waitFor();
      const short = s.sessionId.slice(0, 8);
      const ratings = (await keptFeedback(parts)).filter((f) => f.message.startsWith("Session rating: "));
      assert.deepEqual(ratings.map((f) => [f.category, f.message, f.severity]), [
        ["love", `Session rating: went well (session ${short})`, "normal"],
        ["hate", `Session rating: could be better (session ${short})`, "normal"],
      ]);
      assert.match(ratings[0].reportId, /^[0-9a-f]{32}$/);
      assert.equal(ratings[1].reportId, ratings[0].reportId);
      await page.getByRole("tab", { name: "Workspace" }).click();
      await page.getByRole("button", { name: "Sessions", exact: true }).click();

      const table = page.locator(".sessions-table");
      await table.getByRole("row").filter({ hasText: "Ticket 49: the live view" }).getByText("ended").waitFor({ timeout: 30_000 });
      await shot(page, "sessions");

      // The administrator announces maintenance in ten minutes from Settings; the console's banner
      // shows it once the page looks again.
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const planned = page.getByRole("region", { name: "Planned maintenance" });
      const soon = await page.evaluate(() => {
        const d = new Date(Date.now() + 10 * 60_000);
        const two = (n) => String(n).padStart(2, "0");
        return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
      });
      await planned.getByLabel("Starts").fill(soon);
      await planned.getByLabel("Length").selectOption({ label: "1 hour" });
      await planned.getByRole("button", { name: "Announce maintenance" }).click();
      await planned.getByText(/^Announced: Scheduled maintenance — back at \d{1,2}:\d{2} [AP]M$/).waitFor();
      await planned.getByText(/^Announced by Development Technician on /).waitFor();
      const banner = page.locator(".maintenance-banner.global");
      await showAgainUntil(page, "the maintenance banner", () => banner.isVisible());
      await banner.getByText(/^Scheduled maintenance — back at \d{1,2}:\d{2} [AP]M$/).waitFor();
      await banner.getByText("Sessions may briefly disconnect around this time.").waitFor();
      await shot(page, "maintenance");
      await planned.getByRole("button", { name: "End maintenance now" }).click();
      await planned.getByRole("button", { name: "Announce maintenance" }).waitFor();
      await showAgainUntil(page, "the maintenance banner's end", async () => (await banner.count()) === 0);
      await page.getByRole("button", { name: "Sessions", exact: true }).click();
      await table.getByRole("button", { name: "Details of the session with local-host" }).click();
      const details = page.getByRole("complementary", { name: "Session details" });
      await details.getByRole("heading", { name: "Timeline" }).waitFor();
      // The server's own entries and the Host's, in one chain.
      await details.getByText("session / created").waitFor();
      const hostEvents = details.locator(".timeline li").filter({ hasText: "Host local-host" });
      assert.ok(await hostEvents.count() >= 1, await details.textContent());
      await details.getByText(/^Audit chain verified · \d+ events$/).waitFor();
      await details.getByText(/^\d+(\.\d)? fps \(median while the picture changed\)/).waitFor();
      assert.equal(await details.locator(".timeline li.bad").count(), 0);
      const notes = details.getByRole("region", { name: "Ticket and notes" });
      await notes.getByText("The PC was shown as local-host when the session began.").waitFor();
      await notes.getByLabel("Ticket", { exact: true }).fill("T-1042");
      await notes.getByLabel("Notes", { exact: true }).fill("Checked the picture; nothing left to do.");
      await notes.getByRole("button", { name: "Save" }).click();
      await notes.getByRole("status").filter({ hasText: "Saved" }).waitFor();
      await shot(page, "session-details");

      await page.getByRole("button", { name: "Audit trail", exact: true }).click();
      const ledger = page.locator(".audit-ledger");
      await ledger.getByText("session / created").first().waitFor();
      await ledger.getByText("Chain not checked in this view").waitFor();
      await ledger.getByRole("button", { name: "Verify chain" }).click();
      await ledger.getByText("Audit chain verified", { exact: true }).waitFor();
      await ledger.getByText(/from the first; every hash recomputed and every link checked/).waitFor();
      await shot(page, "audit-verified");

      // Entry 2 is the first of the Host's own: the server made the session as entry 1.
      await parts.hook("/v1/test/audit/alter", { sequence: 2, detail: "Nothing happened here" });
      await ledger.getByRole("button", { name: "Verify again" }).click();
      await ledger.getByText("Audit chain broken at event #2").waitFor();
      await ledger.getByText(/^The event's hash does not match its contents · 1 event before it verified · checked /).waitFor();
      await shot(page, "audit-broken");

      await page.getByRole("button", { name: "Sessions", exact: true }).click();
      await table.getByRole("button", { name: "Details of the session with local-host" }).click();
      await details.getByText(/^1 of \d+ events failed verification$/).waitFor();
      // The notes were kept on the server: a fresh load shows them.
      assert.equal(await details.getByLabel("Ticket", { exact: true }).inputValue(), "T-1042");
      await details.locator(".timeline li.bad").filter({ hasText: "hash does not match" }).waitFor();
      await shot(page, "session-details-broken");
      assert.deepEqual(s.main.problems, []);
    } finally {
      await s.desk.context.close();
    }
  });
});
