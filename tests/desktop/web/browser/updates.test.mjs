// The Viewer's updates in Chromium against the program's own update commands: the development
// server publishes a newer Viewer (a setup program that only records how it was started, signed
// by a maker with the built-in maker's names, its feed entry signed with the run's release key),
// and the Viewer trusts that release key and the maker's test root as a development build does,
// through /etc seen in a mount namespace of its own. The console's banner offers it, the updates
// panel downloads it with progress and installs it: the verified setup program really starts and
// the program ends. And a crash of the Viewer, as the system filed it, is forwarded on sign-in.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, makeTestCa, ROOT, SHOTS, startDevServer, TEST_SETUP, TRUSTED_PC, until } from "./shell.mjs";
import { signedInOnDevServer } from "./devserver-viewer.mjs";

const NEEDS_ROOT = process.getuid?.() !== 0 &&
  "needs root: the Viewer trusts the run's release key and maker through /etc, in a mount namespace of its own";

// An ELF note of the owner "Velmora", as a program names its product (type 1) and version (type 2).
function note(type, desc) {
  const pad = (b) => Buffer.concat([b, Buffer.alloc((4 - (b.length % 4)) % 4)]);
  const name = Buffer.from("Velmora\0");
  const head = Buffer.alloc(12);
  head.writeUInt32LE(name.length, 0);
  head.writeUInt32LE(pad(desc).length, 4);
  head.writeUInt32LE(type, 8);
  return Buffer.concat([head, pad(name), pad(desc)]);
}

// The tests' setup program as "Velmora Viewer" 0.50.0, three MiB long so that its download shows
// in whole megabytes, signed by the maker of the publisher fixtures in `fixtures`.
function signedSetup(fixtures, path) {
  const version = Buffer.alloc(8);
  [0, 50, 0, 0].forEach((n, i) => version.writeUInt16LE(n, 2 * i));
  writeFileSync(`${path}.note`, Buffer.concat([note(1, Buffer.from("Velmora Viewer\0")), note(2, version)]));
  copyFileSync(TEST_SETUP, path);
  execFileSync("objcopy", ["--add-section", `.note.velmora=${path}.note`, "--set-section-flags", ".note.velmora=noload,readonly", path]);
  const program = readFileSync(path);
  writeFileSync(path, Buffer.concat([program, Buffer.alloc(3 * 1048576 - program.length)]));
  execFileSync("openssl", ["cms", "-sign", "-binary", "-md", "sha256", "-in", path, "-signer", `${fixtures}/maker.pem`,
    "-inkey", `${fixtures}/maker.key`, "-certfile", `${fixtures}/inter.pem`, "-outform", "DER", "-out", `${path}.p7s`]);
  return readFileSync(path).length;
}

let browser, ca;
before(async () => { browser = await launchBrowser(); ca = makeTestCa(); });
after(async () => { await browser?.close(); ca?.remove(); });

describe("the Viewer's update from the development server", { skip: NEEDS_ROOT }, () => {
  let server, work, size;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), "velmora-web-updates-"));
    const fixtures = join(work, "publisher");
    mkdirSync(fixtures);
    writeFileSync(join(fixtures, "note.bin"), note(1, Buffer.from("Velmora\0")));
    // The built-in maker's names, under a test root that only the Viewer's namespace trusts.
    execFileSync("bash", [`${ROOT}tests/engine/signature/make_fixtures.sh`, fixtures, join(fixtures, "note.bin"),
      "Tarvel Code Sign CA", "CALDRITH LIMITED"], { stdio: "ignore" });
    size = signedSetup(fixtures, join(work, "Velmora-Viewer-Setup"));
    mkdirSync(join(work, "trust"));
    server = await startDevServer(ca, { trustFolder: join(work, "trust"), viewerRelease: join(work, "Velmora-Viewer-Setup") });
  });
  after(async () => {
    await server?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // A signed-in Viewer of the program, trusting what a development build on this PC trusts.
  // Without `maker`, the PC does not trust the maker's root.
  async function trustedViewer(name, { maker = true } = {}) {
    mkdirSync(join(work, name, "tmp"), { recursive: true });
    const viewer = await signedInOnDevServer(browser, ca, server, undefined, {
      wrap: ["unshare", "--mount", "--propagation", "private", "bash", TRUSTED_PC,
        join(work, "trust", "development-trust.json"), join(work, name), ...(maker ? ["--publisher", join(work, "publisher")] : [])],
      env: { TMPDIR: join(work, name, "tmp"), VELMORA_TEST_SETUP_RECORD: join(work, name, "setup-arguments") },
    });
    await viewer.main.page.getByRole("table").waitFor();
    return viewer;
  }

  it("is offered by the banner until Later, and the notice stays", async () => {
    const { desk, main } = await trustedViewer("banner");
    const { page } = main;
    const banner = page.getByRole("region", { name: "Viewer update" });
    await banner.getByText("Velmora 0.50.0 is ready to install.").waitFor();
    await banner.getByText("Installing restarts the Viewer and takes about a minute.").waitFor();
    await page.getByRole("button", { name: "Update to 0.50.0" }).waitFor();
    await page.screenshot({ path: `${SHOTS}/update-banner.png` });
    await banner.getByRole("button", { name: "Later" }).click();
    await banner.waitFor({ state: "detached" });
    await page.reload();
    await page.getByRole("button", { name: "Update to 0.50.0" }).waitFor();
    assert.equal(await page.getByRole("region", { name: "Viewer update" }).count(), 0);
    await desk.context.close();
  });

  it("downloads the signed Viewer with progress in the updates panel and starts its setup program", async () => {
    const { native, desk, main } = await trustedViewer("panel");
    const { page } = main;
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const panel = page.getByRole("region", { name: "Application updates" });
    await panel.getByText("Close support sessions before installing. The Viewer will reopen after the update.").waitFor();
    await panel.getByRole("status").getByText("Version 0.50.0 is available.").waitFor();
    // The program's progress events, as the page hears them.
    await page.evaluate(() => {
      window.__progress = [];
      window.__VELMORA__.listen("update-progress", ({ payload }) => window.__progress.push(payload));
    });
    await panel.getByRole("button", { name: "Install 0.50.0" }).click();
    await panel.getByRole("status").getByText("Version 0.50.0 is downloaded and its signature checked.").waitFor({ timeout: 60_000 });
    const progress = await page.evaluate(() => window.__progress);
    assert.ok(progress.length >= 2, JSON.stringify(progress));
    assert.ok(progress.every((p) => p.total === size), JSON.stringify(progress));
    assert.deepEqual(progress.at(-1), { received: size, total: size });
    assert.ok(progress.some((p) => p.received < size), JSON.stringify(progress));
    const notes = panel.locator(".release-notes");
    await notes.getByRole("heading", { name: "Release notes" }).waitFor();
    assert.equal(await notes.locator(".release-notes-text").innerText(),
      "A release of this development server's run.\nSigned with the run's own release key.");
    await page.screenshot({ path: `${SHOTS}/updates-panel-downloaded.png` });
    // Every update command was the program's own.
    const updateCalls = native.calls.filter((c) => ["check_update", "download_update"].includes(c.command));
    assert.ok(updateCalls.length >= 2 && updateCalls.every((c) => c.by === "C++"), JSON.stringify(updateCalls));

    // Installing starts the verified setup program with the update's switches, and the program ends.
    const record = join(work, "panel", "setup-arguments");
    assert.equal(existsSync(record), false);
    await panel.getByRole("button", { name: "Restart and install 0.50.0" }).click();
    await until("the setup program's start", () => existsSync(record));
    assert.equal(readFileSync(record, "utf8"), "/P\n/UPDATE\n/R\n/ARGS\n");
    await until("the program's end", () => native.quit === true);
    const install = native.calls.find((c) => c.command === "install_update");
    assert.equal(install.by, "C++");
    assert.equal(install.reply, "null");
    await desk.context.close();
  });

  it("refuses a download whose maker the PC does not trust, and offers the release again", async () => {
    const { native, desk, main } = await trustedViewer("untrusted", { maker: false });
    const { page } = main;
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const panel = page.getByRole("region", { name: "Application updates" });
    await panel.getByRole("button", { name: "Install 0.50.0" }).click();
    const refused = await until("the refused download", () => native.calls.find((c) => c.command === "download_update" && c.error !== undefined), 60_000);
    assert.equal(refused.by, "C++");
    assert.match(refused.error, /^Windows rejected the publisher signature \(0x800b0109\)/);
    // The failed download went back to a fresh check, which offers the release again.
    await until("the check after the failure", () => native.calls.filter((c) => c.command === "check_update" && c.reply !== undefined).length >= 3);
    await panel.getByRole("button", { name: "Install 0.50.0" }).waitFor();
    assert.equal(await panel.getByRole("button", { name: /^Restart and install/ }).count(), 0);
    assert.equal(native.calls.some((c) => c.command === "install_update"), false);
    await desk.context.close();
  });
});

describe("crash forwarding", () => {
  let server;
  before(async () => { server = await startDevServer(ca); });
  after(async () => { await server?.close(); });

  it("forwards the Viewer's stored crash on sign-in and marks it sent", async () => {
    await server.hook("/v1/test/feedback-loop", { feedbackLoop: true, feedback: false });
    const home = mkdtempSync(join(tmpdir(), "velmora-web-crash-"));
    try {
      // A crash of the Viewer before this start, as the system filed it.
      const report = join(home, ".local/share/velmora/WER/ReportQueue/AppCrash_Velmora-Viewer_1");
      mkdirSync(report, { recursive: true });
      writeFileSync(join(report, "Report.wer"), "Sig[1].Name=Exception Code\nSig[1].Value=c0000005\n");
      const { native, desk, main } = await signedInOnDevServer(browser, ca, server, undefined, { home });
      await main.page.getByRole("table").waitFor();
      const taken = await until("the crash at the server", async () => {
        const got = JSON.parse((await server.call("GET", "/v1/test/feedback-loop")).body);
        return got.crashes.length > 0 && got;
      });
      assert.equal(taken.crashes.length, 1, JSON.stringify(taken));
      assert.equal(taken.crashes[0].program, "viewer", JSON.stringify(taken.crashes[0]));
      assert.equal(taken.errors.length, 0, JSON.stringify(taken.errors));
      const sent = await until("the report marked sent", () => native.calls.find((c) => c.command === "crash_reports_sent" && c.reply !== undefined));
      assert.equal(sent.by, "C++");
      const pending = native.calls.find((c) => c.command === "crash_reports_pending");
      assert.equal(pending.by, "C++");
      assert.deepEqual(sent.args.ids, JSON.parse(pending.reply).map((r) => r.id));
      // Nothing is left for the next sign-in.
      const again = await native.bridge.call("main", "crash_reports_pending");
      assert.equal(again.ok, "[]");
      await desk.context.close();
      await native.bridge.close();
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
});
