import { useEffect, useState } from "preact/hooks";
import { apiRequest, RECONNECTED, RECONNECTING } from "../../lib/api";
import { onEvent } from "../../lib/bridge";
import { cleanText } from "../../lib/format";
import { defaultMaintenanceText, maintenanceShown, readMaintenance, reconnectDeadline, secondsLeft, type MaintenanceWindow } from "../../lib/notices";

// While the server reconnects to its database: a countdown, then a check of /v1/me every second
// until a request succeeds again.
export function ServerReconnectingBanner() {
  const [deadline, setDeadline] = useState<number | undefined>(undefined);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const stopOn = onEvent(RECONNECTING, (detail) => { setDeadline(reconnectDeadline(detail, Date.now())); setNow(Date.now()); });
    const stopOff = onEvent(RECONNECTED, () => setDeadline(undefined));
    return () => { stopOn(); stopOff(); };
  }, []);
  useEffect(() => {
    if (deadline === undefined) return;
    const timer = setInterval(() => {
      const t = Date.now();
      setNow(t);
      if (t >= deadline) apiRequest("/v1/me").catch(() => { /* the next second asks again */ });
    }, 1000);
    return () => clearInterval(timer);
  }, [deadline]);
  if (deadline === undefined) return null;
  return (
    <div class="callout warn global reconnecting-banner" role="status">
      <strong>Reconnecting to the server…</strong> <span>Your screen stays as it was.</span>{" "}
      <span>Retrying automatically in {secondsLeft(deadline, now)}s.</span>
    </div>
  );
}

// The planned maintenance window: fetched now, every 60 s while the page shows and when it shows again.
function useMaintenance(): MaintenanceWindow | null {
  const [window, setWindow] = useState<MaintenanceWindow | null>(null);
  useEffect(() => {
    let live = true;
    const load = () => { if (!document.hidden) apiRequest("/v1/remote/maintenance").then((r) => { if (live) setWindow(readMaintenance(r)); }, () => {}); };
    load();
    const timer = setInterval(load, 60000);
    document.addEventListener("visibilitychange", load);
    return () => { live = false; clearInterval(timer); document.removeEventListener("visibilitychange", load); };
  }, []);
  return window;
}

export function MaintenanceBanner({ inSession }: { inSession: boolean }) {
  const window = useMaintenance();
  const [now, setNow] = useState(Date.now());
  useEffect(() => { const t = setInterval(() => setNow(Date.now()), 30000); return () => clearInterval(t); }, []);
  if (!window || !maintenanceShown(window, now)) return null;
  return (
    <div class={`info maintenance-banner ${inSession ? "in-session" : "global"}`} role="status">
      <span>{window.message ? cleanText(window.message, 140) : defaultMaintenanceText(window.endsAt)}</span>
      {!inSession && <span> Sessions may briefly disconnect around this time.</span>}
    </div>
  );
}
