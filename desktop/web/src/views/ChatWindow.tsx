import { useEffect } from "preact/hooks";
import { watchTheme } from "../lib/display";

// The chat window's own view is built separately; until then the window says
// plainly that it has nothing to show rather than an empty page.
export default function ChatWindow({ sessionId }: { sessionId: string }) {
  useEffect(() => watchTheme(), []);
  return (
    <main class="chat-page">
      <h1>Support chat</h1>
      <p class="muted" data-session={sessionId}>The chat for this session opens in the main Velmora window.</p>
    </main>
  );
}
