// The installed Host's status window mounted alone, on a stand-in of the native side that
// records every command and answers the Host's status and refusals the test sets.
import { render } from "preact";
import InstalledHost from "../../../../desktop/web/src/views/InstalledHost";
import indexCss from "../../../../desktop/web/src/styles/index.css?inline";
import hostCss from "../../../../desktop/web/src/styles/host.css?inline";
import { installStandIn, type StandIn } from "./stand-in";

interface Page extends StandIn {
  mount(launchedForSession: boolean): void;
}

const style = document.createElement("style");
style.textContent = `${indexCss}\n${hostCss}`;
document.head.append(style);

const page: Page = Object.assign(installStandIn(() => undefined), {
  mount: (launchedForSession: boolean) =>
    render(<InstalledHost launchedForSession={launchedForSession} />, document.getElementById("root")!),
});
(window as unknown as { installedHostPage: Page }).installedHostPage = page;
