// The ended session's report and AI summary in Chromium against real parts: the development
// server keeps the session, its audit ledger and its notes, and writes the summary from the
// session's recorded events (it has no AI provider); the development Host on an X display of the
// test's own is the PC, and the technician's page runs on the program's command plane. The report
// shows the figures the view measured and saves them; the summary is asked for with the chat,
// refused while the assistant is off, shown, copied, and kept on the session's notes, where a
// second save over someone else's summary shows theirs first.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { APP, launchBrowser, SHOTS } from "./shell.mjs";
import { connected, startLiveParts, startXvfb } from "./devhost.mjs";

// The ended panel scrolls within the view: each picture is of the part it is about.
const shot = (locator, name) => locator.screenshot({ path: `${SHOTS}/${name}.png` });

const AI = { enabled: true, provider: "anthropic", model: "", endpoint: null, includeChat: true, apiKey: "sk-ant-test-0123" };

describe("the session report and AI summary after a session with the development Host", () => {
  let browser, xvfb, parts;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb(640, 480);
    parts = await startLiveParts({ display: xvfb.display });
  });
  after(async () => {
    await browser?.close();
    await parts?.stop();
    await xvfb?.stop();
  });

  it("reports the figures, summarises the session with its chat and keeps the summary on the notes", async () => {
    const s = await connected(browser, parts);
    try {
      const { page } = s;
      const api = (method, path, body) => page.evaluate(([method, path, body]) =>
        window.__VELMORA__.invoke("api_request", { method, path, body }), [method, path, body]);
      await s.desk.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: APP });
      // The administrator turns the assistant on; the technician says something in the chat.
      await api("PUT", "/v1/remote/ai", AI);
      await page.evaluate((id) => window.__VELMORA__.invoke("chat_send", { id, text: "Restarting the print spooler now" }), s.sessionId);
      await page.waitForFunction((key) => JSON.parse(localStorage.getItem(key) ?? "null")?.seconds >= 5,
        `tarnis.quality.${s.sessionId}`, { timeout: 30_000 });
      await page.getByRole("button", { name: "End session" }).click();
      await page.getByRole("heading", { name: "Session ended" }).waitFor({ timeout: 30_000 });
      await parts.host.until(new RegExp(`session ${s.sessionId}: ended`));

      const report = page.getByRole("region", { name: "Session report" });
      await report.getByText(/^\d+ (s|min)$/).waitFor();
      await report.getByText(/^\d+(\.\d)? frames per second \(median while it changed\)$/).waitFor();
      await report.getByText(/^\d+(\.\d+)? Mbps average/).waitFor();
      await report.getByText("Saved to the session's record and the Sessions page's connection chart.").waitFor({ timeout: 30_000 });
      const saved = await api("GET", `/v1/remote/sessions/${s.sessionId}/report`);
      assert.equal(typeof saved.session.quality.medianFps, "number", JSON.stringify(saved.session.quality));
      assert.ok(saved.session.quality.averageMbps > 0, JSON.stringify(saved.session.quality));
      assert.equal(await page.evaluate((key) => localStorage.getItem(key), `tarnis.quality.${s.sessionId}`), null);

      // The assistant's preset includes the chat; the technician may leave it out.
      const ai = report.getByRole("region", { name: "AI summary" });
      const include = ai.getByLabel("Include the session chat");
      await include.waitFor({ timeout: 15_000 });
      assert.equal(await include.isChecked(), true);
      await ai.getByText("Chat is sent to the AI provider only when you include it.").waitFor();
      const summarise = ai.getByRole("button", { name: "Summarise with AI" });

      // Turned off meanwhile: the server's refusal is shown in an alert, and nothing else.
      await api("PUT", "/v1/remote/ai", { ...AI, enabled: false, apiKey: null });
      await summarise.click();
      await ai.getByRole("alert").filter({ hasText: "AI summaries are off. An administrator can set up the AI assistant in Settings." }).waitFor()
        .catch(async (e) => { throw new Error(`${e.message}\n${await ai.textContent()}\n${JSON.stringify(s.native.calls.filter((c) => c.command === "api_request").slice(-4))}`); });
      assert.equal(await ai.getByRole("heading", { name: "Ticket summary" }).count(), 0);
      await shot(ai, "ai-summary-refused");

      await api("PUT", "/v1/remote/ai", { ...AI, apiKey: null });
      await summarise.click();
      const result = ai.locator(".ai-summary-result");
      await result.getByRole("heading", { name: "Ticket summary" }).waitFor({ timeout: 30_000 });
      assert.equal(await ai.getByRole("alert").count(), 0, "the earlier failure is gone");
      const asked = s.native.calls.filter((c) => c.command === "api_request" && c.args.path === `/v1/remote/sessions/${s.sessionId}/summary`);
      assert.deepEqual(asked.map((c) => c.args.body), [
        { chat: [{ from: "technician", text: "Restarting the print spooler now" }] },
        { chat: [{ from: "technician", text: "Restarting the print spooler now" }] },
      ]);
      await result.getByText(/^Remote support session with local-host \(reason: Ticket 49: the live view\)\. The audit trail holds \d+ events, /).waitFor();
      await result.getByText(/^Recorded in order: session created by .*; session started by Host local-host/).waitFor();
      await result.getByText("The chat holds 1 message: 1 from the technician and 0 from the customer.").waitFor();
      await result.getByRole("heading", { name: "What changed on this PC" }).waitFor();
      await result.getByText("Nothing recorded changed on this PC.").waitFor();
      await result.getByText("Written by the development server's summariser from the audit trail and the chat. Check it before you file it; it is not saved.").waitFor();
      await ai.getByRole("button", { name: "Summarise again" }).waitFor();
      const paragraphs = await result.locator(":scope > p:not(.muted)").allTextContents();
      assert.equal(paragraphs.length, 3, paragraphs.join("\n"));

      await result.getByRole("button", { name: "Copy summary" }).click();
      await result.getByRole("button", { name: "Copied" }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), paragraphs.join("\n\n"));
      await shot(report, "ai-summary");

      // Kept on the session: the notes below show it as the saved summary.
      const notes = page.locator(".session-wait").getByRole("region", { name: "Ticket and notes" });
      await notes.getByText("The PC was shown as local-host when the session began.").waitFor({ timeout: 30_000 });
      await result.getByRole("button", { name: "Save summary" }).click();
      await result.getByRole("status").filter({ hasText: "Summary saved" }).waitFor();
      await notes.getByRole("heading", { name: "Saved summary" }).waitFor();
      await notes.getByText(/^Remote support session with local-host/).waitFor();
      assert.equal((await api("GET", `/v1/remote/sessions/${s.sessionId}/notes`)).summary, paragraphs.join("\n\n"));
      await shot(notes, "ai-summary-saved");

      // Summarised again without the chat. Saving it over the kept one shows that one first; a
      // colleague saved another meanwhile, so the replace is refused and shows theirs; the next
      // click replaces it.
      await include.uncheck();
      await ai.getByRole("button", { name: "Summarise again" }).click();
      await result.getByText("Written by the development server's summariser from the audit trail. Check it before you file it; it is not saved.").waitFor();
      assert.deepEqual(s.native.calls.filter((c) => c.command === "api_request" && c.args.path === `/v1/remote/sessions/${s.sessionId}/summary`
        && c.args.method === "POST").at(-1).args.body, {});
      await result.getByRole("button", { name: "Save summary" }).click();
      await result.getByRole("status").filter({ hasText: "Saved now: Remote support session with local-host" }).waitFor();
      await api("PUT", `/v1/remote/sessions/${s.sessionId}/summary`, { summary: "A colleague's summary", previous: paragraphs.join("\n\n") });
      const replace = result.getByRole("button", { name: "Someone else saved a summary. Replace it with this one" });
      await replace.click();
      await result.getByRole("status").filter({ hasText: "Saved now: A colleague's summary" }).waitFor();
      await shot(result, "ai-summary-changed");
      await replace.click();
      await result.getByRole("status").filter({ hasText: "Summary saved" }).waitFor();
      const kept = (await api("GET", `/v1/remote/sessions/${s.sessionId}/notes`)).summary;
      assert.ok(kept.startsWith("Remote support session with local-host") && !kept.includes("The chat holds"), kept);
      // The notes hear of the save and show the one kept now.
      await notes.locator(".saved-summary").getByText(/^The chat holds/).waitFor({ state: "detached" });
      await notes.locator(".saved-summary").getByText(/^Remote support session with local-host/).waitFor();
      await shot(page.locator(".session-wait"), "ai-summary-replaced");

      // The session's details on the Sessions page offer the same summary beside the kept one.
      await page.getByRole("tab", { name: "Workspace" }).click();
      await page.getByRole("button", { name: "Sessions", exact: true }).click();
      await page.locator(".sessions-table").getByRole("button", { name: "Details of the session with local-host" }).click();
      const details = page.getByRole("complementary", { name: "Session details" });
      await details.getByRole("region", { name: "Ticket and notes" }).getByRole("heading", { name: "Saved summary" }).waitFor();
      const detailsAi = details.getByRole("region", { name: "AI summary" });
      await detailsAi.getByRole("button", { name: "Summarise with AI" }).click();
      await detailsAi.getByText(/^Remote support session with local-host \(reason: Ticket 49: the live view\)/).waitFor({ timeout: 30_000 });
      await detailsAi.getByRole("button", { name: "Save summary" }).waitFor();
      await shot(detailsAi, "session-details-ai-summary");
      assert.deepEqual(s.main.problems, []);
    } finally {
      await s.desk.context.close();
    }
  });
});
