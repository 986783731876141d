// The page's own failures as the organisation's server receives them: a script error and a
// rejected promise in the website's page reach the development server redacted, once each,
// and only while the server asks for reports.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeTestCa, startDevServer } from "./shell.mjs";

const taken = async (server) => JSON.parse((await server.call("GET", "/v1/test/feedback-loop")).body);

async function until(check, limitMs = 10_000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) assert.fail("the server did not receive what the page sent");
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Fails in the page the way its own code would: a script error thrown twice and a rejection.
const fail = (page) => page.evaluate(() => {
  for (let i = 0; i < 2; i++) setTimeout(() => { throw new TypeError("token: hunter2 for ann@example.org from 10.1.2.3"); }, 0);
  setTimeout(() => { Promise.reject(new Error("C:\\Users\\ann\\secret.txt")); }, 0);
});

describe("front-end error reports", () => {
  let browser, ca, server;
  before(async () => { browser = await launchBrowser(); ca = makeTestCa(); server = await startDevServer(ca); });
  after(async () => { await browser?.close(); await server?.close(); ca?.remove(); });

  const website = async () => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    await page.getByRole("button", { name: "Admin login" }).waitFor();
    return { context, page };
  };

  it("sends nothing while the server does not ask for reports", async () => {
    const { context, page } = await website();
    await fail(page);
    await page.waitForTimeout(500);
    assert.deepEqual((await taken(server)).errors, []);
    await context.close();
  });

  it("sends a script error and a rejection redacted, the repeated error once", async () => {
    await server.hook("/v1/test/feedback-loop", { feedbackLoop: true, feedback: true });
    const { context, page } = await website();
    await fail(page);
    const errors = await until(async () => { const e = (await taken(server)).errors; return e.length >= 2 && e; });
    await page.waitForTimeout(300);
    const all = (await taken(server)).errors;
    assert.equal(all.length, 2, JSON.stringify(all));
    const script = all.find((e) => e.source === "window_error");
    assert.deepEqual({ ...script, stack: undefined }, {
      severity: "error", message: "token=<redacted> for <email> from <ip>", stack: undefined, name: "TypeError", source: "window_error",
      route: "/", version: "0.49.4", channel: "web", os: "linux", breadcrumbs: ["page-devices"],
    });
    assert.ok(!/hunter2|ann@example|10\.1\.2\.3/.test(JSON.stringify(errors)));
    const rejection = all.find((e) => e.source === "unhandled_rejection");
    assert.equal(rejection.message, "(message withheld)");
    assert.equal(rejection.name, "Error");
    assert.ok(!rejection.stack.includes("\\ann\\"), rejection.stack);
    await context.close();
  });
});
