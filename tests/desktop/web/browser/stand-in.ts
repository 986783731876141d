// A stand-in of the native side for pages that mount views alone: it records
// every command, answers from `replies` (or fails with the text in `failures`)
// and hands out the frames `nextFrame` gives for the stream a `next_video` names.
export interface StandIn {
  calls: { command: string; args: Record<string, unknown> }[];
  replies: Record<string, unknown>;
  failures: Record<string, string>;
  deliver(event: string, payload: unknown): void;
}

export function installStandIn(nextFrame: (screen: number | null) => Uint8Array | undefined): StandIn {
  const listeners = new Map<string, Set<(m: { event: string; payload: unknown }) => void>>();
  const side: StandIn = {
    calls: [], replies: {}, failures: {},
    deliver: (event, payload) => { for (const h of listeners.get(event) ?? []) h({ event, payload }); },
  };
  Object.defineProperty(window, "__VELMORA__", {
    value: {
      invoke: async (command: string, args: Record<string, unknown>) => {
        side.calls.push({ command, args });
        if (command in side.failures) throw side.failures[command];
        return command in side.replies ? side.replies[command] : null;
      },
      invokeRaw: async (command: string, body: string) => {
        const args = JSON.parse(body) as { screen?: number | null };
        side.calls.push({ command, args });
        if (command !== "next_video") { await new Promise((r) => setTimeout(r, 50)); return new Uint8Array(0); }
        const frame = nextFrame(typeof args.screen === "number" ? args.screen : null);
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
  return side;
}
