// The whole session view (toolbar, stage and the real canvas) mounted alone, on a
// stand-in of the native side that records every command and hands out the frames
// the test queued for each screen.
import { render } from "preact";
import SessionView from "../../../../desktop/web/src/views/session/SessionView";
import type { OpenSession } from "../../../../desktop/web/src/lib/session/record";
import indexCss from "../../../../desktop/web/src/styles/index.css?inline";
import sessionCss from "../../../../desktop/web/src/styles/session.css?inline";

interface Page {
  calls: { command: string; args: Record<string, unknown> }[];
  // Frames per stream key: "one", or the screen index as text.
  frames: Record<string, Uint8Array[]>;
  replies: Record<string, unknown>;
  mount(session: OpenSession): void;
  deliver(event: string, payload: unknown): void;
}

const style = document.createElement("style");
style.textContent = `${indexCss}\n${sessionCss}`;
document.head.append(style);

const listeners = new Map<string, Set<(m: { event: string; payload: unknown }) => void>>();
const page: Page = {
  calls: [], frames: {}, replies: {},
  mount: (session) => render(<SessionView session={session} />, document.getElementById("root")!),
  deliver: (event, payload) => { for (const h of listeners.get(event) ?? []) h({ event, payload }); },
};
(window as unknown as { viewPage: Page }).viewPage = page;

const answer = (command: string) => (command in page.replies ? page.replies[command] : null);
Object.defineProperty(window, "__VELMORA__", {
  value: {
    invoke: async (command: string, args: Record<string, unknown>) => {
      page.calls.push({ command, args });
      return answer(command);
    },
    invokeRaw: async (command: string, body: string) => {
      const args = JSON.parse(body) as { screen?: number | null };
      page.calls.push({ command, args });
      if (command !== "next_video") { await new Promise((r) => setTimeout(r, 50)); return new Uint8Array(0); }
      const frame = page.frames[args.screen === null || args.screen === undefined ? "one" : String(args.screen)]?.shift();
      if (!frame) await new Promise((r) => setTimeout(r, 20));
      return frame ?? new Uint8Array(0);
    },
    listen: (event: string, handler: (m: { event: string; payload: unknown }) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  },
});
