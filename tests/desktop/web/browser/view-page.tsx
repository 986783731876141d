// The whole session view (toolbar, stage and the real canvas) mounted alone, on a
// stand-in of the native side that records every command and hands out the frames
// the test queued for each screen.
import { render } from "preact";
import SessionView, { type SessionViewProps } from "../../../../desktop/web/src/views/session/SessionView";
import type { OpenSession } from "../../../../desktop/web/src/lib/session/record";
import indexCss from "../../../../desktop/web/src/styles/index.css?inline";
import sessionCss from "../../../../desktop/web/src/styles/session.css?inline";
import { installStandIn, type StandIn } from "./stand-in";

interface Page extends StandIn {
  // Frames per stream key: "one", or the screen index as text.
  frames: Record<string, Uint8Array[]>;
  // `more`: the view's other inputs (the clients it may enroll the PC into).
  mount(session: OpenSession, more?: Omit<SessionViewProps, "session">): void;
}

const style = document.createElement("style");
style.textContent = `${indexCss}\n${sessionCss}`;
document.head.append(style);

const frames: Record<string, Uint8Array[]> = {};
const page: Page = Object.assign(installStandIn((screen) => frames[screen === null ? "one" : String(screen)]?.shift()), {
  frames,
  mount: (session: OpenSession, more = {}) => render(<SessionView key={session.id} session={session} {...more} />, document.getElementById("root")!),
});
(window as unknown as { viewPage: Page }).viewPage = page;
