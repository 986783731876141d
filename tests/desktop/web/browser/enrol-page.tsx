// The enrolment of a pending PC (its buttons and the "Enroll into a client" dialog) mounted
// alone, on a stand-in of the native side; the test gives the PC, the clients and the session
// tabs of the window, and reads the notices the console would show.
import { render } from "preact";
import { EnrolPendingPc } from "../../../../desktop/web/src/views/console/Enrollment";
import type { Client, Host } from "../../../../desktop/web/src/lib/devices";
import type { OpenSession } from "../../../../desktop/web/src/lib/session/record";
import indexCss from "../../../../desktop/web/src/styles/index.css?inline";
import consoleCss from "../../../../desktop/web/src/styles/console.css?inline";
import { installStandIn, type StandIn } from "./stand-in";

interface Page extends StandIn {
  notices: string[];
  refreshes: number;
  mount(host: Host, clients: Client[], tabs: OpenSession[]): void;
}

const style = document.createElement("style");
style.textContent = `${indexCss}\n${consoleCss}`;
document.head.append(style);

const side = installStandIn(() => undefined);
const page: Page = Object.assign(side, {
  notices: [] as string[],
  refreshes: 0,
  // Mounting again keeps the component and its open dialog: only its props change.
  mount: (host: Host, clients: Client[], tabs: OpenSession[]) => render(
    <EnrolPendingPc host={host} clients={clients} byId={new Map()} tabs={tabs} server="https://velmora.example"
      setNotice={(t) => page.notices.push(t)} refresh={async () => { page.refreshes += 1; }} />,
    document.getElementById("root")!),
});
(window as unknown as { enrolPage: Page }).enrolPage = page;
