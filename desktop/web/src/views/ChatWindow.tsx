import { useEffect } from "preact/hooks";
import { watchTheme } from "../lib/display";
import { cleanText } from "../lib/format";
import { ChatConversation, useChat, useSeenWhileShown } from "./chat/ChatConversation";

// The chat window of one session: the conversation with the other side, marked read while the
// window is seen.
export default function ChatWindow({ sessionId }: { sessionId: string }) {
  useEffect(() => watchTheme(), []);
  const chatState = useChat(sessionId);
  const { chat, error, unread, send } = chatState;
  useSeenWhileShown(chatState, sessionId);
  const peer = cleanText(chat?.peer);
  return (
    <main class="chat-page">
      <header class="chat-header">
        <h1>Support chat</h1>
        <span class="muted">{peer || "Connecting…"}</span>
        {unread > 0 && <span class="pill" role="status">{unread} unread</span>}
      </header>
      <ChatConversation chat={chat} error={error} send={send} />
      <p class="muted chat-hint">{chat && !chat.active ? "Encrypted chat · This session has ended." : "Encrypted chat · Closing this window keeps support connected."}</p>
    </main>
  );
}
