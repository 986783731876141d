// The steps of a session recording that the browser tests share: the organisation's recording key
// made on the website, a live session recorded from its page and stopped, and the recording
// opened from the console's list and played in the player with its events.
import assert from "node:assert/strict";
import { createHash, createPrivateKey, createPublicKey } from "node:crypto";
import { openWebsite, passwordAndCode, until } from "./shell.mjs";

// The fingerprint of the public key that belongs to a base64 X25519 private key, worked out apart
// from the page: the SHA-256 of the raw public key, 16 bytes in eight groups of four.
export function fingerprintOfPrivate(privateKey) {
  const der = Buffer.concat([Buffer.from("302e020100300506032b656e04220420", "hex"), Buffer.from(privateKey, "base64")]);
  const { x } = createPublicKey(createPrivateKey({ key: der, format: "der", type: "pkcs8" })).export({ format: "jwk" });
  const hex = createHash("sha256").update(Buffer.from(x, "base64url")).digest().subarray(0, 16).toString("hex").toUpperCase();
  return hex.match(/.{4}/g).join(" ");
}

// The website's settings, signed in as the organisation's administrator: the site and its
// "Session recording" region.
export async function recordingSettingsOnWebsite(browser, server) {
  const site = await openWebsite(browser, server);
  await site.page.getByRole("button", { name: "Admin login" }).click();
  await passwordAndCode(site.page, server);
  await site.page.getByRole("button", { name: "Settings", exact: true }).click();
  return { ...site, settings: site.page.getByRole("region", { name: "Session recording" }) };
}

// A new recording key made in the page and saved with "Technician chooses"; `beforeSave` runs
// once the mode is chosen. The fingerprint of the key, which the page forgets once saved.
export async function newRecordingKey(settings, beforeSave = async () => {}) {
  await settings.getByRole("button", { name: "Replace the recording key" }).click();
  await settings.getByText("Backup copy (optional).").waitFor();
  const fingerprint = fingerprintOfPrivate(await settings.getByLabel("Private recording key").inputValue());
  await settings.getByText(`Its fingerprint is ${fingerprint}: a technician's Viewer shows the same`, { exact: false }).waitFor();
  await settings.getByLabel("Technician chooses").check();
  await beforeSave(fingerprint);
  await settings.getByRole("button", { name: "Save recording settings" }).click();
  await settings.getByText("Recording is available to technicians.").waitFor();
  assert.equal(await settings.getByLabel("Private recording key").count(), 0, "the shown private key is forgotten");
  return fingerprint;
}

// The session's "Record" in its "More" menu: recording until the notice and the status say so.
export async function startRecording(page) {
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitemcheckbox", { name: "Record" }).click();
  await page.getByText("REC", { exact: true }).waitFor({ timeout: 30_000 });
  // The folder named is this PC's own, as Settings shows it.
  await page.getByText(/^Recording to .+ \(\/.+\/Velmora Recordings\), sealed to your organisation's recording key$/).waitFor();
}

// Stops the recording once it has at least one 5-second chunk (`since`: when it started), and
// waits until the program closed the file after the last chunk. `explain` adds to a failure.
export async function stopRecording(page, native, { since, explain = () => "" }) {
  const left = since + 6500 - Date.now();
  if (left > 0) await page.waitForTimeout(left);
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitemcheckbox", { name: "Recording" }).click({ timeout: 5000 }).catch(async (e) => {
    throw new Error(`${e.message}${await explain()}`);
  });
  await page.getByText("REC", { exact: true }).waitFor({ state: "detached", timeout: 20_000 });
  const closed = await until("the recording's file closed",
    () => native.calls.find((c) => c.command === "recording_stop" && c.reply !== undefined), 10_000);
  assert.equal(closed.by, "C++", "the program closed the recording");
  // The status line follows: the recording is over and where it is, not what it was.
  await page.getByText(/^Recording stopped and saved: .+ \(\/.+\/Velmora Recordings\)$/).waitFor();
  assert.equal(await page.getByText(/^Recording to /).count(), 0, "the status line no longer says it records");
}

// The "Recording" line of the console's details of the session with `pc`.
export async function detailsRecording(page, pc) {
  await page.getByRole("button", { name: "Sessions", exact: true }).click();
  await page.locator(".sessions-table").getByRole("button", { name: `Details of the session with ${pc}` }).first().click();
  const details = page.getByRole("complementary", { name: "Session details" });
  const line = details.locator(".facts > div").filter({ has: page.locator("dt", { hasText: /^Recording$/ }) }).locator("dd");
  await line.waitFor({ timeout: 30_000 });
  return (await line.textContent()).trim();
}

// The console's "Recordings on this PC": the newest recording opened as video with the server's
// copy of the organisation's key (`fingerprint`); the panel, saying it was made on `host`.
export async function openRecording(page, native, { fingerprint, host }) {
  await page.getByRole("button", { name: "Settings" }).click();
  const panel = page.getByRole("region", { name: "Recordings on this PC" });
  await panel.getByText(/^In .+\. They are encrypted and open here, in your signed-in Viewer\.$/).waitFor();
  // The program's own fingerprint of the organisation's key is the website's.
  await panel.getByText(`Your organisation's recording key: ${fingerprint}`, { exact: true }).waitFor();
  assert.equal(native.calls.find((c) => c.command === "recording_settings" && c.reply !== undefined)?.by, "C++");
  const option = panel.locator("option", { hasText: /\.\w+ \(\d+ MB\)$/ }).first();
  await panel.getByLabel("Recording").selectOption(await option.getAttribute("value"));
  await panel.getByRole("button", { name: "Open as video" }).click();
  await panel.getByText(new RegExp(`^Saved .+ on ${host}\\)\\. Play it here, or open it with your browser or video player\\.$`))
    .waitFor({ timeout: 30_000 });
  await panel.getByText("Closed properly: every part is there, in order.").waitFor();
  const decrypt = native.calls.find((c) => c.command === "recording_decrypt" && c.reply !== undefined);
  assert.equal(decrypt?.by, "C++", "the program opened the recording");
  assert.equal(decrypt.args.privateKey, null, "with the server's copy of the key made on the website");
  return panel;
}

// The opened copy played through the program's recording scheme, by byte ranges, with the
// session's events: the Host's own record of the notice ("Recording on", then "Recording off") as
// markers on the timeline. The player reads the events once: it opens after the Host posted "off".
export async function playRecording(page, native, panel) {
  await panel.getByRole("button", { name: "Play with its events" }).click();
  const player = page.getByRole("region", { name: "Recording player" });
  await player.getByText(/^Recorded by .+\.webm$/).waitFor();
  const video = player.locator("video");
  await page.waitForFunction((v) => v.readyState >= 1 && Number.isFinite(v.duration) && v.duration > 0, await video.elementHandle(), { timeout: 20_000 });
  await video.evaluate((v) => { v.muted = true; return v.play(); });
  await page.waitForFunction((v) => v.currentTime > 0.5, await video.elementHandle(), { timeout: 20_000 });
  assert.equal(await player.getByText("The opened copy could not be played here.", { exact: false }).count(), 0);
  const play = native.calls.find((c) => c.command === "recording_play");
  assert.equal(play?.by, "C++", "the program opened the copy for playback");
  assert.match(JSON.parse(play.reply).url, /^recording:\/\/localhost\/\d+$/);
  await video.evaluate((v) => v.pause());
  const timeline = player.getByRole("group", { name: "Events along the recording" });
  const on = timeline.getByRole("button", { name: /^\d+:\d{2} Recording on: / });
  const off = timeline.getByRole("button", { name: /^\d+:\d{2} Recording off: / });
  await on.waitFor({ timeout: 20_000 });
  await off.waitFor();
  for (const marker of [on, off]) assert.match(await marker.getAttribute("class"), /\brecording-marker kind-recording\b/);
  return { player, video, timeline, on, off };
}

// Closing the player ends the program's playback of the copy.
export async function closePlayer(native, player) {
  await player.getByRole("button", { name: "Close the player" }).click();
  const ended = await until("the playback's end", () => native.calls.find((c) => c.command === "recording_play_end" && c.reply !== undefined), 5000);
  assert.equal(ended.by, "C++", "the program closed the playback");
}
