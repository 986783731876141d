// The device details' Power & updates place on the development server's website: a restart
// sent to a PC and followed to its end, and a restart scheduled outside work hours in the PC's own
// time, cancelled, then scheduled for now and reported done. The test answers as the Host: it
// reads the signed request from the heartbeat answer and reports on the Host's own routes.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeTestCa, openWebsite, passwordAndCode, SHOTS, startDevServer } from "./shell.mjs";

let browser, ca, server;
const PC = "0123456789abcdef0123456789abcdef";
const SESSIONS = [{ id: 2, epoch: "a".repeat(64), name: "amy (session 2)", screen: true }];

before(async () => {
  browser = await launchBrowser(); ca = makeTestCa();
  server = await startDevServer(ca, { hostId: PC });
  await server.heartbeat(PC, { capabilities: ["power", "powerJobs", "updates", "resume"], windowsSessions: SESSIONS });
  await server.inventory(PC, "OFFICE-PC", { timeZone: { id: "AUS Eastern Standard Time", offsetMinutes: 600 } });
});
after(async () => { await server?.close(); await browser?.close(); ca?.remove(); });

const shot = (page, name) => page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: false });
const payload = (envelope) => JSON.parse(Buffer.from(JSON.parse(envelope).payload, "base64").toString("utf8"));
// The Host's next heartbeat: the signed records of `key` it carries.
async function hostReads(key) {
  const answer = await server.heartbeat(PC, { capabilities: ["power", "powerJobs", "updates", "resume"], windowsSessions: SESSIONS });
  return (answer[key] ?? []).map(payload);
}

describe("power actions and scheduled jobs", () => {
  it("restarts a PC, and schedules, cancels and follows a restart", async () => {
    const { context, page } = await openWebsite(browser, server);
    await page.getByRole("button", { name: "Admin login" }).click();
    await passwordAndCode(page, server);
    await page.getByRole("button", { name: "OFFICE-PC", exact: true }).click();
    const details = page.getByRole("complementary", { name: "Details of OFFICE-PC" });
    await details.getByRole("button", { name: "Actions" }).click();
    const place = details.getByRole("region", { name: "Power & updates" });
    await place.getByText("AUS Eastern Standard Time (UTC+10:00) · 10 min notice · Work hours Mon to Fri, 08:00 to 17:00").waitFor();
    await shot(page, "power-place");

    // A restart: the confirmation names the PC; the Host takes it and reports it done.
    await place.getByRole("group", { name: "Power" }).getByRole("button", { name: "Restart" }).click();
    const confirm = page.getByRole("dialog", { name: "Restart OFFICE-PC?" });
    await confirm.getByText("Whoever is at the PC sees a one-minute notice to save their work.", { exact: false }).waitFor();
    await confirm.getByRole("button", { name: "Restart", exact: true }).click();
    await confirm.getByText("Waiting for the PC to take it…").waitFor();
    const [request] = await hostReads("power");
    assert.equal(request.kind, "restart");
    assert.equal(request.hostId, PC);
    assert.equal(request.windowsTarget, null);
    await server.asHost(PC, `power/${request.id}/accept`, {});
    await confirm.getByText("Restarting in 1 minute…").waitFor();
    await shot(page, "power-restarting");
    await server.asHost(PC, `power/${request.id}/complete`, { completed: true, detail: null });
    await page.getByText("OFFICE-PC is restarting. It shows as online again once Windows has started.").waitFor();
    assert.equal(await confirm.count(), 0);

    // Sign-out offers the one signed-in session; the Host declines it with its reason.
    await place.getByRole("button", { name: "Sign out" }).click();
    const signOut = page.getByRole("dialog", { name: "Sign out amy?" });
    await signOut.getByRole("button", { name: "Sign out", exact: true }).click();
    const [logoff] = await hostReads("power");
    assert.deepEqual(logoff.windowsTarget, { epoch: "a".repeat(64), id: 2 });
    await server.asHost(PC, `power/${logoff.id}/complete`, { completed: false, detail: "Remote access is paused on this PC" });
    await signOut.getByText("Windows did not sign out: Remote access is paused on this PC").waitFor();
    await signOut.getByRole("button", { name: "Cancel" }).click();

    // After 5 pm on the PC: offered to nobody yet, so it can be cancelled.
    const form = place.getByRole("form", { name: "Schedule a job" });
    await form.getByLabel("Restart", { exact: true }).check();
    await form.getByLabel("After 5 pm").check();
    await form.getByRole("button", { name: "Schedule restart" }).click();
    const scheduled = page.getByText(/^OFFICE-PC: Restart: \w{3} \d{1,2} \w{3,4}, 17:00 on the PC\.$/);
    await scheduled.waitFor();
    const job = place.getByRole("status", { name: "Scheduled job" });
    await job.getByText(/^Restart: \w{3} \d{1,2} \w{3,4}, 17:00 on the PC$/).waitFor();
    await shot(page, "power-scheduled");
    assert.deepEqual(await hostReads("powerJobs"), []);
    await details.getByRole("button", { name: "Actions, a job is scheduled" }).waitFor();
    await job.getByRole("button", { name: "Cancel scheduled job" }).click();
    await page.getByText("The scheduled job on OFFICE-PC was cancelled.").waitFor();

    // Now: the Host reads it at once, takes it and reports it done.
    await form.getByLabel("Now").check();
    await form.getByRole("button", { name: "Schedule restart" }).click();
    await page.getByText("OFFICE-PC: Restart: waiting for the PC.").waitFor();
    const [offer] = await hostReads("powerJobs");
    assert.equal(offer.kind, "restart");
    assert.equal(offer.onlyIfNeeded, false);
    await server.asHost(PC, `power-jobs/${offer.id}/accept`, {});
    await server.asHost(PC, `power-jobs/${offer.id}/report`, { state: "completed", detail: null, installed: [], failed: [] });
    // The place looks the job up again when the details come back to the PC.
    await details.getByRole("button", { name: "Close device details" }).click();
    await page.getByRole("button", { name: "OFFICE-PC", exact: true }).click();
    await details.getByRole("button", { name: "Actions" }).click();
    await place.getByRole("status", { name: "Scheduled job" }).getByText("Restart: completed").waitFor();
    await shot(page, "power-completed");
    await context.close();
  });
});
