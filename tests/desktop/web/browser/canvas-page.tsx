// The session canvas mounted alone, on a stand-in of the native side that
// records every command and hands out the frames the test queued.
import { render } from "preact";
import SessionCanvas from "../../../../desktop/web/src/views/session/SessionCanvas";
import type { SessionCanvasProps } from "../../../../desktop/web/src/lib/session/types";
import { installStandIn, type StandIn } from "./stand-in";

interface Page extends StandIn {
  frames: Uint8Array[];
  events: unknown[];
  mount(props: Omit<SessionCanvasProps, "onStats" | "onLayoutAcknowledged">): void;
}

const frames: Uint8Array[] = [];
const page: Page = Object.assign(installStandIn(() => frames.shift()), {
  frames, events: [] as unknown[],
  mount: (props: Omit<SessionCanvasProps, "onStats" | "onLayoutAcknowledged">) => render(
    <SessionCanvas {...props}
      onStats={(s, frameLabel) => page.events.push({ stats: s, frameLabel })}
      onLayoutAcknowledged={(layout, screen) => page.events.push({ layout, screen })} />,
    document.getElementById("root")!,
  ),
});
(window as unknown as { canvasPage: Page }).canvasPage = page;
