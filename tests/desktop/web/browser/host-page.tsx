// The view of the person at the PC mounted alone, on a stand-in of the native side that
// records every command and delivers the in-process Host's `host-event`s the test sends.
import { render } from "preact";
import HostApp from "../../../../desktop/web/src/views/HostApp";
import indexCss from "../../../../desktop/web/src/styles/index.css?inline";
import hostCss from "../../../../desktop/web/src/styles/host.css?inline";
import { installStandIn, type StandIn } from "./stand-in";

interface Page extends StandIn {
  mount(mode: string, server: string): void;
}

const style = document.createElement("style");
style.textContent = `${indexCss}\n${hostCss}`;
document.head.append(style);

const page: Page = Object.assign(installStandIn(() => undefined), {
  mount: (mode: string, server: string) => render(<HostApp mode={mode} server={server} platform="" />, document.getElementById("root")!),
});
(window as unknown as { hostPage: Page }).hostPage = page;
