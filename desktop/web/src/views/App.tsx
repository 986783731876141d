import { useEffect, useState } from "preact/hooks";
import { invoke, isDesktop } from "../lib/bridge";
import { errorText } from "../lib/errors";
import { ViewBoundary } from "./ViewBoundary";
import { Lazy } from "./Lazy";
import ConsoleApp, { type Configuration } from "./console/ConsoleApp";
import "../styles/console.css";

function readConfiguration(reply: unknown): Configuration {
  const r = (reply && typeof reply === "object" ? reply : {}) as Record<string, unknown>;
  return {
    server: typeof r.server === "string" ? r.server : "",
    mode: typeof r.mode === "string" ? r.mode : "viewer",
    development: r.development === true,
    sessionBar: r.sessionBar === true,
    shareScreen: r.shareScreen !== false,
    platform: typeof r.platform === "string" ? r.platform : "",
  };
}

// The main window's view follows the launch mode the program was started in.
export default function App() {
  const desktop = isDesktop();
  const [config, setConfig] = useState<Configuration | undefined>(undefined);
  const [configError, setConfigError] = useState<string | undefined>(undefined);
  const [ready, setReady] = useState(!desktop);
  const [mode, setMode] = useState("viewer");

  useEffect(() => {
    if (!desktop) return;
    invoke("configuration").then(
      (reply) => { const c = readConfiguration(reply); setConfig(c); setMode(c.mode); setReady(true); },
      (e) => { setConfigError(errorText(e)); setReady(true); },
    );
  }, []);

  if (!ready) return null;
  if (mode === "installed-host") {
    return (
      <ViewBoundary label="Velmora Host">
        <Lazy load={() => import("./InstalledHost")} props={{ launchedForSession: config?.sessionBar ?? false }} />
      </ViewBoundary>
    );
  }
  if (mode !== "viewer") {
    return (
      <ViewBoundary label="Velmora support">
        <Lazy load={() => import("./HostApp")} props={{ mode, server: config?.server ?? "", platform: config?.platform ?? "" }} />
      </ViewBoundary>
    );
  }
  return <ConsoleApp config={config} configError={configError} switchMode={setMode} />;
}
