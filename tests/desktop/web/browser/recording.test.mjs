// A recording made in the page of a live session against the development Host: an administrator
// makes the organisation's recording key on the website first, the Host tells the person, the
// picture's WebM chunks are sealed by the program's recorder to that key, and the sealed file is
// listed, opened with the server's copy of the key and played with the session's audit events.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash, createPrivateKey, createPublicKey } from "node:crypto";
import { launchBrowser, openWebsite, passwordAndCode, SHOTS } from "./shell.mjs";
import { connected, startLiveParts, startXvfb } from "./devhost.mjs";

// The fingerprint of the public key that belongs to a base64 X25519 private key, worked out apart
// from the page: the SHA-256 of the raw public key, 16 bytes in eight groups of four.
function fingerprintOfPrivate(privateKey) {
  const der = Buffer.concat([Buffer.from("302e020100300506032b656e04220420", "hex"), Buffer.from(privateKey, "base64")]);
  const { x } = createPublicKey(createPrivateKey({ key: der, format: "der", type: "pkcs8" })).export({ format: "jwk" });
  const hex = createHash("sha256").update(Buffer.from(x, "base64url")).digest().subarray(0, 16).toString("hex").toUpperCase();
  return hex.match(/.{4}/g).join(" ");
}

// The seconds of a "m:ss" or "h:mm:ss" text.
const seconds = (text) => text.split(":").reduce((sum, part) => sum * 60 + Number(part), 0);

describe("session recording", () => {
  let browser, xvfb, parts;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb(640, 480);
    parts = await startLiveParts({ display: xvfb.display, website: true });
    await parts.hook("/v1/test/recording", { mode: "optional" });
  });
  after(async () => {
    await browser?.close();
    await parts?.stop();
    await xvfb?.stop();
  });

  it("records a live session to the key made on the website, stops, lists, opens and plays it with its events", async () => {
    // The administrator's settings on the website: the run's key is one the server does not hold,
    // so a new one is made in the page and saved with the mode.
    const site = await openWebsite(browser, parts);
    let fingerprint;
    try {
      await site.page.getByRole("button", { name: "Admin login" }).click();
      await passwordAndCode(site.page, parts);
      await site.page.getByRole("button", { name: "Settings", exact: true }).click();
      const settings = site.page.getByRole("region", { name: "Session recording" });
      await settings.getByText(/^Recording key .{12}… is set\. Its fingerprint is [0-9A-F ]{39}: /).waitFor();
      await settings.getByText(/^The server does not hold this key \(it was made before 0\.28\.2\)/).waitFor();
      await settings.getByRole("button", { name: "Replace the recording key" }).click();
      await settings.getByText("Backup copy (optional).").waitFor();
      const privateKey = await settings.getByLabel("Private recording key").inputValue();
      fingerprint = fingerprintOfPrivate(privateKey);
      await settings.getByText(`Its fingerprint is ${fingerprint}: a technician's Viewer shows the same`, { exact: false }).waitFor();
      assert.equal(await settings.getByText(/^The server does not hold this key/).count(), 0);
      await settings.getByLabel("Technician chooses").check();
      await site.page.screenshot({ path: `${SHOTS}/recording-settings-new-key.png` });
      await settings.getByRole("button", { name: "Save recording settings" }).click();
      await settings.getByText("Recording is available to technicians.").waitFor();
      assert.equal(await settings.getByLabel("Private recording key").count(), 0, "the shown private key is forgotten");
      await settings.getByText(`Its fingerprint is ${fingerprint}:`, { exact: false }).waitFor();
      await site.page.screenshot({ path: `${SHOTS}/recording-settings.png` });
      // Kept by the server: a reload shows the same key, now held by the server.
      await site.page.reload();
      await site.page.getByRole("button", { name: "Settings", exact: true }).click();
      await settings.getByText(`Its fingerprint is ${fingerprint}:`, { exact: false }).waitFor();
      assert.equal(await settings.getByText(/^The server does not hold this key/).count(), 0);
      assert.equal(await settings.getByLabel("Technician chooses").isChecked(), true);
    } finally {
      await site.context.close();
    }

    const s = await connected(browser, parts);
    try {
      const { page } = s;
      await page.getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitemcheckbox", { name: "Record" }).click();
      await page.getByText("REC", { exact: true }).waitFor({ timeout: 30_000 });
      await page.getByText(/^Recording to .+ \(Documents\\Velmora Recordings\), sealed to your organisation's recording key$/).waitFor();
      await page.screenshot({ path: `${SHOTS}/recording-live.png` });
      // At least one 5-second chunk.
      await page.waitForTimeout(6500);
      await page.getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitemcheckbox", { name: "Recording" }).click({ timeout: 5000 }).catch(async (e) => {
        await page.screenshot({ path: `${SHOTS}/recording-not-stopped.png` });
        throw new Error(`${e.message}\nThe development Host said:\n${parts.host.lines.join("\n")}`);
      });
      await page.getByText("REC", { exact: true }).waitFor({ state: "detached", timeout: 20_000 });
      // The last chunk is appended before the program closes the file.
      const closed = () => s.native.calls.find((c) => c.command === "recording_stop" && c.reply !== undefined);
      for (let t = 0; !closed() && t < 100; t++) await page.waitForTimeout(100);
      assert.equal(closed()?.by, "C++", "the program closed the recording");

      await page.getByRole("button", { name: "Settings" }).click();
      const panel = page.getByRole("region", { name: "Recordings on this PC" });
      await panel.getByText(/^In .+\. They are encrypted and open here, in your signed-in Viewer\.$/).waitFor();
      // The program's own fingerprint of the organisation's key is the website's.
      await panel.getByText(`Your organisation's recording key: ${fingerprint}`, { exact: true }).waitFor();
      assert.equal(s.native.calls.find((c) => c.command === "recording_settings" && c.reply !== undefined)?.by, "C++");
      const option = panel.locator("option", { hasText: /\.\w+ \(\d+ MB\)$/ }).first();
      await panel.getByLabel("Recording").selectOption(await option.getAttribute("value"));
      await panel.getByRole("button", { name: "Open as video" }).click();
      await panel.getByText(/^Saved .+ on local-host\)\. Play it here, or open it with your browser or video player\.$/).waitFor({ timeout: 30_000 });
      await panel.getByText("Closed properly: every part is there, in order.").waitFor();
      const record = panel.getByText(/PC('s| has no) record/);
      await record.waitFor();
      // With the Host's "off" on the server by then, its range and frames; else from its "on".
      assert.match(await record.textContent(), /^Matches the PC's record \((.+–.+, the PC sent \d+ frames|from [^–]+)\)$/);
      const decrypt = s.native.calls.find((c) => c.command === "recording_decrypt" && c.reply !== undefined);
      assert.equal(decrypt?.by, "C++", "the program opened the recording");
      assert.equal(decrypt.args.privateKey, null, "with the server's copy of the key made on the website");
      await page.screenshot({ path: `${SHOTS}/recording-opened.png` });

      // The opened copy plays through the program's recording scheme, by byte ranges. The player
      // reads the session's events once, so it opens after the Host has posted its "off".
      await parts.host.until(/: posted session\.recording_off$/);
      await panel.getByRole("button", { name: "Play with its events" }).click();
      const player = page.getByRole("region", { name: "Recording player" });
      await player.getByText(/^Recorded by .+\.webm$/).waitFor();
      const video = player.locator("video");
      await page.waitForFunction((v) => v.readyState >= 1 && Number.isFinite(v.duration) && v.duration > 0, await video.elementHandle(), { timeout: 20_000 });
      await video.evaluate((v) => { v.muted = true; return v.play(); });
      await page.waitForFunction((v) => v.currentTime > 0.5, await video.elementHandle(), { timeout: 20_000 });
      assert.equal(await player.getByText("The opened copy could not be played here.", { exact: false }).count(), 0);
      const play = s.native.calls.find((c) => c.command === "recording_play");
      assert.equal(play?.by, "C++", "the program opened the copy for playback");
      assert.match(JSON.parse(play.reply).url, /^recording:\/\/localhost\/\d+$/);
      await page.screenshot({ path: `${SHOTS}/recording-player.png` });

      // The session's audit events along the recording: the Host's own record of the notice
      // ("Recording on", then "Recording off") as markers on the timeline, the session's start
      // before it, and seeking by marker and by the list.
      await video.evaluate((v) => v.pause());
      const timeline = player.getByRole("group", { name: "Events along the recording" });
      const notices = timeline.locator(".recording-marker.kind-recording");
      await timeline.getByRole("button", { name: /^\d+:\d{2} Recording on: / }).waitFor({ timeout: 20_000 });
      const off = timeline.getByRole("button", { name: /^\d+:\d{2} Recording off: / });
      await off.waitFor();
      assert.match(await off.getAttribute("class"), /\brecording-marker kind-recording\b/);
      assert.ok(await notices.count() >= 2, "both notices are recording markers");
      assert.equal(await player.getByText(/^This Viewer's clock was/).count(), 0, "one clock: nothing to line up");
      const markers = timeline.locator(".recording-marker");
      assert.equal(await markers.evaluateAll((list) => list.filter((m) => m.tabIndex === 0).length), 1, "one marker in the tab order");
      await player.getByRole("heading", { name: "During the recording" }).waitFor();
      // The Host's start of the session is listed, before the recording or within its first 5 s.
      await player.locator(".recording-events li", { hasText: "Session started · " }).first().waitFor();
      await player.getByText(/^\d+ events$/).waitFor();
      const offAt = seconds((await off.getAttribute("aria-label")).split(" ")[0]);
      await off.click();
      await page.waitForFunction(([v, at]) => Math.abs(v.currentTime - at) < 1.5, [await video.elementHandle(), offAt]);
      await timeline.locator(".recording-marker.current").waitFor();
      // Arrows move between markers; the list's Home goes to its first event and seeks there.
      await off.focus();
      await page.keyboard.press("ArrowLeft");
      assert.notEqual(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), await off.getAttribute("aria-label"));
      const during = player.locator(".recording-events button");
      await during.last().focus();
      await page.keyboard.press("Home");
      assert.equal(await page.evaluate(() => document.activeElement === document.querySelector(".recording-events button")), true);
      await page.keyboard.press("Enter");
      await page.waitForFunction((v) => v.currentTime < 1.5, await video.elementHandle());
      // The search narrows the list to the notices.
      await player.getByLabel("Search events").fill("recording");
      await player.getByText(/^\d+ of \d+ events$/).waitFor();
      await player.getByLabel("Search events").fill("nothing-like-this");
      await player.getByText("No events match “nothing-like-this”.").waitFor();
      await player.getByLabel("Search events").fill("");
      await off.scrollIntoViewIfNeeded();
      await page.screenshot({ path: `${SHOTS}/recording-player-events.png` });
      await player.getByRole("button", { name: "Close the player" }).click();
      const ended = () => s.native.calls.find((c) => c.command === "recording_play_end" && c.reply !== undefined);
      for (let t = 0; !ended() && t < 50; t++) await page.waitForTimeout(100);
      assert.equal(ended()?.by, "C++", "the program closed the playback");
    } finally {
      await s.desk.context.close();
    }
  });
});
