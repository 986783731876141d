// The session canvas mounted alone, on a stand-in of the native side that
// records every command and hands out the frames the test queued.
import { render } from "preact";
import SessionCanvas from "../../../../desktop/web/src/views/session/SessionCanvas";
import type { SessionCanvasProps } from "../../../../desktop/web/src/lib/session/types";

interface Page {
  calls: { command: string; args: Record<string, unknown> }[];
  frames: Uint8Array[];
  events: unknown[];
  replies: Record<string, unknown>;
  mount(props: Omit<SessionCanvasProps, "onStats" | "onLayoutAcknowledged">): void;
  deliver(event: string, payload: unknown): void;
}

const listeners = new Map<string, Set<(m: { event: string; payload: unknown }) => void>>();
const page: Page = {
  calls: [], frames: [], events: [], replies: {},
  mount: (props) => render(
    <SessionCanvas {...props}
      onStats={(s, frameLabel) => page.events.push({ stats: s, frameLabel })}
      onLayoutAcknowledged={(layout, screen) => page.events.push({ layout, screen })} />,
    document.getElementById("root")!,
  ),
  deliver: (event, payload) => { for (const h of listeners.get(event) ?? []) h({ event, payload }); },
};
(window as unknown as { canvasPage: Page }).canvasPage = page;

const answer = (command: string) => (command in page.replies ? page.replies[command] : null);
Object.defineProperty(window, "__VELMORA__", {
  value: {
    invoke: async (command: string, args: Record<string, unknown>) => {
      page.calls.push({ command, args });
      return answer(command);
    },
    invokeRaw: async (command: string, body: string) => {
      page.calls.push({ command, args: JSON.parse(body) });
      if (command !== "next_video") { await new Promise((r) => setTimeout(r, 50)); return new Uint8Array(0); }
      const frame = page.frames.shift();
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
