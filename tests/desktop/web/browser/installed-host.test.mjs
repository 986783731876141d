// The installed Host's status window in Chromium, its program (the bridge) in the installed-host
// mode and started, as the Host starts its window, by the Host's own status pipe server (run as
// root from the bridge's folder, with a /run/velmora of its own): the window shows the Host's
// code, its pause and resume change what the Host reports, and when the technician writes in a
// session the conversation opens on this PC, read and answered through the status pipe.
import { it } from "node:test";
import assert from "node:assert/strict";
import { SHOTS, desktopContext, launchBrowser, nativeSide } from "./shell.mjs";

// The session velmora-test-status-host starts when told.
const SESSION = "5e5510a0000000000000000000000001";

it("shows the Host's code, pauses and resumes it, and opens the technician's chat over the status pipe", async (t) => {
  if (process.getuid() !== 0) return t.skip("the Host's status pipe server runs as root, in a mount namespace of its own");
  const native = await nativeSide(null, null, { server: null, mode: "installed-host", statusHost: ["--private-run"] });
  const host = native.bridge;
  const browser = await launchBrowser();
  try {
    await host.hostSaid("SERVING");
    const desktop = await desktopContext(browser, native);
    const { page, problems } = await desktop.open();
    // The code the Host holds for this sign-in, in its groups.
    await assert.doesNotReject(page.locator("[aria-label='Support code']", { hasText: "123 456 789" }).waitFor());
    // Once the Host answered, the status line is its message: none while all is well.
    assert.equal((await page.locator(".host-status").innerText()).trim(), "");
    await page.screenshot({ path: `${SHOTS}/installed-host-status.png` });

    // Pause: the Host's main loop applies it, and the window shows what the Host now reports.
    await page.getByRole("button", { name: "Pause remote access" }).click();
    await host.hostSaid("PAUSED");
    await page.getByRole("button", { name: "Resume remote access" }).waitFor();
    assert.equal(await page.locator("[aria-label='Support code']").count(), 0, "a paused Host's code is hidden");
    await page.getByRole("button", { name: "Resume remote access" }).click();
    await host.hostSaid("RESUMED");
    await page.getByRole("button", { name: "Pause remote access" }).waitFor();

    // A session starts and the technician writes: the conversation opens here by itself.
    host.control("session");
    host.control("say Please save your work");
    const chat = await desktop.opened(`chat-${SESSION}`);
    await chat.page.getByText("Please save your work").waitFor();
    assert.ok(native.windowActions.some((a) => a === `open chat-${SESSION}`), native.windowActions.join("\n"));
    // The session bar takes the window's place while the session runs.
    await page.getByRole("button", { name: "End support" }).waitFor();
    await chat.page.screenshot({ path: `${SHOTS}/installed-host-chat.png` });
    // The person's answer reaches the technician through the Host.
    await chat.page.getByRole("textbox").fill("Saved, go ahead");
    await chat.page.keyboard.press("Enter");
    await host.hostSaid("HEARD Saved, go ahead");

    // Every call about the Host and the conversation was the program's own, and none was refused.
    const hostCalls = native.calls.filter((c) =>
      ["installed_host_action", "installed_session_bar", "open_chat", "chat_snapshot", "chat_send"].includes(c.command));
    assert.deepEqual([...new Set(hostCalls.map((c) => c.command))].sort(),
      ["chat_send", "chat_snapshot", "installed_host_action", "installed_session_bar", "open_chat"]);
    // The chat window polls its snapshot: a poll still on its way has no answer yet, and is no refusal.
    const answered = hostCalls.filter((c) => c.by !== undefined);
    assert.deepEqual(answered.filter((c) => c.by !== "C++" || c.error !== undefined), []);
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await host.close();
  }
});
