import { useEffect, useState } from "preact/hooks";
import { Apple, Check, Monitor } from "lucide-preact";
import { apiRequest } from "../../lib/api";
import { isDesktop } from "../../lib/bridge";
import type { Client, Host } from "../../lib/devices";
import {
  MAC_DAYS, MAC_DEFAULT_DAYS, MAC_DEFAULT_LIMIT, MAC_LIMITS, WINDOWS_DEFAULT_LIMIT, WINDOWS_LIMITS, WINDOWS_VALIDITY,
  counted, createEnrollment, createMacKey, createMacToken, enrollmentRecord, enrollmentText, expiresInText, installedText,
  isMacKey, isMissingRoute, keyClient, secondsLeft, loadDeploymentKeys, macKeyWarning, readyText, revokeLabel, revokeQuestion, saveEnrollment,
  startCountdown, whenText, ASK_PERSON, assignPlan, codeAccepted, enrollsWithoutCode, modeWord, otherChoice, ownLiveSession, reenrollHost,
  reenrollText, reenrolledNotice, sendAssign, type DeploymentKey, type Enrollment, type MacKey, type MacToken,
} from "../../lib/enrollment";
import type { OpenSession } from "../../lib/session/record";
import { errorText } from "../../lib/errors";
import { cleanText, replacesText, shortDateTime } from "../../lib/format";
import { Alert, Modal, WebsiteLink } from "./common";
import { InstallerPanel, type InstallerItem, type InstallerPanelProps } from "./InstallerPanel";
import { useStepUp } from "./StepUp";
import { deploymentScript, hostSetupLink } from "../../lib/host/setup";

const MAC_TOKEN_FILE = "/Library/Application Support/Velmora/enroll-token";
const MAC_DAEMON = "/Library/Application Support/Velmora/Velmora Host.app/Contents/MacOS/velmora-mac-daemon";
const NO_CLIPBOARD = "Select and copy the text. Clipboard access is unavailable.";

// Copies a text and remembers which item was copied; a refusal shows `failure`.
function useCopied(setError: (t: string) => void) {
  const [copied, setCopied] = useState<string | undefined>(undefined);
  const copy = (item: string, text: string, failure = NO_CLIPBOARD) => {
    navigator.clipboard.writeText(text).then(() => setCopied(item), () => setError(failure));
  };
  return { copied, copy, reset: () => setCopied(undefined) };
}

const CopiedLabel = ({ done, label }: { done: boolean; label: string }) =>
  done ? <><Check size={14} aria-hidden="true" /> Copied</> : <>{label}</>;

type Guard = (run: () => Promise<void>) => Promise<void>;

export function MacEnrollmentPanel({ clientId, clientName, guard }: { clientId: string; clientName: string; guard: Guard }) {
  const [several, setSeveral] = useState(false);
  const [token, setToken] = useState<MacToken | null>(null);
  const [seconds, setSeconds] = useState(0);
  const [key, setKey] = useState<(MacKey & { days: number; macs: number }) | null>(null);
  const [days, setDays] = useState<number>(MAC_DEFAULT_DAYS);
  const [macs, setMacs] = useState<number>(MAC_DEFAULT_LIMIT);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const { copied, copy, reset } = useCopied(setError);
  const client = cleanText(clientName) || "this client";

  useEffect(() => (token ? startCountdown(token.expiresAt, setSeconds) : undefined), [token]);
  // Another client or another choice shows nothing of the last one.
  const clear = () => { setToken(null); setKey(null); setError(undefined); reset(); };
  useEffect(clear, [clientId]);

  const createToken = async () => {
    clear();
    setBusy(true);
    try {
      const made = await createMacToken(clientId);
      // Shown with its time left at once, not as expired until the first tick.
      setSeconds(secondsLeft(made.expiresAt, Date.now()));
      setToken(made);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const createKey = () => {
    clear();
    setBusy(true);
    void guard(async () => {
      setKey({ ...(await createMacKey(clientId, days, macs)), days, macs });
    }).finally(() => setBusy(false));
  };
  const copyItem = (item: "token" | "key", text: string) =>
    copy(item, text, `Select and copy the ${item}. Clipboard access is unavailable.`);
  const expired = token !== null && seconds === 0;

  return (
    <section class="stack" role="region" aria-label="Add a Mac to this client">
      <p><strong> Adding a Mac?</strong>{" "}
        {several
          ? `Create a Mac deployment key for ${client}. Every Mac that uses it joins ${client} straight away, like PCs with a Windows deployment key.`
          : `Create a one-time enrollment token for ${client}. It works on one Mac, once, for 10 minutes.`}{" "}
        <a href="/support/mac-rmm-deployment.html" target="_blank" rel="noreferrer">Deploying to many Macs? Show me how</a></p>
      <fieldset>
        <legend>How many Macs</legend>
        <label><input type="radio" name="mac-count" checked={!several} onChange={() => { setSeveral(false); clear(); }} /> One Mac (10-minute code)</label>
        <label><input type="radio" name="mac-count" checked={several} onChange={() => { setSeveral(true); clear(); }} /> Several Macs (deployment key)</label>
      </fieldset>
      {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
      {!several && (expired ? (
        <>
          <div class="alert warning" role="alert">This token has expired and can no longer be used.</div>
          <button type="button" class="button" disabled={busy} onClick={() => void createToken()}>Create another Mac token</button>
        </>
      ) : token ? (
        <>
          <label class="label">Mac enrollment token<input class="field code" readOnly value={token.token} onFocus={(e) => e.currentTarget.select()} /></label>
          <div class="actions">
            <button type="button" class="button" onClick={() => copyItem("token", token.token)}><CopiedLabel done={copied === "token"} label="Copy token" /></button>
            <span role="timer" aria-live="off">{expiresInText(seconds)}</span>
          </div>
          <p class="hint">On the Mac, save the token as root with mode 600 to <code>{MAC_TOKEN_FILE}</code>, for example
            with <code>{`sudo sh -c 'umask 077; pbpaste > "${MAC_TOKEN_FILE}"'`}</code>, or run <code>{`sudo "${MAC_DAEMON}" enroll`}</code> and
            paste it there. The Mac then shows a nine-digit code: enroll it from Devices with that code.</p>
        </>
      ) : (
        <button type="button" class="button" disabled={busy} onClick={() => void createToken()}>Create Mac enrollment token</button>
      ))}
      {several && (key ? (
        <>
          <label class="label">Mac deployment key for {client}<input class="field code" readOnly value={key.token} onFocus={(e) => e.currentTarget.select()} /></label>
          <div class="actions">
            <button type="button" class="button" onClick={() => copyItem("key", key.token)}><CopiedLabel done={copied === "key"} label="Copy key" /></button>
          </div>
          <div class="alert warning" role="alert">{macKeyWarning(key.days, key.macs, key.expires)}</div>
          <p class="hint">Give the key to <code>enroll-with-token.sh</code> on its standard input, or in your RMM's masked secret field
            as <code>VELMORA_ENROLL_TOKEN</code>; never as an argument, which other users of the Mac can read. Intune has no secret field.</p>
          <div class="actions">
            <a href="/support/mac-intune-deployment.html" target="_blank" rel="noreferrer">Intune guide</a>
            <a href="/support/mac-rmm-deployment.html" target="_blank" rel="noreferrer">Other MDM / RMM guide</a>
            <button type="button" class="button" onClick={clear}>Done, hide the key</button>
          </div>
        </>
      ) : (
        <>
          <label class="label">Valid for <select class="field" value={String(days)} onChange={(e) => setDays(Number(e.currentTarget.value))}>
            {MAC_DAYS.map((d) => <option key={d} value={String(d)}>{counted(d, "day", "days")}</option>)}
          </select></label>
          <label class="label">Up to <select class="field" value={String(macs)} onChange={(e) => setMacs(Number(e.currentTarget.value))}>
            {MAC_LIMITS.map((n) => <option key={n} value={String(n)}>{counted(n, "Mac", "Macs")}</option>)}
          </select></label>
          <p class="hint">Choose the number of Macs you are rolling out to, and the shortest time that covers it. You can revoke the key at any time in Settings › Deployment keys.</p>
          <button type="button" class="button" disabled={busy} onClick={createKey}>Create Mac deployment key</button>
        </>
      ))}
    </section>
  );
}

export function AddHostDialog({ clients, server, onClose }: { clients: Client[]; server: string; onClose: () => void }) {
  const desktop = isDesktop();
  const [clientId, setClientId] = useState("");
  const [validity, setValidity] = useState(0);
  const [limit, setLimit] = useState<number>(WINDOWS_DEFAULT_LIMIT);
  const [enrollment, setEnrollment] = useState<Enrollment | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [notice, setNotice] = useState<string | undefined>(undefined);
  const { copied, copy, reset } = useCopied(setError);
  const stepUp = useStepUp(setError, { what: "Changing client settings and enrolling PCs from the Viewer", server });
  const client = clients.find((c) => c.id === clientId);
  const clientName = client ? cleanText(client.name) : "";
  const days = WINDOWS_VALIDITY[validity]!.days;

  const create = () => {
    setError(undefined);
    setBusy(true);
    void stepUp.guard(async () => {
      const e = await createEnrollment(clientId, days, limit);
      reset();
      setEnrollment(e);
    }).finally(() => setBusy(false));
  };

  const record = enrollment ? enrollmentRecord(enrollment, server) : undefined;
  const until = enrollment ? whenText(enrollment.expires) : "";
  const saveFile = async () => {
    setError(undefined);
    try { setNotice(await saveEnrollment(record!, desktop)); } catch (e) { setError(errorText(e)); }
  };

  // The server's token goes into a file name, a link and a script run as SYSTEM: one that is not
  // a plain word is refused there, and the dialog says so instead of offering them.
  let installer: InstallerPanelProps | undefined;
  let refused: string | undefined;
  const panel = (item: string | undefined) => (item === "link" || item === "script" ? item : "") as InstallerItem | "";
  try {
  if (!clientId) {
    const link = hostSetupLink(server);
    installer = {
      link, script: deploymentScript({ link, clientName: "", until: "", reusable: false }), busy, copied: panel(copied), copy,
      byHand: "Send this link to the person at the PC, or open it there. It installs the Host Not enrolled: the PC is listed under Unassigned and you connect with the code it shows, until you enroll it into a client from its device entry.",
      linkHint: "The plain Host installer: it enrolls nothing and does not expire.",
      rmm: "The script runs as SYSTEM, checks the Morvath signature of the installer and installs the Host silently, not enrolled.",
    };
  } else if (enrollment) {
    const link = hostSetupLink(server, enrollment.token);
    const reusable = enrollment.reusable === true;
    installer = {
      link, busy, copied: panel(copied), copy,
      script: deploymentScript({ link, token: enrollment.token, clientName: client?.name ?? "", until, reusable }),
      byHand: `This link downloads the installer for ${clientName || "this client"}: it enrolls the PC as it installs, with no code and no file. `
        + (reusable ? `It works on every PC until ${until}, or until the key is revoked.` : `It works on one PC, until ${until}.`)
        + " Keep the file’s name: renamed, it installs as Not enrolled.",
      linkHint: "Anyone with this link can add a PC to this client, but never reach a PC already there. The link is not listed anywhere.",
      rmm: "The script runs as SYSTEM on each PC, checks the Morvath signature of the installer and installs the Host silently. "
        + (reusable ? `It works until ${until}.` : "This enrollment works on one PC: for several, create one valid for Several PCs."),
    };
  }
  } catch (e) {
    installer = undefined;
    refused = errorText(e);
  }

  return (
    <Modal title="Enroll a standalone host" label="Add host" keepOpen={enrollment !== null} onClose={onClose} class="wide">
      <div class="stack">
        {stepUp.panel}
        {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
        {notice && <div class="alert info" role="status">{notice}</div>}
        {!enrollment && (
          <>
            <p>Enroll Windows computers into a client: download an installer for this client to run on a PC, or an enrollment file for an RMM or MSI deployment. Each PC joins the client with its access policy, with no code. A Mac enrolls with a one-time token or a Mac deployment key, below.</p>
            <label class="label">Client
              <select class="field" data-autofocus value={clientId} onChange={(e) => { setClientId(e.currentTarget.value); setError(undefined); reset(); }}>
                <option value="">Unassigned (not enrolled)</option>
                {clients.map((c) => <option key={c.id} value={c.id}>{cleanText(c.name)}</option>)}
              </select></label>
          </>
        )}
        {clientId && !enrollment && (
          <>
            <label class="label">Valid for
              <select class="field" value={String(validity)} onChange={(e) => setValidity(Number(e.currentTarget.value))}>
                {WINDOWS_VALIDITY.map((v, i) => <option key={v.label} value={String(i)}>{v.label}</option>)}
              </select></label>
            {days !== null && (
              <label class="label">Up to
                <select class="field" value={String(limit)} onChange={(e) => setLimit(Number(e.currentTarget.value))}>
                  {WINDOWS_LIMITS.map((n) => <option key={n} value={String(n)}>{counted(n, "PC", "PCs")}</option>)}
                </select></label>
            )}
            <p class="hint">Clients with access disabled or an active emergency stop cannot enroll new hosts.</p>
            <div class="actions">
              <button type="button" class="button primary" disabled={busy || stepUp.waiting} onClick={create}>Create enrollment</button>
            </div>
            <MacEnrollmentPanel clientId={clientId} clientName={client?.name ?? ""} guard={stepUp.guard} />
          </>
        )}
        {enrollment && <div class="alert info" role="status">{readyText(enrollment)}</div>}
        {refused && <Alert text={refused} />}
        {installer && <InstallerPanel {...installer} />}
        {enrollment && record && (
          <>
            <details>
              <summary>Or deploy the Host MSI with an enrollment file</summary>
              <div class="stack">
                <p>Deploy the MSI with <code>{'msiexec /i Velmora-Host.msi ENROLLMENTFILE="C:\\Deploy\\Velmora-enrollment.json" /qn'}</code>, or
                  run the setup as SYSTEM from an RMM with <code>{'Velmora-Host-Setup.exe /S /ENROLLMENTFILE="C:\\Deploy\\Velmora-enrollment.json"'}</code>.
                  The PC is enrolled straight into the client. The file must be readable by Administrators and SYSTEM only.</p>
                <a href="/support/windows-intune-deployment.html" target="_blank" rel="noreferrer">Follow the step-by-step Intune guide</a>
                <label class="label">Server<input class="field code" readOnly value={String(record.server)} /></label>
                <div class="actions">
                  <button type="button" class="button" onClick={() => void saveFile()}>Download RMM enrollment file</button>
                </div>
              </div>
            </details>
            <details>
              <summary>Enrollment data for automation</summary>
              <div class="stack">
                <textarea class="field code" readOnly rows={8} aria-label="Invitation" value={enrollmentText(record)} />
                <div class="actions">
                  <button type="button" class="button" onClick={() => copy("invitation", enrollmentText(record),
                    "Select and copy the invitation text. Clipboard access is unavailable.")}>
                    <CopiedLabel done={copied === "invitation"} label="Copy invitation" /></button>
                </div>
                <p class="hint">{enrollment.reusable
                  ? "Anyone with this file can add PCs to this client (never take over existing ones) until it expires or is revoked."
                  : "Use this enrollment only on the intended computer."}</p>
              </div>
            </details>
          </>
        )}
        <div class="actions">
          <button type="button" class="button" onClick={onClose}>Done</button>
        </div>
      </div>
    </Modal>
  );
}

function KeyPlatform({ k }: { k: DeploymentKey }) {
  return isMacKey(k) ? <><Apple size={14} aria-hidden="true" /> Mac</> : <><Monitor size={14} aria-hidden="true" /> Windows</>;
}

// An alert about a key leads to the list: its heading, once the settings page shows it.
export function focusDeploymentKeys() {
  setTimeout(() => {
    const heading = document.getElementById("deployment-keys-heading");
    heading?.focus();
    heading?.scrollIntoView({ block: "start" });
  }, 0);
}

export function DeploymentKeysPanel() {
  const [keys, setKeys] = useState<DeploymentKey[] | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [asking, setAsking] = useState<DeploymentKey | null>(null);
  const [revoking, setRevoking] = useState(false);
  const load = () => loadDeploymentKeys((path) => apiRequest(path)).then(setKeys, (e) => { setKeys([]); setError(errorText(e)); });
  useEffect(() => { void load(); }, []);
  const revoke = async (k: DeploymentKey) => {
    setRevoking(true);
    try {
      await apiRequest(`/v1/remote/deployment-keys/${encodeURIComponent(k.id)}`, "DELETE");
      setAsking(null);
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRevoking(false);
    }
  };
  const active = keys?.filter((k) => !k.finished) ?? [];
  const finished = keys?.filter((k) => k.finished) ?? [];
  return (
    <section class="panel settings-panel" aria-labelledby="deployment-keys-heading">
      <h2 id="deployment-keys-heading" tabIndex={-1}>Deployment keys</h2>
      <p class="muted">Each PC or Mac installed with a deployment key joins its client. Revoking a key stops new installations; PCs and Macs already enrolled are not affected.</p>
      {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
      {keys === undefined ? <p>Loading…</p> : active.length === 0 ? (
        <p class="muted">No active deployment keys. Make one in Add host, for Windows PCs ("Several PCs") or Macs ("Several Macs").</p>
      ) : (
        <table class="device-table">
          <thead><tr><th>Platform</th><th>Client</th><th>Installed</th><th>Expires</th><th>Created by</th><th /></tr></thead>
          <tbody>{active.map((k) => (
            <tr key={k.id}>
              <td><KeyPlatform k={k} /></td>
              <td>{keyClient(k) || "Removed client"}</td>
              <td>{installedText(k)}</td>
              <td>{whenText(k.expires)}</td>
              <td>{k.createdBy ? cleanText(k.createdBy) : "—"}</td>
              <td><button type="button" class="button danger" aria-label={revokeLabel(k)} onClick={() => setAsking(k)}>Revoke</button></td>
            </tr>
          ))}</tbody>
        </table>
      )}
      {asking && (
        <div class="alert danger stack" role="alertdialog" aria-label={revokeLabel(asking)}>
          <p>{revokeQuestion(asking)}</p>
          <div class="actions">
            <button type="button" class="button danger" disabled={revoking} onClick={() => void revoke(asking)}>{revoking ? "Revoking…" : "Confirm revoke"}</button>
            <button type="button" class="button" onClick={() => setAsking(null)}>Cancel</button>
          </div>
        </div>
      )}
      {finished.length > 0 && (
        <details>
          <summary>Finished keys ({finished.length})</summary>
          <table class="device-table">
            <thead><tr><th>Platform</th><th>Client</th><th>Created by</th><th>Status</th><th>Installed</th></tr></thead>
            <tbody>{finished.map((k) => (
              <tr key={k.id}>
                <td><KeyPlatform k={k} /></td>
                <td>{keyClient(k) || "Removed client"}</td>
                <td>{k.createdBy ? cleanText(k.createdBy) : "—"}</td>
                <td>Finished</td>
                <td>{installedText(k)}</td>
              </tr>
            ))}</tbody>
          </table>
        </details>
      )}
    </section>
  );
}

export function AssignmentSettingsPanel({ server }: { server: string }) {
  const [saved, setSaved] = useState<boolean | undefined>(undefined);
  const [hidden, setHidden] = useState(false);
  const [wanted, setWanted] = useState(false);
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState<string | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const stepUp = useStepUp(setError, { what: "Changing how PCs are enrolled", server });
  useEffect(() => {
    apiRequest<{ withoutCode?: unknown }>("/v1/remote/assignment-settings").then(
      (s) => { const v = s?.withoutCode === true; setSaved(v); setWanted(v); },
      (e) => { if (isMissingRoute(e)) setHidden(true); else { setSaved(false); setError(errorText(e)); } });
  }, []);
  if (hidden) return null;
  const save = () => {
    setError(undefined);
    setStatus(undefined);
    setSaving(true);
    void stepUp.guard(async () => {
      const s = await apiRequest<{ withoutCode?: unknown }>("/v1/remote/assignment-settings", "PUT", { withoutCode: wanted });
      const now = s?.withoutCode === undefined ? wanted : s.withoutCode === true;
      setSaved(now);
      setStatus(now ? "Administrators can now enroll a PC with the Host installed without its code."
        : "Enrolling a PC into a client needs the code it shows again.");
    }).finally(() => setSaving(false));
  };
  return (
    <section class="panel settings-panel" aria-label="Enrolling installed PCs">
      <h2>Enrolling installed PCs</h2>
      <p class="muted">A PC with the Host installed but not enrolled shows a nine-digit code. Enrolling it into a client normally needs that code, so that nobody enrolls the wrong PC.</p>
      {stepUp.panel}
      {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
      {saved === undefined ? <p>Loading…</p> : (
        <>
          <label><input type="checkbox" checked={wanted} onChange={(e) => setWanted(e.currentTarget.checked)} /> Allow administrators to enroll installed PCs without the code</label>
          <p class="hint">Turn this on when the PCs are installed by your own team, for example from an image, and nobody is at them to read the code.</p>
          <button type="button" class="button primary" disabled={saving || wanted === saved || stepUp.waiting} onClick={save}>{saving ? "Saving…" : "Save"}</button>
          {status && <p role="status">{status}</p>}
        </>
      )}
    </section>
  );
}

interface SetAsidePc { id: string; name?: string; registeredAt?: number | null; lastSeen?: number | null; setAsideAt?: number | null }

const shownDate = (seconds: number | null | undefined) => (typeof seconds === "number" ? shortDateTime(seconds * 1000) : "");

// PCs the server set aside, shown under the Unassigned list; a server without the list shows nothing.
export function SetAsideList() {
  const [pcs, setPcs] = useState<SetAsidePc[]>([]);
  const [error, setError] = useState<string | undefined>(undefined);
  useEffect(() => {
    apiRequest<unknown>("/v1/remote/hosts/set-aside").then(
      (v) => setPcs(Array.isArray(v) ? v.filter((p): p is SetAsidePc => typeof p?.id === "string") : []),
      (e) => { if (!isMissingRoute(e)) setError(errorText(e)); });
  }, []);
  if (error) return <Alert text={error} onDismiss={() => setError(undefined)} />;
  if (pcs.length === 0) return null;
  return (
    <section class="stack" aria-label="Set aside">
      <h3>Set aside ({pcs.length})</h3>
      <p class="hint">Never enrolled, then not assigned within 7 days or not heard from for 2 days. Nothing was removed: each comes back here by itself when its Host checks in again.</p>
      <ul class="plain-list">{pcs.map((pc) => (
        <li key={pc.id}><strong>{cleanText(pc.name) || pc.id}</strong>
          <span class="muted"> {[pc.registeredAt ? `Installed ${shownDate(pc.registeredAt)}` : "", pc.lastSeen ? `Last seen ${shownDate(pc.lastSeen)}` : ""]
            .filter(Boolean).join(" · ")}</span>
          {pc.setAsideAt ? <span class="muted"> Set aside {shownDate(pc.setAsideAt)}</span> : null}</li>
      ))}</ul>
    </section>
  );
}

// The settings page's panel for putting the Host on PCs.
export function EnrollmentSettings({ isAdmin, server }: { isAdmin: boolean; server: string }) {
  const desktop = isDesktop();
  const [clients, setClients] = useState<Client[] | undefined>(undefined);
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const openDialog = async () => {
    setError(undefined);
    try {
      const list = await apiRequest<Client[]>("/v1/clients");
      setClients(Array.isArray(list) ? list : []);
      setOpen(true);
    } catch (e) {
      setError(`The clients could not be loaded: ${errorText(e)}`);
    }
  };
  return (
    <>
      <section class="panel settings-panel" aria-label="Enrolment and installers">
        <h2>Enrolment and installers</h2>
        <p class="muted">Put the Host on a PC or a Mac: an installer for a client, an RMM script, an enrollment file, or a Mac enrollment token or key.</p>
        {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
        <div class="actions"><button type="button" class="button primary" onClick={() => void openDialog()}>Add host</button></div>
        {desktop && isAdmin && <WebsiteLink page="settings" label="Manage deployment keys on the website" />}
      </section>
      {isAdmin && !desktop && <DeploymentKeysPanel />}
      {isAdmin && <AssignmentSettingsPanel server={server} />}
      {open && clients && <AddHostDialog clients={clients} server={server} onClose={() => setOpen(false)} />}
    </>
  );
}

// What the server knows of how a PC registered, to check it is the PC meant.
function RegistrationFacts({ host }: { host: Host }) {
  const data = host.inventory?.data;
  const machine = data?.machineName && data.machineName !== host.name ? `computer ${cleanText(data.machineName)}` : "";
  const reported = [cleanText(host.name), machine, data?.user ? `user ${cleanText(data.user)}` : "",
    data?.os?.edition ? cleanText(data.os.edition) : "", host.hostVersion ? `Host ${cleanText(host.hostVersion)}` : ""].filter(Boolean).join(" · ");
  return (
    <dl class="facts" aria-label="Registration">
      {host.replaces && <><dt>Claims</dt><dd>{replacesText(host.replaces)}</dd></>}
      <dt>Registered</dt><dd>{host.registeredAt ? new Date(host.registeredAt * 1000).toLocaleString() : "Unknown"}</dd>
      <dt>From network</dt><dd>{host.sourceNetwork ? cleanText(host.sourceNetwork) : "Unknown"}</dd>
      <dt>Reported</dt><dd>{reported}</dd>
    </dl>
  );
}

function EnrolCodeInput({ value, set, optional }: { value: string; set: (v: string) => void; optional: boolean }) {
  return (
    <>
      <label class="label">{optional ? "Code shown on the PC (optional)" : "Code shown on the PC"}
        <input class="field code" inputMode="numeric" maxLength={11} required={!optional} value={value}
          onInput={(e) => set(e.currentTarget.value.replace(/[^0-9 ]/g, ""))} /></label>
      <p class="hint">{optional
        ? "Your organisation allows enrolling a PC with the Host installed without its code. Leave it empty only if you are sure this is the PC you mean: check its name, when it registered and its network above."
        : "On the PC, open Start, then Velmora Host. If you are not at the PC, ask the person there to read it to you."}</p>
    </>
  );
}

type EnrolKind = "assign" | "reenroll";

// The enrolment of a PC that has the Host installed but is in no client yet, for administrators.
export function EnrolPendingPc({ host, clients, byId, tabs, server, setNotice, refresh }:
  { host: Host; clients: Client[]; byId: Map<string, Host>; tabs: readonly OpenSession[]; server: string; setNotice: (t: string) => void; refresh: () => Promise<void> }) {
  const desktop = isDesktop();
  const [open, setOpen] = useState<EnrolKind | null>(null);
  const [withoutCode, setWithoutCode] = useState(false);
  const [ask, setAsk] = useState(true);
  const [clientId, setClientId] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const stepUp = useStepUp(setError, { what: "Changing client settings and enrolling PCs from the Viewer", server });
  const pc = cleanText(host.name) || "This PC";
  const old = host.replaces?.id ? byId.get(host.replaces.id) : undefined;
  const oldName = cleanText(host.replaces?.name ?? old?.name) || "the lost PC";
  const oldClient = old?.clientId ? clients.find((c) => c.id === old.clientId) : undefined;

  const start = async (kind: EnrolKind) => {
    setError(undefined);
    setCode("");
    setAsk(true);
    setClientId(host.clientId && clients.some((c) => c.id === host.clientId) ? host.clientId : clients[0]?.id ?? "");
    setWithoutCode(kind === "assign" ? await enrollsWithoutCode() : false);
    setOpen(kind);
  };
  const submit = (e: Event) => {
    e.preventDefault();
    setError(undefined);
    setBusy(true);
    void stepUp.guard(async () => {
      if (open === "assign") {
        if (!plan.ready) return;
        setNotice(await sendAssign(plan));
      } else {
        await reenrollHost(host.id, host.replaces?.id ?? "", code);
        setNotice(reenrolledNotice(pc, oldName, cleanText(oldClient?.name)));
      }
      setOpen(null);
      await refresh();
    }).finally(() => setBusy(false));
  };
  const optional = open === "assign" && withoutCode;
  // Only while this window's own session to the PC runs; when it ends, the code field comes back.
  const sessionId = open === "assign" ? ownLiveSession(host.id, tabs) : undefined;
  const plan = assignPlan({ hostId: host.id, pc, sessionId, ask, clientId, clientName: cleanText(clients.find((c) => c.id === clientId)?.name),
    code, withoutCode });
  const ready = open === "assign" ? plan.ready : codeAccepted(code, false);

  return (
    <section class="stack" aria-label="Enroll this PC">
      <RegistrationFacts host={host} />
      <div class="actions">
        {!desktop && host.replaces?.id && <button type="button" class="button" onClick={() => void start("reenroll")}>Re-enroll in place of {oldName}…</button>}
        <button type="button" class="button primary" onClick={() => void start("assign")}>Enroll into a client…</button>
        {desktop && host.replaces?.id && <WebsiteLink page="devices" label={`Re-enroll in place of ${oldName} on the website`} />}
      </div>
      {open && (
        <Modal title={open === "assign" ? `Enroll ${pc} into a client` : `Re-enroll in place of ${oldName}`} onClose={() => setOpen(null)}>
          <form class="stack" onSubmit={submit}>
            {stepUp.panel}
            <p>{open === "assign"
              ? `${pc} takes the client's access policy: with unattended access, technicians connect without a code or a prompt. Nothing is shown on the PC; every connection is still recorded.`
              : reenrollText(oldName, host.replaces?.reason, cleanText(oldClient?.name))}</p>
            <RegistrationFacts host={host} />
            {sessionId !== undefined && (
              <fieldset>
                <legend>Confirm it is this PC</legend>
                <label><input type="radio" name="enrol-confirm" checked={ask} onChange={() => setAsk(true)} /> {ASK_PERSON}</label>
                <p class="hint">They see who is asking, the client and its access, and choose Allow or Deny. Remote input pauses while they decide.</p>
                <label><input type="radio" name="enrol-confirm" checked={!ask} onChange={() => setAsk(false)} /> {otherChoice(withoutCode)}</label>
              </fieldset>
            )}
            {(sessionId === undefined || !ask) && <EnrolCodeInput value={code} set={setCode} optional={optional} />}
            {open === "assign" && (
              <label class="label">Client
                <select class="field" value={clientId} onChange={(e) => setClientId(e.currentTarget.value)}>
                  {clients.map((c) => <option key={c.id} value={c.id}>{cleanText(c.name)} · {modeWord(c.mode)}</option>)}
                </select></label>
            )}
            {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
            <div class="actions">
              <button type="button" class="button" onClick={() => setOpen(null)}>Cancel</button>
              <button type="submit" class="button primary" disabled={!ready || busy || stepUp.waiting}>{open === "assign" ? "Enroll" : "Re-enroll"}</button>
            </div>
          </form>
        </Modal>
      )}
    </section>
  );
}

// The link a technician sends to someone who needs help now.
export function SharePellwinDialog({ server, onClose }: { server: string; onClose: () => void }) {
  const [error, setError] = useState<string | undefined>(undefined);
  const { copied, copy } = useCopied(setError);
  const link = `${server.replace(/\/+$/, "")}/downloads/Velmora-Pellwin.exe`;
  return (
    <Modal title="Share Pellwin" onClose={onClose}>
      <div class="stack">
        <p>Send this link to your client. They open Pellwin and tell you the nine-digit code shown on screen.</p>
        <label class="label">Pellwin download link<input class="field code" readOnly data-autofocus value={link} onFocus={(e) => e.currentTarget.select()} /></label>
        {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
        <div class="actions">
          <button type="button" class="button primary" onClick={() => copy("link", link)}><CopiedLabel done={copied === "link"} label="Copy download link" /></button>
        </div>
        <p class="hint">The client does not need an account or an invitation. They must approve your request before you can see or control their screen.</p>
      </div>
    </Modal>
  );
}
