import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ExternalLink, LogOut, Monitor, Moon, PanelTop, RefreshCw, Search, Shield, Sun, X } from "lucide-preact";
import { apiRequest, SIGNED_OUT } from "../../lib/api";
import { invoke, isDesktop, listen, onEvent, emit } from "../../lib/bridge";
import { launchTaker, hasInput, type LaunchRecord } from "../../lib/connect";
import { pollDelay, signOutQuestion, quitQuestion, readWebsiteConfig } from "../../lib/console";
import { applyDisplayNames, index, listedHosts, isOnline, type Client, type Host } from "../../lib/devices";
import { nextTheme, setThemeChoice, themeChoice, watchTheme, write, type ThemeChoice } from "../../lib/display";
import { errorText, hasStatus, isDatabaseUnavailable } from "../../lib/errors";
import { byName, cleanText } from "../../lib/format";
import { PAGES, initialPage, signInDialogOpens, type PageKey } from "../../lib/route";
import { addBreadcrumb, forwardCrashReports } from "../../lib/reports";
import { Alert, Brand, Modal, PageHeading, WebsiteLink } from "./common";
import { FeedbackButton } from "./Feedback";
import { ViewBoundary } from "../ViewBoundary";
import SessionView from "../session/SessionView";
import { SessionNotices, services } from "../session/Notices";
import { openSameSession } from "../../lib/session/reconnect";
import { placementKey, popoutPlacement } from "../../lib/session/placement";
import { firstScreenSize } from "../../lib/session/layout";
import { gaveUp, rebootRequested, restartRequested, sessionEnded, sessionReady, stopped, userRestartRequested, type OpenSession } from "../../lib/session/record";
import type { RemoteScreen } from "../../lib/session/layout";
import { DesktopSignIn, HomePage, BrowserSignIn, type Actor, type WebsiteConfig } from "./SignIn";
import { DevicesPage } from "./Devices";
import { AuditPage, LiveSessionsPage, SessionsPage } from "./Sessions";
import { MaintenanceBanner, ServerReconnectingBanner, SettingsPage } from "./ServerNotices";
import { SessionInvitations } from "./Colleagues";
import { DownloadsPage } from "./Downloads";
import { SharePellwinDialog, focusDeploymentKeys } from "./Enrollment";
import { ApprovalsPage, ConnectDialog, LaunchConfirm } from "./Connect";
import { ClientPolicyDialog, CreateClientDialog, EmergencyStopDialog, RemoveClientDialog } from "./Policies";
import { Plus } from "lucide-preact";
import { NEW_LIBRARY_SCRIPT, recheckCommands } from "./Commands";
import type { ScriptDraft } from "./Scripts";
import { AlertsBell, CommandPalette, ShortcutsDialog, UpdateBanner, UpdateNotice, WhatsNewButton, WhatsNewDialog, usePaletteKeys } from "./Utilities";

export interface Configuration {
  server: string; mode: string; development: boolean; sessionBar: boolean; shareScreen: boolean; platform: string;
}

export type { OpenSession };

export const websiteOnly = isDesktop();

const NAV: Record<PageKey, { label: string; eyebrow: string; title: string; subtitle: string }> = {
  "devices": { label: "Devices", eyebrow: "YOUR REMOTE WORKSPACE", title: "All devices", subtitle: "The right connection. Right when you need it." },
  "live-sessions": { label: "Live sessions", eyebrow: "WHO IS CONNECTED NOW", title: "Live sessions", subtitle: "Sessions that are open right now, and who is in them." },
  "sessions": { label: "Sessions", eyebrow: "EVERY CONNECTION, IN CONTEXT", title: "Sessions", subtitle: "Review recent support and keep track of live connections." },
  "scripts": { label: "Scripts", eyebrow: "FIXES YOU CAN RUN", title: "Scripts", subtitle: "Run a saved fix on one PC or many. Every change and every run is recorded." },
  "audit": { label: "Audit trail", eyebrow: "ACCOUNTABILITY BUILT IN", title: "Audit trail", subtitle: "A tamper-evident record of remote access and policy changes." },
  "approvals": { label: "Approvals", eyebrow: "TECHNICIAN ACCESS", title: "Approvals", subtitle: "Approve Viewers and manage technician sign-ins." },
  "downloads": { label: "Downloads", eyebrow: "READY TO CONNECT", title: "Downloads", subtitle: "Install your tools or copy a download link for a client." },
  "settings": { label: "Settings", eyebrow: "WORKSPACE PREFERENCES", title: "Settings", subtitle: "Manage how this workspace connects and who it supports." },
};

function lastOrganisation(): string | null {
  try { return localStorage.getItem("tarnis.lastOrganisation"); } catch { return null; }
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export default function ConsoleApp({ config, configError, switchMode }:
  { config?: Configuration; configError?: string; switchMode: (mode: string) => void }) {
  const desktop = isDesktop();
  const [site, setSite] = useState<WebsiteConfig | undefined>(undefined);
  const [server, setServer] = useState(config?.server ?? "");
  const [actor, setActor] = useState<Actor | null>(null);
  const [starting, setStarting] = useState(true);
  const [page, setPage] = useState<PageKey>(() => initialPage(location.pathname, location.search));
  const [loginOpen, setLoginOpen] = useState(() => !desktop && signInDialogOpens(location.pathname, location.search, location.hash));
  const [pageError, setPageError] = useState<string | undefined>(configError);
  useEffect(() => { addBreadcrumb(`page-${page}`); }, [page]);
  // The program's stored crash reports go to the server once someone is signed in.
  useEffect(() => { if (actor) void forwardCrashReports(); }, [actor]);
  const [errorStatus, setErrorStatus] = useState<number | undefined>(undefined);
  const [notice, setNotice] = useState<string | undefined>(undefined);
  const [clients, setClients] = useState<Client[]>([]);
  const [hosts, setHosts] = useState<Host[]>([]);
  const [sessions, setSessions] = useState<unknown[]>([]);
  const [loaded, setLoaded] = useState({ workspace: false, sessions: false });
  const [loadFailure, setLoadFailure] = useState<string | undefined>(undefined);
  const [client, setClient] = useState("");
  const [clientSearch, setClientSearch] = useState("");
  const [pc, setPc] = useState("");
  const [tabs, setTabs] = useState<OpenSession[]>([]);
  const [active, setActive] = useState("");
  const [connect, setConnect] = useState<{ hostId?: string; code?: string } | null>(null);
  const [queue, setQueue] = useState<LaunchRecord[]>([]);
  const [connectLink, setConnectLink] = useState<string | undefined>(undefined);
  const [palette, setPalette] = useState(false);
  const [shortcuts, setShortcuts] = useState(false);
  const [sharing, setSharing] = useState(false);
  // The administration dialogs of clients: creating one, its policy, the emergency stop, removing one.
  const [creating, setCreating] = useState(false);
  const [policyFor, setPolicyFor] = useState<Client | null>(null);
  const [stopping, setStopping] = useState(false);
  const [removing, setRemoving] = useState<Client | null>(null);
  // A command saved as a library script opens the settings' script library with it.
  const [newScript, setNewScript] = useState<ScriptDraft | undefined>(undefined);
  useEffect(() => {
    const open = (e: Event) => { setNewScript((e as CustomEvent<ScriptDraft>).detail); setPage("settings"); setActive(""); };
    window.addEventListener(NEW_LIBRARY_SCRIPT, open);
    return () => window.removeEventListener(NEW_LIBRARY_SCRIPT, open);
  }, []);
  useEffect(() => { if (page !== "settings") setNewScript(undefined); }, [page]);
  // Whether commands are on is asked again for every sign-in.
  useEffect(() => { if (actor) void recheckCommands(); }, [actor?.id]);
  const [whatsNew, setWhatsNew] = useState(false);
  const [quit, setQuit] = useState<number | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [theme, setTheme] = useState<ThemeChoice>(themeChoice());
  const [refreshTick, setRefreshTick] = useState(0);

  useEffect(() => watchTheme(), []);

  const showError = useCallback((e: unknown) => {
    setPageError(errorText(e));
    setErrorStatus(hasStatus(e, 403) ? 403 : undefined);
  }, []);

  // Start: the website's configuration, then who is signed in.
  useEffect(() => {
    (async () => {
      try {
        if (!desktop) {
          setSite(readWebsiteConfig(await apiRequest<unknown>("/auth/config")));
          const q = new URLSearchParams(location.search);
          const signinError = q.get("signin_error");
          if (signinError) { setPageError(cleanText(signinError)); history.replaceState(null, "", "/"); }
        }
        if (!new URLSearchParams(location.hash.slice(1)).has("activate")) {
          try { setActor(await apiRequest<Actor>("/v1/me")); } catch { /* nobody is signed in */ }
        }
      } catch (e) {
        showError(e);
      } finally {
        setStarting(false);
      }
    })();
  }, []);

  useEffect(() => { if (actor?.tenantId) write(localStorage, "tarnis.lastOrganisation", actor.tenantId); }, [actor?.tenantId]);

  const signedOut = useCallback(() => {
    setActor(null); setTabs([]); setActive("");
    setLoaded({ workspace: false, sessions: false });
  }, []);
  useEffect(() => onEvent(SIGNED_OUT, () => signedOut()), []);

  // Workspace poll: never overlapping, paused while hidden, slower after failures.
  const running = useRef<Promise<void> | null>(null);
  const failures = useRef(0);
  const lastLoadFailure = useRef<string | undefined>(undefined);
  const view = useRef({ page, active, client });
  view.current = { page, active, client };
  const refresh = useCallback(async () => {
    while (running.current) await running.current;
    const run = (async () => {
      const { page: p, active: a } = view.current;
      try {
        const wantSessions = !a && (p === "devices" || p === "sessions" || p === "live-sessions");
        const [c, h, s] = await Promise.all([
          apiRequest<Client[]>("/v1/clients"),
          apiRequest<Host[]>("/v1/remote/hosts"),
          wantSessions ? apiRequest<unknown[]>("/v1/remote/sessions") : Promise.resolve(undefined),
        ]);
        const sorted = [...(c ?? [])].sort((x, y) => byName(x.name, y.name));
        setClients((old) => (same(old, sorted) ? old : sorted));
        const named = applyDisplayNames(h ?? []);
        setHosts((old) => (same(old, named) ? old : named));
        if (s) setSessions((old) => (same(old, s) ? old : s));
        setLoaded((l) => ({ workspace: true, sessions: l.sessions || Boolean(s) }));
        failures.current = 0;
        const old = lastLoadFailure.current;
        lastLoadFailure.current = undefined;
        if (old) { setLoadFailure(undefined); setPageError((pe) => (pe === old ? undefined : pe)); }
      } catch (e) {
        failures.current += 1;
        if (!isDatabaseUnavailable(e)) {
          const t = errorText(e);
          lastLoadFailure.current = t;
          setPageError(t); setLoadFailure(t);
        }
      }
      setRefreshTick((n) => n + 1);
    })();
    running.current = run;
    try { await run; } finally { if (running.current === run) running.current = null; }
  }, []);

  useEffect(() => {
    if (!actor) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stopped = false;
    const plan = () => {
      clearTimeout(timer);
      if (stopped || document.hidden) return;
      timer = setTimeout(() => { void refresh().then(plan); }, pollDelay(Boolean(view.current.active), failures.current));
    };
    const visibility = () => { if (document.hidden) clearTimeout(timer); else void refresh().then(plan); };
    document.addEventListener("visibilitychange", visibility);
    void refresh().then(plan);
    return () => { stopped = true; clearTimeout(timer); document.removeEventListener("visibilitychange", visibility); };
  }, [actor?.id]);

  useEffect(() => { if (actor) void refresh(); }, [page, active]);

  // Launches handed to this Viewer from links.
  const tenant = useRef<string | null>(null);
  tenant.current = actor?.tenantId ?? lastOrganisation();
  const openTab = useCallback((s: OpenSession) => {
    setTabs((t) => (t.some((x) => x.id === s.id) ? t : [...t, s]));
    setActive(s.id);
  }, []);
  const launchTab = (l: LaunchRecord): OpenSession => ({
    id: l.id, hostId: l.hostId, name: l.name || "Remote PC", reason: l.reason, control: hasInput(l.permissions),
    autoReconnect: true, launched: { technician: l.technician, tenant: l.tenant, foreign: l.foreign },
  });
  useEffect(() => {
    if (!desktop || starting) return;
    const take = launchTaker({
      invoke: (c, a) => invoke(c, a),
      knownTenant: () => tenant.current,
      onConnectLink: setConnectLink,
      onError: setPageError,
      open: (l) => openTab(launchTab(l)),
      queue: (l) => setQueue((q) => [...q, l]),
    });
    void take();
    return listen("launch-available", () => { void take(); });
  }, [starting]);

  const launchAnswered = (accepted: boolean, error?: string) => {
    const l = queue[0];
    setQueue((q) => q.slice(1));
    if (accepted && l) openTab(launchTab(l));
    if (error) setPageError(error);
  };

  // A connect link opens the connect dialog once the workspace is loaded.
  useEffect(() => {
    if (!connectLink || !actor || !loaded.workspace) return;
    setPage("devices"); setActive("");
    const host = hosts.find((h) => h.id === connectLink);
    setConnectLink(undefined);
    if (!host) { setPageError("That PC is not in the devices of the account signed in here."); return; }
    setPc(host.id);
    const c = clients.find((x) => x.id === host.clientId);
    if (isOnline(host, index(hosts)) && !c?.stopped && c?.mode !== "Off") setConnect({ hostId: host.id });
  }, [connectLink, actor, loaded.workspace]);

  useEffect(() => {
    if (!desktop) return;
    return listen<{ sessions?: number }>("quit-requested", (p) => setQuit(Math.max(1, Number(p?.sessions) || 1)));
  }, []);

  const endSession = (s: OpenSession) => {
    if (!desktop) return Promise.resolve();
    return invoke("end_session", { id: s.id });
  };

  const closeTab = (s: OpenSession) => {
    setTabs((t) => t.filter((x) => x.id !== s.id));
    setActive((a) => (a === s.id ? "" : a));
    endSession(s).catch((e) => setPageError(`The session with ${s.name} may still be open: ${errorText(e)}`));
  };

  const update = (id: string, change: (s: OpenSession) => OpenSession) => setTabs((t) => t.map((x) => (x.id === id ? change(x) : x)));
  const mark = (id: string, fields: Partial<OpenSession>) => update(id, (x) => ({ ...x, ...fields }));
  // The window opens at the size of the session's screen (from the saved view when the tab does not say).
  const popOut = async (s: OpenSession, screen?: Pick<RemoteScreen, "width" | "height">) => {
    let storage: Storage | undefined;
    try { storage = window.localStorage; } catch { storage = undefined; }
    const size = screen ?? await invoke<{ events?: unknown }>("session_view", { id: s.id }).then(firstScreenSize, () => undefined);
    invoke("pop_out_session", {
      id: s.id, details: { name: s.name, reason: s.reason ?? "", hostId: s.hostId ?? null },
      placement: popoutPlacement(storage, placementKey(s.hostId, s.name), size),
    }).then(() => mark(s.id, { popped: true }), (e) => setPageError(`${s.name} could not open in its own window: ${errorText(e)}`));
  };
  const dock = (s: OpenSession) => {
    invoke("dock_session", { id: s.id }).then(() => mark(s.id, { popped: false }),
      (e) => setPageError(`${s.name} could not return to its tab: ${errorText(e)}`));
  };
  // A notice's new session takes the old one's place, and its tab stays in front.
  const replaceTab = (oldId: string, next: OpenSession) => {
    setTabs((t) => t.map((x) => (x.id === oldId ? next : x)));
    setActive((a) => (a === oldId ? next.id : a));
  };
  // The waiting panel's "Reconnect with elevation": the session is ended and a fresh one opened to the same PC.
  const reconnectElevated = async (s: OpenSession) => {
    if (!s.hostId) { mark(s.id, { ended: "This session's PC is not known; connect again from Devices." }); return; }
    await invoke("end_session", { id: s.id }).catch(() => {});
    try {
      const got = await openSameSession(services, s, () => false);
      if (got) replaceTab(s.id, got.record);
    } catch (e) {
      mark(s.id, { ended: `Could not reconnect with elevation: ${errorText(e)}` });
    }
  };
  const stopTab = (s: OpenSession, text: string) => {
    invoke("end_session", { id: s.id }).catch(() => {});
    update(s.id, (x) => stopped(x, text));
  };
  useEffect(() => {
    if (!desktop) return;
    const stopView = listen<{ sessionId?: string; window?: string; focus?: boolean }>("session-view", (p) => {
      if (typeof p?.sessionId !== "string") return;
      mark(p.sessionId, { popped: p.window !== "main" });
      if (p.window === "main" && p.focus) setActive(p.sessionId);
    });
    const stopEvent = listen<{ sessionId?: string; event?: { type?: string; message?: unknown; recoverable?: unknown; resumeUntil?: unknown } }>("session-event", (p) => {
      if (typeof p?.sessionId !== "string") return;
      if (p.event?.type === "ended") update(p.sessionId, (x) => sessionEnded(x, p.event!, Date.now()));
      else if (p.event?.type === "ready") update(p.sessionId, sessionReady);
    });
    const stopRestart = listen<{ sessionId?: string; reboot?: boolean }>("session-restarting", (p) => {
      if (typeof p?.sessionId !== "string") return;
      update(p.sessionId, (x) => (p.reboot === true ? rebootRequested(x, Date.now()) : restartRequested(x, Date.now())));
    });
    return () => { stopView(); stopEvent(); stopRestart(); };
  }, []);
  const tabActions = {
    desktop, popOut, dock, closeTab, replaceTab, stopTab, reconnectElevated,
    giveUp: (s: OpenSession, text: string) => update(s.id, (x) => gaveUp(x, text)),
    update: (s: OpenSession, change: (x: OpenSession) => OpenSession) => update(s.id, change),
  };

  const [askSignOut, setAskSignOut] = useState(false);
  const signOut = async (confirmed: boolean) => {
    const open = tabs.filter((t) => !t.ended);
    if (open.length > 0 && !confirmed) { setAskSignOut(true); return; }
    setAskSignOut(false);
    setBusy(true);
    try {
      if (desktop) {
        await Promise.all(open.map((t) => endSession(t).catch(() => {})));
        const reply = await invoke<{ stored?: string }>("sign_out");
        if (reply?.stored === "kept") {
          setPageError("Signed out, but this computer could not remove the saved sign-in. Velmora may be signed in again when it next starts: sign out again then.");
        }
      } else {
        await apiRequest("/auth/logout", "POST", {});
      }
      signedOut();
    } catch (e) { showError(e); } finally { setBusy(false); }
  };

  const runAction = async (action: () => Promise<void>) => {
    setPageError(undefined); setBusy(true);
    try { await action(); } catch (e) { showError(e); } finally { setBusy(false); }
  };

  usePaletteKeys({ palette, setPalette, setShortcuts, modalOpen: Boolean(connect || queue.length || whatsNew || shortcuts || quit) });
  useEffect(() => onEvent("velmora:palette", () => setPalette(true)), []);
  useEffect(() => onEvent("velmora:whats-new", () => setWhatsNew(true)), []);

  const byId = useMemo(() => index(hosts), [hosts]);
  const listed = useMemo(() => listedHosts(hosts), [hosts]);

  if (starting) {
    return <div class="start-screen"><Brand /><p class="muted">Opening your workspace…</p></div>;
  }

  const signedIn = (a: Actor) => { setActor(a); setLoaded({ workspace: false, sessions: false }); setLoginOpen(false); };

  if (!actor) {
    if (!desktop && page === "downloads") {
      return (
        <div class="public-page">
          <header class="public-head"><Brand /><a href="/?login=1">Technician sign in</a></header>
          <main><DownloadsPage variant="public" origin={location.origin} /></main>
          <footer class="public-foot"><span>Velmora by Caldrith</span> <a href="/privacy.html">Privacy</a></footer>
        </div>
      );
    }
    if (tabs.length > 0) {
      return (
        <div class="console launched-shell">
          <header class="topbar"><Brand /></header>
          <SessionTabs tabs={tabs} active={active} setActive={setActive} {...tabActions} />
          {pageError && <Alert text={pageError} onDismiss={() => setPageError(undefined)} />}
          <SessionPanes tabs={tabs} active={active} {...tabActions} />
          {!active && (
            <section class="panel">
              <p class="eyebrow">OPENED FROM QUESSAR</p>
              <h2>Live sessions</h2>
              <p>Each tab reaches only the PC it was opened for, as {tabs[0].launched?.technician || "you"}, and ends when you close it. Close them to sign in to the rest of Velmora.</p>
            </section>
          )}
          {queue[0] && <LaunchConfirm launch={queue[0]} onDone={launchAnswered} />}
        </div>
      );
    }
    if (!desktop && !site?.development) {
      return <HomePage site={site} loginOpen={loginOpen} setLoginOpen={setLoginOpen} pageError={pageError} onSignedIn={signedIn} />;
    }
    return desktop
      ? <DesktopSignIn config={config} server={server} setServer={setServer} pageError={pageError} setPageError={setPageError}
          onSignedIn={signedIn} switchMode={switchMode} />
      : <BrowserSignIn site={site} pageError={pageError} setPageError={setPageError} onSignedIn={signedIn} />;
  }

  const pendingCount = listed.filter((h) => h.pendingEnrollment).length;
  const matchingClients = clients.filter((c) => c.name.toLowerCase().includes(clientSearch.trim().toLowerCase()));
  const heading = page === "devices"
    ? { ...NAV.devices, title: client === "" ? "All devices" : client === "unassigned" ? "Unassigned PCs" : clients.find((c) => c.id === client)?.name ?? "All devices" }
    : NAV[page];
  const chooseClient = (id: string) => { setClient(id); setPage("devices"); setPc(""); setActive(""); };
  const activeTab = tabs.find((t) => t.id === active);

  return (
    <div class="console">
      <aside class="sidebar">
        <Brand />
        <div class="workspace-label">
          <span class="initial">{actor.name.slice(0, 1).toUpperCase()}</span>
          <span><strong>{actor.tenantId}</strong><small>Technician workspace</small></span>
          <Shield size={16} aria-hidden="true" />
        </div>
        <p class="side-label">WORKSPACE</p>
        <nav aria-label="Pages">
          {PAGES.filter((p) => p !== "settings").map((p) => {
            const label = p === "devices" ? `${NAV[p].label}, ${listed.length}` : NAV[p].label;
            return (
              <button type="button" key={p} class={`nav-item ${page === p && !active ? "current" : ""}`} aria-label={label}
                aria-current={page === p && !active ? "page" : undefined} onClick={() => { setPage(p); setActive(""); }}>
                {NAV[p].label}{p === "devices" && <span class="count">{listed.length}</span>}
              </button>
            );
          })}
        </nav>
        <p class="side-label">CLIENTS{actor.isAdmin && (
          <button type="button" class="icon-button" aria-label="Add client" title="Add client" onClick={() => setCreating(true)}><Plus size={14} /></button>
        )}</p>
        {clients.length >= 2 && (
          <input class="field" type="search" aria-label="Search clients" placeholder="Search clients" value={clientSearch}
            onInput={(e) => setClientSearch(e.currentTarget.value)} onKeyDown={(e) => { if (e.key === "Escape") setClientSearch(""); }} />
        )}
        <div class="client-list">
          <button type="button" class={`nav-item ${client === "" ? "current" : ""}`} onClick={() => chooseClient("")}>All clients <span class="count">{listed.length}</span></button>
          <button type="button" class={`nav-item ${client === "unassigned" ? "current" : ""}`} onClick={() => chooseClient("unassigned")}
            title="PCs with the Host installed that are not enrolled into a client yet. Assign one from its device entry.">Unassigned <span class="count">{pendingCount}</span></button>
          {matchingClients.map((c) => (
            <button type="button" key={c.id} class={`nav-item ${client === c.id ? "current" : ""}`} onClick={() => chooseClient(c.id)}
              aria-label={c.stopped ? `${c.name}, access stopped` : undefined}>
              {c.stopped && <span class="dot stopped" aria-hidden="true" />}{c.name}
              <span class="count">{listed.filter((h) => h.clientId === c.id && !h.pendingEnrollment).length}</span>
            </button>
          ))}
          {clientSearch.trim() && matchingClients.length === 0 && <p class="muted">No client matches “{clientSearch.trim()}”.</p>}
        </div>
        <div class="side-foot">
          <p><strong>A hand, when it’s needed.</strong></p>
          <p class="muted">Send the Pellwin download link. Your client opens it and shares their code.</p>
          <button type="button" class="button" onClick={() => setSharing(true)}>Share Pellwin</button>
          <button type="button" class="button danger" disabled={!actor.isAdmin || clients.length === 0} onClick={() => setStopping(true)}
            title={!actor.isAdmin ? "Only administrators can stop remote access" : clients.length === 0 ? "There are no clients to stop yet" : "End active sessions and refuse new connections"}>Emergency stop</button>
          <button type="button" class={`nav-item ${page === "settings" ? "current" : ""}`} onClick={() => { setPage("settings"); setActive(""); }}>Settings</button>
          <div class="profile">
            <span class="initial">{actor.name.slice(0, 1).toUpperCase()}</span>
            <span><strong>{actor.name}</strong><small>{actor.isAdmin ? "Administrator" : "Technician"}</small></span>
            <button type="button" class="icon-button" aria-label="Sign out" title="Sign out" disabled={busy} onClick={() => void signOut(false)}><LogOut size={16} /></button>
          </div>
        </div>
      </aside>
      <div class="main-column">
        <header class="topbar">
          <nav class="breadcrumb" aria-label="Breadcrumb">Workspace › <span>{activeTab ? "Live session" : heading.title}</span></nav>
          <select class="field client-switch" aria-label="Client" value={client} onChange={(e) => chooseClient(e.currentTarget.value)}>
            <option value="">All clients</option>
            <option value="unassigned">Unassigned</option>
            {clients.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
          </select>
          <button type="button" class="search-button" onClick={() => emit("velmora:palette")}>
            <Search size={16} aria-hidden="true" /> Search devices, sessions, people… <kbd>/</kbd>
          </button>
          <span class="spacer" />
          {desktop && <UpdateNotice openSettings={() => { setPage("settings"); setActive(""); }} />}
          {(desktop ? config?.development : site?.development) && <span class="env-label">Local development</span>}
          <WhatsNewButton onOpen={() => setWhatsNew(true)} />
          <button type="button" class="icon-button" aria-label={`Colour theme: ${theme}`} title="Change colour theme"
            onClick={() => { const t = nextTheme(theme); setThemeChoice(t); setTheme(t); }}>
            {theme === "light" ? <Sun size={18} /> : theme === "dark" ? <Moon size={18} /> : <Monitor size={18} />}
          </button>
          <AlertsBell clientId={client && client !== "unassigned" ? client : null} clientName={clients.find((c) => c.id === client)?.name}
            refreshTick={refreshTick} openLink={(link) => {
              setActive("");
              if (link.type === "approvals") setPage("approvals");
              else if (link.type === "client" && link.id) chooseClient(link.id);
              else if (link.type === "device" && link.id) { setPage("devices"); setPc(link.id); }
              else if (link.type === "script") setPage("scripts");
              else if (link.type === "deploymentKeys") { setPage("settings"); focusDeploymentKeys(); }
            }} />
          <button type="button" class="icon-button" aria-label="Refresh workspace" title="Refresh workspace" onClick={() => void refresh()}><RefreshCw size={18} /></button>
        </header>
        {desktop && <UpdateBanner liveSessions={tabs.filter((t) => !t.ended).length} />}
        <ServerReconnectingBanner />
        <MaintenanceBanner inSession={Boolean(activeTab)} />
        <SessionTabs tabs={tabs} active={active} setActive={setActive} {...tabActions} />
        {desktop && <SessionInvitations open={openTab} />}
        {pageError && (
          <Alert text={pageError} onDismiss={() => setPageError(undefined)}>
            {desktop && errorStatus === 403 && <WebsiteLink page={page} />}
          </Alert>
        )}
        {notice && (
          <div class="alert info" role="status"><span>{notice}</span>
            <button type="button" class="icon-button" aria-label="Dismiss notice" onClick={() => setNotice(undefined)}><X size={16} /></button></div>
        )}
        <SessionPanes tabs={tabs} active={active} {...tabActions} enrolInto={actor.isAdmin ? clients : undefined} />
        {palette && (
          <CommandPalette onClose={() => setPalette(false)} actor={actor} clients={clients} hosts={hosts} tabs={tabs}
            go={(p) => { setPage(p); setActive(""); }} switchTab={setActive} endTab={closeTab}
            showClient={chooseClient} showPc={(id) => { setPage("devices"); setActive(""); setPc(id); }}
            connectPc={(id) => setConnect({ hostId: id })}
            toggleTheme={() => { const t = nextTheme(theme); setThemeChoice(t); setTheme(t); }}
            refresh={() => void refresh()} shortcuts={() => setShortcuts(true)} whatsNew={() => setWhatsNew(true)} />
        )}
        {!active && (
          <main class="page">
            <PageHeading {...heading} />
            {page === "devices" && (
              <DevicesPage actor={actor} clients={clients} hosts={hosts} byId={byId} sessions={sessions} loaded={loaded.workspace}
                loadFailure={loadFailure} client={client} setClient={setClient} pc={pc} setPc={setPc} refreshTick={refreshTick}
                openConnect={(c) => setConnect(c)} setNotice={setNotice} runAction={runAction} refresh={refresh} busy={busy}
                server={desktop ? server : location.origin} tabs={tabs} editPolicy={setPolicyFor} openTab={openTab} />
            )}
            {page === "approvals" && <ApprovalsPage actor={actor} approve={new URLSearchParams(location.search).get("approve")}
              passwordSignIn={site?.localAuth === true} />}
            {page === "sessions" && (
              <SessionsPage sessions={sessions} loaded={loaded.sessions} loadFailure={loadFailure} byId={byId} refresh={refresh}
                clientId={client && client !== "unassigned" ? client : undefined} actor={actor} />
            )}
            {page === "live-sessions" && (
              <LiveSessionsPage sessions={sessions} loaded={loaded.sessions} loadFailure={loadFailure} byId={byId} actor={actor}
                clientName={(id) => clients.find((c) => c.id === id)?.name ?? ""} openTabs={tabs.map((t) => t.id)} join={setActive}
                goDevices={() => setPage("devices")} />
            )}
            {page === "audit" && <AuditPage actor={actor} />}
            {page === "downloads" && <DownloadsPage variant="console" origin={desktop ? server : location.origin} />}
            {page === "settings" && <SettingsPage isAdmin={actor.isAdmin} server={desktop ? server : location.origin} desktop={desktop}
              liveSessions={tabs.filter((t) => !t.ended).length} passwordSignIn={site?.localAuth === true} newScript={newScript}
              org={{ tenantId: actor.tenantId, actorName: actor.name, clients, editPolicy: setPolicyFor, development: config?.development === true,
                shareScreen: config?.shareScreen !== false, openTabs: tabs.filter((t) => !t.ended).length, switchMode }} />}
            {!["devices", "approvals", "sessions", "live-sessions", "audit", "downloads", "settings"].includes(page) && (
              <section class="panel">
                <p>This page is on the website.</p>
                {desktop && <WebsiteLink page={page} label="Open it on the website" />}
              </section>
            )}
          </main>
        )}
      </div>
      <FeedbackButton />
      {connect && (
        <ConnectDialog target={connect} hosts={hosts} clients={clients} reload={refresh}
          onClose={() => setConnect(null)}
          onConnected={(s, joinedText) => { openTab(s); setConnect(null); if (joinedText) setNotice(joinedText); void refresh(); }} />
      )}
      {queue[0] && <LaunchConfirm launch={queue[0]} onDone={launchAnswered} />}
      {askSignOut && (
        <Modal title={signOutQuestion(tabs.filter((t) => !t.ended).length)} onClose={() => setAskSignOut(false)}>
          <div class="actions">
            <button type="button" class="button" data-autofocus onClick={() => setAskSignOut(false)}>Keep working</button>
            <button type="button" class="button danger" onClick={() => void signOut(true)}>Sign out</button>
          </div>
        </Modal>
      )}
      {shortcuts && <ShortcutsDialog onClose={() => setShortcuts(false)} />}
      {sharing && <SharePellwinDialog server={desktop ? server : location.origin} onClose={() => setSharing(false)} />}
      {creating && <CreateClientDialog onClose={() => setCreating(false)} onCreated={() => { setCreating(false); void refresh(); }} />}
      {policyFor && <ClientPolicyDialog key={policyFor.id} client={clients.find((c) => c.id === policyFor.id) ?? policyFor} hosts={hosts}
        server={desktop ? server : location.origin} onClose={() => setPolicyFor(null)} setNotice={setNotice} refresh={refresh}
        onRemove={(c) => { setPolicyFor(null); setRemoving(c); }} />}
      {stopping && <EmergencyStopDialog clients={clients} preselect={client} server={desktop ? server : location.origin}
        onClose={() => setStopping(false)} setNotice={setNotice} refresh={refresh} />}
      {removing && <RemoveClientDialog client={removing} server={desktop ? server : location.origin}
        pcs={hosts.filter((h) => h.clientId === removing.id && !h.pellwin).length} onClose={() => setRemoving(null)}
        onRemoved={(text) => { const id = removing.id; setRemoving(null); setPc(""); if (client === id) setClient(""); setNotice(text); void refresh(); }} />}
      {whatsNew && <WhatsNewDialog onClose={() => setWhatsNew(false)} />}
      {quit !== undefined && (
        <Modal title={quitQuestion(quit)} onClose={() => setQuit(undefined)}>
          <p>Quitting Velmora ends every live session for both sides.</p>
          <div class="actions">
            <button type="button" class="button" data-autofocus onClick={() => setQuit(undefined)}>Keep working</button>
            <button type="button" class="button danger" onClick={() => {
              invoke("quit_app").catch((e) => { setQuit(undefined); setPageError(`Velmora could not quit: ${errorText(e)}`); });
            }}>End sessions and quit</button>
          </div>
        </Modal>
      )}
    </div>
  );
}

interface TabActions {
  desktop: boolean; popOut: (s: OpenSession, screen?: RemoteScreen) => Promise<void>; dock: (s: OpenSession) => void; closeTab: (s: OpenSession) => void;
  replaceTab: (oldId: string, next: OpenSession) => void; stopTab: (s: OpenSession, text: string) => void;
  reconnectElevated: (s: OpenSession) => Promise<void>;
  giveUp: (s: OpenSession, text: string) => void; update: (s: OpenSession, change: (x: OpenSession) => OpenSession) => void;
}

function TabMenu({ tab, actions, onClose }: { tab: OpenSession; actions: TabActions; onClose: () => void }) {
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => { menu.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus(); }, []);
  const items: [string, () => void, boolean?][] = [];
  if (tab.popped) {
    items.push(["Focus its window", () => actions.popOut(tab)], ["Return to tab", () => actions.dock(tab)]);
  } else if (!tab.ended) {
    items.push(["Pop out to its own window", () => actions.popOut(tab)]);
  }
  items.push(["Close and end session", () => actions.closeTab(tab), true]);
  const onKey = (e: KeyboardEvent) => {
    const all = [...(menu.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
    const i = all.indexOf(document.activeElement as HTMLElement);
    const go = (j: number) => { e.preventDefault(); all[(j + all.length) % all.length]?.focus(); };
    if (e.key === "ArrowDown") go(i + 1);
    else if (e.key === "ArrowUp") go(i - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(all.length - 1);
    else if (e.key === "Escape" || e.key === "Tab") { e.preventDefault(); onClose(); }
  };
  return (
    <div ref={menu} class="tab-menu" role="menu" aria-label={`${tab.name} tab`} onKeyDown={onKey}
      onFocusOut={(e) => { if (!menu.current?.contains(e.relatedTarget as Node)) onClose(); }}>
      {items.map(([label, run, danger]) => (
        <button type="button" role="menuitem" key={label} class={danger ? "danger" : ""} onClick={() => { onClose(); run(); }}>{label}</button>
      ))}
    </div>
  );
}

function SessionTabs({ tabs, active, setActive, ...actions }: { tabs: OpenSession[]; active: string; setActive: (id: string) => void } & TabActions) {
  const [menuFor, setMenuFor] = useState<string | undefined>(undefined);
  const tabButtons = useRef(new Map<string, HTMLButtonElement>());
  // A closed tab's button goes with it: a button kept here would keep its whole detached tab.
  const keepButton = (id: string, el: HTMLButtonElement | null) => {
    if (el) tabButtons.current.set(id, el);
    else tabButtons.current.delete(id);
  };
  if (tabs.length === 0) return null;
  const order = ["", ...tabs.map((t) => t.id)];
  const closeMenu = () => { const id = menuFor; setMenuFor(undefined); if (id) tabButtons.current.get(id)?.focus(); };
  const onKey = (e: KeyboardEvent) => {
    if ((e.target as HTMLElement).closest(".tab-menu")) return;
    const i = order.indexOf(active);
    const go = (j: number) => {
      e.preventDefault();
      const id = order[(j + order.length) % order.length];
      setActive(id);
      tabButtons.current.get(id)?.focus();
    };
    if (e.key === "ArrowRight") go(i + 1);
    else if (e.key === "ArrowLeft") go(i - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(order.length - 1);
    else if (e.key === "Delete" && active) { const t = tabs.find((x) => x.id === active); if (t) actions.closeTab(t); }
    else if (actions.desktop && active && (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey))) { e.preventDefault(); setMenuFor(active); }
  };
  const menuTab = tabs.find((t) => t.id === menuFor);
  return (
    <div class="tabs" role="tablist" aria-label="Workspace and live sessions" onKeyDown={onKey}>
      <button type="button" role="tab" aria-selected={active === ""} tabIndex={active === "" ? 0 : -1} class="tab"
        ref={(el) => keepButton("", el)} onClick={() => setActive("")}>Workspace</button>
      {tabs.map((t) => (
        <span key={t.id} class={`tab ${active === t.id ? "current" : ""}`}
          onContextMenu={(e) => { if (actions.desktop) { e.preventDefault(); setActive(t.id); setMenuFor(t.id); } }}>
          <button type="button" role="tab" aria-selected={active === t.id} tabIndex={active === t.id ? 0 : -1}
            ref={(el) => keepButton(t.id, el)} onClick={() => setActive(t.id)}>
            <span class={`dot ${t.ended ? "offline" : "live"}`} aria-hidden="true" />{t.name}
            {t.popped && <span class="own-window" aria-hidden="true"> ⧉</span>}
            {t.popped && <span class="sr-only"> (in its own window)</span>}
            {t.ended && <span class="sr-only"> (ended)</span>}
          </button>
          {actions.desktop && (t.popped
            ? <button type="button" class="icon-button" aria-label={`Return ${t.name} to its tab`} title="Return to tab" onClick={() => actions.dock(t)}><PanelTop size={14} /></button>
            : !t.ended && <button type="button" class="icon-button" aria-label={`Pop out ${t.name} to its own window`} title="Pop out to its own window" onClick={() => actions.popOut(t)}><ExternalLink size={14} /></button>)}
          <button type="button" class="icon-button" aria-label={`Close ${t.name}`} onClick={() => actions.closeTab(t)}><X size={14} /></button>
        </span>
      ))}
      {menuTab && <TabMenu tab={menuTab} actions={actions} onClose={closeMenu} />}
    </div>
  );
}

// `enrolInto`: the clients an administrator may ask a PC of their own session to join.
function SessionPanes({ tabs, active, enrolInto, ...actions }: { tabs: OpenSession[]; active: string; enrolInto?: Client[] } & TabActions) {
  return (
    <>
      {tabs.map((t) => (
        <section key={t.id} class="session-pane" hidden={active !== t.id} aria-label={`The live session with ${t.name}`}>
          <ViewBoundary label={`The live session with ${t.name}`}>
            {t.popped ? (
              <div class="panel">
                <h2>Open in its own window</h2>
                <p>The session with {t.name} is shown in a separate window, which you can move to any screen. Its screen, control, files and chat are there. Closing that window brings it back here without reconnecting.</p>
                <div class="actions">
                  <button type="button" class="button" onClick={() => actions.popOut(t)}>Focus window</button>
                  <button type="button" class="button" onClick={() => actions.dock(t)}>Return to tab</button>
                  <button type="button" class="button danger" onClick={() => actions.closeTab(t)}>End session</button>
                </div>
              </div>
            ) : (
              <>
                <SessionNotices record={t} actions={{
                  replace: (next) => actions.replaceTab(t.id, next), stop: (text) => actions.stopTab(t, text),
                  giveUp: (text) => actions.giveUp(t, text), change: (fields) => actions.update(t, (x) => ({ ...x, ...fields })),
                }} />
                <SessionView key={t.id} session={t} hidden={active !== t.id}
                  clients={enrolInto} mayEnrol={enrolInto !== undefined && !t.watching && !t.launched}
                  onPopOut={actions.desktop ? (screen) => actions.popOut(t, screen) : undefined}
                  onRestart={() => actions.update(t, (x) => restartRequested(x, Date.now()))}
                  onReboot={t.launched ? undefined : () => actions.update(t, (x) => rebootRequested(x, Date.now()))}
                  onUserRestart={() => actions.update(t, (x) => userRestartRequested(x, Date.now()))}
                  onReconnectElevated={t.launched ? undefined : () => void actions.reconnectElevated(t)} />
              </>
            )}
          </ViewBoundary>
        </section>
      ))}
    </>
  );
}
