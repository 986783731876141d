// The session view's chat pane in Chromium on a stand-in of the native side: the conversation
// beside the picture, without taking the focus; hidden and shown from the toolbar, which counts
// what came while it was hidden; the chat window opened from it; and a message sent.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, SHOTS } from "./shell.mjs";
import { viewPage } from "./session-pages.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const SESSION = { id: "s1", name: "Reception PC", control: true, autoReconnect: false };
const READY = {
  type: "ready", ceiling: 3, controlling: true, transport: "Relay", encoder: "H.264",
  screens: [{ name: "DISPLAY1", width: 640, height: 360, x: 0, y: 0 }], features: ["video2", "control"], videoCodecs: ["h264"],
};
const chat = (...texts) => ({
  sessionId: "s1", peer: "Client", active: true, messages: texts.map((text, i) => ({ sequence: i + 1, local: false, text })),
});

describe("the session view's chat pane", () => {
  it("shows the chat beside the picture, counts what comes while hidden, opens the chat window and sends", async () => {
    const { page, problems, close } = await viewPage(browser);
    try {
      await page.evaluate(([ready, snapshot, session]) => {
        const p = window.viewPage;
        p.replies = { session_view: { events: [ready] }, keyboard_platform: { macKeyboard: false }, capture_keys: true, chat_snapshot: snapshot };
        p.mount(session);
      }, [READY, chat("Hello, is that support?"), SESSION]);
      const pane = page.getByRole("complementary", { name: "Chat with the person at the PC" });
      await pane.getByText("Hello, is that support?").waitFor();
      await pane.getByText("Client", { exact: true }).first().waitFor();
      assert.notEqual(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Chat message", "the pane takes no focus");
      await page.waitForFunction(() => localStorage.getItem("tarnis.chatSeen.s1") === "1");
      await page.screenshot({ path: `${SHOTS}/session-chat-pane.png` });

      await pane.getByRole("button", { name: "Hide chat panel" }).click();
      await pane.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => localStorage.getItem("tarnis.chatPanel")), "closed");
      const toggle = page.getByRole("button", { name: /^Chat/ });
      assert.equal(await toggle.getAttribute("title"), "Show the chat beside the picture");
      assert.equal(await toggle.getAttribute("aria-pressed"), "false");

      // A message while hidden: counted on the button until the pane shows it.
      await page.evaluate((s) => { window.viewPage.replies.chat_snapshot = s; }, chat("Hello, is that support?", "The printer says offline"));
      await page.getByRole("button", { name: "Chat, 1 unread" }).waitFor();
      await page.getByRole("button", { name: "Chat, 1 unread" }).click();
      await pane.getByText("The printer says offline").waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("tarnis.chatPanel")), "open");
      await page.waitForFunction(() => localStorage.getItem("tarnis.chatSeen.s1") === "2");
      assert.equal(await page.getByRole("button", { name: "Chat, 1 unread" }).count(), 0);

      await pane.getByRole("button", { name: "Open chat in its own window" }).click();
      await page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "open_chat"));
      assert.deepEqual(await page.evaluate(() => window.viewPage.calls.find((c) => c.command === "open_chat").args), { id: "s1" });

      await pane.getByLabel("Chat message").fill("Let me check the spooler");
      await pane.getByLabel("Chat message").press("Enter");
      await page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "chat_send"));
      assert.deepEqual(await page.evaluate(() => window.viewPage.calls.find((c) => c.command === "chat_send").args),
        { id: "s1", text: "Let me check the spooler" });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
