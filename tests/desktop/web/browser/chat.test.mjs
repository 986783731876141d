// The chat in Chromium through the program's own chat commands in velmora-web-bridge: two
// pages of one browser context share one chat feed, one of them asking the native side; the
// other takes over when it goes; the conversation never goes back; and a text from the PC
// opens the chat window, without the focus, as a further page, unless the conversation refused it.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { desktopContext, launchBrowser, makeTestCa, nativeSide, SHOTS } from "./shell.mjs";

const ID = "0123456789abcdef0123456789abcdef";
const CHAT = `chat-${ID}`;

let browser, ca;
before(async () => { browser = await launchBrowser(); ca = makeTestCa(); });
after(async () => { await browser?.close(); ca?.remove(); });

const done = async (native, body) => {
  const reply = await native.bridge.request(body);
  if (reply.error !== undefined) throw new Error(reply.error);
  return reply;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const snapshots = (native) => native.calls.filter((c) => c.command === "chat_snapshot");
const until = async (what, test, limitMs = 15000) => {
  const end = Date.now() + limitMs;
  while (!test()) {
    if (Date.now() > end) throw new Error(`Timed out waiting for ${what}`);
    await sleep(50);
  }
};

// Records in the page the number of messages shown whenever it changes, so a step back shows.
const WATCH = () => {
  window.__shown = [];
  const log = () => {
    const n = document.querySelectorAll(".chat-bubble").length;
    if (window.__shown.at(-1) !== n) window.__shown.push(n);
  };
  new MutationObserver(log).observe(document.body, { childList: true, subtree: true });
  log();
};

describe("the chat window and the shared chat feed", () => {
  it("shares one feed between two pages, hands the asking over when the leader goes, and never goes back", async () => {
    const native = await nativeSide(null, ca, { server: null });
    await done(native, { conversation: ID, peer: "Client" });
    const desk = await desktopContext(browser, native);
    const first = await desk.open(CHAT, `index.html?chat=${ID}`);
    await first.page.getByText("Client").waitFor();
    await first.page.getByText("Encrypted chat · Closing this window keeps support connected.").waitFor();
    const second = await desk.open("main", `index.html?chat=${ID}`);
    await second.page.getByText("Client").waitFor();
    for (const p of [first, second]) await p.page.evaluate(WATCH);

    // Over a few intervals, one page asks and the other hears it.
    await sleep(1000);
    const from = snapshots(native).length;
    await sleep(3000);
    const asked = snapshots(native).slice(from);
    const askers = new Set(asked.map((c) => c.label));
    assert.equal(askers.size, 1, `one page asks, not ${[...askers].join(", ")}`);
    assert.ok(asked.length >= 2, `the leader keeps asking (${asked.length} asks)`);
    const leader = [...askers][0];

    // The PC's text reaches both pages; the technician's, typed in one, reaches the PC and both.
    await done(native, { peerSays: ID, text: "Hello, my printer is stuck" });
    for (const p of [first, second]) await p.page.getByText("Hello, my printer is stuck").waitFor();
    const box = second.page.getByLabel("Chat message");
    await box.fill("   ");
    assert.equal(await second.page.getByRole("button", { name: "Send" }).isDisabled(), true, "blank text is not sent");
    await box.fill("Let me have a look");
    await box.press("Enter");
    for (const p of [first, second]) await p.page.getByText("Let me have a look").waitFor();
    assert.deepEqual((await done(native, { sent: ID })).texts, ["Let me have a look"]);
    assert.equal(await box.inputValue(), "");
    await first.page.screenshot({ path: `${SHOTS}/chat-window.png` });

    // The leading page closes: the other one asks by itself soon after.
    const other = leader === CHAT ? second : first;
    const otherLabel = leader === CHAT ? "main" : CHAT;
    const closedAt = Date.now();
    const before = snapshots(native).length;
    await (leader === CHAT ? first : second).page.close();
    await until("the other page to ask", () => snapshots(native).slice(before).some((c) => c.label === otherLabel));
    console.log(`# the other page asked ${Date.now() - closedAt} ms after the leader closed`);
    await done(native, { peerSays: ID, text: "Thanks!" });
    await other.page.getByText("Thanks!").waitFor();

    // The session ends: the messages stay, the box says so and takes nothing.
    await done(native, { conversationEnds: ID });
    await other.page.getByPlaceholder("Session ended").waitFor();
    assert.equal(await other.page.getByLabel("Chat message").isDisabled(), true);
    // Its hint no longer says that closing the window keeps support connected.
    await other.page.getByText("Encrypted chat · This session has ended.").waitFor();
    assert.equal(await other.page.getByText(/Closing this window keeps support connected/).count(), 0);
    await other.page.getByText("Let me have a look").waitFor();
    const shown = await other.page.evaluate(() => window.__shown);
    assert.deepEqual(shown, [...shown].sort((a, b) => a - b), `the conversation never goes back: ${shown}`);
    await desk.context.close();
  });

  it("opens the chat window without the focus when the PC says something, and none for a text refused", async () => {
    const native = await nativeSide(null, ca, { server: null });
    await done(native, { conversation: ID, peer: "Client" });
    const desk = await desktopContext(browser, native);
    await desk.open("main");
    await done(native, { peerSays: ID, text: "Are you there?" });
    await until("the chat window's page", () => native.pages.has(CHAT));
    assert.ok(native.windowActions.includes(`open ${CHAT} without focus`), native.windowActions.join("; "));
    assert.ok(!native.windowActions.includes(`focus ${CHAT}`));
    const page = native.pages.get(CHAT).page;
    await page.getByText("Are you there?").waitFor();
    await page.getByRole("heading", { name: "Support chat" }).waitFor();
    // A second text opens no second window.
    await done(native, { peerSays: ID, text: "Hello?" });
    await page.getByText("Hello?").waitFor();
    assert.equal(native.windowActions.filter((a) => a.startsWith(`open ${CHAT}`)).length, 1);

    // A text for a conversation that has ended is refused, and opens no window.
    const ENDED = "e".repeat(32);
    await done(native, { conversation: ENDED, peer: "Client" });
    await done(native, { conversationEnds: ENDED });
    const refused = await native.bridge.request({ peerSays: ENDED, text: "Still there?" });
    assert.notEqual(refused.error, undefined, JSON.stringify(refused));
    assert.ok(!native.windowActions.some((a) => a.includes(`chat-${ENDED}`)), native.windowActions.join("; "));

    // Another session's chat window is refused this one's conversation.
    const strangerLabel = `chat-${"f".repeat(32)}`;
    const stranger = await desk.open(strangerLabel, `index.html?chat=${"f".repeat(32)}`);
    await stranger.page.getByText("This support conversation is no longer available").waitFor();
    const reply = await native.bridge.call(strangerLabel, "chat_snapshot", { id: ID });
    assert.equal(reply.error, "Conversation belongs to a different window");
    await desk.context.close();
  });
});
