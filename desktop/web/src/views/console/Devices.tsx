import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { SessionsPerDay, UsageHistory } from "./Charts";
import { ClientAuditExport } from "./Sessions";
import { ChevronRight, Laptop, Pencil, Star, X } from "lucide-preact";
import { apiRequest } from "../../lib/api";
import { invoke, isDesktop } from "../../lib/bridge";
import {
  ACCESS_LONG, FILTERS, accessMode, bootTime, connectBlocked, effectiveHost, filterLabel, hasNamesake, healthReadings,
  isOnline, listHash, listedHosts, macFix, macReadinessCsv, matchesFilter, needsFix, people, permissionState, readListHash,
  readSavedSearches, renameBlocked, renameLimit, activityQuery, canRotateKey, hostKeyText, pcKind, revokeFailure,
  rotateKeyFailure, typedConfirmMatches, nextSort, type ActivityWindow, type Chip, type Sort, type SortField,
  renameProblem, savedSearchKey, savedSearchLabel, shownPcs, viewerConnectLink, type Client, type FilterKey, type Host,
  type SavedSearch,
} from "../../lib/devices";
import { errorText } from "../../lib/errors";
import { age, cleanText, duration, plural, replacesText } from "../../lib/format";
import { write } from "../../lib/display";
import type { Actor } from "./SignIn";
import { Alert, Modal, WebsiteLink } from "./common";
import { useUserSearch } from "./Utilities";
import { useStepUp } from "./StepUp";
import { EnrolPendingPc, SetAsideList } from "./Enrollment";
import type { OpenSession } from "../../lib/session/record";
import { CommandsSection } from "./Commands";
import { recentSessions, sessionCreated } from "../../lib/connect";
import { powerReason } from "../../lib/power";
import { PowerPlace, actionsOffer, powerFacts, usePowerJob } from "./PowerPlace";
import { SystemCard } from "../session/SystemPanel";
import { RunOnPcsAction } from "./RunOnPcs";
import { SigninScreenConnect } from "./Policies";
import { MacFixSteps, organisationName } from "./MacFixSteps";
import { reportRows, reportSummary } from "../../lib/macReadiness";
import { readRecordingSettings, type RecordingMode } from "../../lib/session/recording";

interface Props {
  actor: Actor; clients: Client[]; hosts: Host[]; byId: Map<string, Host>; sessions: unknown[]; loaded: boolean;
  loadFailure?: string; client: string; setClient: (c: string) => void; pc: string; setPc: (id: string) => void;
  refreshTick: number; openConnect: (t: { hostId?: string; code?: string }) => void; setNotice: (t: string) => void;
  runAction: (a: () => Promise<void>) => Promise<void>; refresh: () => Promise<void>; busy: boolean; server: string;
  editPolicy?: (c: Client) => void; openTab?: (s: OpenSession) => void;
  tabs: readonly OpenSession[];
}

const nowSeconds = () => Math.floor(Date.now() / 1000);

// Favourites flip at once; the writes of one host reach the server in order,
// and a failed write returns the star to what the server last said.
function useFavourites(actorId: string, setError: (t: string) => void) {
  const [server, setServer] = useState<Set<string>>(new Set());
  const [local, setLocal] = useState<Set<string>>(new Set());
  const chains = useRef(new Map<string, Promise<void>>());
  const actor = useRef(actorId);
  actor.current = actorId;
  useEffect(() => {
    apiRequest<string[]>("/v1/remote/favourites").then(
      (ids) => { const s = new Set(Array.isArray(ids) ? ids : []); setServer(s); setLocal(s); },
      () => { setServer(new Set()); setLocal(new Set()); });
  }, [actorId]);
  const toggle = (host: Host) => {
    const adding = !local.has(host.id);
    setLocal((s) => { const n = new Set(s); if (adding) n.add(host.id); else n.delete(host.id); return n; });
    const who = actor.current;
    const prev = chains.current.get(host.id) ?? Promise.resolve();
    const next = prev.then(async () => {
      if (actor.current !== who) return;
      try {
        await apiRequest(`/v1/remote/favourites/${encodeURIComponent(host.id)}`, adding ? "PUT" : "DELETE");
        setServer((s) => { const n = new Set(s); if (adding) n.add(host.id); else n.delete(host.id); return n; });
      } catch (e) {
        setLocal(new Set(server));
        setError(`${host.name} could not be ${adding ? "added to" : "removed from"} your favourites: ${errorText(e)}`);
      }
    });
    chains.current.set(host.id, next);
  };
  return { favourites: local, toggle };
}

function FavouriteStar({ host, on, toggle }: { host: Host; on: boolean; toggle: (h: Host) => void }) {
  return (
    <button type="button" class={`icon-button star ${on ? "on" : ""}`} aria-pressed={on}
      aria-label={on ? `Remove ${host.name} from favourites` : `Add ${host.name} to favourites`}
      title={on ? "Remove from favourites" : "Add to favourites"}
      onClick={(e) => { e.stopPropagation(); toggle(host); }}><Star size={14} /></button>
  );
}

function HealthBadges({ host, online }: { host: Host; online: boolean }) {
  const readings = healthReadings(host);
  if (readings.length === 0) return null;
  const updated = host.inventory?.updatedAt;
  const when = updated ? age(nowSeconds() - updated) : undefined;
  const label = `Needs attention: ${readings.map((r) => r.text).join(", ")}.${!online && when ? ` Last reported ${when}.` : ""}`;
  return (
    <span class={`badges ${online ? "" : "stale"}`} role="group" aria-label={label}>
      {readings.map((r) => <span key={r.text} class={`badge ${r.tone}`}>{r.text}</span>)}
    </span>
  );
}

function hostKind(host: Host, twin: Host | undefined): string {
  if (host.pendingEnrollment && host.replaces) return replacesText(host.replaces);
  if (host.pellwin) return "Pellwin";
  if (host.integrated) return "Through Quessar";
  if (twin) return "Standalone host · Quessar too";
  return "Standalone host";
}

export function DevicesPage(p: Props) {
  const desktop = isDesktop();
  const storageKey = savedSearchKey(p.actor.tenantId, p.actor.id);
  const initial = readListHash(location.hash);
  const [filter, setFilter] = useState<FilterKey>(initial.filter);
  const [q, setQ] = useState(initial.q);
  const [code, setCode] = useState("");
  const [recent, setRecent] = useState<string[]>([]);
  const [saved, setSaved] = useState<SavedSearch[]>(() => {
    try { return readSavedSearches(localStorage.getItem(storageKey)); } catch { return []; }
  });
  const [error, setError] = useState<string | undefined>(undefined);
  const [chip, setChip] = useState<Chip | null>(null);
  const [activityWindow, setActivityWindow] = useState<ActivityWindow>("1h");
  const [sort, setSort] = useState<Sort | null>(null);
  const [activity, setActivity] = useState<{ query: string; ids: string[] } | undefined>(undefined);
  const { favourites, toggle } = useFavourites(p.actor.id, setError);
  const query = activityQuery(chip, activityWindow, sort);
  useEffect(() => {
    if (!query) return;
    let live = true;
    apiRequest<Host[]>(query).then(
      (r) => { if (live) setActivity({ query, ids: Array.isArray(r) ? r.map((h) => h.id) : [] }); },
      () => {});
    return () => { live = false; };
  }, [query, p.refreshTick]);
  const current = query && activity?.query === query ? activity.ids : undefined;
  const users = useUserSearch(q, true);
  const now = nowSeconds();

  useEffect(() => { if (initial.client) p.setClient(initial.client); }, []);
  useEffect(() => {
    apiRequest<string[]>("/v1/remote/recent").then((ids) => setRecent(Array.isArray(ids) ? ids : []), () => setRecent([]));
  }, [p.actor.id]);
  useEffect(() => {
    history.replaceState(null, "", location.pathname + location.search + listHash({ client: p.client, filter, q }));
  }, [p.client, filter, q]);
  useEffect(() => {
    const onHash = () => { const s = readListHash(location.hash); p.setClient(s.client); setFilter(s.filter); setQ(s.q); };
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, []);

  const clientMap = useMemo(() => new Map(p.clients.map((c) => [c.id, c])), [p.clients]);
  const userMatches = useMemo(() => new Map(users.map((u) => [u.hostId, u.rank])), [users]);
  const shown = shownPcs(p.hosts, p.clients, {
    client: p.client, filter, q, favourites, recentIds: recent, userMatches,
    serverOrder: sort && current ? current : undefined,
    chipIds: chip ? new Set(current ?? []) : undefined,
  }, now);
  const scope = listedHosts(p.hosts).filter((h) =>
    p.client === "" ? true : p.client === "unassigned" ? h.pendingEnrollment : h.clientId === p.client && !h.pendingEnrollment);
  const attention = scope.filter((h) => matchesFilter(h, "attention", { byId: p.byId, now, recent: new Set() })).length;
  const online = scope.filter((h) => isOnline(h, p.byId)).length;
  const chosen = p.hosts.find((h) => h.id === p.pc);
  const isSaved = saved.some((s) => s.client === p.client && s.filter === filter && s.q === q);
  const filtered = p.client !== "" || filter !== "all" || q !== "";

  const saveSearches = (list: SavedSearch[]) => { setSaved(list); write(localStorage, storageKey, JSON.stringify(list)); };

  const connectButton = (host: Host) => {
    const c = host.clientId ? clientMap.get(host.clientId) : undefined;
    if (!isOnline(host, p.byId) || host.pendingEnrollment || c?.stopped || c?.mode === "Off") return null;
    return desktop
      ? <button type="button" class="button small primary" aria-label={`Connect to ${host.name}`}
          onClick={(e) => { e.stopPropagation(); p.openConnect({ hostId: host.id }); }}>Connect</button>
      : <a class="button small primary" aria-label={`Connect to ${host.name}`} href={viewerConnectLink(host.id)}
          onClick={(e) => { e.stopPropagation(); p.setNotice("Opening Velmora on this PC. If nothing opens, install the desktop app from Downloads."); }}>Connect</a>;
  };

  const codeDigits = code.replace(/\s/g, "");
  return (
    <div class="devices">
      <div class="summary">
        <div class="tile"><span>Needs attention</span><strong>{attention}</strong><small>{attention ? "Security, updates or disk to look at" : "Nothing reported by your PCs"}</small></div>
        <div class="tile"><span>Devices online</span><strong>{online} / {scope.length}</strong><small>Ready to connect</small></div>
        <div class="tile"><span>Active sessions</span><strong>{p.sessions.filter((s) => (s as { active?: boolean })?.active).length}</strong><small>Live right now</small></div>
        <div class="tile"><span>Clients in your workspace</span><strong>{p.clients.length}</strong><small>Each PC belongs to one</small></div>
      </div>
      <div class="actions page-actions"><RunOnPcsAction server={p.server} />
        {p.actor.isAdmin && p.client && p.client !== "unassigned" && (
          <ClientAuditExport clientId={p.client} clientName={p.clients.find((c) => c.id === p.client)?.name ?? p.client} />
        )}</div>
      <SessionsPerDay clientId={p.client && p.client !== "unassigned" ? p.client : undefined} />
      <section class="join-card">
        <div><strong>Here to help someone?</strong><p class="muted">Enter their nine-digit Pellwin code to request a connection.</p></div>
        <input class="field code" aria-label="Pellwin code" placeholder="000 000 000" maxLength={11} value={code}
          onInput={(e) => setCode(e.currentTarget.value.replace(/[^\d ]/g, "").slice(0, 11))} />
        <button type="button" class="button primary" disabled={!/^\d{9}$/.test(codeDigits)}
          onClick={() => { if (desktop) { p.setPc(""); p.openConnect({ code: codeDigits }); } else p.setNotice("Open the desktop app to connect to a remote screen."); }}>Join with code</button>
      </section>
      {error && <div class="alert danger" role="alert">{error}<button type="button" class="icon-button" aria-label="Dismiss error" onClick={() => setError(undefined)}><X size={14} /></button></div>}
      <div class="filters" role="tablist" aria-label="Device filters">
        {FILTERS.map((f) => (
          <button type="button" role="tab" key={f} aria-selected={filter === f} class={`chip ${filter === f ? "current" : ""}`}
            onClick={() => setFilter(f)}>{filterLabel(f, attention)}</button>
        ))}
      </div>
      <div class="filters" role="group" aria-label="Recent activity">
        {(["installed", "rebooted", "online"] as Chip[]).map((c) => (
          <button type="button" key={c} class={`chip ${chip === c ? "current" : ""}`} aria-pressed={chip === c}
            onClick={() => setChip(chip === c ? null : c)}>
            {c === "installed" ? "Installed" : c === "rebooted" ? "Rebooted" : "Recently online"} &lt; {({ "1h": "1 hour", "24h": "24 hours", "7d": "7 days" })[activityWindow]}
          </button>
        ))}
        <select class="field" aria-label="Time window for Installed, Rebooted and Recently online" value={activityWindow}
          onChange={(e) => setActivityWindow(e.currentTarget.value as ActivityWindow)}>
          <option value="1h">1 hour</option><option value="24h">24 hours</option><option value="7d">7 days</option>
        </select>
      </div>
      <div class="search-row">
        <input class="field" type="search" aria-label="Search devices" placeholder="Search devices or users…" value={q}
          onInput={(e) => setQ(e.currentTarget.value)} />
        {filtered && !isSaved && <button type="button" class="button" onClick={() => saveSearches([...saved, { client: p.client, filter, q }])}>Save search</button>}
        {saved.map((s, i) => {
          const label = savedSearchLabel(s, p.clients);
          return (
            <span class="saved" key={`${label}-${i}`}>
              <button type="button" class="chip" onClick={() => { p.setClient(s.client); setFilter(s.filter); setQ(s.q); }}>{label}</button>
              <button type="button" class="icon-button" aria-label={`Remove saved search ${label}`} onClick={() => saveSearches(saved.filter((_, j) => j !== i))}><X size={12} /></button>
            </span>
          );
        })}
      </div>
      {desktop && filter === "recently-connected" && (
        <RecentSessions sessions={p.sessions} hosts={p.hosts} reconnect={(hostId) => p.openConnect({ hostId })} />
      )}
      <div class="devices-body">
        <div class="table-wrap">
          {filter === "macReadiness" ? (
            <MacReadiness macs={shown} byId={p.byId} now={now} clientName={p.client === "" ? undefined : clientMap.get(p.client)?.name ?? (p.client === "unassigned" ? "Unassigned" : undefined)}
              choose={p.setPc} clients={clientMap} server={p.server} setError={setError} />
          ) : shown.length === 0 ? (
            <EmptyState loaded={p.loaded} loadFailure={p.loadFailure} unassigned={p.client === "unassigned"} filtered={filtered || filter !== "all"}
              anyHosts={listedHosts(p.hosts).length > 0} clients={p.clients.length} />
          ) : (
            <table class="device-table">
              <thead><tr><th>Device</th><th>Status</th><th>Signed in</th><SortHeader field="uptime" label="Uptime" sort={sort} setSort={setSort} /><SortHeader field="lastBoot" label="Last boot" sort={sort} setSort={setSort} /><th>Client</th><th>Access</th><th><span class="sr-only">Actions</span></th></tr></thead>
              <tbody>
                {shown.map((h) => {
                  const on = isOnline(h, p.byId);
                  const twin = h.samePcAs ? p.byId.get(h.samePcAs) : undefined;
                  const c = h.clientId ? clientMap.get(h.clientId) : undefined;
                  const boot = bootTime(h);
                  const who = people(h);
                  const os = h.inventory?.data?.os;
                  const mode = accessMode(h, c);
                  return (
                    <tr key={h.id} class={p.pc === h.id ? "chosen" : ""} onClick={() => p.setPc(h.id)}>
                      <td>
                        <Laptop size={16} class={on ? "online" : "offline"} aria-hidden="true" />{" "}
                        <button type="button" class="text-button name" onClick={(e) => { e.stopPropagation(); p.setPc(h.id); }}>{cleanText(h.name)}</button>
                        <FavouriteStar host={h} on={favourites.has(h.id)} toggle={toggle} />
                        {(h.realName || hasNamesake(h, p.hosts)) && (
                          <small class="real-name" title="The computer's own name">{h.realName ?? h.name}{hasNamesake(h, p.hosts) ? ` · ${h.id.slice(-6)}` : ""}</small>
                        )}
                        <small class="muted block">{hostKind(h, twin)}{os?.edition ? ` · ${os.edition}${os.version ? ` ${os.version}` : ""}` : ""}</small>
                        <HealthBadges host={h} online={on} />
                        <MacFixSteps host={h} client={c} online={on} server={p.server} setError={setError} />
                      </td>
                      <td>{on ? "Online" : "Offline"}{on && boot ? ` · up ${duration(now - boot)}` : !on && h.lastSeen ? ` · seen ${duration(now - h.lastSeen)} ago` : ""}
                        {h.lastConnection?.technicianName && h.lastConnection.at && (
                          <small class="block muted">Last connected: {cleanText(h.lastConnection.technicianName)}, {duration(now - h.lastConnection.at)} ago</small>)}
                      </td>
                      <td title={who.length ? `${on ? "Signed in" : "Last seen signed in"}: ${who.join(", ")}` : undefined}>
                        {who.length ? `${who[0]}${who.length > 1 ? ` +${who.length - 1}` : ""}` : on ? "No one" : "—"}</td>
                      <td>{on && boot ? duration(now - boot) : "—"}</td>
                      <td>{boot ? `${duration(now - boot)} ago` : "—"}</td>
                      <td>{h.pendingEnrollment ? "Unassigned" : c?.name ?? "Unknown client"}</td>
                      <td><span class={`pill ${c?.stopped ? "danger" : ""}`}>{mode}</span></td>
                      <td class="row-actions">{connectButton(h)}
                        <button type="button" class="icon-button" aria-label={`View ${h.name}`} onClick={(e) => { e.stopPropagation(); p.setPc(h.id); }}><ChevronRight size={16} /></button></td>
                    </tr>
                  );
                })}
              </tbody>
              <tfoot><tr><td colSpan={8}>{plural(shown.length, "device", "devices")} · Updates automatically while shown</td></tr></tfoot>
            </table>
          )}
          {p.client === "unassigned" && filter !== "macReadiness" && <SetAsideList />}
        </div>
        {chosen && <DeviceDetails {...p} host={chosen} owner={chosen.clientId ? clientMap.get(chosen.clientId) : undefined}
          favourite={favourites.has(chosen.id)} toggleFavourite={toggle} setError={setError} />}
      </div>
      {chosen && chosen.installed && !chosen.pendingEnrollment && !chosen.pellwin && <UsageHistory key={chosen.id} hostId={chosen.id} />}
    </div>
  );
}

function HostKey(p: Props & { host: Host; setError: (t: string) => void }) {
  const desktop = isDesktop();
  const { host } = p;
  const [asking, setAsking] = useState(false);
  const rotate = () => p.runAction(async () => {
    setAsking(false);
    try { await apiRequest(`/v1/remote/hosts/${encodeURIComponent(host.id)}/rotate-key`, "POST", {}); }
    catch (e) { throw new Error(rotateKeyFailure(e) ?? errorText(e)); }
    p.setNotice(`${host.name} will replace its Host key when no session is open (within a minute if it is online). Its credential is replaced too.`);
    await p.refresh();
  });
  return (
    <section>
      <h3>Host key</h3>
      <p>{hostKeyText(host, (t) => new Date(t * 1000).toLocaleDateString())}</p>
      <button type="button" class="button" disabled={desktop || host.keyRotationRequested || !canRotateKey(host) || p.busy}
        onClick={() => setAsking(true)}>Rotate host key</button>
      {desktop && <WebsiteLink page="devices" />}
      {asking && (
        <Modal title="Rotate host key" onClose={() => setAsking(false)}>
          <p>Replace {host.name}'s Host key now? Its credential is replaced too, and an open session to it must end first.</p>
          <div class="actions"><button type="button" class="button" data-autofocus onClick={() => setAsking(false)}>Cancel</button>
            <button type="button" class="button danger" onClick={() => void rotate()}>Rotate host key</button></div>
        </Modal>
      )}
    </section>
  );
}

function RemoveHost(p: Props & { host: Host; setError: (t: string) => void }) {
  const desktop = isDesktop();
  const { host } = p;
  const what = pcKind(host);
  const [open, setOpen] = useState(false);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | undefined>(undefined);
  const stepUp = useStepUp(setError, { what: "Changing client settings and enrolling PCs from the Viewer", server: p.server });
  const revoke = (e: Event) => {
    e.preventDefault();
    setError(undefined);
    void stepUp.guard(async () => {
      try { await apiRequest(`/v1/remote/hosts/${encodeURIComponent(host.id)}/revoke`, "POST", {}); }
      catch (x) { const known = revokeFailure(x); if (known) throw new Error(known); throw x; }
      setOpen(false); p.setPc("");
      p.setNotice(`${host.name} was revoked. Reinstall or re-enroll it before supporting it again.`);
      await p.refresh();
    });
  };
  return (
    <section>
      <h3>Remove this {what}</h3>
      <p class="hint">Revoke a {what} you no longer support; one that is out of contact is removed the same way.</p>
      <button type="button" class="button danger" disabled={desktop} onClick={() => { setTyped(""); setOpen(true); }}>Revoke this {what}</button>
      {desktop && <WebsiteLink page="devices" />}
      {open && (
        <Modal title={`Revoke ${host.name || `this ${what}`}?`} onClose={() => setOpen(false)}>
          <form class="stack" onSubmit={revoke}>
            {stepUp.panel}
            <div class="alert danger" role="alert">{host.name || `This ${what}`} will be disconnected now and its credential retired. This cannot be undone.</div>
            <p>To support this PC again, reinstall the Host or enroll it again with a new enrollment, then approve it like a new device. Pellwin keeps working on it with a new code.</p>
            <label class="label">Type REVOKE to confirm<input class="field" value={typed} disabled={stepUp.waiting} onInput={(e) => setTyped(e.currentTarget.value)} /></label>
            {error && <Alert text={error} />}
            <div class="actions">
              <button type="button" class="button" onClick={() => setOpen(false)}>Cancel</button>
              <button type="submit" class="button danger" disabled={!typedConfirmMatches(typed, "REVOKE") || stepUp.waiting || stepUp.sending}>Revoke this {what}</button>
            </div>
          </form>
        </Modal>
      )}
    </section>
  );
}

function SortHeader({ field, label, sort, setSort }: { field: SortField; label: string; sort: Sort | null; setSort: (s: Sort | null) => void }) {
  const mine = sort?.field === field ? sort.dir : undefined;
  return (
    <th aria-sort={mine === "desc" ? "descending" : mine === "asc" ? "ascending" : "none"}>
      <button type="button" class="text-button" onClick={() => setSort(nextSort(sort, field))}>
        {label}{mine === "desc" ? " ↓" : mine === "asc" ? " ↑" : ""}
      </button>
    </th>
  );
}

function RecentSessions({ sessions, hosts, reconnect }: { sessions: unknown[]; hosts: Host[]; reconnect: (hostId: string) => void }) {
  const recent = recentSessions(sessions);
  if (recent.length === 0) return null;
  return (
    <section class="panel" aria-label="Recent sessions">
      <h2>Recent sessions</h2>
      <ul class="plain">
        {recent.map((s) => {
          const pc = hosts.find((h) => h.id === s.hostId)?.name ?? s.hostName;
          const created = sessionCreated(s);
          const at = created === undefined ? undefined : new Date(created);
          return (
            <li key={s.id} class="inline">
              <strong>{cleanText(pc) || "Support session"}</strong> <span class="muted">{cleanText(s.reason)}</span>
              {at && <span class="muted">{at.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" })}</span>}
              <button type="button" class="button small" aria-label={`Reconnect to ${cleanText(pc) || "this PC"}`} disabled={!s.hostId}
                onClick={() => s.hostId && reconnect(s.hostId)}>Reconnect</button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function MacReadiness({ macs, byId, now, clientName, choose, clients, server, setError }:
  { macs: Host[]; byId: Map<string, Host>; now: number; clientName?: string; choose: (id: string) => void;
    clients: Map<string, Client>; server: string; setError: (text: string) => void }) {
  if (macs.length === 0) {
    return <div class="empty">{clientName ? `No Macs enrolled for ${clientName}. Add one with a Mac deployment key in Add host.` : "No Macs enrolled. Add one with a Mac deployment key in Add host."}</div>;
  }
  const rows = macs.map((m) => ({ m, online: isOnline(m, byId), fix: macFix(m, isOnline(m, byId), now) }));
  const needing = rows.filter((r) => needsFix(r.fix)).length;
  const download = () => {
    const blob = new Blob([macReadinessCsv(macs, byId, now)], { type: "text/csv;charset=utf-8" });
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = `mac-readiness-${new Date().toISOString().slice(0, 10)}.csv`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 0);
  };
  return (
    <section class="mac-readiness">
      <header class="inline">
        <strong>{needing === 0 ? `All ${macs.length} Macs ready` : `${needing} of ${macs.length} Macs need something fixed`}</strong>
        <button type="button" class="button small" onClick={download}>Download CSV</button>
        <button type="button" class="button small" aria-label={`Print readiness report for ${clientName ?? "all clients"}`} onClick={() => window.print()}>Print report</button>
      </header>
      <table class="device-table">
        <thead><tr><th>Mac</th><th>Screen Recording</th><th>Accessibility</th><th>macOS</th><th>Host</th><th>Last seen</th><th>Fix</th></tr></thead>
        <tbody>
          {rows.map(({ m, online, fix }) => (
            <tr key={m.id}>
              <td><button type="button" class="text-button" onClick={() => choose(m.id)}>{cleanText(m.name)}</button></td>
              <td>{permissionState(m.inventory?.data?.permissions?.screenRecording)}</td>
              <td>{permissionState(m.inventory?.data?.permissions?.accessibility)}</td>
              <td>{m.inventory?.data?.os?.version ?? ""}</td>
              <td class={m.behind ? "out-of-date" : ""}>{m.hostVersion ?? ""}</td>
              <td>{online ? "Now" : m.lastSeen ? age(now - m.lastSeen) : ""}</td>
              <td>{fix}<MacFixSteps host={m} client={m.clientId ? clients.get(m.clientId) : undefined} online={online} server={server} setError={setError} /></td>
            </tr>
          ))}
        </tbody>
      </table>
      <ReadinessReport macs={macs} byId={byId} now={now} clientName={clientName} />
    </section>
  );
}

// The readiness report as printed: for the people the PCs belong to, in plain words.
function ReadinessReport({ macs, byId, now, clientName }: { macs: Host[]; byId: Map<string, Host>; now: number; clientName?: string }) {
  const [organisation, setOrganisation] = useState("");
  useEffect(() => { void organisationName().then(setOrganisation); }, []);
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  const rows = reportRows(macs, (h) => isOnline(h, byId), now, (t) => new Date(t).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }));
  return (
    <section class="print-report">
      {organisation && <h1>{organisation}</h1>}
      <h2>Mac readiness for {clientName ?? "all clients"}</h2>
      <p>Printed {new Date().toLocaleString(undefined, { dateStyle: "long", timeStyle: "short" })} {zone}</p>
      <p><strong>{reportSummary(macs.map((m) => macFix(m, isOnline(m, byId), now)))}</strong></p>
      <table>
        <thead><tr><th>Mac</th><th>Screen Recording</th><th>Accessibility</th><th>macOS</th><th>Last seen ({zone})</th><th>What's needed</th></tr></thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i}><td>{cleanText(r.mac)}</td><td>{r.screenRecording}</td><td>{r.accessibility}</td><td>{r.macOs}</td><td>{r.lastSeen}</td><td>{r.needed}</td></tr>
          ))}
        </tbody>
      </table>
      <footer>{organisation && <span>Prepared by {organisation}</span>} <span>Velmora by Caldrith</span></footer>
    </section>
  );
}

// The organisation's recording mode, once it is known: the program's own settings in the desktop
// program, the server's in a browser.
function useRecordingMode(): RecordingMode | undefined {
  const [mode, setMode] = useState<RecordingMode | undefined>(undefined);
  useEffect(() => {
    let live = true;
    const known = (v: unknown) => (v === "always" || v === "optional" || v === "off" ? v : undefined);
    const asked = isDesktop() ? invoke("recording_settings", {}).then((v) => readRecordingSettings(v).mode)
      : apiRequest<{ mode?: unknown }>("/v1/remote/recording").then((v) => known(v?.mode));
    asked.then((m) => { if (live) setMode(m); }, () => {});
    return () => { live = false; };
  }, []);
  return mode;
}
const RECORDING_FACT: Record<RecordingMode, string> = { always: "Every session", optional: "When the technician starts it", off: "Off" };

function EmptyState({ loaded, loadFailure, unassigned, filtered, anyHosts, clients }:
  { loaded: boolean; loadFailure?: string; unassigned: boolean; filtered: boolean; anyHosts: boolean; clients: number }) {
  if (!loaded) {
    return loadFailure
      ? <div class="empty"><strong>Devices could not be loaded</strong><p>{loadFailure} Velmora tries again automatically; check the connection to the server.</p></div>
      : <div class="empty">Loading…</div>;
  }
  if (unassigned) return <div class="empty"><strong>Nothing waiting to be assigned</strong><p>A PC installed with the Host waits here until you enroll it into a client.</p></div>;
  if (anyHosts || filtered) return <div class="empty"><strong>No matching devices</strong><p>Try another search or client filter.</p></div>;
  return (
    <div class="empty"><strong>Your workspace starts here</strong>
      <p>{clients ? "Enroll a computer for regular access, or invite someone to Pellwin." : "Create your first client, then add the computers you look after."}</p></div>
  );
}

function DeviceDetails(p: Props & { host: Host; owner?: Client; favourite: boolean; toggleFavourite: (h: Host) => void; setError: (t: string) => void }) {
  const desktop = isDesktop();
  const { host, owner: client } = p;
  const online = isOnline(host, p.byId);
  const effective = effectiveHost(host, p.byId);
  const block = connectBlocked(host, client, p.byId);
  const who = people(host);
  const [naming, setNaming] = useState(false);
  const [displayName, setDisplayName] = useState(host.realName ? host.name : "");
  const [renaming, setRenaming] = useState(false);
  const [newName, setNewName] = useState("");
  const [touched, setTouched] = useState(false);
  const [waking, setWaking] = useState(false);
  const [place, setPlace] = useState<"details" | "power">("details");
  const jobs = usePowerJob(effective.id);
  const actions = actionsOffer(effective, client, online, jobs);
  useEffect(() => { setPlace("details"); }, [host.id]);
  const renameBlock = renameBlocked(host);
  const problem = renameProblem(newName, host);
  const attended = host.pellwin || host.pendingEnrollment;
  const rename = host.rename;
  const recording = useRecordingMode();
  const twin = host.samePcAs ? p.byId.get(host.samePcAs) : undefined;
  const hostSessions = (p.sessions as { hostId?: string; technicianName?: string; created?: unknown; state?: string }[])
    .filter((s) => s?.hostId === host.id).slice(0, 3);

  const saveName = (name: string) => p.runAction(async () => {
    try { await apiRequest(`/v1/remote/hosts/${encodeURIComponent(host.id)}/display-name`, "PUT", { name }); }
    catch (e) { throw new Error(`The display name could not be saved: ${errorText(e)}`); }
    setNaming(false); await p.refresh();
  });
  const stepUp = useStepUp((t) => p.setError(`The PC could not be renamed: ${t}`), { what: "Renaming a PC", server: p.server });
  const submitRename = (e: Event) => {
    e.preventDefault(); setTouched(true);
    if (problem) return;
    void stepUp.guard(async () => {
      await apiRequest(`/v1/remote/hosts/${encodeURIComponent(host.id)}/rename`, "POST", { name: newName });
      setRenaming(false); await p.refresh();
    });
  };
  const wake = () => {
    setWaking(true);
    void p.runAction(async () => {
      try {
        const r = await apiRequest<{ through?: string }>(`/v1/remote/hosts/${encodeURIComponent(host.id)}/wake`, "POST", {});
        p.setNotice(`Wake-up sent through ${cleanText(r?.through)}. ${host.name} shows as online once Windows has started, if its network adapter allows Wake-on-LAN.`);
      } catch (x) { throw new Error(`${host.name} could not be woken: ${errorText(x)}`); }
    }).finally(() => setWaking(false));
  };
  const renameStatus = rename && ({
    pending: `Rename to ${rename.newName} waits for the PC to check in`,
    accepted: `The PC is renaming itself to ${rename.newName}`,
    renamed: `Renamed to ${rename.newName}; takes effect when the PC restarts`,
    applied: `Renamed to ${rename.newName}`,
    failed: `The rename to ${rename.newName} failed: ${rename.detail ? cleanText(rename.detail) : "the PC did not report back"}`,
    expired: `The rename to ${rename.newName} expired: the PC did not check in within 7 days`,
  } as Record<string, string>)[rename.state];

  return (
    <aside class="details" aria-label={`Details of ${host.name}`}>
      <header class="details-head">
        <Laptop size={20} aria-hidden="true" />
        <h2>{cleanText(host.name)}</h2>
        <FavouriteStar host={host} on={p.favourite} toggle={p.toggleFavourite} />
        <button type="button" class="icon-button" aria-label={host.realName ? "Change display name" : "Add a display name"} onClick={() => setNaming(!naming)}><Pencil size={14} /></button>
        <button type="button" class="icon-button" aria-label="Close device details" onClick={() => p.setPc("")}><X size={16} /></button>
      </header>
      {host.realName && <small class="real-name" title="The computer's own name">{host.realName}</small>}
      <p class="muted">{who.length ? `${who[0]}${who.length > 1 ? ` +${who.length - 1}` : ""}${online ? "" : " · when last seen"}` : "No one signed in"}</p>
      <p>{client?.name ?? (host.pendingEnrollment ? "Unassigned" : "Unknown client")} · {online ? (effective.id !== host.id ? "Online through Quessar" : "Online") : `Last seen ${host.lastSeen ? new Date(host.lastSeen * 1000).toLocaleString() : "never"}`}</p>
      {naming && (
        <form class="stack" onSubmit={(e) => { e.preventDefault(); void saveName(displayName.trim()); }}>
          <label class="label">Display name<input class="field" placeholder={host.realName ?? host.name} value={displayName} onInput={(e) => setDisplayName(e.currentTarget.value)} /></label>
          <p class="hint">Shown to technicians only. The PC keeps its computer name, {host.realName ?? host.name}.</p>
          <div class="actions"><button type="submit" class="button primary" disabled={p.busy}>Save</button>
            {host.realName && <button type="button" class="button" onClick={() => void saveName("")}>Clear</button>}
            <button type="button" class="button" onClick={() => setNaming(false)}>Cancel</button></div>
        </form>
      )}
      <div class="connect-row">
        {desktop || block
          ? <button type="button" class="button primary" disabled={Boolean(block)} aria-describedby={block ? "connect-blocked" : undefined}
              onClick={() => p.openConnect({ hostId: host.id })}>{attended ? "Connect with code" : "Connect"}</button>
          : <a class="button primary" href={viewerConnectLink(host.id)}>{attended ? "Connect with code" : "Connect"}</a>}
        {block && <p id="connect-blocked" class="hint">{block}</p>}
      </div>
      {p.openTab && <SigninScreenConnect host={host} blocked={Boolean(block)} server={p.server} open={p.openTab} />}
      {actions.offered && (
        <button type="button" class="button" aria-pressed={place === "power"}
          aria-label={actions.badge ? "Actions, a job is scheduled" : "Actions"}
          title={actions.badge ? `Scheduled: ${cleanText(actions.badge)}` : "Power and scheduled updates"}
          onClick={() => setPlace(place === "power" ? "details" : "power")}>
          Actions{actions.badge && <span class="badge warning" aria-hidden="true">1</span>}
        </button>
      )}
      {online && !actions.offered && !effective.pellwin && <p class="hint">{powerReason(powerFacts(effective, client), "restart")}</p>}
      {place === "power" && actions.offered && (
        <>
          <h3>Power &amp; updates</h3>
          <PowerPlace actor={p.actor} host={effective} client={client} online={online} jobs={jobs} setNotice={p.setNotice} refresh={p.refresh} />
        </>
      )}
      {renameStatus && <p class={rename?.state === "failed" || rename?.state === "expired" ? "alert warning" : "hint"}>{renameStatus}</p>}
      {p.actor.isAdmin && rename?.state !== "pending" && rename?.state !== "accepted" && (
        <div>
          <button type="button" class="button" disabled={Boolean(renameBlock)} onClick={() => setRenaming(true)}>Rename computer…</button>
          {renameBlock && <p class="hint">{renameBlock}</p>}
          {renaming && !renameBlock && (
            <form class="stack" onSubmit={submitRename} aria-label="Rename computer">
              {stepUp.panel}
              <label class="label">New computer name<input class="field" maxLength={renameLimit(host)} value={newName} disabled={stepUp.waiting}
                onInput={(e) => { setNewName(e.currentTarget.value); setTouched(true); }} /></label>
              {touched && problem && <p class="field-error">{problem}</p>}
              <p class="hint">Up to {renameLimit(host)} letters A to Z, digits and hyphens; not only digits, and no hyphen first or last. The new name takes effect when the PC restarts.</p>
              <div class="actions"><button type="submit" class="button primary" disabled={p.busy || stepUp.waiting}>Rename</button>
                <button type="button" class="button" onClick={() => setRenaming(false)}>Cancel</button></div>
            </form>
          )}
        </div>
      )}
      {!online && !attended && (
        <button type="button" class="button" disabled={waking} title="Another PC of this client, online on the same network, sends the Wake-on-LAN packet"
          onClick={wake}>{waking ? "Sending wake-up…" : "Wake up"}</button>
      )}
      {host.pendingEnrollment && p.actor.isAdmin && <EnrolPendingPc host={host} clients={p.clients} byId={p.byId} tabs={p.tabs} server={p.server}
        setNotice={p.setNotice} refresh={p.refresh} />}
      {host.pendingEnrollment && <p class="hint">Not enrolled yet, so a code is needed. On the PC, open Start, then Velmora Host, for its code. Enroll it into a client to connect without one.</p>}
      {host.pellwin && <p class="hint">Ask the user for their Pellwin code.</p>}
      {twin && (
        <section aria-label="Connections">
          <h3>Connections</h3>
          <p class="hint">This PC has the standalone Velmora Host and Quessar’s. It is listed once; Connect goes through Quessar’s Host when it is online, otherwise the standalone one.</p>
          <ul class="plain">
            {[host, twin].map((r) => {
              const c = r.clientId ? p.clients.find((x) => x.id === r.clientId) : undefined;
              return (
                <li key={r.id}>{[r.integrated ? "Quessar" : "Standalone Host",
                  r.online ? "Online" : `Last seen ${r.lastSeen ? new Date(r.lastSeen * 1000).toLocaleString() : "never"}`,
                  r.hostVersion ?? "", c?.name ?? (r.pendingEnrollment ? "Unassigned" : "")].filter(Boolean).join(" · ")}</li>
              );
            })}
          </ul>
        </section>
      )}
      {host.inventory !== undefined && (
        <SystemCard report={{ data: (host.inventory?.data as Record<string, unknown> | undefined) ?? null, updatedAt: host.inventory?.updatedAt, online, publicIp: host.inventory?.publicIp }} />
      )}
      <h3>Displays</h3>
      {host.screens?.length ? <ol class="screens">{host.screens.map((_, i) => <li key={i}>{i + 1}</li>)}</ol> : <p class="muted">No display information yet</p>}
      <dl class="facts">
        <dt>Host</dt><dd>{host.pellwin ? "Pellwin" : host.integrated ? "Quessar" : "Standalone"}{host.hostVersion ? ` ${host.hostVersion}` : ""}</dd>
        {host.encoder && <><dt>Capture</dt><dd>{host.encoder}</dd></>}
        <dt>Consent</dt><dd>{ACCESS_LONG[accessMode(host, client)]}</dd>
        {recording && <><dt>Recording</dt><dd>{RECORDING_FACT[recording]}</dd></>}
      </dl>
      <CommandsSection host={host} client={client} online={online} server={p.server} isAdmin={p.actor.isAdmin} />
      <h3>Client policy</h3>
      <p>{client?.stopped ? "Remote access is stopped." : "Permissions are checked on the host before each operation."}</p>
      {client && p.editPolicy && (
        <button type="button" class="button" disabled={!p.actor.isAdmin} onClick={() => p.editPolicy?.(client)}
          title={p.actor.isAdmin ? undefined : "Only administrators can change client policy"}>Manage policy</button>
      )}
      {p.actor.isAdmin && host.installed && !host.pellwin && <HostKey {...p} host={host} />}
      {p.actor.isAdmin && <RemoveHost {...p} host={host} />}
      <h3>Recent sessions</h3>
      {hostSessions.length ? (
        <ul class="plain">{hostSessions.map((s, i) => {
          const at = sessionCreated(s);
          return <li key={i}>{cleanText(s.technicianName)} · {at === undefined ? "" : new Date(at).toLocaleString()} <span class="pill">{s.state}</span></li>;
        })}</ul>
      ) : <p class="muted">{p.loaded ? "No sessions yet" : "Loading…"}</p>}
    </aside>
  );
}
