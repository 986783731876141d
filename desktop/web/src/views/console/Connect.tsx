import { useEffect, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { invoke, isDesktop } from "../../lib/bridge";
import { confirmText, needsCode, requestConnection, hasInput, type LaunchRecord } from "../../lib/connect";
import { accessMode, applyDisplayNames, effectiveHost, index, type Client, type Host } from "../../lib/devices";
import { errorText, hasStatus } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import { Lazy } from "../Lazy";
import { Alert, Modal } from "./common";
import type { OpenSession } from "./ConsoleApp";
import type { Actor } from "./SignIn";

export function ConnectDialog({ target, hosts, clients, onClose, onConnected, reload }: {
  target: { hostId?: string; code?: string }; hosts: Host[]; clients: Client[]; onClose: () => void;
  onConnected: (s: OpenSession, joined?: string) => void; reload: () => Promise<void>;
}) {
  const host = target.hostId ? hosts.find((h) => h.id === target.hostId) : undefined;
  const byId = index(hosts);
  const effective = host ? effectiveHost(host, byId) : undefined;
  const client = host?.clientId ? clients.find((c) => c.id === host.clientId) : undefined;
  const passwordMode = host ? accessMode(host, client) === "PC password" : false;
  const [usePassword, setUsePassword] = useState(passwordMode);
  const [password, setPassword] = useState("");
  const [code, setCode] = useState(target.code ?? "");
  const [reason, setReason] = useState("");
  const [windowsChoice, setWindowsChoice] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const sessions = code.trim() === "" && host && !host.pendingEnrollment ? effective?.windowsSessions ?? [] : [];

  const submit = async (e: Event) => {
    e.preventDefault(); setBusy(true); setError(undefined);
    try {
      const r = await requestConnection({ host, effective, client, usePassword: usePassword && passwordMode, password, code, reason, windowsChoice }, {
        api: (path, method, body) => apiRequest(path, method, body),
        invoke: (c, a) => invoke(c, a),
        reloadHost: async (id) => {
          const fresh = applyDisplayNames((await apiRequest<Host[]>("/v1/remote/hosts")) ?? []);
          void reload();
          return fresh.find((h) => h.id === id);
        },
      });
      const usedCode = code.replace(/\s/g, "") !== "";
      const name = host?.name || "Support";
      const watching = r.session.observerOf !== undefined && r.session.observerOf !== null;
      onConnected({
        id: r.localId, hostId: r.session.hostId ?? host?.id, name, reason: reason.trim(),
        control: hasInput(r.session.permissions), watching, autoReconnect: !watching,
        attended: usedCode || !effective?.installed || Boolean(effective?.pendingEnrollment || effective?.pellwin) || client?.mode !== "Unattended",
      }, r.joined ? `${cleanText(r.joined)} is already connected to ${host?.name || "this PC"}: you joined their session, view only. Use Take control to work on it together.` : undefined);
    } catch (x) {
      if ((x as { windowsCleared?: boolean })?.windowsCleared) setWindowsChoice("");
      setError(errorText(x));
    } finally { setBusy(false); }
  };

  return (
    <Modal title="Request a connection" onClose={onClose} keepOpen={busy}>
      <form class="stack" onSubmit={submit}>
        <p class="target"><strong>{code.trim() ? `Support · ${code.trim()}` : host?.name}</strong></p>
        <p class="muted">{code.trim() ? "Sharing this single-use code authorizes this session." : client?.name}</p>
        {passwordMode && (
          <fieldset><legend>Connect with</legend>
            <label><input type="radio" name="with" checked={usePassword} onChange={() => setUsePassword(true)} /> The PC’s password</label>
            <label><input type="radio" name="with" checked={!usePassword} onChange={() => setUsePassword(false)} /> The code shown on the PC</label>
          </fieldset>
        )}
        {passwordMode && usePassword ? (
          <>
            <label class="label">PC password<input class="field" type="password" maxLength={128} value={password} onInput={(e) => setPassword(e.currentTarget.value)} /></label>
            <p class="hint">Set on the PC in Velmora Host. Only that PC can read it; five wrong passwords stop password access there for 15 minutes.</p>
          </>
        ) : (needsCode(host) || passwordMode) && (
          <label class="label">Support code from the client
            <input class="field code" aria-label="Client support code" inputMode="numeric" minLength={9} maxLength={11} value={code}
              onInput={(e) => setCode(e.currentTarget.value.replace(/[^\d ]/g, ""))} /></label>
        )}
        <label class="label">Reason for connecting
          <input class="field" required maxLength={500} placeholder="Ticket number and what you’re helping with" value={reason}
            data-autofocus onInput={(e) => setReason(e.currentTarget.value)} /></label>
        {sessions.length === 1 && <p class="label">Windows user session <span class="muted">Automatic · {cleanText(sessions[0].name)}</span></p>}
        {sessions.length > 1 && (
          <label class="label">Windows user session
            <select class="field" required value={windowsChoice} onChange={(e) => setWindowsChoice(e.currentTarget.value)}>
              <option value="">Choose a Windows user</option>
              {sessions.map((s) => <option key={s.id} value={`${s.id}:${s.epoch}`}>{cleanText(s.name)}</option>)}
            </select></label>
        )}
        <p class="hint">The session gets the permissions the client's policy allows; the PC checks each one.</p>
        <p class="hint">Sharing a code lets you in for this one session only.</p>
        {error && <Alert text={error} />}
        <div class="actions">
          <button type="button" class="button" onClick={onClose}>Cancel</button>
          <button type="submit" class="button primary" disabled={busy}>{busy ? "Working…" : "Request connection"}</button>
        </div>
      </form>
    </Modal>
  );
}

export function LaunchConfirm({ launch, onDone }: { launch: LaunchRecord; onDone: (accepted: boolean, error?: string) => void }) {
  const [sending, setSending] = useState(false);
  const answer = async (accept: boolean) => {
    if (sending) return;
    setSending(true);
    try { await invoke("confirm_launch", { id: launch.id, accept }); onDone(accept); }
    catch (e) { onDone(false, accept ? `The session could not be opened: ${errorText(e)}` : undefined); }
  };
  return (
    <Modal title="Open a session for another organisation?" keepOpen onClose={() => void answer(false)}>
      <div class="alert warning" role="alert">This link comes from another organisation than the one you are signed in to.</div>
      <p>{confirmText({ ...launch, name: launch.name && cleanText(launch.name), tenant: launch.tenant && cleanText(launch.tenant), technician: launch.technician && cleanText(launch.technician) })}</p>
      <div class="actions">
        <button type="button" class="button" data-autofocus disabled={sending} onClick={() => void answer(false)}>Don’t connect</button>
        <button type="button" class="button primary" disabled={sending} onClick={() => void answer(true)}>Connect</button>
      </div>
    </Modal>
  );
}

interface ApprovalRequest {
  id: string; deviceName?: string; technicianId?: string; technicianName?: string; requestedFrom?: string;
  createdAt?: number; created?: number; clientVersion?: string; expires?: number;
}
interface SignedInDevice { id: string; deviceName?: string; kind?: string; current?: boolean; technicianId?: string; technicianName?: string; lastUsed?: number }

const when = (t?: number) => (t ? new Date(t * 1000).toLocaleString() : "");

export function ApprovalsPage({ actor, approve, passwordSignIn = false }: { actor: Actor; approve: string | null; passwordSignIn?: boolean }) {
  const desktop = isDesktop();
  const [requests, setRequests] = useState<ApprovalRequest[]>([]);
  const [devices, setDevices] = useState<SignedInDevice[]>([]);
  const [loadError, setLoadError] = useState<string | undefined>(undefined);
  const [actionError, setActionError] = useState<{ text: string; status403: boolean } | undefined>(undefined);
  const [info, setInfo] = useState<string | undefined>(undefined);
  const [codes, setCodes] = useState<Record<string, string>>({});
  const [claim, setClaim] = useState("");
  const [linkOpen, setLinkOpen] = useState(approve !== null && !desktop);
  const [busy, setBusy] = useState(false);
  const [ask, setAsk] = useState<{ text: string; run: () => Promise<void> } | null>(null);

  const load = async () => {
    try {
      const [r, d] = await Promise.all([
        apiRequest<ApprovalRequest[]>("/v1/desktop/approvals"), apiRequest<SignedInDevice[]>("/v1/identity/devices"),
      ]);
      setRequests(Array.isArray(r) ? r : []); setDevices(Array.isArray(d) ? d : []); setLoadError(undefined);
    } catch (e) { setLoadError(errorText(e)); }
  };
  useEffect(() => {
    void load();
    const id = setInterval(() => { if (!document.hidden) void load(); }, 5000);
    return () => clearInterval(id);
  }, []);

  const act = async (run: () => Promise<void>) => {
    setBusy(true); setActionError(undefined); setInfo(undefined);
    try { await run(); } catch (e) { setActionError({ text: errorText(e), status403: hasStatus(e, 403) }); }
    finally { setBusy(false); void load(); }
  };
  const claimCode = (body: Record<string, string>) => act(async () => {
    const r = await apiRequest<{ id: string }>("/v1/desktop/login/claim", "POST", body);
    if (r?.id) setCodes((c) => ({ ...c, [r.id]: body.code }));
    setLinkOpen(false);
  });
  const toApprovals = () => history.replaceState(null, "", `${location.pathname}?page=approvals`);
  const websiteOnly = <button type="button" class="text-button" onClick={() => { invoke("open_approvals").catch(() => {}); }}>Use the website to change this</button>;
  const technicians = desktop
    ? [{ id: actor.id, name: actor.name }]
    : [...new Map(devices.filter((d) => d.technicianId).map((d) => [d.technicianId!, { id: d.technicianId!, name: d.technicianName ?? "" }])).values()];

  return (
    <div class="approvals">
      {!desktop && passwordSignIn && actor.isAdmin && (
        <Lazy load={async () => ({ default: (await import("./Account")).TechnicianAccounts })} props={{ ownId: actor.id }} />
      )}
      {loadError && loadError !== actionError?.text && <Alert text={loadError} />}
      {actionError && <Alert text={actionError.text}>{desktop && actionError.status403 && websiteOnly}</Alert>}
      {info && <p class="alert info" role="status">{info}</p>}
      <section class="panel">
        <h2>Approve a Viewer</h2>
        <p>Approve only a Viewer you are setting up. Approval signs that device in as {actor.name} until the sign-in expires (a period set by your server). Check its code, even if you recognise the computer name.</p>
        <p class="hint">If someone sent you this link or a code, stop. Nobody from your organisation or Caldrith will ask you to approve a sign-in for them. Approving gives whoever started it your access.</p>
        {linkOpen && approve !== null && (
          <section role="region" aria-label="A Viewer sign-in link was opened"><form class="region stack"
            onSubmit={(e) => { e.preventDefault(); void claimCode({ id: approve, code: claim.trim() }); }}>
            <strong>A Viewer sign-in link was opened</strong>
            <p>Continue only if you just pressed Sign in in the Velmora Viewer on a computer in front of you.</p>
            <p class="alert warning">If someone sent you this link or a code, stop. Do not continue.</p>
            <label class="label">Code shown in your Viewer<input class="field" required maxLength={11} placeholder="ABCDE-01234" value={claim}
              onInput={(e) => setClaim(e.currentTarget.value)} /></label>
            <div class="actions">
              <button type="submit" class="button primary" disabled={busy}>I started this sign-in — review it</button>
              <button type="button" class="button" onClick={() => { setLinkOpen(false); toApprovals(); }}>Ignore this link</button>
            </div>
          </form></section>
        )}
        {desktop ? (
          <button type="button" class="button" onClick={() => { invoke("open_approvals").catch(() => {}); }}>Open approvals on the website</button>
        ) : (
          <form class="inline" onSubmit={(e) => { e.preventDefault(); void claimCode({ code: claim.trim() }); }}>
            <label class="label">Viewer approval code<input class="field" required maxLength={11} placeholder="ABCDE-01234" value={claim}
              onInput={(e) => setClaim(e.currentTarget.value)} /></label>
            <button type="submit" class="button" disabled={busy}>Find request</button>
          </form>
        )}
        {requests.length === 0 ? <p class="muted">No pending approvals. Open the link from your Viewer or enter its code above.</p> : (
          <ul class="plain requests">
            {requests.map((r) => (
              <li key={r.id} class="request">
                <strong>{cleanText(r.deviceName)}</strong> <span>For {cleanText(r.technicianName)}</span>
                <dl class="facts">
                  <dt>Requested from</dt><dd>{r.requestedFrom ? cleanText(r.requestedFrom) : "Not reported by this server — only approve a Viewer you started yourself"}</dd>
                  {(r.createdAt ?? r.created) && <><dt>Started</dt><dd>{when(r.createdAt ?? r.created)}</dd></>}
                  {r.clientVersion && <><dt>Viewer version</dt><dd>{cleanText(r.clientVersion)}</dd></>}
                  <dt>Expires</dt><dd>{when(r.expires)}</dd>
                </dl>
                {!desktop && r.technicianId === actor.id && (
                  <form class="inline" onSubmit={(e) => {
                    e.preventDefault();
                    void act(async () => {
                      await apiRequest(`/v1/desktop/login/${encodeURIComponent(r.id)}/approve`, "POST", { code: codes[r.id] ?? "" });
                      toApprovals(); setInfo("Viewer approved. It will remember this sign-in on this Windows account.");
                    });
                  }}>
                    <label class="label">Code shown in {cleanText(r.deviceName)}<input class="field" maxLength={11} value={codes[r.id] ?? ""}
                      onInput={(e) => setCodes((c) => ({ ...c, [r.id]: e.currentTarget.value }))} /></label>
                    <button type="submit" class="button primary" disabled={busy || !(codes[r.id] ?? "").trim()}>Approve Viewer</button>
                  </form>
                )}
                {!desktop && (
                  <button type="button" class="button" disabled={busy} onClick={() => void act(async () => {
                    await apiRequest(`/v1/desktop/login/${encodeURIComponent(r.id)}/deny`, "POST", {}); setInfo("Request declined.");
                  })}>Decline request</button>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>
      <section class="panel">
        <h2>Signed-in devices</h2>
        <p>Remembered Viewer sign-ins expire after a period set by your server. Browser sign-ins last eight hours. Signing out a device also ends its support sessions.
          {desktop && " From this Viewer you can sign out your own devices; signing out other technicians needs the website."}</p>
        {devices.length === 0 ? <p class="muted">No active sign-ins.</p> : (
          <table class="device-table">
            <thead><tr><th>Device</th><th>Technician</th><th>Last used</th><th>Access</th></tr></thead>
            <tbody>{devices.map((d) => (
              <tr key={d.id}>
                <td>{cleanText(d.deviceName)} <small class="muted">{d.kind === "viewer" ? "Remembered Viewer" : d.kind === "browser" ? "Website" : "Previous sign-in"}{d.current ? " · this sign-in" : ""}</small></td>
                <td>{cleanText(d.technicianName)}</td><td>{when(d.lastUsed)}</td>
                <td>{desktop && d.technicianId !== actor.id ? websiteOnly : (
                  <button type="button" class="button small" disabled={busy} onClick={() => setAsk({
                    text: `Sign out ${cleanText(d.deviceName)}? Its active support sessions will end.`,
                    run: async () => { await apiRequest(`/v1/identity/devices/${encodeURIComponent(d.id)}/revoke`, "POST", {}); setInfo("Device signed out."); },
                  })}>Sign out device</button>)}</td>
              </tr>))}</tbody>
          </table>
        )}
        {technicians.map((t) => (
          <p key={t.id} class="inline">{cleanText(t.name)}{" "}
            <button type="button" class="button small" disabled={busy} onClick={() => setAsk({
              text: `Sign ${cleanText(t.name)} out everywhere? All their Viewer and browser sign-ins and active support sessions will end.`,
              run: async () => { await apiRequest(`/v1/identity/technicians/${encodeURIComponent(t.id)}/signout`, "POST", {}); setInfo("Technician signed out on all devices."); },
            })}>Sign out all devices</button></p>
        ))}
      </section>
      {ask && (
        <Modal title="Sign out" onClose={() => setAsk(null)}>
          <p>{ask.text}</p>
          <div class="actions"><button type="button" class="button" data-autofocus onClick={() => setAsk(null)}>Cancel</button>
            <button type="button" class="button danger" onClick={() => { const a = ask; setAsk(null); void act(a.run); }}>Sign out</button></div>
        </Modal>
      )}
    </div>
  );
}
