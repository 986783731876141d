import { useEffect } from "preact/hooks";
import { watchTheme } from "../lib/display";

// Pop-out session and screen windows; their live view is built separately.
export default function SessionWindow({ sessionId, screen }: { sessionId: string; screen?: number }) {
  useEffect(() => watchTheme(), []);
  return (
    <main class="popout-page" data-session={sessionId} data-screen={screen ?? ""}>
      <h1>{screen === undefined ? "The live session" : `Screen ${screen + 1}`}</h1>
      <p class="muted">Return this session to its tab in the main Velmora window to work on it.</p>
    </main>
  );
}
