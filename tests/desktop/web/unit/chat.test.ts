import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { memoryStorage } from "./session/memory";
import { ChatFeed, chatFeed, readSnapshot, seenKey, signature, unreadCount, type ChatSnapshot } from "../../../../desktop/web/src/lib/chat";

const ID = "0123456789abcdef0123456789abcdef";
const msg = (sequence: number, local = false, text = `m${sequence}`) => ({ sequence, local, text });
const snap = (sequences: number[], active = true): ChatSnapshot => ({
  sessionId: ID, peer: "Client", active, messages: sequences.map((s) => msg(s, s % 2 === 0)),
});

// The page's native side: chat_snapshot answers the next reply queued (a thrown one fails).
let replies: unknown[] = [];
let sent: unknown[] = [];
let storage: Storage;
beforeEach(() => {
  replies = [];
  sent = [];
  storage = memoryStorage();
  Object.assign(globalThis, {
    window: {
      localStorage: storage, addEventListener: () => {}, removeEventListener: () => {},
      __VELMORA__: {
        invoke: async (command: string, args: unknown) => {
          if (command === "chat_send") { sent.push(args); return null; }
          const r = replies.shift();
          if (r instanceof Error) throw r;
          return r;
        },
        listen: () => () => {},
      },
    },
  });
});
afterEach(() => { delete (globalThis as { window?: unknown }).window; });

function fed() {
  const feed = new ChatFeed(ID);
  let told = 0;
  const stop = feed.subscribe(() => { told++; });
  return { feed, told: () => told, stop };
}

describe("the chat feed", () => {
  it("reads only objects with a list of messages as snapshots", () => {
    expect(readSnapshot(null)).toBeUndefined();
    expect(readSnapshot("x")).toBeUndefined();
    expect(readSnapshot({ sessionId: ID })).toBeUndefined();
    expect(readSnapshot({ messages: {} })).toBeUndefined();
    expect(readSnapshot(snap([1]))).toEqual(snap([1]));
    expect(signature(snap([3, 4]))).toBe("Client|true|2|4");
    expect(signature(undefined)).toBe("");
  });

  it("never goes back to an older snapshot and tells its views only of changes", async () => {
    const { feed, told, stop } = fed();
    replies.push(snap([1, 2, 3]), snap([1, 2]), snap([1, 2, 3]), snap([1, 2, 3, 4]));
    await feed.refresh();
    expect(feed.chat?.messages.length).toBe(3);
    await feed.refresh();  // an old reply
    expect(feed.chat?.messages.length).toBe(3);
    await feed.refresh();  // the same again
    expect(told()).toBe(1);
    await feed.refresh();
    expect(feed.chat?.messages.length).toBe(4);
    expect(told()).toBe(2);
    stop();
  });

  it("keeps the messages of a failed refresh but marks the chat inactive until the next success", async () => {
    const { feed, stop } = fed();
    replies.push(snap([1]), new Error("Session ended"), snap([1, 2]));
    await feed.refresh();
    await feed.refresh();
    expect(feed.chat?.active).toBe(false);
    expect(feed.chat?.messages.length).toBe(1);
    expect(feed.error).toBe("Session ended");
    await feed.refresh();
    expect(feed.chat?.active).toBe(true);
    expect(feed.error).toBe("");
    stop();
  });

  it("counts the PC's messages above the seen mark, which it keeps in web storage", async () => {
    const { feed, stop } = fed();
    replies.push(snap([1, 2, 3, 4, 5]));
    await feed.refresh();
    // Odd sequences came from the PC.
    expect(unreadCount(feed.chat, feed.seen)).toBe(3);
    feed.markSeen();
    expect(storage.getItem(seenKey(ID))).toBe("5");
    expect(unreadCount(feed.chat, feed.seen)).toBe(0);
    // Another window saw further: the held mark is raised, the stored one kept.
    storage.setItem(seenKey(ID), "9");
    feed.markSeen();
    expect(feed.seen).toBe(9);
    expect(storage.getItem(seenKey(ID))).toBe("9");
    stop();
  });

  it("sends the text and refreshes at once", async () => {
    const { feed, stop } = fed();
    replies.push(snap([1, 2]));
    await feed.send("On my way");
    expect(sent).toEqual([{ id: ID, text: "On my way" }]);
    expect(feed.chat?.messages.length).toBe(2);
    stop();
  });

  it("is the page's one feed of the session while a view holds it, and is let go with the last view", async () => {
    const feed = chatFeed(ID);
    const unsubscribe = feed.subscribe(() => {});
    const unpoll = feed.addPoller();
    const second = chatFeed(ID).subscribe(() => {});
    expect(chatFeed(ID)).toBe(feed);
    unsubscribe();
    unpoll();
    expect(chatFeed(ID)).toBe(feed);  // the second view still holds it
    second();
    // A closed session's view leaves nothing behind; one that comes back starts afresh.
    const again = chatFeed(ID);
    expect(again).not.toBe(feed);
    replies.push(snap([1, 2]));
    const stop = again.subscribe(() => {});
    await again.refresh();
    expect(again.chat?.messages.length).toBe(2);
    stop();
    expect(chatFeed(ID)).not.toBe(again);
  });
});
