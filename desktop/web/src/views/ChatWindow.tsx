import { useEffect } from "preact/hooks";
import { watchTheme } from "../lib/display";
import { cleanText } from "../lib/format";
import { lastSequence } from "../lib/chat";
import { ChatConversation, useChat } from "./chat/ChatConversation";

// The chat window of one session: the conversation with the other side, marked read while the
// window is seen.
export default function ChatWindow({ sessionId }: { sessionId: string }) {
  useEffect(() => watchTheme(), []);
  const { chat, error, unread, markSeen, send } = useChat(sessionId);
  const last = lastSequence(chat);
  useEffect(() => {
    const seenNow = () => { if (document.visibilityState === "visible" && document.hasFocus()) markSeen(); };
    seenNow();
    window.addEventListener("focus", seenNow);
    document.addEventListener("visibilitychange", seenNow);
    return () => {
      window.removeEventListener("focus", seenNow);
      document.removeEventListener("visibilitychange", seenNow);
    };
  }, [sessionId, last]);
  const peer = cleanText(chat?.peer);
  return (
    <main class="chat-page">
      <header class="chat-header">
        <h1>Support chat</h1>
        <span class="muted">{peer || "Connecting…"}</span>
        {unread > 0 && <span class="pill" role="status">{unread} unread</span>}
      </header>
      <ChatConversation chat={chat} error={error} send={send} />
      <p class="muted chat-hint">Encrypted chat · Closing this window keeps support connected.</p>
    </main>
  );
}
