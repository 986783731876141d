// The session's ticket in the organisation's PSA: its link, the summaries queued to it, and the
// settings panel that maps clients to PSA organisations. The server talks to the PSA.
import { useEffect, useRef, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { errorText, hasStatus } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import {
  psaEnabled, readPsaClients, readPsaOrganisations, readPsaState, readSendReply, replacementKey, requestKey, requestKeyName,
  sendLine, sendsInProgress, sendStatusText, summaryFits, ticketIdValid, TICKET_CHANGED, wantsResend,
  type PsaClient, type PsaOrganisation, type PsaSend, type PsaState, type SendAction,
} from "../../lib/psa";

// The account the PSA names as the author of the server's notes.
const AUTOMATION_ACCOUNT = "Velmora automation";
const POLL_MS = 15_000;

const sessionPath = (id: string) => `/v1/remote/sessions/${encodeURIComponent(id)}`;
export const ticketChanged = (sessionId: string) => window.dispatchEvent(new CustomEvent(TICKET_CHANGED, { detail: sessionId }));

let enabledAsk: Promise<boolean> | undefined;
// Whether the organisation uses a PSA, asked once a page; a failure counts as off.
export function usePsaEnabled(): boolean {
  const [enabled, setEnabled] = useState(false);
  useEffect(() => {
    let live = true;
    // A failed ask is not kept: the next section to show asks again.
    enabledAsk ??= apiRequest("/v1/remote/psa").then(psaEnabled, () => { enabledAsk = undefined; return false; });
    void enabledAsk.then((e) => { if (live) setEnabled(e); });
    return () => { live = false; };
  }, []);
  return enabled;
}

export function usePsaState(sessionId: string, enabled: boolean) {
  const [state, setState] = useState<PsaState | undefined>(undefined);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const latest = useRef(0);
  const lastLinked = useRef<number | null | undefined>(undefined);
  const load = () => {
    const mine = ++latest.current;
    return apiRequest(`${sessionPath(sessionId)}/psa`).then((r) => {
      if (mine !== latest.current) return;
      const s = readPsaState(r);
      const linked = s.linked?.id ?? null;
      const changed = lastLinked.current !== undefined && lastLinked.current !== linked;
      lastLinked.current = linked;
      setState(s); setFailure(undefined);
      if (changed) ticketChanged(sessionId);
    }).catch((e) => { if (mine === latest.current) setFailure(`The PSA state could not be loaded: ${errorText(e)}`); });
  };
  useEffect(() => {
    if (!enabled) return;
    void load();
    const onChanged = (e: Event) => { if ((e as CustomEvent).detail === sessionId) void load(); };
    window.addEventListener(TICKET_CHANGED, onChanged);
    return () => window.removeEventListener(TICKET_CHANGED, onChanged);
  }, [sessionId, enabled]);
  const polling = enabled && state !== undefined && sendsInProgress(state.sends);
  useEffect(() => {
    if (!polling) return;
    const t = setInterval(() => void load(), POLL_MS);
    return () => clearInterval(t);
  }, [polling, sessionId]);
  return { state, failure, reload: load };
}

export function PsaTicketSection({ sessionId }: { sessionId: string }) {
  const enabled = usePsaEnabled();
  const { state, failure, reload } = usePsaState(sessionId, enabled);
  const [choice, setChoice] = useState<string>("");
  const [byId, setById] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  if (!enabled) return null;
  const act = async (run: () => Promise<unknown>) => {
    setBusy(true); setError(undefined);
    try { await run(); } catch (e) { setError(errorText(e)); }
    await reload();
    ticketChanged(sessionId);
    setBusy(false);
  };
  const link = (id: number) => act(() => apiRequest(`${sessionPath(sessionId)}/psa/ticket`, "PUT", { ticketId: id }));
  const org = state ? cleanText(state.psaOrgName) : "";
  const chosen = state?.suggestions.find((s) => String(s.id) === choice) ?? state?.suggestions[0];
  return (
    <section class="psa-ticket" aria-label="PSA ticket">
      <h3>PSA ticket</h3>
      {!state ? (failure ? <p role="alert">{failure}</p> : <p class="muted">Loading…</p>) : (
        <>
          {!state.mapped && <p class="muted">An administrator maps this client to a PSA organisation in Settings first.</p>}
          {state.closed !== null && <p class="muted">{cleanText(state.closed)}</p>}
          {state.mapped && state.linked && (
            <div class="psa-linked">
              <p><strong>{cleanText(state.linked.number)}</strong> {cleanText(state.linked.subject)}</p>
              {state.closed === null && (
                <>
                  <button type="button" class="button small" disabled={busy} onClick={() => void act(() =>
                    apiRequest(`${sessionPath(sessionId)}/psa/ticket?ticketId=${state.linked!.id}`, "DELETE"))}>Unlink</button>
                  <p class="muted">Notes added from here are internal. Adding one to an unassigned ticket assigns the ticket to the PSA's automation account, {AUTOMATION_ACCOUNT}.</p>
                </>
              )}
            </div>
          )}
          {state.mapped && !state.linked && state.closed === null && (
            <div class="psa-link">
              {state.suggestions.length === 0
                ? <p class="muted">{state.ticketsUnavailable
                  ? `The PSA did not answer with ${org}'s open tickets. Try again in a minute.` : `${org} has no open tickets.`}</p>
                : (
                  <div class="actions">
                    <label>{`Open tickets of ${org}`} <select class="field" value={chosen ? String(chosen.id) : ""}
                      onChange={(e) => setChoice(e.currentTarget.value)}>
                      {state.suggestions.map((s) => <option key={s.id} value={String(s.id)}>
                        {`${cleanText(s.number)}: ${cleanText(s.subject)}${s.thisPc ? " (this PC)" : ""}`}</option>)}
                    </select></label>
                    <button type="button" class="button" disabled={busy || !chosen} onClick={() => chosen && void link(chosen.id)}>Link ticket</button>
                  </div>
                )}
              <div class="actions">
                <label>Or a ticket id <input class="field" inputMode="numeric" value={byId} onInput={(e) => setById(e.currentTarget.value)} /></label>
                <button type="button" class="button" disabled={busy || !ticketIdValid(byId)} onClick={() => void link(Number(byId.trim()))}>Link by id</button>
              </div>
            </div>
          )}
          {error && <p role="alert">{error}</p>}
          {failure && <p role="alert">{failure}</p>}
          {state.sends.length > 0 && <PsaSendList sessionId={sessionId} sends={state.sends} reload={reload} />}
        </>
      )}
    </section>
  );
}

function PsaSendList({ sessionId, sends, reload }: { sessionId: string; sends: PsaSend[]; reload: () => Promise<void> }) {
  const [error, setError] = useState<string | undefined>(undefined);
  return (
    <div class="psa-sends">
      <h4>Sent to the PSA</h4>
      <ul class="plain">
        {sends.map((s) => (
          <li key={s.id}>{cleanText(sendLine(s), 600)}
            {s.state === "unconfirmed" && <Resolution sessionId={sessionId} send={s} reload={reload} setError={setError} />}
          </li>
        ))}
      </ul>
      {error && <p role="alert">{error}</p>}
    </div>
  );
}

function Resolution({ sessionId, send, reload, setError }:
  { sessionId: string; send: PsaSend; reload: () => Promise<void>; setError: (e: string | undefined) => void }) {
  const [arrivedAs, setArrivedAs] = useState("");
  const [asking, setAsking] = useState<"again" | "discard" | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const resolve = async (decision: "arrived" | "again" | "discard", ticketId: number | null) => {
    setBusy(true); setError(undefined);
    try {
      await apiRequest(`/v1/remote/psa/sends/${encodeURIComponent(send.id)}/resolve`, "POST",
        { decision, ticketId, acceptDuplicateRisk: decision !== "arrived" });
      await reload();
      ticketChanged(sessionId);
    } catch (e) { setError(errorText(e)); } finally { setBusy(false); setAsking(undefined); }
  };
  const digits = /^[0-9]+$/.test(arrivedAs) && ticketIdValid(arrivedAs);
  return (
    <div class="psa-resolve">
      {send.action === "create" ? (
        <div class="actions">
          <label>It arrived as ticket id <input class="field" inputMode="numeric" value={arrivedAs}
            onInput={(e) => setArrivedAs(e.currentTarget.value.replace(/[^0-9]/g, ""))} /></label>
          <button type="button" class="button small" disabled={busy || !digits} onClick={() => void resolve("arrived", Number(arrivedAs))}>It arrived</button>
        </div>
      ) : <button type="button" class="button small" disabled={busy} onClick={() => void resolve("arrived", send.ticketId)}>It arrived</button>}
      {asking === undefined ? (
        <div class="actions">
          <button type="button" class="button small" disabled={busy} onClick={() => setAsking("again")}>Send again…</button>
          <button type="button" class="button small" disabled={busy} onClick={() => setAsking("discard")}>Discard…</button>
        </div>
      ) : (
        <div class="actions" role="group" aria-label={asking === "again" ? "Send again" : "Discard"}>
          <span>{asking === "again" ? "If the first one did arrive, the ticket gets a second copy." : "If the first one did arrive, it stays in the PSA."}</span>
          <button type="button" class={asking === "again" ? "button small" : "button small danger"} disabled={busy}
            onClick={() => void resolve(asking, send.ticketId)}>{asking === "again" ? "Send again" : "Discard"}</button>
          <button type="button" class="button small" disabled={busy} onClick={() => setAsking(undefined)}>Cancel</button>
        </div>
      )}
    </div>
  );
}

export function PsaTicketChip({ sessionId }: { sessionId: string }) {
  const enabled = usePsaEnabled();
  const { state } = usePsaState(sessionId, enabled);
  const [open, setOpen] = useState(false);
  if (!enabled || !state?.mapped) return null;
  const linked = state.linked;
  return (
    <span class="psa-chip">
      <button type="button" class={linked ? "pill success" : "pill"} aria-expanded={open} onClick={() => setOpen((o) => !o)}
        title={linked ? `${cleanText(linked.number)}: ${cleanText(linked.subject)}` : `Link one of ${cleanText(state.psaOrgName)}'s open tickets to this session`}>
        {linked ? `Ticket ${cleanText(linked.number)}` : "Link ticket"}
      </button>
      {open && (
        <div class="popover" onKeyDown={(e) => { if (e.key === "Escape") { e.stopPropagation(); setOpen(false); } }}>
          <PsaTicketSection sessionId={sessionId} />
        </div>
      )}
    </span>
  );
}

const freshKey = () => crypto.randomUUID();
const tabStore = () => { try { return window.sessionStorage; } catch { return undefined; } };

export function PsaSummaryActions({ sessionId, summary }: { sessionId: string; summary: string }) {
  const enabled = usePsaEnabled();
  const { state, reload } = usePsaState(sessionId, enabled);
  const [status, setStatus] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  if (!enabled || !state?.mapped || state.closed !== null) return null;
  const linked = state.linked;
  if (!linked && !state.canCreate) return null;
  const action: SendAction = linked ? "note" : "create";
  const send = async () => {
    setBusy(true); setStatus("Queuing…");
    const ticketId = linked ? linked.id : null;
    const psaOrgId = linked ? null : state.psaOrgId;
    const post = (key: string) => apiRequest(`${sessionPath(sessionId)}/psa/sends`, "POST",
      { action, text: summary, requestKey: key, ticketId, psaOrgId, source: "summary" });
    try {
      let reply = readSendReply(await post(requestKey(requestKeyName(sessionId, action, ticketId, psaOrgId, summary), tabStore(), freshKey)));
      if (wantsResend(action, reply)) {
        try { reply = readSendReply(await post(replacementKey(reply.id!))); } catch (e) {
          if (!hasStatus(e, 409)) throw e;
          reply = readSendReply(await post(freshKey()));
        }
      }
      setStatus(sendStatusText(action, reply));
    } catch (e) {
      setStatus(`Not queued: ${errorText(e)}`);
    }
    await reload();
    ticketChanged(sessionId);
    setBusy(false);
  };
  return (
    <div class="actions psa-summary">
      <button type="button" class="button small" disabled={busy || !summaryFits(summary)} onClick={() => void send()}
        title={linked ? "Adds this summary to the ticket as an internal note" : `Creates a ticket for ${cleanText(state.psaOrgName)} with this summary`}>
        {linked ? `Add to ${cleanText(linked.number)}` : "Create ticket"}
      </button>
      {status && <span role="status">{status}</span>}
    </div>
  );
}

export function PsaClientMappings() {
  const enabled = usePsaEnabled();
  const [clients, setClients] = useState<PsaClient[] | undefined>(undefined);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const [mapping, setMapping] = useState<string | undefined>(undefined);
  const load = () => apiRequest("/v1/remote/psa/clients").then((r) => { setClients(readPsaClients(r)); setFailure(undefined); })
    .catch((e) => setFailure(`The client mappings could not be loaded: ${errorText(e)}`));
  useEffect(() => { if (enabled) void load(); }, [enabled]);
  if (!enabled) return null;
  return (
    <section class="panel settings-panel psa-clients" aria-label="PSA clients">
      <h2>PSA clients</h2>
      <p class="muted">Each client's sessions link to tickets of the PSA organisation it is mapped to.</p>
      {failure && <p role="alert">{failure}</p>}
      {!clients ? (!failure && <p class="muted">Loading…</p>) : clients.length === 0 ? <p class="muted">No clients yet.</p> : (
        <ul class="plain">
          {clients.map((c) => (
            <li key={c.clientId}>
              <strong>{cleanText(c.name)}</strong> <span class="muted">{c.psaOrgName ? cleanText(c.psaOrgName) : "Not mapped"}</span>{" "}
              {mapping === c.clientId
                ? <OrganisationSearch clientId={c.clientId} done={() => { setMapping(undefined); void load(); }} cancel={() => setMapping(undefined)} />
                : <button type="button" class="button small" onClick={() => setMapping(c.clientId)}>{c.psaOrgName ? "Change" : "Map"}</button>}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function OrganisationSearch({ clientId, done, cancel }: { clientId: string; done: () => void; cancel: () => void }) {
  const [text, setText] = useState("");
  const [found, setFound] = useState<PsaOrganisation[] | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const latest = useRef(0);
  const search = () => {
    const mine = ++latest.current;
    setError(undefined);
    apiRequest(`/v1/remote/psa/organisations?search=${encodeURIComponent(text.trim())}`).then((r) => {
      if (mine === latest.current) setFound(readPsaOrganisations(r));
    }).catch((e) => { if (mine === latest.current) setError(`The PSA search failed: ${errorText(e)}`); });
  };
  const map = async (o: PsaOrganisation) => {
    try {
      await apiRequest(`/v1/remote/psa/clients/${encodeURIComponent(clientId)}`, "PUT", { psaOrgId: o.id });
      done();
    } catch (e) { setError(`The mapping was not saved: ${errorText(e)}`); }
  };
  return (
    <div class="psa-search">
      <div class="actions">
        <label>PSA organisation <input class="field" placeholder="Search by name" value={text}
          onInput={(e) => { setText(e.currentTarget.value); ++latest.current; setFound(undefined); }} /></label>
        <button type="button" class="button small" onClick={search}>Search</button>
        <button type="button" class="button small" onClick={cancel}>Cancel</button>
      </div>
      {found && (found.length === 0 ? <p class="muted">No PSA organisation matches.</p>
        : <div class="actions">{found.map((o) => <button key={o.id} type="button" class="button small" onClick={() => void map(o)}>{`Map to ${cleanText(o.name)}`}</button>)}</div>)}
      {error && <p role="alert">{error}</p>}
    </div>
  );
}
