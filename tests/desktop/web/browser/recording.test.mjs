// A recording made in the page of a live session against the development Host: the Host tells
// the person first, the picture's WebM chunks are sealed by the program's recorder with the
// organisation's key from the development server, and the sealed file is listed and opened.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, SHOTS } from "./shell.mjs";
import { connected, startLiveParts, startXvfb } from "./devhost.mjs";

describe("session recording", () => {
  let browser, xvfb, parts;
  before(async () => {
    browser = await launchBrowser();
    xvfb = await startXvfb(640, 480);
    parts = await startLiveParts({ display: xvfb.display });
    await parts.hook("/v1/test/recording", { mode: "optional" });
  });
  after(async () => {
    await browser?.close();
    await parts?.stop();
    await xvfb?.stop();
  });

  it("records a live session, stops, lists the sealed file and opens it", async () => {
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
      await page.getByRole("menuitemcheckbox", { name: "Recording" }).click();
      await page.getByText("REC", { exact: true }).waitFor({ state: "detached", timeout: 20_000 });
      // The last chunk is appended before the program closes the file.
      const closed = () => s.native.calls.find((c) => c.command === "recording_stop" && c.reply !== undefined);
      for (let t = 0; !closed() && t < 100; t++) await page.waitForTimeout(100);
      assert.equal(closed()?.by, "C++", "the program closed the recording");

      await page.getByRole("button", { name: "Settings" }).click();
      const panel = page.getByRole("region", { name: "Recordings on this PC" });
      await panel.getByText(/^In .+\. They are encrypted and open here, in your signed-in Viewer\.$/).waitFor();
      const option = panel.locator("option", { hasText: /\.\w+ \(\d+ MB\)$/ }).first();
      await panel.getByLabel("Recording").selectOption(await option.getAttribute("value"));
      await panel.getByRole("button", { name: "Open as video" }).click();
      await panel.getByText(/^Saved .+ on local-host\)\. Play it here, or open it with your browser or video player\.$/).waitFor({ timeout: 30_000 });
      await panel.getByText("Closed properly: every part is there, in order.").waitFor();
      await page.screenshot({ path: `${SHOTS}/recording-opened.png` });

      // The opened copy plays through the program's recording scheme, by byte ranges.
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
      await player.getByRole("button", { name: "Close the player" }).click();
      const ended = () => s.native.calls.find((c) => c.command === "recording_play_end" && c.reply !== undefined);
      for (let t = 0; !ended() && t < 50; t++) await page.waitForTimeout(100);
      assert.equal(ended()?.by, "C++", "the program closed the playback");
    } finally {
      await s.desk.context.close();
    }
  });
});
