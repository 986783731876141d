// A technician's notes and PSA ticket on a session, in Chromium against real parts: the
// development server keeps them and plays the organisation's PSA, the development Host on an X
// display of the test's own is the PC, and the page runs on the program's command plane. The
// toolbar's chip links one of the client's open tickets while the session runs; a save the server
// refuses says so next to the fields; what was saved is there again after the page is loaded
// anew, in the session's details, where the ticket is unlinked and linked again by its id and an
// unconfirmed send is resolved; the settings map the client to another PSA organisation.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, SHOTS } from "./shell.mjs";
import { connected, startLiveParts, startXvfb } from "./devhost.mjs";

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png` });

describe("notes on a session with the development Host", () => {
  let browser, xvfb, parts;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb(640, 480);
    parts = await startLiveParts({ display: xvfb.display });
    await parts.hook("/v1/test/psa", {
      organisations: [{ id: "org-8", name: "Fabrikam", tickets: [] }, { id: "org-7", name: "Contoso", tickets: [
        { id: 12, number: "T-12", subject: "Printer offline", hostId: "local-host" },
        { id: 13, number: "T-13", subject: "Mailbox full", hostId: "reception-pc" },
      ] }],
      ticketsUnavailable: false, clients: { "client-1": "org-7" },
    });
  });
  after(async () => {
    await browser?.close();
    await parts?.stop();
    await xvfb?.stop();
  });

  it("keeps the notes written on the ended session, and says why a refused save was not kept", async () => {
    const s = await connected(browser, parts);
    try {
      const { page } = s;
      // The client is mapped to a PSA organisation: the toolbar offers its open tickets.
      const chip = page.getByRole("button", { name: "Link ticket", exact: true });
      assert.equal(await chip.getAttribute("title"), "Link one of Contoso's open tickets to this session");
      await chip.click();
      const pop = page.locator(".psa-chip .popover").getByRole("region", { name: "PSA ticket" });
      const open = pop.getByLabel("Open tickets of Contoso");
      await open.waitFor();
      assert.deepEqual(await open.locator("option").allTextContents(), ["T-12: Printer offline (this PC)", "T-13: Mailbox full"]);
      await shot(page, "psa-ticket-chip");
      await pop.getByRole("button", { name: "Link ticket" }).click();
      const linkedChip = page.getByRole("button", { name: "Ticket T-12", exact: true });
      await linkedChip.waitFor();
      assert.equal(await linkedChip.getAttribute("title"), "T-12: Printer offline");
      await pop.getByRole("button", { name: "Unlink" }).waitFor();
      await pop.getByRole("button", { name: "Unlink" }).press("Escape");
      await pop.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "End session" }).click();
      await page.getByRole("heading", { name: "Session ended" }).waitFor({ timeout: 30_000 });
      await parts.host.until(new RegExp(`session ${s.sessionId}: ended`));
      const notes = page.locator(".session-wait").getByRole("region", { name: "Ticket and notes" });
      await notes.getByText("The PC was shown as local-host when the session began.").waitFor({ timeout: 30_000 });
      const ticket = notes.getByLabel("Ticket", { exact: true });
      const text = notes.getByLabel("Notes", { exact: true });
      assert.equal(await ticket.getAttribute("placeholder"), "For example T-1042");
      assert.equal(await text.getAttribute("placeholder"), "What you did and what is left to do. Technicians only.");
      // The ended view shows the linked ticket under the notes.
      const ended = page.locator(".session-wait").getByRole("region", { name: "PSA ticket" });
      await ended.getByText("Printer offline").waitFor();
      assert.equal(await ended.locator("strong").textContent(), "T-12");

      // The server takes ticket references of up to 64 characters: a longer one is refused, and
      // the technician sees the server's reason beside the fields, not a "Saved".
      await ticket.fill(`T-${"9".repeat(63)}`);
      await text.fill("Replaced the printer driver; the queue prints again.");
      await notes.getByRole("button", { name: "Save" }).click();
      const refused = notes.getByRole("alert").filter({
        hasText: "The notes could not be saved: Expected ticketRef and notes (each text or null) and the version they change",
      });
      await refused.waitFor();
      await refused.scrollIntoViewIfNeeded();
      assert.equal(await notes.getByRole("status").count(), 0);
      await shot(page, "session-notes-refused");

      await ticket.fill("T-1042");
      await notes.getByRole("button", { name: "Save" }).click();
      await notes.getByRole("status").filter({ hasText: "Saved" }).waitFor();
      assert.equal(await notes.getByRole("alert").count(), 0, "a good save clears the refusal");
      await notes.getByRole("status").scrollIntoViewIfNeeded();
      await shot(page, "session-notes-ended");
      // The next edit clears "Saved"; saving again goes on from the version the first save made.
      await text.fill("Replaced the printer driver; the queue prints again. Told Amy.");
      await notes.getByRole("status").waitFor({ state: "detached" });
      await notes.getByRole("button", { name: "Save" }).click();
      await notes.getByRole("status").filter({ hasText: "Saved" }).waitFor();

      // A fresh page has no session view any more; the session's details load the notes kept.
      await page.reload();
      await page.getByRole("button", { name: "Sessions", exact: true }).click();
      await page.locator(".sessions-table").getByRole("button", { name: "Details of the session with local-host" }).click();
      const details = page.getByRole("complementary", { name: "Session details" });
      const kept = details.getByRole("region", { name: "Ticket and notes" });
      await kept.getByText("The PC was shown as local-host when the session began.").waitFor({ timeout: 30_000 });
      assert.equal(await kept.getByLabel("Ticket", { exact: true }).inputValue(), "T-1042");
      assert.equal(await kept.getByLabel("Notes", { exact: true }).inputValue(), "Replaced the printer driver; the queue prints again. Told Amy.");
      assert.equal(await kept.getByRole("button", { name: "Save" }).isEnabled(), true);
      await shot(page, "session-notes-details");

      // The details' PSA section: unlinked, the ticket goes back to the open ones; a ticket id
      // links only as one to fifteen digits not starting with 0, and one the PSA lacks is refused.
      const psa = details.getByRole("region", { name: "PSA ticket" });
      await psa.getByText("Printer offline").waitFor();
      await psa.getByRole("button", { name: "Unlink" }).click();
      await psa.getByLabel("Open tickets of Contoso").waitFor();
      const byId = psa.getByLabel("Or a ticket id");
      const linkById = psa.getByRole("button", { name: "Link by id" });
      for (const [typed, enabled] of [["0", false], ["012", false], ["1234567890123456", false], ["1", true], ["999999999999999", true]]) {
        await byId.fill(typed);
        assert.equal(await linkById.isEnabled(), enabled, typed);
      }
      await byId.fill("99");
      await linkById.click();
      await psa.getByRole("alert").filter({ hasText: "Contoso has no ticket with id 99" }).waitFor();
      await shot(page, "psa-ticket-refused");
      await byId.fill(" 13 ");
      await linkById.click();
      await psa.getByText("Mailbox full").waitFor();
      assert.equal(await psa.locator("strong").textContent(), "T-13");
      assert.equal(await psa.getByRole("alert").count(), 0);
      await shot(page, "psa-ticket-linked");

      // A summary queued to the ticket through the program's proxy, which the PSA did not confirm:
      // the technician sends it again, and once more unconfirmed, discards it.
      const queued = await page.evaluate(([path, body]) => window.__VELMORA__.invoke("api_request", { path, method: "POST", body }),
        [`/v1/remote/sessions/${s.sessionId}/psa/sends`,
          { action: "note", text: "Replaced the printer driver.", requestKey: "psa-key:browser", ticketId: 13, psaOrgId: null, source: "summary" }]);
      const sendId = JSON.parse(typeof queued === "string" ? queued : JSON.stringify(queued)).id;
      const unconfirmed = () => parts.hook(`/v1/test/psa/sends/${sendId}`, { state: "unconfirmed", message: "The PSA did not answer in time", sendAgain: false });
      const changed = () => page.evaluate((id) => window.dispatchEvent(new CustomEvent("tarnis:session-ticket-changed", { detail: id })), s.sessionId);
      await unconfirmed();
      await changed();
      await psa.getByRole("heading", { name: "Sent to the PSA" }).waitFor();
      const line = psa.locator(".psa-sends li").filter({ hasText: "Note for ticket id 13: The PSA did not answer in time" });
      await line.getByRole("button", { name: "It arrived" }).waitFor();
      await line.getByRole("button", { name: "Send again…" }).click();
      await line.getByText("If the first one did arrive, the ticket gets a second copy.").waitFor();
      await line.scrollIntoViewIfNeeded();
      await shot(page, "psa-send-unconfirmed");
      await line.getByRole("button", { name: "Send again", exact: true }).click();
      await psa.locator(".psa-sends li").filter({ hasText: "Note for ticket id 13: Waiting for the PSA" }).waitFor();
      assert.equal(await psa.getByRole("button", { name: "It arrived" }).count(), 0, "a send waiting again has nothing to resolve");
      await unconfirmed();
      await changed();
      await line.getByRole("button", { name: "Discard…" }).click();
      await line.getByText("If the first one did arrive, it stays in the PSA.").waitFor();
      await line.getByRole("button", { name: "Discard", exact: true }).click();
      await psa.getByRole("heading", { name: "Sent to the PSA" }).waitFor({ state: "detached" });

      // Whatever the server answers for the notes and the PSA state, the details show the
      // failure text or what the answer says, never a blank or broken section.
      const notesPath = `/v1/remote/sessions/${s.sessionId}/notes`, psaPath = `/v1/remote/sessions/${s.sessionId}/psa`;
      const notRead = "The server's answer was not understood.";
      const cases = [
        [{}, `The notes could not be loaded: ${notRead}`, {}, `The PSA state could not be loaded: ${notRead}`],
        [[], `The notes could not be loaded: ${notRead}`, [], `The PSA state could not be loaded: ${notRead}`],
        [{ version: "1", editable: true }, `The notes could not be loaded: ${notRead}`,
          { mapped: true, suggestions: {} }, `The PSA state could not be loaded: ${notRead}`],
        [{ version: 1, editable: "yes" }, `The notes could not be loaded: ${notRead}`,
          { mapped: true, linked: { id: "12", number: "T-12", subject: "x" } }, `The PSA state could not be loaded: ${notRead}`],
        [{ version: 2, editable: false }, "Notes can be changed up to 7 days after a session ends.",
          { mapped: true, suggestions: [], sends: [], psaOrgName: "Contoso", psaOrgId: "org-7" }, "Contoso has no open tickets."],
        [{ version: 2, editable: true, ticketRef: 5 }, "Ticket and notes",
          { mapped: false }, "An administrator maps this client to a PSA organisation in Settings first."],
      ];
      // Each answer is scripted once the details are closed, so that only their next opening takes it.
      for (const [notesAnswer, notesText, psaAnswer, psaText] of cases) {
        await page.getByRole("button", { name: "Live sessions", exact: true }).click();
        await details.waitFor({ state: "detached" });
        await parts.hook("/v1/test/answers", { method: "GET", path: notesPath, answers: [{ status: 200, body: JSON.stringify(notesAnswer) }] });
        await parts.hook("/v1/test/answers", { method: "GET", path: psaPath, answers: [{ status: 200, body: JSON.stringify(psaAnswer) }] });
        await page.getByRole("button", { name: "Sessions", exact: true }).click();
        await page.locator(".sessions-table").getByRole("button", { name: "Details of the session with local-host" }).click();
        await details.getByText(notesText, { exact: true }).waitFor();
        await details.getByText(psaText, { exact: true }).waitFor();
      }
      // Notes no longer editable show the seven-day text and no Save button.
      assert.equal(await details.getByRole("button", { name: "Save" }).count(), 1, "the last answer was editable");
      await page.getByRole("button", { name: "Live sessions", exact: true }).click();
      await details.waitFor({ state: "detached" });
      await parts.hook("/v1/test/answers", { method: "GET", path: notesPath, answers: [{ status: 200, body: JSON.stringify({ version: 3, editable: false, notes: "Done" }) }] });
      await page.getByRole("button", { name: "Sessions", exact: true }).click();
      await page.locator(".sessions-table").getByRole("button", { name: "Details of the session with local-host" }).click();
      await details.getByText("Notes can be changed up to 7 days after a session ends.").waitFor();
      assert.equal(await details.getByRole("region", { name: "Ticket and notes" }).getByRole("button", { name: "Save" }).count(), 0);
      assert.equal(await details.getByLabel("Notes", { exact: true }).isDisabled(), true);
      await details.getByText("Notes can be changed up to 7 days after a session ends.").scrollIntoViewIfNeeded();
      await shot(page, "session-notes-closed");

      // Settings: an administrator maps the client to another PSA organisation.
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const mappings = page.getByRole("region", { name: "PSA clients" });
      const row = mappings.getByRole("listitem").filter({ hasText: "Development client client-1" });
      await row.getByText("Contoso", { exact: true }).waitFor();
      await row.getByRole("button", { name: "Change" }).click();
      const search = row.getByLabel("PSA organisation");
      assert.equal(await search.getAttribute("placeholder"), "Search by name");
      await search.fill("zzz");
      await row.getByRole("button", { name: "Search" }).click();
      await row.getByText("No PSA organisation matches.").waitFor();
      // Typing again discards the results.
      await search.fill(" fab ");
      await row.getByText("No PSA organisation matches.").waitFor({ state: "detached" });
      await row.getByRole("button", { name: "Search" }).click();
      await row.getByRole("button", { name: "Map to Fabrikam" }).scrollIntoViewIfNeeded();
      await shot(page, "psa-clients-search");
      await row.getByRole("button", { name: "Map to Fabrikam" }).click();
      await row.getByText("Fabrikam", { exact: true }).waitFor();
      await row.getByRole("button", { name: "Change" }).waitFor();
      await shot(page, "psa-clients");
      assert.deepEqual(s.main.problems, []);
    } finally {
      await s.desk.context.close();
    }
  });
});
