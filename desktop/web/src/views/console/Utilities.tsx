import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Bell, Sparkles } from "lucide-preact";
import { apiRequest } from "../../lib/api";
import { emit, invoke, isDesktop, listen, onEvent } from "../../lib/bridge";
import { alertsPath, badgeText, bellLabel, DISMISSIBLE, Latest, readAlerts, type Alert, type Alerts } from "../../lib/alerts";
import { index, isOnline, listedHosts, namesakeLabel, people, type Client, type Host } from "../../lib/devices";
import { write } from "../../lib/display";
import { errorText } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import { rankItems, type PaletteItem } from "../../lib/palette";
import type { PageKey } from "../../lib/route";
import { RELEASE_MARKER } from "../../lib/release";
import {
  automaticStatus, bannerLines, bannerShown, CHECK_MS, COUNTDOWN_S, countdown, LATER_MS, noticeTitle, progressText,
  readLater, REFOCUS_CHECK_MS, type Offer,
} from "../../lib/update";
import { Modal } from "./common";
import type { OpenSession } from "./ConsoleApp";
import type { Actor } from "./SignIn";

export interface UserMatch { hostId: string; rank: number; match: string; user: string; loggedIn?: boolean }

export function useUserSearch(query: string, enabled: boolean): UserMatch[] {
  const [matches, setMatches] = useState<UserMatch[]>([]);
  useEffect(() => {
    const q = query.trim();
    if (!enabled || q.length < 2) { setMatches([]); return; }
    let live = true;
    const timer = setTimeout(() => {
      apiRequest<UserMatch[]>(`/v1/remote/search/users?q=${encodeURIComponent(q)}`).then(
        (r) => { if (live) setMatches(Array.isArray(r) ? r : []); }, () => { if (live) setMatches([]); });
    }, 250);
    return () => { live = false; clearTimeout(timer); };
  }, [query, enabled]);
  return matches;
}

const TEXT_INPUTS = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image"]);

function inTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el) return false;
  if (el.isContentEditable || el.tagName === "TEXTAREA" || el.tagName === "SELECT") return true;
  return el.tagName === "INPUT" && !TEXT_INPUTS.has((el as HTMLInputElement).type);
}

export function usePaletteKeys({ palette, setPalette, setShortcuts, modalOpen }:
  { palette: boolean; setPalette: (o: boolean) => void; setShortcuts: (o: boolean) => void; modalOpen: boolean }) {
  const state = useRef({ palette, modalOpen });
  state.current = { palette, modalOpen };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.target as HTMLElement | null)?.closest?.(".stage")) return;
      const { palette: open, modalOpen: other } = state.current;
      const mac = /Mac/.test(navigator.platform);
      if ((mac ? e.metaKey : e.ctrlKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "k") {
        if (other && !open) return;
        e.preventDefault(); setPalette(!open); return;
      }
      if (e.ctrlKey || e.metaKey || e.altKey || inTextField(e.target) || other || open) return;
      if (e.key === "/") { e.preventDefault(); setPalette(true); }
      else if (e.key === "?") { e.preventDefault(); setShortcuts(true); }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

export function AlertsBell({ clientId, clientName, refreshTick, openLink }: {
  clientId: string | null; clientName?: string; refreshTick: number; openLink: (link: NonNullable<Alert["link"]>) => void;
}) {
  const [alerts, setAlerts] = useState<Alerts | undefined>(undefined);
  const [tried, setTried] = useState(false);
  const [open, setOpen] = useState(false);
  const [everyClient, setEveryClient] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [dismiss, setDismiss] = useState<Alert | null>(null);
  const latest = useRef(new Latest());
  const bell = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const scope = everyClient ? null : clientId;

  const load = () => {
    const ticket = latest.current.next();
    apiRequest(alertsPath(scope)).then(
      (r) => { if (latest.current.current(ticket)) { setAlerts(readAlerts(r)); setTried(true); } },
      () => { if (latest.current.current(ticket)) { setAlerts(undefined); setTried(true); } });
  };
  useEffect(load, [refreshTick, scope]);
  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => { if (!panel.current?.contains(e.target as Node) && !bell.current?.contains(e.target as Node)) setOpen(false); };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [open]);

  const act = async (run: () => Promise<unknown>) => {
    setError(undefined);
    try { await run(); load(); } catch (e) { setError(`That did not work: ${errorText(e)}`); }
  };
  const q = scope ? `?clientId=${encodeURIComponent(scope)}` : "";

  return (
    <div class="bell-wrap">
      <button ref={bell} type="button" class="icon-button bell" aria-label={bellLabel(alerts)} aria-expanded={open} onClick={() => setOpen(!open)}>
        <Bell size={18} />{alerts && alerts.unread > 0 && <span class="badge-count" aria-hidden="true">{badgeText(alerts.unread)}</span>}
      </button>
      {open && (
        <div ref={panel} class="bell-panel" role="dialog" aria-label="Alerts"
          onKeyDown={(e) => { if (e.key === "Escape") { setOpen(false); bell.current?.focus(); } }}>
          <header><strong>Alerts</strong>
            <button type="button" class="text-button" disabled={!alerts?.unread} onClick={() => void act(() => apiRequest(`/v1/remote/alerts/read-all${q}`, "POST", {}))}>Mark all read</button></header>
          {clientId && (
            <p class="muted">{everyClient ? "Showing every client" : `Showing ${clientName ?? ""} only`}{" "}
              <button type="button" class="text-button" onClick={() => setEveryClient(!everyClient)}>{everyClient ? `Only ${clientName ?? ""}` : "Show all clients"}</button></p>
          )}
          {error && <p class="alert danger" role="alert">{error}</p>}
          {!alerts ? (tried && <p class="muted">Alerts could not be loaded. They are tried again with the next refresh.</p>)
            : alerts.alerts.length === 0 ? <p><strong>No alerts</strong><br /><span class="muted">Approvals waiting, disks over 90% full, a failed script run and the like show here.</span></p>
            : (
              <ul class="plain">
                {alerts.alerts.map((a) => (
                  <li key={a.id} class={`alert-item ${a.read ? "" : "unread"}`}>
                    <button type="button" class="text-button" onClick={() => {
                      if (!a.read) void act(() => apiRequest(`/v1/remote/alerts/${encodeURIComponent(a.id)}/read`, "POST", {}));
                      setOpen(false);
                      if (a.link) openLink(a.link);
                    }}>
                      <span class={`dot kind-${a.kind}`} aria-hidden="true" />{cleanText(a.title)}{!a.read && <span class="sr-only"> (unread)</span>}
                    </button>
                    <small class="muted block">{cleanText(a.detail)}{a.lastFiredAt ? ` · ${new Date(a.lastFiredAt * 1000).toLocaleString()}` : ""}</small>
                    {!a.read && <button type="button" class="text-button" aria-label={`Mark read: ${a.title}`}
                      onClick={() => void act(() => apiRequest(`/v1/remote/alerts/${encodeURIComponent(a.id)}/read`, "POST", {}))}>Mark read</button>}
                    {DISMISSIBLE.has(a.kind) && <button type="button" class="text-button" aria-label={`Dismiss for everyone: ${a.title}`} onClick={() => setDismiss(a)}>Dismiss for everyone</button>}
                  </li>
                ))}
              </ul>
            )}
          {alerts && alerts.more > 0 && <p class="muted">{alerts.more} more {alerts.more === 1 ? "alert" : "alerts"} not shown</p>}
        </div>
      )}
      {dismiss && (
        <Modal title="Dismiss for everyone" onClose={() => setDismiss(null)}>
          <p>Every technician stops seeing this failure. It is recorded in the audit trail.</p>
          <div class="actions"><button type="button" class="button" data-autofocus onClick={() => setDismiss(null)}>Keep it</button>
            <button type="button" class="button danger" onClick={() => { const a = dismiss; setDismiss(null); void act(() => apiRequest(`/v1/remote/alerts/${encodeURIComponent(a.id)}/dismiss`, "POST", {})); }}>Dismiss for everyone</button></div>
        </Modal>
      )}
    </div>
  );
}

const PAGE_ITEMS: [PageKey, string][] = [
  ["devices", "Devices"], ["live-sessions", "Live sessions"], ["sessions", "Sessions"], ["scripts", "Scripts"],
  ["audit", "Audit trail"], ["approvals", "Approvals"], ["downloads", "Downloads"], ["settings", "Settings"],
];

export function CommandPalette(p: {
  onClose: () => void; actor: Actor; clients: Client[]; hosts: Host[]; tabs: OpenSession[];
  go: (page: PageKey) => void; switchTab: (id: string) => void; endTab: (s: OpenSession) => void;
  showClient: (id: string) => void; showPc: (id: string) => void; connectPc: (id: string) => void;
  toggleTheme: () => void; refresh: () => void; shortcuts: () => void; whatsNew: () => void;
}) {
  const desktop = isDesktop();
  const [query, setQuery] = useState("");
  const [at, setAt] = useState(0);
  const users = useUserSearch(query, true);
  const [recent, setRecent] = useState<string[]>([]);
  useEffect(() => {
    apiRequest<string[]>("/v1/remote/recent").then((ids) => setRecent(Array.isArray(ids) ? ids : []), () => setRecent([]));
  }, []);
  const items = useMemo(() => {
    const out: PaletteItem[] = [];
    const add = (group: string, key: string, label: string, run: () => void, extra: Partial<PaletteItem> = {}) =>
      out.push({ id: `${group}:${key}`, group, label, run, ...extra });
    for (const [key, label] of PAGE_ITEMS) add("Go to", key, label, () => p.go(key));
    for (const t of p.tabs) {
      add("Live session", `switch-${t.id}`, `Switch to ${t.name}`, () => p.switchTab(t.id));
      if (!t.ended) add("Live session", `end-${t.id}`, `End the session with ${t.name}`, () => p.endTab(t));
    }
    add("Action", "share", "Share Pellwin link", () => p.go("downloads"));
    if (desktop) add("Action", "join", "Join with a Pellwin code", () => { p.go("devices"); setTimeout(() => document.querySelector<HTMLElement>('[aria-label="Pellwin code"]')?.focus(), 0); });
    add("Action", "theme", "Toggle colour theme", p.toggleTheme);
    add("Action", "refresh", "Refresh workspace", p.refresh);
    add("Action", "shortcuts", "Keyboard shortcuts", p.shortcuts, { hint: "?" });
    add("Action", "whats-new", "What's new", p.whatsNew);
    const byId = index(p.hosts);
    const clientName = (h: Host) => p.clients.find((c) => c.id === h.clientId)?.name ?? "Unassigned";
    for (const id of recent) {
      const h = byId.get(id);
      if (h) add("Recently connected", id, namesakeLabel(h, p.hosts), () => p.showPc(id), { hint: clientName(h) });
    }
    for (const c of p.clients) add("Client", c.id, `Show ${c.name}`, () => p.showClient(c.id));
    const userOf = new Map(users.map((u) => [u.hostId, u]));
    for (const h of listedHosts(p.hosts)) {
      const label = namesakeLabel(h, p.hosts);
      const person = userOf.get(h.id)?.user ?? people(h)[0];
      const detail = person ? `${isOnline(h, byId) ? "Active user" : "Last user"}: ${cleanText(person)}` : undefined;
      const match = userOf.get(h.id)?.match;
      add("PC", `details-${h.id}`, `${label}: details`, () => p.showPc(h.id), { hint: clientName(h), detail, userMatch: match });
      const c = p.clients.find((x) => x.id === h.clientId);
      if (desktop && isOnline(h, byId) && !c?.stopped && c?.mode !== "Off") {
        const text = h.pellwin || h.pendingEnrollment ? `Connect to ${label} with a code` : `Connect to ${label}`;
        add("PC", `connect-${h.id}`, text, () => p.connectPc(h.id), { hint: clientName(h), connect: true, userMatch: match,
          search: `${text} connect ${clientName(h)} PC` });
      }
    }
    return out;
  }, [p.clients, p.hosts, p.tabs, users, recent]);
  const results = rankItems(items, query);
  const choose = (item: PaletteItem) => { p.onClose(); setTimeout(item.run, 0); };
  const move = (to: number) => setAt(results.length ? to : 0);
  const onKey = (e: KeyboardEvent) => {
    const n = results.length;
    if (e.key === "ArrowDown") { e.preventDefault(); move((at + 1) % Math.max(n, 1)); }
    else if (e.key === "ArrowUp") { e.preventDefault(); move((at - 1 + n) % Math.max(n, 1)); }
    else if (e.key === "PageDown") { e.preventDefault(); move(Math.min(n - 1, at + 8)); }
    else if (e.key === "PageUp") { e.preventDefault(); move(Math.max(0, at - 8)); }
    else if (e.key === "Enter" && results[at]) { e.preventDefault(); choose(results[at]); }
  };
  return (
    <Modal title="Command palette" onClose={p.onClose} class="palette">
      <input class="field" role="combobox" aria-expanded="true" aria-controls="palette-results" data-autofocus
        aria-label="Search pages, PCs, clients, sessions and actions" placeholder="Jump to a PC, client, session or action…"
        value={query} onInput={(e) => { setQuery(e.currentTarget.value); setAt(0); }} onKeyDown={onKey} />
      <kbd class="key-hint">Esc</kbd>
      <ul id="palette-results" role="listbox" class="plain results">
        {results.map((r, i) => (
          <li key={r.id} role="option" aria-selected={i === at} class={i === at ? "current" : ""}
            onPointerMove={() => setAt(i)} onClick={() => choose(r)}>
            <small class="muted">{r.group}</small> <span>{r.label}</span>
            {r.detail && <small class="muted"> {r.detail}</small>}{r.hint && <kbd>{r.hint}</kbd>}
          </li>
        ))}
      </ul>
      {results.length === 0 && <p class="muted">Nothing matches “{query}”.</p>}
      <footer class="muted small">↑ ↓ move · Enter choose · Esc close · ? shortcuts</footer>
    </Modal>
  );
}

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const mod = /Mac/.test(navigator.platform) ? "⌘" : "Ctrl";
  const groups: [string, [string, string][]][] = [
    ["Anywhere in the console", [[`${mod}+K`, "Jump to a PC, client, session or action"], ["/", "Open the search (the same as the above)"],
      ["?", "Show these shortcuts"], ["Esc", "Close a dialog or the palette"]]],
    ["Session tabs", [["← →", "Move between the workspace and session tabs"], ["Home End", "First or last tab"],
      ["Delete", "End the selected tab's session (asks first)"], ["Shift+F10", "The tab's menu: pop out, return to tab"]]],
    ["In a live session", [[`${mod}+Alt+Home`, "Release the keyboard from the remote PC"], [`${mod}+Alt+End`, "Send Ctrl+Alt+Delete to the remote PC"],
      [`Other keys, ${mod}+K too`, "Go to the remote PC while its picture has the focus"]]],
  ];
  return (
    <Modal title="Keyboard shortcuts" label="Keyboard shortcuts" onClose={onClose}>
      {groups.map(([title, rows]) => (
        <section key={title}><h3>{title}</h3>
          <dl class="facts">{rows.map(([k, t]) => <><dt><kbd>{k}</kbd></dt><dd>{t}</dd></>)}</dl></section>
      ))}
      <p class="hint">The palette offers only what your role can do here.</p>
    </Modal>
  );
}

function readSeen(): string | null {
  try { return localStorage.getItem("velmora.whatsNewSeen"); } catch { return null; }
}


export function WhatsNewButton({ onOpen }: { onOpen: () => void }) {
  const [seen, setSeen] = useState(readSeen());
  useEffect(() => onEvent("velmora:whats-new-seen", () => setSeen(readSeen())), []);
  const unread = seen !== RELEASE_MARKER;
  return (
    <button type="button" class="icon-button" aria-label={unread ? "What's new (unread)" : "What's new"} title="What's new" onClick={onOpen}>
      <Sparkles size={18} />{unread && <span class="dot unread" aria-hidden="true" />}
    </button>
  );
}

export function WhatsNewDialog({ onClose }: { onClose: () => void }) {
  const [changes, setChanges] = useState<import("../../data/whatsNew").Change[] | null | undefined>(undefined);
  useEffect(() => {
    import("../../data/whatsNew").then((m) => {
      setChanges(m.CHANGES);
      write(localStorage, "velmora.whatsNewSeen", RELEASE_MARKER);
      emit("velmora:whats-new-seen");
    }, () => setChanges(null));
  }, []);
  const groups: { version: string; date: string; entries: import("../../data/whatsNew").Change[] }[] = [];
  for (const c of changes ?? []) {
    const last = groups[groups.length - 1];
    if (last && last.version === c.version) last.entries.push(c); else groups.push({ version: c.version, date: c.date, entries: [c] });
  }
  const kind = { added: "New", fixed: "Fixed", changed: "Changed" } as const;
  const longDate = (d: string) => new Date(`${d}T00:00:00`).toLocaleDateString("en-AU", { day: "numeric", month: "long", year: "numeric" });
  return (
    <div class="whats-new"><Modal title="What's new" onClose={onClose}>
      {changes === undefined && <p class="muted">Loading…</p>}
      {changes === null && <p class="alert danger">What's new could not be loaded. Refresh and try again.</p>}
      {groups.map((g) => (
        <section key={g.version}><h3>{g.version} · {longDate(g.date)}</h3>
          {g.entries.map((e) => (
            <article key={e.id}><span class={`pill ${e.kind === "added" ? "success" : ""}`}>{kind[e.kind]}</span> <strong>{e.title}</strong><p>{e.body}</p></article>
          ))}
        </section>
      ))}
    </Modal></div>
  );
}

// The update offer is checked at start, every 30 minutes and on focus after
// 10 minutes; the result goes out as a page event the notice and banner share.
function useUpdateOffer(): Offer | undefined {
  const [offer, setOffer] = useState<Offer | undefined>(undefined);
  useEffect(() => onEvent<Offer | null>("tarnis-update-offer", (o) => setOffer(o ?? undefined)), []);
  return offer;
}

export function UpdateNotice({ openSettings }: { openSettings: () => void }) {
  const offer = useUpdateOffer();
  useEffect(() => {
    let last = 0;
    const check = () => {
      last = Date.now();
      invoke<Offer | null>("check_update").then((o) => emit("tarnis-update-offer", o && typeof o.version === "string" ? o : null), () => {});
    };
    check();
    const id = setInterval(check, CHECK_MS);
    const again = () => { if (!document.hidden && Date.now() - last >= REFOCUS_CHECK_MS) check(); };
    window.addEventListener("focus", again);
    document.addEventListener("visibilitychange", again);
    return () => { clearInterval(id); window.removeEventListener("focus", again); document.removeEventListener("visibilitychange", again); };
  }, []);
  if (!offer) return null;
  return <button type="button" class="button small" title={noticeTitle(offer)} onClick={openSettings}>Update to {offer.version}</button>;
}

export function UpdateBanner({ liveSessions }: { liveSessions: number }) {
  const offer = useUpdateOffer();
  const [automatic, setAutomatic] = useState(false);
  const [failedAuto, setFailedAuto] = useState(false);
  const [later, setLater] = useState(() => { try { return readLater(localStorage.getItem("velmora.updateLater")); } catch { return undefined; } });
  const [left, setLeft] = useState(COUNTDOWN_S);
  const [status, setStatus] = useState<string | undefined>(undefined);
  const [updating, setUpdating] = useState(false);
  useEffect(() => {
    invoke<{ available?: boolean }>("automatic_updates").then((r) => setAutomatic(r?.available === true), () => setAutomatic(false));
  }, []);
  const auto = automatic && !failedAuto;
  const shown = bannerShown(offer, later, Date.now());

  const start = async () => {
    if (!offer || updating) return;
    setUpdating(true);
    if (auto) {
      setStatus("Checking for the update…");
      const stop = listen<{ state: string; detail?: string }>("automatic-update", (e) => setStatus(automaticStatus(e.state, e.detail)));
      try { await invoke("start_automatic_update", { version: offer.version }); }
      catch (e) { stop(); setFailedAuto(true); setUpdating(false); setStatus(`${errorText(e)}. You can install it with administrator approval instead.`); }
      return;
    }
    setStatus("Downloading the update and checking its signature…");
    const stop = listen<{ received: number; total?: number }>("update-progress", (e) => setStatus(progressText(e.received, e.total)));
    try {
      await invoke("download_update");
      stop();
      setStatus("Restarting to install…");
      await invoke("install_update");
    } catch (e) { stop(); setStatus(errorText(e)); setUpdating(false); }
  };

  useEffect(() => {
    if (!shown || !auto || liveSessions > 0 || updating) return;
    return countdown(COUNTDOWN_S, setLeft, () => void start());
  }, [shown, auto, liveSessions, updating, offer?.version]);

  if (!offer || !shown) return null;
  const [head, ...rest] = bannerLines(offer, auto, liveSessions, left);
  return (
    <section class="update-banner" role="region" aria-label="Viewer update">
      <strong>{head}</strong>{rest.map((l) => <span key={l}> {l}</span>)}
      {status && <p role="status">{status}</p>}
      <div class="actions">
        <button type="button" class="button primary" disabled={updating || liveSessions > 0}
          title={liveSessions > 0 ? "Installing restarts the Viewer: close the live sessions first" : undefined}
          onClick={() => void start()}>{updating ? "Updating…" : failedAuto ? "Install with approval" : "Update now"}</button>
        <button type="button" class="button" onClick={() => {
          const l = { version: offer.version, until: Date.now() + LATER_MS };
          write(localStorage, "velmora.updateLater", JSON.stringify(l)); setLater(l);
        }}>{auto ? "Not now" : "Later"}</button>
      </div>
    </section>
  );
}
