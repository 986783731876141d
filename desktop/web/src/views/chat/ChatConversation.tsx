import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import { errorText } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import { MESSAGE_LIMIT, chatFeed, lastSequence, unreadCount, type ChatSnapshot } from "../../lib/chat";

export interface ChatSubscription {
  chat: ChatSnapshot | undefined;
  error: string;
  unread: number;
  markSeen: () => void;
  send: (text: string) => Promise<void>;
}

// A view's hold on the session's chat feed: while enabled it is subscribed, and while it also
// polls, it wants fresh data.
export function useChat(sessionId: string, enabled = true, poll = true): ChatSubscription {
  const feed = chatFeed(sessionId);
  const [, bump] = useReducer((n: number, _: void) => n + 1, 0);
  const changed = () => bump();
  useEffect(() => (enabled ? feed.subscribe(changed) : undefined), [feed, enabled]);
  useEffect(() => (enabled && poll ? feed.addPoller() : undefined), [feed, enabled, poll]);
  return {
    chat: feed.chat, error: feed.error, unread: unreadCount(feed.chat, feed.seen),
    markSeen: () => feed.markSeen(), send: (text) => feed.send(text),
  };
}

// Marks the chat seen while it is shown in a window that is visible and focused: at once, on
// focus, on visibility changes and whenever the last message changes.
export function useSeenWhileShown(sub: ChatSubscription, sessionId: string, shown = true): void {
  const last = lastSequence(sub.chat);
  useEffect(() => {
    if (!shown) return;
    const seenNow = () => { if (document.visibilityState === "visible" && document.hasFocus()) sub.markSeen(); };
    seenNow();
    window.addEventListener("focus", seenNow);
    document.addEventListener("visibilitychange", seenNow);
    return () => {
      window.removeEventListener("focus", seenNow);
      document.removeEventListener("visibilitychange", seenNow);
    };
  }, [sessionId, shown, last]);
}

const NEAR_BOTTOM = 48;

export interface ChatConversationProps {
  chat: ChatSnapshot | undefined;
  error: string;
  send: (text: string) => Promise<void>;
  autoFocus?: boolean;
}

// The message list and the text box, for the chat window and the session view's side pane.
export function ChatConversation({ chat, error, send, autoFocus = true }: ChatConversationProps) {
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [failure, setFailure] = useState("");
  const list = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const stick = useRef(true);
  const focused = useRef(false);
  const active = Boolean(chat?.active);
  const last = lastSequence(chat);

  useLayoutEffect(() => {
    const el = list.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [last]);
  useEffect(() => {
    if (autoFocus && active && !focused.current) {
      focused.current = true;
      box.current?.focus();
    }
  }, [autoFocus, active]);

  const onScroll = () => {
    const el = list.current;
    if (el) stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM;
  };
  const submit = async () => {
    const trimmed = text.trim();
    if (!trimmed || sending || !active) return;
    setSending(true);
    try {
      await send(trimmed);
      setText("");
      stick.current = true;
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setSending(false);
    }
  };
  const peer = cleanText(chat?.peer) || "PC";
  const placeholder = !chat ? "Waiting for the PC…" : active ? "Type a message…" : "Session ended";
  const shownError = failure || error;

  return (
    <div class="chat-conversation">
      <div class="chat-messages" role="log" aria-live="polite" ref={list} onScroll={onScroll}>
        {!chat?.messages.length ? <p class="muted chat-empty">Send a message to start the conversation.</p>
          : chat.messages.map((m) => (
            <div key={m.sequence} class={`chat-bubble${m.local ? " mine" : ""}`}>
              <small>{m.local ? "You" : peer}</small>
              <p>{String(m.text).split("\n").map((line, i) => <>{i > 0 && <br />}{cleanText(line, MESSAGE_LIMIT)}</>)}</p>
            </div>
          ))}
      </div>
      {shownError && <p class="chat-error" role="alert">{shownError}</p>}
      <form class="chat-compose" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <textarea ref={box} aria-label="Chat message" maxLength={MESSAGE_LIMIT} rows={2} value={text} placeholder={placeholder}
          disabled={!active}
          onInput={(e) => { setText((e.currentTarget as HTMLTextAreaElement).value); setFailure(""); }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) { e.preventDefault(); void submit(); }
          }} />
        <button type="submit" class="button primary small" disabled={sending || !active || !text.trim()}>Send</button>
      </form>
    </div>
  );
}
