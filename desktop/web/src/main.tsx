import { render } from "preact";
import { applyDisplaySettings, applyTheme } from "./lib/display";
import { installErrorReporting } from "./lib/reports";
import { chooseView } from "./lib/route";
import { ViewBoundary } from "./views/ViewBoundary";
import { Lazy } from "./views/Lazy";

function Root() {
  const view = chooseView(location.search);
  if (view.kind === "chat") {
    return (
      <ViewBoundary label="Support chat">
        <Lazy load={() => import("./views/ChatWindow")} props={{ sessionId: view.sessionId }} />
      </ViewBoundary>
    );
  }
  if (view.kind === "popout") {
    return (
      <ViewBoundary label="The live session">
        <Lazy load={() => import("./views/SessionWindow")} props={{ sessionId: view.sessionId, screen: view.screen }} />
      </ViewBoundary>
    );
  }
  return (
    <ViewBoundary label="Velmora">
      <Lazy load={() => import("./views/App")} props={{}} />
    </ViewBoundary>
  );
}

// The theme before the first paint: a window's own watch starts in an effect, after it, and a
// dark theme's window showed light first.
applyTheme();
applyDisplaySettings();
installErrorReporting();
render(<Root />, document.getElementById("root")!);
