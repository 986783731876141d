import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ClipboardSync, dropOnPanel, fileFailureText, listText, maskedText, OUTSTANDING, PasteQueue, pictureSizeText, sizeText, windowLabel,
  type ClipboardHost, type ClipboardSession, type LocalFormats, type LocalKind,
} from "../../../../../desktop/web/src/lib/session/clipboard";
import { noFeatures } from "../../../../../desktop/web/src/lib/session/events";
import { typeClipboard } from "../../../../../desktop/web/src/lib/session/keys";
import type { SessionMessage } from "../../../../../desktop/web/src/lib/session/types";

const ID = "ab".repeat(16);
const MiB = 1024 * 1024;

// This PC's clipboard and the native commands, as the page sees them.
function rig(session: Partial<ClipboardSession> = {}) {
  const sent: SessionMessage[] = [];
  const statuses: string[] = [];
  // The status line: what it shows now.
  const line = { text: "" };
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const local = {
    sequence: 7,
    text: "hello" as string | null,
    kind: null as LocalKind | null,
    formats: null as LocalFormats | null,
  };
  let request = 0;
  let actions = 0;
  let releases = 0;
  const fails = new Map<string, string>();
  const answers: Record<string, (args?: Record<string, unknown>) => unknown> = {
    local_clipboard_sequence: () => local.sequence,
    local_clipboard_text: () => {
      if (local.text === null) throw new Error("busy");
      return local.text;
    },
    local_clipboard_kind: () => local.kind ?? { kind: "text", sequence: local.sequence },
    local_clipboard_formats: () => local.formats ?? { sequence: local.sequence, private: false, empty: !local.text, plain: true, kinds: "text" },
    next_paste_request: () => ++request,
    set_local_clipboard_text: () => ++local.sequence,
    offer_remote_files: () => ({ sequence: 40, count: 1 }),
    receive_remote_clipboard: () => ({ kind: "image", count: 1, files: 0, folder: "", folders: 0 }),
    receive_remote_formats: () => ({ sequence: 50, kinds: "formatted text" }),
    send_local_clipboard: () => null,
    send_local_formats: () => null,
    cancel_local_clipboard: () => null,
    send_shortcut: () => null,
  };
  const host: ClipboardHost = {
    invoke: async <T,>(command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      const failure = fails.get(command);
      if (failure) throw new Error(failure);
      const answer = answers[command];
      if (!answer) throw new Error(`unexpected ${command}`);
      return answer(args) as T;
    },
    send: (m) => { sent.push(m); },
    status: (t) => { statuses.push(t); line.text = t; },
    clearStatus: (t) => { if (line.text === t) line.text = ""; },
    userActions: () => actions,
    releaseAll: () => { releases++; },
  };
  const full: ClipboardSession = {
    id: ID,
    features: { ...noFeatures(), clipboardFiles: true, clipboardFormats: false },
    permissions: 1 | 2 | 4 | 8 | 16 | 32,
    ready: true,
    ended: false,
    ...session,
  };
  const sync = new ClipboardSync(host, full);
  return {
    sync, sent, statuses, line, calls, local, fails, answers,
    called: (c: string) => calls.filter(([name]) => name === c),
    asks: () => sent.filter((m) => m.type === "clipboardRead" || m.type === "clipboardFormats").length,
    writes: () => sent.filter((m) => m.type === "clipboardWrite"),
    releaseInput: () => { actions++; },
    releases: () => releases,
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe("asking the remote clipboard", () => {
  it("asks 400 ms after a copy shortcut, a newer shortcut restarting the wait", async () => {
    const r = rig();
    r.sync.copyShortcut();
    await vi.advanceTimersByTimeAsync(399);
    r.sync.copyShortcut();
    await vi.advanceTimersByTimeAsync(399);
    expect(r.asks()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.sent).toEqual([{ type: "clipboardRead" }]);
  });

  it("asks for formats of a Host that offers them, and nothing without sync or the read permission", async () => {
    const formats = rig({ features: { ...noFeatures(), clipboardFormats: true } });
    formats.sync.copyShortcut();
    await vi.advanceTimersByTimeAsync(400);
    expect(formats.sent).toEqual([{ type: "clipboardFormats" }]);
    const off = rig();
    off.sync.setSync(false);
    off.sync.copyShortcut();
    const unread = rig({ permissions: 8 });
    unread.sync.copyShortcut();
    await vi.advanceTimersByTimeAsync(1000);
    expect(off.asks() + unread.asks()).toBe(0);
  });

  it("takes an answer within 10 s of the request and ignores a later one", async () => {
    const r = rig();
    r.sync.copyShortcut();
    await vi.advanceTimersByTimeAsync(400 + 10_000);
    r.sync.onMessage({ type: "clipboard", sequence: 3, text: "remote" });
    await settle();
    expect(r.called("set_local_clipboard_text")).toEqual([["set_local_clipboard_text", { text: "remote" }]]);
    expect(r.statuses).toEqual(["Copied from the remote PC to this PC (6 characters)"]);
    expect(r.sync.lastLocal).toBe(8);

    r.sync.copyShortcut();
    await vi.advanceTimersByTimeAsync(400 + 10_001);
    r.sync.onMessage({ type: "clipboard", sequence: 4, text: "late" });
    await settle();
    expect(r.called("set_local_clipboard_text")).toHaveLength(1);
  });

  it("asks once more 800 ms after an unchanged answer to a copy shortcut, and only once", async () => {
    const r = rig();
    r.sync.copyShortcut();
    await vi.advanceTimersByTimeAsync(400);
    r.sync.onMessage({ type: "clipboard", sequence: 3, text: "a" });
    await settle();
    r.sync.copyShortcut();
    await vi.advanceTimersByTimeAsync(400);
    expect(r.asks()).toBe(2);
    r.sync.onMessage({ type: "clipboard", sequence: 3, text: "a" });
    await vi.advanceTimersByTimeAsync(799);
    expect(r.asks()).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.asks()).toBe(3);
    r.sync.onMessage({ type: "clipboard", sequence: 3, text: "a" });
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.asks()).toBe(3);
    expect(r.called("set_local_clipboard_text")).toHaveLength(1);
  });

  it("ignores a clipboardChanged within 3 s of its own request or with the last sequence seen", async () => {
    const r = rig({ features: { ...noFeatures(), clipboardFormats: true } });
    r.sync.copyShortcut();
    await vi.advanceTimersByTimeAsync(400);
    r.sync.onMessage({ type: "clipboard", sequence: 3, text: "a" });
    await vi.advanceTimersByTimeAsync(2000);
    r.sync.onMessage({ type: "clipboardChanged", sequence: 4 });
    expect(r.asks()).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    r.sync.onMessage({ type: "clipboardChanged", sequence: 3 });
    expect(r.asks()).toBe(1);
    r.sync.onMessage({ type: "clipboardChanged", sequence: 4 });
    expect(r.asks()).toBe(2);
  });

  it("watches the remote clipboard while ready with sync, formats and the read permission", () => {
    const r = rig({ features: { ...noFeatures(), clipboardFormats: true } });
    r.sync.updateWatch();
    r.sync.setSync(false);
    r.sync.setSync(true);
    r.sync.update({ id: ID, features: { ...noFeatures(), clipboardFormats: true }, permissions: 63, ready: true, ended: true });
    expect(r.sent).toEqual([
      { type: "clipboardWatch", on: true }, { type: "clipboardWatch", on: false },
      { type: "clipboardWatch", on: true }, { type: "clipboardWatch", on: false },
    ]);
  });

  it("shows a private copy as not copied, and only for automatic answers", async () => {
    const r = rig();
    r.sync.copyShortcut();
    await vi.advanceTimersByTimeAsync(400);
    r.sync.onMessage({ type: "clipboard", sequence: 3, private: true, text: "secret" });
    r.sync.getClipboard();
    r.sync.onMessage({ type: "clipboard", sequence: 4, private: true, text: "secret" });
    await settle();
    expect(r.statuses).toEqual(["Not copied: the program on the remote PC marked what it copied as private"]);
    expect(r.called("set_local_clipboard_text")).toHaveLength(0);
    expect(r.sync.incomingText).toBeNull();
  });
});

describe("pictures and files from the remote PC", () => {
  const copied = async (r: ReturnType<typeof rig>, answer: Record<string, unknown>) => {
    r.sync.copyShortcut();
    await vi.advanceTimersByTimeAsync(400);
    r.sync.onMessage({ type: "clipboard", sequence: 9, ...answer });
    await settle();
  };

  it("offers copied files for pasting here and fetches nothing", async () => {
    const r = rig();
    await copied(r, { files: [{ name: "a.txt", bytes: 10, path: "C:\\x" }], folders: [{ name: "Photos", path: "C:\\x" }] });
    expect(r.called("offer_remote_files")).toEqual([["offer_remote_files", {
      id: ID, files: [{ name: "a.txt", bytes: 10, path: "C:\\x" }], folders: [{ name: "Photos", path: "C:\\x" }],
    }]]);
    expect(r.statuses).toEqual(["Copied on the remote PC: 1 folder and 1 file: Photos\\, a.txt. Paste in File Explorer on this PC to copy them here."]);
    expect(r.sync.incoming).not.toBeNull();
    expect(r.called("receive_remote_clipboard")).toHaveLength(0);
  });

  it.each([
    ["files of 200 MiB are fetched when the offer fails", 200 * MiB, 1],
    ["300 MiB of files only show the strip", 300 * MiB, 0],
  ])("%s", async (_, bytes, fetches) => {
    const r = rig();
    r.fails.set("offer_remote_files", "The clipboard thread stopped");
    await copied(r, { files: [{ name: "big.bin", bytes }] });
    expect(r.called("receive_remote_clipboard")).toHaveLength(fetches);
    expect(r.sync.incoming === null).toBe(fetches === 1);
  });

  it("fetches no files after a failed offer of an answer to clipboardChanged", async () => {
    const r = rig({ features: { ...noFeatures(), clipboardFiles: true, clipboardFormats: true } });
    r.fails.set("offer_remote_files", "The clipboard thread stopped");
    r.sync.onMessage({ type: "clipboardChanged", sequence: 5 });
    r.sync.onMessage({ type: "clipboard", sequence: 5, files: [{ name: "a.bin", bytes: 1 }] });
    await settle();
    expect(r.called("receive_remote_clipboard")).toHaveLength(0);
  });

  it.each([
    ["a picture of 200 MiB and files is fetched", 150 * MiB, 50 * MiB, 1],
    ["a picture over 200 MiB with its files is only shown", 150 * MiB, 50 * MiB + 1, 0],
  ])("%s", async (_, picture, file, fetches) => {
    const r = rig();
    await copied(r, { image: { bytes: picture }, files: [{ name: "f", bytes: file }] });
    expect(r.called("receive_remote_clipboard")).toHaveLength(fetches);
    if (fetches) expect(r.statuses).toEqual(["The picture is on this PC's clipboard"]);
  });

  it("fetches a formats bundle at once and keeps its sequence", async () => {
    const r = rig();
    await copied(r, { bundle: { name: "b1.clip", kinds: "formatted text" } });
    expect(r.called("receive_remote_formats")).toEqual([["receive_remote_formats", { id: ID, name: "b1.clip" }]]);
    expect(r.sync.lastLocal).toBe(50);
    expect(r.statuses).toEqual(["Copied from the remote PC to this PC: formatted text"]);
  });

  it("shows a manual answer in the strips instead of changing this PC's clipboard", async () => {
    const r = rig();
    r.sync.getClipboard();
    r.sync.onMessage({ type: "clipboard", sequence: 2, text: "p4ssw0rd" });
    r.sync.getClipboard();
    r.sync.onMessage({ type: "clipboard", sequence: 3, withheld: true });
    await settle();
    expect(r.sync.incomingText).toEqual({ text: "p4ssw0rd", shown: false });
    expect(r.statuses).toEqual(["The remote clipboard holds a picture or files; this session does not allow reading files"]);
    expect(r.called("set_local_clipboard_text")).toHaveLength(0);
  });
});

describe("Ctrl+V", () => {
  it("sends nothing for 40000 bytes of text and names the 32 KB limit", async () => {
    const r = rig();
    r.local.text = "x".repeat(40_000);
    expect(await r.sync.paste()).toBe(false);
    expect(r.writes()).toEqual([]);
    expect(r.statuses).toEqual(["Nothing was pasted: text over 32 KB needs Velmora 0.38 or later on the remote PC. Update it, or send the text as a file."]);
  });

  it("takes 32768 bytes of text", async () => {
    const r = rig();
    r.local.text = "é".repeat(16_384);
    const done = r.sync.paste();
    await settle();
    expect(r.writes()).toEqual([{ type: "clipboardWrite", text: r.local.text, request: 1 }]);
    r.sync.onMessage({ type: "clipboardWritten", request: 1 });
    expect(await done).toBe(true);
  });

  it("lets the key through once the remote PC confirms this request, and at once for a sequence sent before", async () => {
    const r = rig();
    const first = r.sync.paste();
    await settle();
    r.sync.onMessage({ type: "clipboardWritten", request: 99 });
    await settle();
    r.sync.onMessage({ type: "clipboardWritten", request: 1 });
    expect(await first).toBe(true);
    expect(r.sync.lastLocal).toBe(7);
    expect(await r.sync.paste()).toBe(true);
    expect(r.writes()).toHaveLength(1);
  });

  it.each([
    ["no confirmation within 3 s", null, "Nothing was pasted: the remote PC did not confirm it in time. Try again."],
    ["an error of the request", { type: "error", request: 1, message: "denied" }, "Nothing was pasted: the remote clipboard was not changed (denied)"],
    ["an error without a message", { type: "error", request: 1 }, "Nothing was pasted: the remote clipboard was not changed"],
    ["a confirmation without a request", { type: "clipboardWritten" },
      "Nothing was pasted: this remote PC's Host is too old to confirm a paste (before 0.16). Update it, or turn off Ctrl+C/V sync to paste its own clipboard."],
  ])("drops the key on %s", async (_, answer, text) => {
    const r = rig();
    const done = r.sync.paste();
    await settle();
    if (answer) r.sync.onMessage(answer);
    else {
      await vi.advanceTimersByTimeAsync(2999);
      expect(r.statuses).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(await done).toBe(false);
    expect(r.statuses).toEqual([text]);
  });

  it("gives the outstanding message to a second Ctrl+V confirmed while the first's answer has not arrived", async () => {
    const r = rig();
    const first = r.sync.paste();
    await vi.advanceTimersByTimeAsync(3000);
    expect(await first).toBe(false);
    const second = r.sync.paste();
    await settle();
    r.sync.onMessage({ type: "clipboardWritten", request: 2 });
    expect(await second).toBe(false);
    expect(r.statuses.at(-1)).toBe(OUTSTANDING);
    // The first's late answer clears it; the next Ctrl+V of the same content goes through.
    r.sync.onMessage({ type: "clipboardWritten", request: 1 });
    const third = r.sync.paste();
    await settle();
    r.sync.onMessage({ type: "clipboardWritten", request: 3 });
    expect(await third).toBe(true);
  });

  it.each([
    ["unreadable", null, "Nothing was pasted: this PC's clipboard is busy. Try again."],
    ["empty", "", "Nothing was pasted: this PC's clipboard holds no text."],
  ])("refuses a clipboard that is %s", async (_, text, status) => {
    const r = rig({ features: noFeatures() });
    r.local.text = text;
    expect(await r.sync.paste()).toBe(false);
    expect(r.statuses).toEqual([status]);
  });

  it("stops silently when all input is released meanwhile", async () => {
    const r = rig();
    const done = r.sync.paste();
    r.releaseInput();
    await vi.advanceTimersByTimeAsync(3000);
    expect(await done).toBe(false);
    expect(r.statuses).toEqual([]);
  });

  it("sends rich formats and waits 60 s for their confirmation", async () => {
    const r = rig({ features: { ...noFeatures(), clipboardFormats: true } });
    r.local.formats = { sequence: 7, private: false, empty: false, plain: false, kinds: "formatted text" };
    const done = r.sync.paste();
    await vi.advanceTimersByTimeAsync(59_999);
    expect(r.called("send_local_formats")).toEqual([["send_local_formats", { id: ID, request: 1 }]]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await done).toBe(false);
    expect(r.statuses).toEqual(["Nothing was pasted: the clipboard did not reach the remote PC in time. Try again."]);

    const again = r.sync.paste();
    await settle();
    r.sync.onMessage({ type: "clipboardWritten", request: 2 });
    expect(await again).toBe(true);
    expect(r.statuses.at(-1)).toBe("Pasted from this PC: formatted text");
  });

  it("keeps private content on this PC", async () => {
    const r = rig({ features: { ...noFeatures(), clipboardFormats: true } });
    r.local.formats = { sequence: 7, private: true, empty: false, plain: true, kinds: "text" };
    expect(await r.sync.paste()).toBe(false);
    expect(r.statuses).toEqual(["Nothing was pasted: the program that copied this asked for it to stay on this PC"]);
    expect(r.writes()).toEqual([]);
  });

  it("sends copied files as a paste transfer and pastes them there once the remote PC confirms", async () => {
    const r = rig();
    r.local.text = "";
    r.local.kind = { kind: "files", names: ["a.txt"], sequence: 7 };
    expect(await r.sync.paste()).toBe(false);
    await settle();
    expect(r.called("send_local_clipboard")).toEqual([["send_local_clipboard", { id: ID, request: 1, sequence: 7 }]]);
    r.sync.onMessage({ type: "clipboardSent", request: 1, kind: "files" });
    await settle();
    expect(r.releases()).toBe(1);
    expect(r.called("send_shortcut")).toEqual([["send_shortcut", { id: ID, shortcut: "paste" }]]);
    expect(r.sync.lastPasted).toBe(7);
  });
});

describe("the hold queue", () => {
  it("holds input behind a running paste, then sends the key only on success", async () => {
    const q = new PasteQueue();
    const order: string[] = [];
    let finish!: (through: boolean) => void;
    const running = q.hold(() => new Promise<boolean>((r) => { finish = r; }), () => order.push("ctrl+v"));
    q.step(() => order.push("a"));
    q.step(() => order.push("b"));
    expect(order).toEqual([]);
    finish(true);
    await running;
    expect(order).toEqual(["ctrl+v", "a", "b"]);
    await q.hold(async () => false, () => order.push("dropped"));
    q.step(() => order.push("c"));
    expect(order).toEqual(["ctrl+v", "a", "b", "c"]);
  });

  it("drops the held steps for a new layout", async () => {
    const q = new PasteQueue();
    const order: string[] = [];
    let finish!: (through: boolean) => void;
    const running = q.hold(() => new Promise<boolean>((r) => { finish = r; }), () => order.push("key"));
    q.step(() => order.push("a"));
    q.drop();
    finish(true);
    await running;
    expect(order).toEqual(["key"]);
  });
});

describe("pictures and files sent", () => {
  it("fails after 20 s without the remote PC's confirmation", async () => {
    const r = rig();
    const sending = r.sync.sendTransfer({ kind: "image", names: [], sequence: 3, paste: false });
    await sending;
    await vi.advanceTimersByTimeAsync(19_999);
    expect(r.sync.outgoing?.error).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(r.sync.outgoing?.error).toBe("the remote PC did not confirm its clipboard in time");
  });

  it("finishes on its own confirmation, kept when it came early, and never on another request's", async () => {
    const r = rig();
    let release!: (v: unknown) => void;
    r.answers.send_local_clipboard = () => new Promise((res) => { release = res; });
    const sending = r.sync.sendTransfer({ kind: "files", names: ["a"], sequence: 3, paste: false });
    await settle();
    r.sync.onMessage({ type: "clipboardSent", request: 5 });
    r.sync.onMessage({ type: "clipboardSent", request: 1 });
    expect(r.sync.outgoing).not.toBeNull();
    release(null);
    await sending;
    expect(r.sync.outgoing).toBeNull();
    expect(r.statuses).toEqual(["The files are on the remote clipboard, ready to paste in File Explorer"]);
    expect(r.sync.outstanding.size).toBe(0);
  });

  it("takes the last transfer's status off the status line while the next one runs, but no newer status", async () => {
    const r = rig();
    const READY = "The files are on the remote clipboard, ready to paste in File Explorer";
    let release!: (v: unknown) => void;
    r.answers.send_local_clipboard = () => new Promise((res) => { release = res; });
    const send = async (request: number, then: () => void) => {
      const sending = r.sync.sendTransfer({ kind: "files", names: ["big.iso"], sequence: 3, paste: false });
      await settle();
      then();
      release(null);
      await sending;
      r.sync.onMessage({ type: "clipboardSent", request });
    };
    await send(1, () => {});
    expect(r.line.text).toBe(READY);
    await send(2, () => {
      expect(r.sync.outgoing?.busy).toBe(true);
      expect(r.line.text).toBe("");
    });
    expect(r.line.text).toBe(READY);
    // Something else said since stays while the third runs.
    r.line.text = "Connected";
    await send(3, () => expect(r.line.text).toBe("Connected"));
    // A fetch of the remote clipboard is a transfer too.
    r.sync.incoming = { image: { bytes: 10 } };
    let fetched!: (v: unknown) => void;
    r.answers.receive_remote_clipboard = () => new Promise((res) => { fetched = res; });
    const fetching = r.sync.fetchOffer();
    await settle();
    expect(r.line.text).toBe("");
    fetched({ kind: "image", count: 1, files: 0, folder: "", folders: 0 });
    await fetching;
    expect(r.line.text).toBe("The picture is on this PC's clipboard");
  });

  it("cancels a planned automatic paste when the technician goes on working", async () => {
    const r = rig();
    r.local.text = "";
    r.local.kind = { kind: "image", sequence: 7 };
    await r.sync.paste();
    await settle();
    r.sync.userWorked();
    r.sync.userWorked();
    r.sync.onMessage({ type: "clipboardSent", request: 1 });
    await settle();
    expect(r.statuses).toEqual([
      "The picture or files will not be pasted for you: you went on working on the remote PC first. Paste them there once they arrive.",
      "The picture is on the remote clipboard",
    ]);
    expect(r.called("send_shortcut")).toHaveLength(0);
    expect(r.sync.lastPasted).toBeNull();
  });
});

describe("a planned automatic paste", () => {
  // Ctrl+V of a picture plans the remote PC's own Ctrl+V once the picture is there; what the
  // technician does before its confirmation decides whether it still comes.
  const TOLD = "The picture or files will not be pasted for you: you went on working on the remote PC first. Paste them there once they arrive.";
  it.each<[string, (r: ReturnType<typeof rig>, typed: SessionMessage[]) => Promise<void>, boolean, string[]]>([
    ["nothing: it pastes", async () => {}, true, ["The picture is on the remote clipboard"]],
    ["a key press cancels it", async (r) => { r.sync.userWorked(); }, false, [TOLD, "The picture is on the remote clipboard"]],
    ["Type clipboard cancels it, and says so after the typed count", async (r, typed) => {
      await typeClipboard({ read: async () => "typed here", send: (m) => typed.push(m), status: (t) => r.statuses.push(t),
        worked: () => r.sync.userWorked(), focus: () => {} });
    }, false, ["Typed 10 characters on the remote PC", TOLD, "The picture is on the remote clipboard"]],
    ["Type clipboard with nothing to type leaves it planned", async (r, typed) => {
      await typeClipboard({ read: async () => "\r\n", send: (m) => typed.push(m), status: (t) => r.statuses.push(t),
        worked: () => r.sync.userWorked(), focus: () => {} });
    }, true, ["Your clipboard has no text to type.", "The picture is on the remote clipboard"]],
  ])("%s", async (_, act, pasted, statuses) => {
    const r = rig();
    r.local.text = "";
    r.local.kind = { kind: "image", sequence: 7 };
    await r.sync.paste();
    await settle();
    const typed: SessionMessage[] = [];
    await act(r, typed);
    r.sync.onMessage({ type: "clipboardSent", request: 1 });
    await settle();
    expect(r.called("send_shortcut")).toHaveLength(pasted ? 1 : 0);
    expect(r.statuses).toEqual(statuses);
    expect(r.sync.lastPasted).toBe(pasted ? 7 : null);
  });
});

describe("outstanding requests", () => {
  it("an answer without a number takes the single one of its kind; ended clears them", async () => {
    const r = rig();
    r.local.text = "one";
    await r.sync.sendClipboard();
    expect(r.sync.outstanding).toEqual(new Map([[1, "text"]]));
    r.sync.onMessage({ type: "clipboardSent" });
    expect(r.sync.outstanding.size).toBe(1);
    r.sync.onMessage({ type: "clipboardWritten" });
    expect(r.sync.outstanding.size).toBe(0);
    await r.sync.sendClipboard();
    await r.sync.sendClipboard();
    r.sync.onMessage({ type: "error", message: "x" });
    expect(r.sync.outstanding.size).toBe(2);
    r.sync.onMessage({ type: "ended" });
    expect(r.sync.outstanding.size).toBe(0);
    expect(r.statuses[0]).toBe("Sent 3 characters to the remote clipboard");
  });
});

describe("sync on focus", () => {
  const formats = { ...noFeatures(), clipboardFormats: true };

  it("sends this PC's plain text once", async () => {
    const r = rig({ features: formats });
    await r.sync.focused();
    await r.sync.focused();
    expect(r.writes()).toEqual([{ type: "clipboardWrite", text: "hello" }]);
    expect(r.sync.lastLocal).toBe(7);
  });

  it.each([
    ["private content", { sequence: 7, private: true, empty: false, plain: true, kinds: "text" }, {}],
    ["an empty clipboard", { sequence: 7, private: false, empty: true, plain: true, kinds: "" }, {}],
    ["sync off", null, { sync: false }],
    ["no write permission", null, { permissions: 4 | 16 | 32 }],
  ])("sends nothing for %s", async (_, local, options) => {
    const r = rig({ features: formats, ...("permissions" in options ? { permissions: options.permissions } : {}) });
    if (local) r.local.formats = local;
    if ("sync" in options) r.sync.setSync(false);
    await r.sync.focused();
    expect(r.writes()).toEqual([]);
  });
});

describe("drops and texts", () => {
  const panel = { left: 500, top: 100, right: 800, bottom: 600 };
  it.each([
    ["inside the panel", { x: 600, y: 200 }, 1, true],
    ["outside the panel", { x: 100, y: 200 }, 1, false],
    ["inside once divided by the pixel ratio", { x: 1200, y: 400 }, 2, true],
    ["for another window", { window: "session-x", x: 600, y: 200 }, 1, false],
    ["for this window", { window: "main", x: 600, y: 200 }, 1, true],
  ])("a drop %s", (_, e, ratio, taken) => {
    expect(dropOnPanel(e, windowLabel(ID, false), panel, ratio)).toBe(taken);
  });

  it("a drop without a panel is ignored", () => {
    expect(dropOnPanel({ x: 1, y: 1 }, "main", null, 1)).toBe(false);
  });

  it("names, masks and sizes as the strips write them", () => {
    expect(listText(["a", "b", "c"], ["F"])).toBe("1 folder and 3 files: F\\, a, b…");
    expect(listText(["a"], [])).toBe("1 file: a");
    expect(maskedText("secret")).toBe("se••••");
    expect(maskedText("x".repeat(40))).toBe("xx" + "•".repeat(24));
    expect(windowLabel(ID, true)).toBe(`session-${ID}`);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [300000, "293.0 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1048576 * 1.5, "1.5 MB"],
    [2 * 1024 * MiB, "2048.0 MB"],
  ])("writes %d bytes as %s", (n, text) => {
    expect(sizeText(n)).toBe(text);
  });

  it.each([[0, "1 KB"], [511, "1 KB"], [1536, "2 KB"], [300000, "293 KB"], [5 * MiB, "5120 KB"]])(
    "writes a remote picture of %d bytes as %s", (n, text) => {
      expect(pictureSizeText(n)).toBe(text);
    });

  it("says what did not answer when a file request timed out, and passes the PC's own reasons on", () => {
    expect(fileFailureText("deadline has elapsed")).toBe("The PC did not answer the file request within 30 seconds.");
    expect(fileFailureText("Destination exists; choose a new filename")).toBe("Destination exists; choose a new filename");
  });
});
