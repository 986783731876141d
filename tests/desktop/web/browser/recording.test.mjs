// A recording made in the page of a live session against the development Host: an administrator
// makes the organisation's recording key on the website first, the Host tells the person, the
// picture's WebM chunks are sealed by the program's recorder to that key, and the sealed file is
// listed, opened with the server's copy of the key and played with the session's audit events.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, SHOTS } from "./shell.mjs";
import { connected, startLiveParts, startXvfb } from "./devhost.mjs";
import {
  closePlayer, detailsRecording, newRecordingKey, openRecording, playRecording, recordingSettingsOnWebsite, startRecording, stopRecording,
} from "./recording-steps.mjs";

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
    const site = await recordingSettingsOnWebsite(browser, parts);
    let fingerprint;
    try {
      const { settings } = site;
      await settings.getByText(/^Recording key .{12}… is set\. Its fingerprint is [0-9A-F ]{39}: /).waitFor();
      await settings.getByText(/^The server does not hold this key \(it was made before 0\.28\.2\)/).waitFor();
      fingerprint = await newRecordingKey(settings, async () => {
        assert.equal(await settings.getByText(/^The server does not hold this key/).count(), 0);
        await site.page.screenshot({ path: `${SHOTS}/recording-settings-new-key.png` });
      });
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
      await startRecording(page);
      const since = Date.now();
      await page.screenshot({ path: `${SHOTS}/recording-live.png` });
      await stopRecording(page, s.native, { since, explain: async () => {
        await page.screenshot({ path: `${SHOTS}/recording-not-stopped.png` });
        return `\nThe development Host said:\n${parts.host.lines.join("\n")}`;
      } });

      const panel = await openRecording(page, s.native, { fingerprint, host: "local-host" });
      const record = panel.getByText(/PC('s| has no) record/);
      await record.waitFor();
      // With the Host's "off" on the server by then, its range and frames; else from its "on".
      assert.match(await record.textContent(), /^Matches the PC's record \((.+–.+, the PC sent \d+ frames|from [^–]+)\)$/);
      await page.screenshot({ path: `${SHOTS}/recording-opened.png` });

      // The player reads the session's events once, so it opens after the Host has posted its "off".
      await parts.host.until(/: posted session\.recording_off$/);
      const { player, video, timeline, off } = await playRecording(page, s.native, panel);
      await page.screenshot({ path: `${SHOTS}/recording-player.png` });

      // The session's audit events along the recording: the notices as markers on the timeline,
      // the session's start before it, and seeking by marker and by the list.
      const notices = timeline.locator(".recording-marker.kind-recording");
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
      await seeksByItsEvents(page, video, timeline);
      await off.scrollIntoViewIfNeeded();
      await page.screenshot({ path: `${SHOTS}/recording-player-events.png` });
      await closePlayer(s.native, player);
      // The server's report of the session says it was recorded.
      assert.equal(await detailsRecording(page, "local-host"), "Recorded");
    } finally {
      await s.desk.context.close();
    }
  });

  it("refuses to record after the organisation's key changed, and records once the new key is accepted under Recordings", async () => {
    const s = await connected(browser, parts);
    try {
      const { page } = s;
      // The key this Viewer accepted before, as a recording of an earlier session leaves it; then
      // the organisation's key changes on the server, one it does not manage (a managed change is
      // accepted at once).
      await page.evaluate(async () => {
        const now = await window.__VELMORA__.invoke("recording_settings", {});
        await window.__VELMORA__.invoke("recording_settings", { accept: now.fingerprint });
      });
      await parts.hook("/v1/test/recording", { rotate: true, managed: false });
      await page.getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitemcheckbox", { name: "Record" }).click();
      const refused = page.getByText(
        /^Recording not started: Your organisation's recording key has changed \(it was [0-9A-F ]{39}, it is now [0-9A-F ]{39}\)\. Nothing is recorded until you accept the new key under Recordings; check it with your administrator first$/);
      await refused.waitFor({ timeout: 30_000 }).catch(async (e) => {
        await page.screenshot({ path: `${SHOTS}/recording-key-not-refused.png` });
        const pinned = s.native.calls.filter((c) => c.command === "recording_settings").map((c) => `${JSON.stringify(c.args)} -> ${c.reply}`);
        throw new Error(`${e.message}\nThe status line: ${await page.locator(".live-status").innerText()}\nrecording_settings: ${pinned.join("; ")}`);
      });
      assert.equal(await page.getByText("REC", { exact: true }).count(), 0);
      await page.screenshot({ path: `${SHOTS}/recording-key-changed.png` });

      // Accepted under Recordings: the session it refused records, and its status line says so.
      await page.getByRole("button", { name: "Settings" }).click();
      const panel = page.getByRole("region", { name: "Recordings on this PC" });
      await panel.getByText("Your organisation's recording key has changed.").waitFor();
      await panel.getByRole("button", { name: "Accept the new key" }).click();
      await panel.getByText(/^Your organisation's recording key: [0-9A-F ]{39}$/).waitFor();
      await page.getByRole("tab", { name: "local-host" }).click();
      await page.getByText("REC", { exact: true }).waitFor({ timeout: 30_000 });
      const since = Date.now();
      await page.getByText(/^Recording to .+ \(\/.+\/Velmora Recordings\), sealed to your organisation's recording key$/).waitFor();
      assert.equal(await refused.count(), 0, "the refusal is gone from the status line");
      await stopRecording(page, s.native, { since });
      assert.equal(await detailsRecording(page, "local-host"), "Recorded");
    } finally {
      await s.desk.context.close();
    }
  });
});

// The timeline's track between its markers does nothing, and while the video plays the current
// event is kept in view, also when a seek (by the video's own position) moved it: with the track
// at the window's bottom edge and the event list below it, out of view.
async function seeksByItsEvents(page, video, timeline) {
  const size = page.viewportSize();
  await page.setViewportSize({ width: size.width, height: 420 });
  try {
    const track = timeline.locator(".recording-track");
    const settled = async (at) => page.waitForFunction(([v, t]) => !v.seeking && Math.abs(v.currentTime - t) < 0.05,
      [await video.elementHandle(), at]);
    await video.evaluate((v) => { v.currentTime = 0; });
    await settled(0);
    await track.evaluate((t) => t.scrollIntoView({ block: "end" }));
    const first = page.locator(".recording-events button").first();
    assert.ok((await first.boundingBox()).y > 420, "the event list is out of view, below the track");

    // Paused, a click on the track clear of every marker seeks nowhere.
    const box = await track.boundingBox();
    const duration = await video.evaluate((v) => v.duration);
    const lefts = await timeline.locator(".recording-marker").evaluateAll((all) => all.map((m) => parseFloat(m.style.left) / 100));
    const clear = [0.3, 0.4, 0.5, 0.6, 0.7].find((f) => lefts.every((l) => Math.abs(l - f) * box.width > 12));
    assert.ok(clear !== undefined, `a place on the track clear of the markers at ${lefts.join(", ")}`);
    const was = await video.evaluate((v) => v.currentTime);
    await track.click({ position: { x: clear * box.width, y: box.height / 2 } });
    assert.deepEqual(await video.evaluate((v) => ({ time: v.currentTime, seeking: v.seeking })), { time: was, seeking: false },
      "a click on the track does not seek");

    // Playing, a seek to the last event well before the end (nothing becomes current by playing
    // on from there until the end) brings that event into view in the list.
    const to = Math.max(...lefts.map((l) => l * duration).filter((t) => t < duration - 0.5));
    assert.ok(to > 0.1, `an event after the start and before the end among ${lefts.map((l) => l * duration).join(", ")}`);
    await video.evaluate((v, t) => { v.muted = true; const playing = v.play(); v.currentTime = t; return playing; }, to);
    await page.waitForFunction(() => {
      const b = document.querySelector(".recording-events button.current");
      const r = b?.getBoundingClientRect();
      return r !== undefined && r.top >= 0 && r.bottom <= window.innerHeight;
    }, undefined, { timeout: 20_000 });
    await video.evaluate((v) => v.pause());
  } finally {
    await page.setViewportSize(size);
  }
}
