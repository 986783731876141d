import { useEffect, useState } from "preact/hooks";
import { apiRequest, RECONNECTED, RECONNECTING } from "../../lib/api";
import { onEvent } from "../../lib/bridge";
import { cleanText } from "../../lib/format";
import {
  MAINTENANCE_LENGTHS, defaultMaintenanceText, lengthLabel, localInputValue, localStartIso, maintenanceShown, readMaintenance,
  reconnectDeadline, secondsLeft, type MaintenanceWindow,
} from "../../lib/notices";
import { errorText } from "../../lib/errors";
import { STANDBY_POLL_MS, lastCheckedText, readStandby, standbyCard, startPoll, type StandbyStatus } from "../../lib/colleagues";
import { Alert } from "./common";
import { useStepUp } from "./StepUp";
import { UpdatesPanel } from "./UpdatesPanel";
import { Lazy } from "../Lazy";
import { RecordingSettingsPanel, RecordingsPanel } from "./Recordings";
import { EnrollmentSettings } from "./Enrollment";
import { AiPanel, HostCleanupPanel, MicrosoftPanel, SigninScreenPanel, WorkspacePanels, type SettingsOrg } from "./Policies";
import { ScriptsPanel, type ScriptDraft } from "./Scripts";
import { PsaClientMappings } from "./Psa";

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
  const [planned, setPlanned] = useState<MaintenanceWindow | null>(null);
  useEffect(() => {
    let live = true;
    const load = () => { if (!document.hidden) apiRequest("/v1/remote/maintenance").then((r) => { if (live) setPlanned(readMaintenance(r)); }, () => {}); };
    load();
    const timer = setInterval(load, 60000);
    document.addEventListener("visibilitychange", load);
    return () => { live = false; clearInterval(timer); document.removeEventListener("visibilitychange", load); };
  }, []);
  return planned;
}

export function MaintenanceBanner({ inSession }: { inSession: boolean }) {
  const planned = useMaintenance();
  const [now, setNow] = useState(Date.now());
  useEffect(() => { const t = setInterval(() => setNow(Date.now()), 30000); return () => clearInterval(t); }, []);
  if (!planned || !maintenanceShown(planned, now)) return null;
  return (
    <div class={`info maintenance-banner ${inSession ? "in-session" : "global"}`} role="status">
      <span>{planned.message ? cleanText(planned.message, 140) : defaultMaintenanceText(planned.endsAt)}</span>
      {!inSession && <span> Sessions may briefly disconnect around this time.</span>}
    </div>
  );
}

// Settings: announce a maintenance planned, or end the one announced.
export function MaintenancePanel({ server }: { server: string }) {
  const [planned, setPlanned] = useState<MaintenanceWindow | null | undefined>(undefined);
  const [starts, setStarts] = useState(() => localInputValue(Date.now() + 3600_000));
  const [minutes, setMinutes] = useState(30);
  const [message, setMessage] = useState("");
  const [error, setError] = useState<string | undefined>(undefined);
  const stepUp = useStepUp(setError, { what: "Announcing maintenance", server });
  const load = () => apiRequest("/v1/remote/maintenance").then((r) => setPlanned(readMaintenance(r)), (e) => setError(errorText(e)));
  useEffect(() => { void load(); }, []);
  const startIso = localStartIso(starts);
  const fallback = startIso ? defaultMaintenanceText(new Date(Date.parse(startIso) + minutes * 60000).toISOString()) : "";
  const announce = () => {
    setError(undefined);
    if (!startIso) { setError("Choose when it starts."); return; }
    void stepUp.guard(async () => {
      await apiRequest("/v1/remote/maintenance", "POST", { startsAt: startIso, minutes, message: message.trim() || fallback });
      await load();
    });
  };
  const end = () => {
    setError(undefined);
    void stepUp.guard(async () => { await apiRequest("/v1/remote/maintenance", "DELETE"); await load(); });
  };
  return (
    <section class="panel settings-panel" aria-label="Planned maintenance">
      <h2>Planned maintenance</h2>
      {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
      {stepUp.panel}
      {planned === undefined ? <p>Loading…</p> : planned ? (
        <>
          <p><strong>{planned.active ? "Active" : "Announced"}:</strong> {cleanText(planned.message, 140)}</p>
          <p class="muted">{planned.announcedBy ? `Announced by ${cleanText(planned.announcedBy)}` : "Announced"}
            {planned.startsAt ? ` on ${new Date(planned.startsAt).toLocaleString()}` : ""}.</p>
          <button type="button" class="button danger" disabled={stepUp.waiting} onClick={end}>End maintenance now</button>
        </>
      ) : (
        <>
          <p class="muted">Technicians see this notice in the console and in live sessions from 30 minutes before. It is a notice only: announcing a window does not disconnect anyone or do the maintenance.</p>
          <label>Starts <input class="field" type="datetime-local" value={starts} onInput={(e) => setStarts(e.currentTarget.value)} /></label>
          <label>Length <select class="field" value={String(minutes)} onChange={(e) => setMinutes(Number(e.currentTarget.value))}>
            {MAINTENANCE_LENGTHS.map((m) => <option key={m} value={String(m)}>{lengthLabel(m)}</option>)}
          </select></label>
          <label>Message (optional) <input class="field" maxLength={140} placeholder={fallback} value={message}
            onInput={(e) => setMessage(e.currentTarget.value)} /></label>
          <p class="muted">{message.trim() || fallback}</p>
          <button type="button" class="button primary" disabled={stepUp.waiting} onClick={announce}>Announce maintenance</button>
        </>
      )}
    </section>
  );
}

// Settings: the backup server's state, asked now and every minute while the page shows.
export function BackupServerCard() {
  const [status, setStatus] = useState<StandbyStatus>({ state: "unknown" });
  const [error, setError] = useState<string | undefined>(undefined);
  useEffect(() => startPoll(async () => {
    try { setStatus(readStandby(await apiRequest("/v1/remote/standby/status"))); setError(undefined); }
    catch (e) { setError(errorText(e)); }
  }, STANDBY_POLL_MS, document), []);
  const when = (iso: string) => new Date(iso).toLocaleString();
  const card = standbyCard(status, when);
  return (
    <section class="panel system-card backup-server" aria-label="Backup server">
      <h2>Backup server</h2>
      <span class={`pill ${card.tone}`}>{card.pill}</span>
      <p>{card.text}</p>
      {card.support && <p class="muted">Contact Velmora support by e-mail if it does not start streaming again.</p>}
      <p class="muted">{lastCheckedText(status, when)}</p>
      {error && <p role="alert">{error}</p>}
    </section>
  );
}

// The settings page: the organisation's panels that this console offers so far, and a place for each still to come.
export function SettingsPage({ isAdmin, server, desktop = false, liveSessions = 0, passwordSignIn = false, newScript, org }:
  { isAdmin: boolean; server: string; desktop?: boolean; liveSessions?: number; passwordSignIn?: boolean; newScript?: ScriptDraft; org?: SettingsOrg }) {
  return (
    <div class="settings-page">
      {desktop && <UpdatesPanel liveSessions={liveSessions} />}
      {!desktop && isAdmin && <Lazy load={async () => ({ default: (await import("./Account")).ApiTokens })} props={{}} />}
      {!desktop && isAdmin && <><MicrosoftPanel /><AiPanel /></>}
      {isAdmin ? <MaintenancePanel server={server} /> : <section class="panel settings-panel"><p>Only administrators change the organisation's settings.</p></section>}
      {isAdmin && <BackupServerCard />}
      {!desktop && isAdmin && <RecordingSettingsPanel />}
      {!desktop && isAdmin && <HostCleanupPanel />}
      {desktop && <RecordingsPanel />}
      <EnrollmentSettings isAdmin={isAdmin} server={server} />
      {isAdmin && <SigninScreenPanel server={server} />}
      {isAdmin && <PsaClientMappings />}
      {isAdmin && <ScriptsPanel server={server} startWith={newScript} />}
      {!desktop && passwordSignIn && <Lazy load={async () => ({ default: (await import("./Account")).AccountSecurity })} props={{}} />}
      {org && <WorkspacePanels org={org} isAdmin={isAdmin} server={server} />}
    </div>
  );
}
