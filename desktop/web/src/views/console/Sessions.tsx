import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { isDesktop } from "../../lib/bridge";
import {
  AUDIT_PAGE, auditEndText, brokenText, chainDetail, chainHeadline, detailsDuration, endSessionQuestion, eventSeal, exportRangePath,
  figuresText, firstPage, isPoor, joinRequestFailure, joinRequestSent, kindText, liveDuration, olderPage, olderPath, readAuditEvents,
  readChainCheck, readReport, readSessions, recordingPolicyText, verifiedText,
  type AuditEvent, type ChainCheck, type ServerSession, type SessionReport,
} from "../../lib/audit";
import { errorText, hasStatus } from "../../lib/errors";
import type { Host } from "../../lib/devices";
import type { Actor } from "./SignIn";
import { Alert, WebsiteLink } from "./common";
import { TeamCharts } from "./Charts";
import { PsaTicketSection } from "./Psa";
import { SessionNotes } from "./SessionNotes";
import { AiSummary } from "../session/AiSummary";

const POOR_TITLE = "A round trip of 150 ms or more, or fewer than 10 frames per second while the picture changed";
const FIGURES_TITLE = "Median frames per second while the picture changed, and median round trip, as the Viewer measured them";

export function longTime(value: string): string {
  const t = Date.parse(value);
  if (Number.isNaN(t)) return value;
  return new Date(t).toLocaleString(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

function pcName(s: ServerSession, byId: Map<string, Host>): string {
  return byId.get(s.hostId)?.name || s.hostName || "Removed host";
}

export function SessionsPage({ sessions: raw, loaded, loadFailure, byId, refresh, clientId, actor }: {
  sessions: unknown; loaded: boolean; loadFailure?: string; byId: Map<string, Host>; refresh: () => Promise<void>;
  clientId?: string; actor?: Actor;
}) {
  const [poorOnly, setPoorOnly] = useState(false);
  const [chosen, setChosen] = useState<string | undefined>(undefined);
  const [ask, setAsk] = useState<ServerSession | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const read = useMemo(() => {
    try { return { list: readSessions(raw) }; } catch (e) { return { failure: errorText(e) }; }
  }, [raw]);
  const sessions = read.list ?? [];
  const poor = sessions.filter((s) => s.state === "ended" && isPoor(s.quality));
  useEffect(() => { if (poor.length === 0) setPoorOnly(false); }, [poor.length]);
  const shown = poorOnly ? poor : sessions.slice().reverse();
  const selected = sessions.find((s) => s.id === chosen);
  const failure = loadFailure ?? read.failure;

  if (sessions.length === 0) {
    if (!loaded || failure) {
      return failure
        ? <div class="empty"><strong>Sessions could not be loaded</strong><p>{failure} Velmora tries again automatically; check the connection to the server.</p></div>
        : <div class="empty">Loading…</div>;
    }
    return <div class="empty"><strong>No sessions yet</strong><p>Your session history will appear here after the first connection.</p></div>;
  }
  const end = async (s: ServerSession) => {
    setAsk(undefined);
    try { await apiRequest(`/v1/remote/sessions/${encodeURIComponent(s.id)}/end`, "POST", {}); await refresh(); }
    catch (e) { setError(`The session with ${pcName(s, byId)} could not be ended: ${errorText(e)}`); }
  };
  const another = (s: ServerSession) => Boolean(actor && (s.technicianId ? s.technicianId !== actor.id : s.technicianName !== actor.name));
  return (
    <>
    <TeamCharts clientId={clientId} />
    <div class="sessions-layout">
      <section class="panel">
        {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
        {poor.length > 0 && (
          <div class="filters" role="group" aria-label="Filter sessions">
            <button type="button" class="chip" aria-pressed={!poorOnly} onClick={() => setPoorOnly(false)}>All sessions</button>
            <button type="button" class="chip" aria-pressed={poorOnly} onClick={() => setPoorOnly(true)}>Poor connection ({poor.length})</button>
          </div>
        )}
        <table class="sessions-table">
          <thead><tr><th>Device / technician</th><th>Reason</th><th>Started</th><th>Status</th><th><span class="sr-only">Actions</span></th></tr></thead>
          <tbody>
            {shown.map((s) => {
              const name = pcName(s, byId);
              const figures = figuresText(s.quality);
              return (
                <tr key={s.id}>
                  <td><strong>{name}</strong><small class="muted"> {s.technicianName}</small></td>
                  <td>{s.reason}</td>
                  <td>{longTime(s.created)}</td>
                  <td>
                    <span class={`pill ${s.state === "active" ? "success" : ""}`}>{s.state}</span>
                    {figures && <small title={FIGURES_TITLE}> {figures}</small>}
                    {s.state === "ended" && isPoor(s.quality) && <span class="pill warning" title={POOR_TITLE}>Poor connection</span>}
                  </td>
                  <td class="actions">
                    <button type="button" class="button" aria-pressed={chosen === s.id} aria-label={`Details of the session with ${name}`}
                      onClick={() => setChosen(chosen === s.id ? undefined : s.id)}>Details</button>
                    {s.state !== "ended" && <button type="button" class="button danger" onClick={() => setAsk(s)}>End session</button>}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        {ask && (
          <div class="alert warning" role="alertdialog" aria-label="End session">
            <span>{endSessionQuestion(pcName(ask, byId), ask.technicianName, another(ask))}</span>
            <button type="button" class="button" onClick={() => setAsk(undefined)}>Keep it open</button>
            <button type="button" class="button danger" onClick={() => void end(ask)}>End session</button>
          </div>
        )}
      </section>
      {selected && <SessionDetails key={selected.id} session={selected} byId={byId} onClose={() => setChosen(undefined)} />}
    </div>
    </>
  );
}

function SessionDetails({ session, byId, onClose }: { session: ServerSession; byId: Map<string, Host>; onClose: () => void }) {
  const [report, setReport] = useState<SessionReport | undefined>(undefined);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  useEffect(() => {
    let live = true;
    setReport(undefined); setFailure(undefined);
    apiRequest(`/v1/remote/sessions/${encodeURIComponent(session.id)}/report`).then(
      (r) => { if (live) { try { setReport(readReport(r)); } catch (e) { setFailure(errorText(e)); } } },
      (e) => {
        if (!live) return;
        const text = errorText(e);
        setFailure(hasStatus(e, 404) && /No such API endpoint|Request failed/.test(text)
          ? "This server cannot show session details yet. Update the server." : text);
      });
    return () => { live = false; };
  }, [session.id, session.state, session.endReason]);
  const name = byId.get(session.hostId)?.name || report?.session.hostName || session.hostName;
  return (
    <aside class="panel session-details" aria-label="Session details">
      <header class="details-head">
        <div><h2>{name || "Session"}</h2><p class="muted">{[report?.session.clientName || session.clientName, session.technicianName].filter(Boolean).join(" · ")}</p></div>
        <button type="button" class="button" onClick={onClose}>Close session details</button>
      </header>
      {failure ? <p role="alert">{failure}</p> : !report ? <p>Loading…</p> : <ReportBody report={report} pc={name} />}
    </aside>
  );
}

function ReportBody({ report, pc }: { report: SessionReport; pc: string }) {
  const s = report.session;
  const ended = s.state === "ended";
  const q = s.quality;
  const connection = q.medianFps === null && q.medianRttMs === null
    ? "Not measured (the Viewer was older than 0.44.4, or the session never showed a picture)"
    : [q.medianFps !== null ? `${q.medianFps} fps (median while the picture changed)` : "No moving picture",
      q.medianRttMs !== null ? `${q.medianRttMs} ms round trip` : "", q.averageMbps !== null ? `${q.averageMbps} Mbps average` : "",
      q.encoder].filter(Boolean).join(" · ");
  const endedText = s.ended ? `${Number.isNaN(Date.parse(s.ended)) ? "Ended" : longTime(s.ended)}` : "Still open";
  const duration = s.durationSeconds !== null ? detailsDuration(s.durationSeconds) : ended ? "—" : "In progress";
  const facts: [string, string][] = [
    ["Technician", s.technicianName], ["PC", pc], ["Client", s.clientName], ["Reason", s.reason],
    ["Requested", longTime(s.created)], ["Started", s.started ? longTime(s.started) : "Never connected"],
    ["Ended", `${endedText}${s.endReason ? ` · ${s.endReason}` : ""}`], ["Duration", duration], ["Recording", s.recording],
  ];
  if (ended) facts.push(["Connection", connection]);
  facts.push(["Permissions", s.permissions]);
  if (s.control !== null) facts.push(["May take control", s.control ? "Yes" : "No"]);
  if (s.observerOf) facts.push(["Joined", "A colleague’s session"]);
  return (
    <>
      <span class={`pill ${s.state === "active" ? "success" : ""}`}>{s.state}</span>
      {ended && isPoor(q) && <span class="pill warning" title={POOR_TITLE}>Poor connection</span>}
      <dl class="facts">{facts.map(([k, v]) => <div key={k}><dt>{k}</dt><dd>{v}</dd></div>)}</dl>
      <SessionNotes sessionId={s.id} />
      <PsaTicketSection sessionId={s.id} />
      <AiSummary sessionId={s.id} />
      <div class={`chain-status ${report.chain.broken.length ? "bad" : ""}`}>
        <strong>{chainHeadline(report.chain)}</strong>
        {report.chain.events > 0 && <p class="muted">{chainDetail(report.chain)}</p>}
      </div>
      <h3>Timeline</h3>
      <ol class="timeline">
        {report.events.map((e) => (
          <li key={e.sequence} class={e.valid && e.linked ? "" : "bad"}>
            <time>{longTime(e.at)}</time> <strong>{kindText(e.kind)}</strong> {e.actorName}
            {e.subject && e.subject === s.hostId ? ` on ${pc}` : ""}
            {e.detail && <span class="muted"> {e.detail}</span>}
            <small class="seal" title={`Hash ${e.hash}\nPrevious ${e.previousHash}`}> {eventSeal(e)}</small>
          </li>
        ))}
      </ol>
      {report.truncated && <p class="muted">Only the first events are listed.</p>}
      <h3>Report</h3>
      {isDesktop()
        ? <WebsiteLink page="sessions" label="Download the PDF on the website" />
        : <a class="button" href={`/v1/remote/sessions/${encodeURIComponent(s.id)}/report.pdf?offset=${-new Date().getTimezoneOffset()}`}>Download PDF report</a>}
      <p class="muted">The facts, every event with its hash, and the whole chain’s check, with who generated it.</p>
    </>
  );
}

export function AuditPage({ actor }: { actor: Actor }) {
  const [events, setEvents] = useState<AuditEvent[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const [paging, setPaging] = useState({ end: false, ignoresPaging: false, loading: false });
  const [older, setOlder] = useState<AuditEvent[]>([]);
  const olderRef = useRef(older);
  olderRef.current = older;
  // Pages loaded by "Load older events" stay through polls and go when another technician signs in.
  useEffect(() => { setOlder([]); setEvents([]); setLoaded(false); }, [actor.id]);
  useEffect(() => {
    let live = true;
    const load = () => apiRequest(`/v1/remote/audit?limit=${AUDIT_PAGE}`).then((r) => {
      if (!live) return;
      const page = firstPage(readAuditEvents(r), olderRef.current);
      setEvents(page.events); setLoaded(true); setFailure(undefined);
      if (olderRef.current.length === 0) setPaging({ end: page.end, ignoresPaging: page.ignoresPaging, loading: false });
    }).catch((e) => { if (live) setFailure(errorText(e)); });
    void load();
    const timer = setInterval(() => { if (!document.hidden) void load(); }, 30000);
    return () => { live = false; clearInterval(timer); };
  }, [actor.id]);
  const loadOlder = async () => {
    setPaging((p) => ({ ...p, loading: true }));
    try {
      const page = olderPage(events, readAuditEvents(await apiRequest(olderPath(events))));
      setOlder(page.events); setEvents(page.events);
      setPaging({ end: page.end, ignoresPaging: page.ignoresPaging, loading: false });
    } catch (e) {
      setFailure(errorText(e)); setPaging((p) => ({ ...p, loading: false }));
    }
  };
  return (
    <section class="panel audit-ledger">
      <h2>Activity ledger</h2>
      <p class="muted">Newest first · hashes link each event to the previous event.{!actor.isAdmin && " You see events you took part in; administrators see the whole workspace."}</p>
      <AuditExport actor={actor} events={events} />
      {actor.isAdmin && <ChainCheckPanel />}
      {!loaded ? (failure
        ? <div class="empty"><strong>The audit trail could not be loaded</strong><p>{failure} Velmora tries again automatically; check the connection to the server.</p></div>
        : <div class="empty">Loading…</div>)
        : events.length === 0 ? (actor.isAdmin
          ? <div class="empty"><strong>A clean slate</strong><p>Client, policy and session events will be recorded here.</p></div>
          : <div class="empty"><strong>Nothing involving you yet</strong><p>Sessions you run and changes you make appear here. Administrators see the whole workspace's trail.</p></div>)
          : (
            <>
              {failure && <Alert text={failure} onDismiss={() => setFailure(undefined)} />}
              <ol class="audit-rows">
                {events.map((e) => (
                  <li key={e.sequence}>
                    <strong>{kindText(e.kind)}</strong> <span>{e.detail}</span>
                    <small class="muted"> {[e.actor && `By ${e.actor}`, e.subject && (e.actor ? `on ${e.subject}` : `On ${e.subject}`)].filter(Boolean).join(" · ")}</small>
                    <small class="seal"> #{e.sequence} · {e.hash.slice(0, 20)}…</small> <time>{longTime(e.at)}</time>
                  </li>
                ))}
              </ol>
              {paging.end
                ? <p class="muted">{auditEndText(events.length, paging.ignoresPaging)}</p>
                : <button type="button" class="button" disabled={paging.loading} onClick={() => void loadOlder()}>{paging.loading ? "Loading…" : "Load older events"}</button>}
            </>
          )}
    </section>
  );
}

function AuditExport({ actor, events }: { actor: Actor; events: AuditEvent[] }) {
  if (!actor.isAdmin) {
    const download = () => {
      const blob = new Blob([JSON.stringify(events, null, 2)], { type: "application/json" });
      const a = document.createElement("a");
      a.href = URL.createObjectURL(blob); a.download = "Velmora-audit.json"; a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
    };
    return <button type="button" class="button" onClick={download}>Export loaded ({events.length})</button>;
  }
  if (isDesktop()) return <WebsiteLink page="audit" label="Export the whole trail on the website" />;
  return <AuditRangeExport />;
}

// Administrators in a browser: the whole trail, or the days chosen, as JSON lines.
function AuditRangeExport() {
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const range = from && to ? exportRangePath(from, to) : undefined;
  return (
    <div class="audit-export">
      <a class="button" href="/v1/remote/audit/export">Export all</a>
      <details>
        <summary>Date range</summary>
        <label>From <input class="field" type="date" value={from} max={to || undefined} onInput={(e) => setFrom(e.currentTarget.value)} /></label>
        <label>To <input class="field" type="date" value={to} min={from || undefined} onInput={(e) => setTo(e.currentTarget.value)} /></label>
        {range ? <a class="button" href={range}>Export range</a> : <button type="button" class="button" disabled>Export range</button>}
        <p class="muted">JSON lines, oldest first, every event with its hash.</p>
      </details>
    </div>
  );
}

function ChainCheckPanel() {
  const [check, setCheck] = useState<ChainCheck | undefined>(undefined);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const run = async () => {
    setRunning(true); setFailure(undefined);
    try { setCheck(readChainCheck(await apiRequest("/v1/remote/audit/verify", "POST", {}))); }
    catch (e) { setFailure(hasStatus(e, 404) ? "This server cannot verify the chain yet. Update the server." : errorText(e)); }
    finally { setRunning(false); }
  };
  const checked = check ? longTime(check.checkedAt) : "";
  return (
    <div class={`chain-check ${check && !check.verified ? "bad" : ""}`} role="status">
      {running ? <strong>Verifying the whole chain…</strong>
        : !check ? <><strong>Chain not checked in this view</strong><p class="muted">Recomputes every event’s hash and link from the stored history. The check is recorded too.</p></>
          : check.verified ? <><strong>Audit chain verified</strong><p>{verifiedText(check, checked)}</p></>
            : <><strong>Audit chain broken at event #{check.brokenAt}</strong><p>{brokenText(check, checked)}</p></>}
      {failure && <p role="alert">{failure}</p>}
      <button type="button" class="button" disabled={running} onClick={() => void run()}>{check ? "Verify again" : "Verify chain"}</button>
    </div>
  );
}

export function LiveSessionsPage({ sessions: raw, loaded, loadFailure, byId, actor, clientName, openTabs, join, goDevices }: {
  sessions: unknown; loaded: boolean; loadFailure?: string; byId: Map<string, Host>; actor: Actor;
  clientName: (id: string) => string; openTabs: string[]; join: (id: string) => void; goDevices: () => void;
}) {
  const read = useMemo(() => {
    try { return { list: readSessions(raw) }; } catch (e) { return { failure: errorText(e) }; }
  }, [raw]);
  const live = (read.list ?? []).filter((s) => s.state === "active");
  const [asked, setAsked] = useState<Record<string, { state: "sending" | "sent" | "failed"; text?: string }>>({});
  const [recordingMode, setRecordingMode] = useState<unknown>(undefined);
  useEffect(() => {
    let live = true;
    apiRequest<{ mode?: unknown }>("/v1/remote/recording").then((r) => { if (live) setRecordingMode(r?.mode); }, () => {});
    return () => { live = false; };
  }, []);
  const policy = recordingPolicyText(recordingMode);
  const failure = loadFailure ?? read.failure;
  const now = Date.now();
  if (live.length === 0) {
    if (!loaded) return <div class="empty">{failure ? `Live sessions could not be loaded: ${failure}` : "Loading live sessions…"}</div>;
    if (failure && !read.list) return <div class="empty">{`Live sessions could not be loaded: ${failure}`}</div>;
    return (
      <div class="empty"><strong>No live sessions</strong>
        <p>Sessions that are open right now are listed here, with who is in them. Start one from a device.</p>
        <button type="button" class="button" onClick={goDevices}>Go to Devices</button></div>
    );
  }
  const mine = (s: ServerSession) => (s.technicianId && actor.id ? s.technicianId === actor.id : s.technicianName === actor.name);
  const askToJoin = async (s: ServerSession) => {
    setAsked((a) => ({ ...a, [s.id]: { state: "sending" } }));
    try {
      await apiRequest(`/v1/remote/sessions/${encodeURIComponent(s.id)}/join-request`, "POST", {});
      setAsked((a) => ({ ...a, [s.id]: { state: "sent" } }));
    } catch (e) {
      const text = errorText(e);
      setAsked((a) => ({ ...a, [s.id]: { state: "failed", text: joinRequestFailure(hasStatus(e, 404) ? 404 : undefined, text) } }));
    }
  };
  return (
    <section class="panel">
      <table class="sessions-table live-sessions">
        <thead><tr><th>Device</th><th>Client</th><th>Technician</th><th>Duration</th><th>Recording policy</th><th><span class="sr-only">Actions</span></th></tr></thead>
        <tbody>
          {live.flatMap((s) => {
            const name = byId.get(s.hostId)?.name || s.hostName || "Removed host";
            const request = asked[s.id];
            return [(
              <tr key={s.id}>
                <td><strong>{name}</strong></td>
                <td>{s.clientName || clientName(s.clientId)}</td>
                <td>{s.technicianName}{mine(s) ? " (you)" : ""}</td>
                <td title={`Started ${longTime(s.created)}`}>{liveDuration(s.created, now)}</td>
                <td class={policy.danger ? "danger" : ""}>{policy.text}</td>
                <td class="actions">
                  {openTabs.includes(s.id)
                    ? <button type="button" class="button" aria-label={`Join the session with ${name}`} onClick={() => join(s.id)}>Join</button>
                    : !isDesktop() ? <span class="muted">Open in the desktop app</span>
                      : mine(s) ? <span class="muted">Open in the window that started it</span>
                        : <button type="button" class="button" disabled={request?.state === "sending"} onClick={() => void askToJoin(s)}>
                          {request?.state === "sending" ? "Sending…" : request ? "Ask again" : "Request to join"}</button>}
                </td>
              </tr>
            ), request && (
              <tr key={`${s.id}-request`} class="join-request-row">
                <td colSpan={6} role={request.state === "failed" ? "alert" : "status"}>
                  {request.state === "sending" ? `Sending the request to ${s.technicianName}…`
                    : request.state === "sent" ? joinRequestSent(s.technicianName, name) : request.text}{" "}
                  <button type="button" class="button" onClick={() => setAsked((a) => { const next = { ...a }; delete next[s.id]; return next; })}>Close</button>
                </td>
              </tr>
            )];
          })}
        </tbody>
      </table>
    </section>
  );
}

// The devices page, administrators with a client chosen: that client's audit trail.
export function ClientAuditExport({ clientId, clientName }: { clientId: string; clientName: string }) {
  if (isDesktop()) return <WebsiteLink page="devices" label="Export this client's audit on the website" />;
  const path = `/v1/remote/audit/export?client=${encodeURIComponent(clientId)}`;
  return (
    <details class="menu-button client-audit-export">
      <summary class="button" aria-label={`Export audit for ${clientName}`}>Export audit</summary>
      <div role="menu">
        <a role="menuitem" href={`${path}&format=csv`}>CSV <small class="muted">for spreadsheets</small></a>
        <a role="menuitem" href={path}>JSON lines <small class="muted">with each event's hash</small></a>
      </div>
    </details>
  );
}
