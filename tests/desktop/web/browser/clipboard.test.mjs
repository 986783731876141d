// The session view's clipboard and files in Chromium on a stand-in of the native
// side: Ctrl+V on the picture puts this PC's text on the remote clipboard before
// the key press reaches the remote PC, and the files panel lists the remote
// folder, takes only the drops that land on it, sends a file into the folder it
// shows and saves a listed one, with the transfer's progress and its failure, keeps the reason of
// a send the PC refused or left unanswered, sends again in a resumed session the file that a drop
// cut off, shows the progress of the clipboard's files only while they go, and moves nothing once
// the session has ended.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, SHOTS } from "./shell.mjs";
import { viewPage } from "./session-pages.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const SESSION = { id: "s1", name: "Reception PC", control: true, autoReconnect: false };
const READY = {
  type: "ready", ceiling: 1 | 2 | 4 | 8 | 16 | 32, controlling: true, transport: "Relay", encoder: "H.264", fileBrowser: true,
  screens: [{ name: "DISPLAY1", width: 640, height: 360, x: 0, y: 0 }],
  features: ["video2", "keyScan", "text", "control", "clipboardFiles"], videoCodecs: ["h264"],
};

async function open(replies) {
  const { page, problems, close } = await viewPage(browser);
  await page.addStyleTag({ content: ".live-stage { flex: none; width: 800px; height: 500px; }" });
  await page.evaluate(([replies, session, ready]) => {
    const p = window.viewPage;
    p.replies = { session_view: { events: [ready] }, keyboard_platform: { macKeyboard: false }, capture_keys: true, ...replies };
    p.mount(session);
  }, [replies, SESSION, READY]);
  const commands = () => page.evaluate(() => window.viewPage.calls
    .filter((c) => c.command === "send_command").map((c) => c.args.command));
  return { page, problems, close, commands };
}

// A transfer command whose reply the test gives (window.settle), and the progress the native side reports for it.
const hold = (page, command) => page.evaluate((c) => {
  window.viewPage.replies[c] = new Promise((resolve, reject) => { window.settle = { resolve, reject }; });
}, command);
const progress = (page, sessionId, name, direction, offset) => page.evaluate(([id, n, d, at]) => window.viewPage.deliver("file-progress",
  { sessionId: id, name: n, offset: at, total: 4096, direction: d, transfer: `t-${d}` }), [sessionId, name, direction, offset]);

describe("clipboard and files in the session view", () => {
  it("holds Ctrl+V until the remote PC confirms this PC's text, then lets the key through", async () => {
    const s = await open({
      local_clipboard_sequence: 7, local_clipboard_text: "from this PC", next_paste_request: 1,
      local_clipboard_kind: { kind: "text", sequence: 7 },
    });
    try {
      const stage = s.page.locator(".live-stage");
      await stage.waitFor();
      await stage.focus();
      await s.page.keyboard.down("Control");
      await s.page.keyboard.press("KeyV");
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "send_command" && c.args.command.type === "clipboardWrite"));
      const vKey = (list) => list.filter((c) => c.type === "key" && c.code === 86);
      assert.deepEqual(vKey(await s.commands()), [], "the V press waits for the confirmation");
      assert.deepEqual((await s.commands()).filter((c) => c.type === "clipboardWrite"), [{ type: "clipboardWrite", text: "from this PC", request: 1 }]);
      await s.page.evaluate(() => window.viewPage.deliver("session-event", { sessionId: "s1", event: { type: "clipboardWritten", request: 1 } }));
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "send_command" && c.args.command.type === "key" && c.args.command.code === 86));
      await s.page.keyboard.up("Control");
      const all = await s.commands();
      const write = all.findIndex((c) => c.type === "clipboardWrite");
      const press = all.findIndex((c) => c.type === "key" && c.code === 86 && c.down === true);
      assert.ok(write >= 0 && press > write, JSON.stringify(all));
      assert.deepEqual(vKey(all).map((c) => c.down), [true, false], "the press and its release, once each");
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("lists the remote folder and takes a drop only on the panel", async () => {
    const s = await open({
      list_files: { path: "C:\\Users\\pat", parent: "C:\\Users", roots: [{ path: "C:\\", name: "C:" }],
        entries: [{ name: "Docs", directory: true }, { name: "report.pdf", size: 2048 }] },
    });
    try {
      await s.page.getByRole("button", { name: "Files", exact: true }).click();
      const panel = s.page.getByRole("complementary", { name: "Remote files" });
      await panel.getByText("report.pdf").waitFor();
      await panel.getByText("2.0 KB").waitFor();
      assert.equal(await panel.getByLabel("Remote folder path").inputValue(), "C:\\Users\\pat");
      const box = await panel.boundingBox();
      const ratio = await s.page.evaluate(() => window.devicePixelRatio);
      const deliver = (payload) => s.page.evaluate((p) => window.viewPage.deliver("files-dropped", p), payload);
      // Outside the panel, and on another window's panel: nothing to review.
      await deliver({ x: (box.x - 50) * ratio, y: (box.y + 20) * ratio, token: "t0", names: ["a.txt"] });
      await deliver({ window: "session-other", x: (box.x + 20) * ratio, y: (box.y + 20) * ratio, token: "t1", names: ["a.txt"] });
      await s.page.waitForTimeout(100);
      assert.equal(await panel.getByRole("region", { name: "Dropped files" }).count(), 0);
      await deliver({ x: (box.x + 20) * ratio, y: (box.y + 20) * ratio, token: "t2", names: ["a.txt", "b.txt"] });
      await panel.getByText("2 file(s) ready to send").waitFor();
      await panel.getByRole("button", { name: "Send dropped files" }).click();
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "upload_dropped_files"));
      const sent = await s.page.evaluate(() => window.viewPage.calls.filter((c) => c.command === "upload_dropped_files").map((c) => c.args));
      assert.deepEqual(sent, [{ id: "s1", path: "C:\\Users\\pat", token: "t2" }]);
      await panel.getByText("Dropped files sent and SHA-256 verified.").waitFor();
      await s.page.screenshot({ path: `${SHOTS}/session-files-panel.png` });
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("shows the PC's folders as the PC reports them: a path with slashes stays one, and its folders open in that form", async () => {
    const folder = "/tmp/velmora-run-7/pc-home/Downloads/Velmora";
    const s = await open({
      list_files: { path: folder, parent: "/tmp/velmora-run-7/pc-home/Downloads", roots: [{ path: folder, name: "Transfer folder" }],
        entries: [{ name: "Docs", directory: true }, { name: "report.pdf", size: 2048 }] },
    });
    try {
      await s.page.getByRole("button", { name: "Files", exact: true }).click();
      const panel = s.page.getByRole("complementary", { name: "Remote files" });
      await panel.getByText("report.pdf").waitFor();
      assert.equal(await panel.getByLabel("Remote folder path").inputValue(), folder);
      const listed = (await s.page.evaluate(() => window.viewPage.calls.filter((c) => c.command === "list_files").length));
      await panel.getByRole("button", { name: "Open Docs" }).click();
      await s.page.waitForFunction((n) => window.viewPage.calls.filter((c) => c.command === "list_files").length > n, listed);
      const opened = await s.page.evaluate(() => window.viewPage.calls.filter((c) => c.command === "list_files").at(-1).args);
      assert.deepEqual(opened, { id: "s1", path: `${folder}/Docs`, after: null });
      const text = await panel.innerText();
      assert.ok(!text.includes("\\") && !text.includes("C:"), text);
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("sends a file into the folder it shows and saves a listed one, with progress, cancel and failure", async () => {
    const s = await open({
      list_files: { path: "C:\\Users\\pat", parent: "C:\\Users", roots: [{ path: "C:\\", name: "C:" }],
        entries: [{ name: "report.pdf", size: 2048 }] },
    });
    const calls = (command) => s.page.evaluate((c) => window.viewPage.calls.filter((x) => x.command === c).map((x) => x.args), command);
    // The native side answers when the test says so: a transfer holds the panel until then.
    const hold = (command) => s.page.evaluate((c) => {
      window.viewPage.replies[c] = new Promise((resolve, reject) => { window.settle = { resolve, reject }; });
    }, command);
    try {
      await s.page.getByRole("button", { name: "Files", exact: true }).click();
      const panel = s.page.getByRole("complementary", { name: "Remote files" });
      await panel.getByText("report.pdf").waitFor();

      // Up: into the listed folder; the progress shows, its cancel names the transfer, and
      // the folder is listed again once the Host verified the file.
      await hold("upload_file");
      await panel.getByRole("button", { name: "Send a file" }).click();
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "upload_file"));
      assert.deepEqual(await calls("upload_file"), [{ id: "s1", path: "C:\\Users\\pat" }]);
      assert.ok(await panel.getByRole("button", { name: "Download report.pdf" }).isDisabled(), "one action at a time");
      await s.page.evaluate(() => window.viewPage.deliver("file-progress",
        { sessionId: "s1", name: "notes.txt", offset: 512, total: 2048, direction: "upload", transfer: "t-up" }));
      await panel.getByText("512 B / 2.0 KB").waitFor();
      await panel.getByRole("button", { name: "Cancel transfer" }).click();
      await panel.getByRole("button", { name: "Cancelling…" }).waitFor();
      assert.deepEqual(await calls("cancel_file_transfer"), [{ id: "s1", transfer: "t-up" }]);
      const listed = (await calls("list_files")).length;
      await s.page.evaluate(() => window.settle.resolve({ name: "notes.txt" }));
      await panel.getByText("File sent and SHA-256 verified.").waitFor();
      await s.page.waitForFunction((n) => window.viewPage.calls.filter((c) => c.command === "list_files").length > n, listed);
      assert.deepEqual((await calls("list_files")).at(-1), { id: "s1", path: "C:\\Users\\pat", after: null });
      assert.equal(await panel.locator(".file-progress").count(), 0, "the progress goes with the transfer");
      // The finished transfer's last progress, taken after its end, brings no row back; nor does
      // progress while nothing moves. (Opening the folder form is a render after those events.)
      await s.page.evaluate(() => window.viewPage.deliver("file-progress",
        { sessionId: "s1", name: "notes.txt", offset: 2048, total: 2048, direction: "upload", transfer: "t-up" }));
      await panel.getByRole("button", { name: "New remote folder" }).click();
      await panel.getByLabel("New folder name").waitFor();
      assert.equal(await panel.locator(".file-progress").count(), 0, "a late progress event is not a transfer");
      await panel.getByRole("button", { name: "Cancel", exact: true }).click();

      // Down: the listed file from the folder shown; a failure shows its text and frees the panel.
      await hold("download_file");
      await panel.getByRole("button", { name: "Download report.pdf" }).click();
      await s.page.waitForFunction(() => window.viewPage.calls.some((c) => c.command === "download_file"));
      assert.deepEqual(await calls("download_file"), [{ id: "s1", name: "report.pdf", path: "C:\\Users\\pat" }]);
      await s.page.evaluate(() => window.settle.reject(new Error("Session has ended")));
      await panel.getByRole("alert").filter({ hasText: "Session has ended" }).waitFor();
      assert.ok(await panel.getByRole("button", { name: "Send a file" }).isEnabled());
      await s.page.evaluate(() => { window.viewPage.replies.download_file = { name: "report.pdf" }; });
      await panel.getByRole("button", { name: "Download report.pdf" }).click();
      await panel.getByText("File saved and SHA-256 verified.").waitFor();
      assert.equal(await panel.getByRole("alert").count(), 0, "the new action clears the old failure");
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("keeps the reason of a send or a new folder that the PC refused or did not answer until the technician acts again", async () => {
    const s = await open({
      list_files: { path: "C:\\Users\\pat", parent: "C:\\Users", roots: [{ path: "C:\\", name: "C:" }], entries: [{ name: "report.pdf", size: 2048 }] },
    });
    const listings = () => s.page.evaluate(() => window.viewPage.calls.filter((c) => c.command === "list_files").length);
    const deliver = (payload) => s.page.evaluate((p) => window.viewPage.deliver("files-dropped", p), payload);
    try {
      await s.page.getByRole("button", { name: "Files", exact: true }).click();
      const panel = s.page.getByRole("complementary", { name: "Remote files" });
      await panel.getByText("report.pdf").waitFor();
      const box = await panel.boundingBox();
      const ratio = await s.page.evaluate(() => window.devicePixelRatio);
      const cases = [
        // A folder of the file's name in the way on the PC.
        ["Send a file", "upload_file", "Destination exists; choose a new filename", "Destination exists; choose a new filename"],
        // The PC's answer did not come within the file request's own limit.
        ["Send a file", "upload_file", "deadline has elapsed", "The PC did not answer the file request within 30 seconds."],
        ["Send dropped files", "upload_dropped_files", "deadline has elapsed", "The PC did not answer the file request within 30 seconds."],
      ];
      for (const [press, command, failure, shown] of cases) {
        await s.page.evaluate(([c, f]) => { window.viewPage.failures = { [c]: f }; }, [command, failure]);
        if (press === "Send dropped files") {
          await deliver({ x: (box.x + 20) * ratio, y: (box.y + 20) * ratio, token: "t-drop", names: ["big.iso"] });
          await panel.getByText("1 file(s) ready to send").waitFor();
        }
        const listed = await listings();
        await panel.getByRole("button", { name: press }).click();
        await panel.getByRole("alert").filter({ hasText: shown }).waitFor();
        await panel.getByRole("button", { name: "Send a file" }).and(s.page.locator(":enabled")).waitFor();
        // Still shown once the panel is free and more has happened on it; no listing followed.
        await panel.getByRole("button", { name: "New remote folder" }).click();
        await panel.getByLabel("New folder name").waitFor();
        assert.deepEqual(await panel.getByRole("alert").allInnerTexts(), [shown], `${command}: ${failure}`);
        assert.equal(await listings(), listed, "a failed send lists nothing");
        await panel.getByRole("button", { name: "Cancel", exact: true }).click();
      }
      await s.page.screenshot({ path: `${SHOTS}/session-files-send-failed.png` });

      // A new folder the PC refused keeps its reason too, with the form open to change the name.
      await s.page.evaluate(() => { window.viewPage.failures = { create_remote_directory: "A file or folder named Docs already exists" }; });
      const listed = await listings();
      await panel.getByRole("button", { name: "New remote folder" }).click();
      await panel.getByLabel("New folder name").fill("Docs");
      await panel.getByRole("button", { name: "Create" }).click();
      await panel.getByRole("alert").filter({ hasText: "A file or folder named Docs already exists" }).waitFor();
      await panel.getByRole("button", { name: "Create" }).and(s.page.locator(":enabled")).waitFor();
      await panel.getByLabel("New folder name").fill("Docs 2");
      assert.deepEqual(await panel.getByRole("alert").allInnerTexts(), ["A file or folder named Docs already exists"]);
      assert.equal(await listings(), listed);
      await panel.getByRole("button", { name: "Cancel", exact: true }).click();

      // The technician's next action clears it.
      await s.page.evaluate(() => { window.viewPage.failures = {}; });
      await panel.getByRole("button", { name: "Refresh remote files" }).click();
      await panel.getByRole("alert").waitFor({ state: "detached" });
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("sends a file again in the session that resumed after a drop cut it off, from the part the PC kept", async () => {
    const s = await open({
      list_files: { path: "C:\\Users\\pat", parent: "C:\\Users", roots: [{ path: "C:\\", name: "C:" }], entries: [] },
    });
    const uploads = () => s.page.evaluate(() => window.viewPage.calls.filter((c) => c.command === "upload_file").map((c) => c.args));
    try {
      await s.page.getByRole("button", { name: "Files", exact: true }).click();
      let panel = s.page.getByRole("complementary", { name: "Remote files" });
      await panel.getByText("This folder is empty.").waitFor();
      // The link drops a quarter of the way through: the session ends under the send, which fails with it.
      await hold(s.page, "upload_file");
      await panel.getByRole("button", { name: "Send a file" }).click();
      await progress(s.page, "s1", "upload.bin", "upload", 1024);
      await panel.getByText("1.0 KB / 4.0 KB").waitFor();
      await s.page.evaluate(() => window.viewPage.deliver("session-event",
        { sessionId: "s1", event: { type: "ended", message: "The connection dropped", recoverable: true } }));
      await s.page.evaluate(() => window.settle.reject("Session ended"));
      await panel.locator(".file-progress").waitFor({ state: "detached" });

      // The resume is a new session in the tab's place; its files panel tells how to go on.
      await s.page.evaluate((session) => window.viewPage.mount({ ...session, id: "s2", reconnected: true }), SESSION);
      await s.page.getByRole("button", { name: "Files", exact: true }).click();
      panel = s.page.getByRole("complementary", { name: "Remote files" });
      await panel.getByText("This folder is empty.").waitFor();
      await panel.getByText("Interrupted transfers resume when you choose the same file and destination.", { exact: false }).waitFor();
      assert.equal(await s.page.getByText("upload.bin").count(), 0, "nothing names the file that was cut off");

      // Sent again to the same folder, it goes on from the part the PC kept and ends whole.
      await hold(s.page, "upload_file");
      await panel.getByRole("button", { name: "Send a file" }).click();
      await progress(s.page, "s2", "upload.bin", "upload", 1024);
      await panel.getByText("1.0 KB / 4.0 KB").waitFor();
      await progress(s.page, "s2", "upload.bin", "upload", 4096);
      await panel.getByText("4.0 KB / 4.0 KB").waitFor();
      await s.page.evaluate(() => window.settle.resolve({ name: "upload.bin" }));
      await panel.getByText("File sent and SHA-256 verified.").waitFor();
      assert.deepEqual(await uploads(), [{ id: "s1", path: "C:\\Users\\pat" }, { id: "s2", path: "C:\\Users\\pat" }]);
      assert.equal(await panel.getByRole("alert").count(), 0);
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("shows the progress of the clipboard's files while they go, and a new send takes the last one's status off", async () => {
    const s = await open({
      local_clipboard_kind: { kind: "files", names: ["big.iso"], sequence: 9 }, next_paste_request: 1,
      list_files: { path: "C:\\Users\\pat", parent: "C:\\Users", roots: [{ path: "C:\\", name: "C:" }], entries: [] },
    });
    const status = s.page.locator(".live-status [aria-live]");
    const READY = "The files are on the remote clipboard, ready to paste in File Explorer";
    const sendClipboard = async () => {
      await s.page.getByRole("button", { name: "Clipboard", exact: true }).click();
      await s.page.getByRole("menuitem", { name: "Send clipboard" }).click();
    };
    try {
      await s.page.getByRole("button", { name: "Files", exact: true }).click();
      const panel = s.page.getByRole("complementary", { name: "Remote files" });
      await panel.getByText("This folder is empty.").waitFor();
      for (const request of [1, 2]) {
        await s.page.evaluate((n) => { window.viewPage.replies.next_paste_request = n; }, request);
        await hold(s.page, "send_local_clipboard");
        await sendClipboard();
        await s.page.getByRole("region", { name: "Sending your clipboard" }).getByText("Sending the files…").waitFor();
        if (request === 2) assert.equal(await status.innerText(), "", "the last send's status is not about this one");
        await progress(s.page, "s1", "big.iso", "upload", 1024);
        await panel.getByText("1.0 KB / 4.0 KB").waitFor();
        await s.page.evaluate(() => window.settle.resolve(null));
        await panel.locator(".file-progress").waitFor({ state: "detached" });
        await s.page.evaluate((n) => window.viewPage.deliver("session-event",
          { sessionId: "s1", event: { type: "clipboardSent", request: n, kind: "files" } }), request);
        await status.filter({ hasText: READY }).waitFor();
      }
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("moves no file once the session has ended: every action of the panel is off", async () => {
    const s = await open({
      list_files: { path: "C:\\Users\\pat", parent: "C:\\Users", roots: [{ path: "C:\\", name: "C:" }],
        entries: [{ name: "report.pdf", size: 2048 }, { name: "Documents", directory: true }] },
    });
    try {
      await s.page.getByRole("button", { name: "Files", exact: true }).click();
      const panel = s.page.getByRole("complementary", { name: "Remote files" });
      await panel.getByText("report.pdf").waitFor();
      assert.ok(await panel.getByRole("button", { name: "Send a file" }).isEnabled());
      await s.page.evaluate(() => window.viewPage.deliver("session-event",
        { sessionId: "s1", event: { type: "ended", message: "The technician ended the session", recoverable: false } }));
      await s.page.getByRole("heading", { name: "Session ended" }).waitFor();
      for (const name of ["Send a file", "Download report.pdf", "Open Documents", "Refresh remote files", "Parent folder", "Go",
        "New remote folder"]) {
        assert.ok(await panel.getByRole("button", { name, exact: true }).isDisabled(), `${name} is off after the end`);
      }
      assert.ok(await panel.getByRole("textbox", { name: "Remote folder path" }).isDisabled());
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });
});
