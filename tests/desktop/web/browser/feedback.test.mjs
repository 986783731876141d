// The console's feedback form on the development server's website: offered once the server takes
// feedback, sent redacted with its category and urgency, and answered with the server's reference.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeTestCa, openWebsite, passwordAndCode, SHOTS, startDevServer } from "./shell.mjs";

let browser, ca, server;
before(async () => { browser = await launchBrowser(); ca = makeTestCa(); server = await startDevServer(ca); });
after(async () => { await server?.close(); await browser?.close(); ca?.remove(); });

describe("feedback", () => {
  it("is offered only when the server takes it, and reaches it redacted", async () => {
    const quiet = await openWebsite(browser, server);
    await quiet.page.getByRole("button", { name: "Admin login" }).click();
    await passwordAndCode(quiet.page, server);
    await quiet.page.getByRole("table").waitFor();
    assert.equal(await quiet.page.getByRole("button", { name: "Send feedback" }).count(), 0);
    await quiet.context.close();

    await server.hook("/v1/test/feedback-loop", { feedbackLoop: false, feedback: true });
    const { context, page } = await openWebsite(browser, server);
    await page.getByRole("button", { name: "Admin login" }).click();
    await passwordAndCode(page, server);
    await page.getByRole("button", { name: "Send feedback" }).click();
    const form = page.getByRole("dialog", { name: "Send feedback" });
    const send = form.getByRole("button", { name: "Send feedback" });
    assert.equal(await send.isDisabled(), true);
    await form.getByLabel("What happened, or what would you like?").fill("  The list froze; mail me at ada@example.com  ");
    await form.getByLabel("Urgent: it stops me supporting a client").check();
    await page.screenshot({ path: `${SHOTS}/feedback-form.png` });
    await send.click();
    await form.getByText("Thanks, it's with the Morvath team.").waitFor();
    await form.getByText(/^Reference #.+\.$/).waitFor();
    const taken = JSON.parse((await server.call("GET", "/v1/test/feedback-loop")).body).feedback;
    assert.equal(taken.length, 1);
    assert.equal(taken[0].category, "bug");
    assert.equal(taken[0].severity, "p1");
    assert.match(taken[0].reportId, /^[0-9a-f]{32}$/);
    assert.ok(!taken[0].message.includes("ada@example.com"), taken[0].message);
    assert.ok(taken[0].message.startsWith("The list froze"), taken[0].message);
    await form.getByRole("button", { name: "Done" }).click();
    await form.waitFor({ state: "detached" });
    await context.close();
  });
});
