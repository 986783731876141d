import { useEffect, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { invoke, isDesktop } from "../../lib/bridge";
import type { Client, Host } from "../../lib/devices";
import { errorText, isStepUpRequired } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import {
  ACCESS_ONLY_SAVED, aiBody, aiForm, aiKeyPlaceholder, aiProblem, CLIENT_NAME_LIMIT, cleanupBody, cleanupStatus, COMMANDS_CHANGED_MEANWHILE,
  commandsMoved, commandsTaken, commandValues, DEFAULT_ALLOWED, isCommandSettingsChanged, lastChanged, microsoftBody, microsoftProblem,
  MODE_LABEL, notEnrolledHint, permissionBoxes, pickPermission, policyForm, PROVIDERS, readAi, readHostCleanup, readMicrosoft, readSigninScreen,
  removeAlert, removedNotice, revokedText, saveFailureText, savePlan, secretText, SIGNIN_SCREEN, signinScreenBody, signinScreenFailure,
  signinScreenOffered, signinScreenPlace, signinScreenStatus,
  snapshotOf, stopNotice, switchProvider, turnBackOnLabel, turnedBackOnText, UNREADABLE, withMode,
  type AiForm, type AiSettings, type CleanupForm, type CommandNotice, type HostCleanup, type MicrosoftSettings, type Mode, type PolicyForm,
  type Provider, type Snapshot,
} from "../../lib/policies";
import { typedConfirmMatches } from "../../lib/devices";
import { applyDisplaySettings, density, setThemeChoice, textSize, themeChoice, write, type Density, type TextSize, type ThemeChoice } from "../../lib/display";
import type { OpenSession } from "../../lib/session/record";
import { Alert, Modal, WebsiteLink } from "./common";
import { useCommandsEnabled } from "./Commands";
import { useStepUp } from "./StepUp";

export const HEALTH_READINGS = "When the organisation that manages a PC turns health readings on, its CPU and memory are sampled every 5 minutes, and disk space each time it sends its system information (about every 15 minutes). The readings are kept for 30 days.";

export function PermissionPicker({ value, change, allowed = DEFAULT_ALLOWED, verb = "Request" }:
  { value: number; change: (mask: number) => void; allowed?: number; verb?: string }) {
  return (
    <fieldset class="stack permission-picker">
      <legend>Permissions</legend>
      {permissionBoxes(value, allowed, verb).map((b) => (
        <label key={b.bit} class="check"><input type="checkbox" checked={b.checked} disabled={b.disabled}
          onChange={(e) => change(pickPermission(value, b.bit, e.currentTarget.checked))} /> {b.label}</label>
      ))}
    </fieldset>
  );
}

export function TypedConfirm({ word, value, change }: { word: string; value: string; change: (v: string) => void }) {
  return (
    <div class="stack">
      <label class="label">Type {word} to confirm<input class="field" value={value} onInput={(e) => change(e.currentTarget.value)} /></label>
      <p class="hint">The button stays off until {word} is typed.</p>
    </div>
  );
}

export function CreateClientDialog({ onClose, onCreated }: { onClose: () => void; onCreated: (c: Client) => void }) {
  const [name, setName] = useState("");
  const [mode, setMode] = useState<"Unattended" | "AskFirst">("Unattended");
  const [error, setError] = useState<string | undefined>(undefined);
  const [sending, setSending] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setError(undefined); setSending(true);
    try { onCreated(await apiRequest<Client>("/v1/clients", "POST", { name: name.trim(), mode })); }
    catch (x) { setError(errorText(x)); }
    finally { setSending(false); }
  };
  return (
    <Modal title="Create a client" onClose={onClose}>
      <form class="stack" onSubmit={(e) => void submit(e)} aria-label="Create a client">
        <p>Group devices under a client with its own access policy.</p>
        <label class="label">Client name<input class="field" required maxLength={CLIENT_NAME_LIMIT} placeholder="Harbour Street Dental"
          value={name} data-autofocus onInput={(e) => setName(e.currentTarget.value)} /></label>
        <fieldset class="stack"><legend>Access mode</legend>
          <label class="check"><input type="radio" name="mode" checked={mode === "Unattended"} onChange={() => setMode("Unattended")} /> Allow unattended access (recommended)</label>
          <label class="check"><input type="radio" name="mode" checked={mode === "AskFirst"} onChange={() => setMode("AskFirst")} /> Ask first</label>
        </fieldset>
        <p class="info">A new client allows every permission: screen viewing, keyboard and mouse, the clipboard and file transfer both ways, and elevated applications.{" "}
          {mode === "AskFirst" ? "The person at the PC is asked first each time." : "Every connection still shows a notice at the PC while someone is signed in."}{" "}
          You can narrow the permissions in the client's policy afterwards.</p>
        {error && <Alert text={error} />}
        <div class="actions">
          <button type="button" class="button" onClick={onClose}>Cancel</button>
          <button type="submit" class="button primary" disabled={sending || name.trim() === ""}>Create client</button>
        </div>
      </form>
    </Modal>
  );
}

interface PolicyProps {
  client: Client; hosts: Host[]; server: string; onClose: () => void;
  setNotice: (t: string) => void; refresh: () => Promise<void>; onRemove: (c: Client) => void;
}

// The client's access policy: one update for what changed, the command settings checked against
// what they were when the dialog opened so two administrators do not overwrite each other.
export function ClientPolicyDialog({ client, hosts, server, onClose, setNotice, refresh, onRemove }: PolicyProps) {
  const desktop = isDesktop();
  const commandsEnabled = useCommandsEnabled();
  const [form, setForm] = useState<PolicyForm>(() => policyForm(client));
  const [snapshot, setSnapshot] = useState<Snapshot | null>(() => snapshotOf(policyForm(client)));
  const [orgSignin, setOrgSignin] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [saving, setSaving] = useState(false);
  const stepUp = useStepUp(setError, { what: "Changing a client's policy", server });
  useEffect(() => {
    apiRequest("/v1/remote/signin-screen-settings").then((r) => setOrgSignin(readSigninScreen(r).enabled), () => setOrgSignin(false));
  }, []);
  const offered = signinScreenOffered(orgSignin, form.mode, client.id, hosts);
  const allowed = DEFAULT_ALLOWED | (offered ? SIGNIN_SCREEN : 0);
  const pending = hosts.filter((h) => h.clientId === client.id && h.pendingEnrollment).length;
  const set = (change: Partial<PolicyForm>) => setForm((f) => ({ ...f, ...change }));

  // The client as the server has it now, its command values taken into the form and the snapshot.
  const takeCurrent = async (): Promise<boolean> => {
    const all = await apiRequest<unknown[]>("/v1/clients");
    const now = (Array.isArray(all) ? all : []).find((c) => (c as { id?: unknown })?.id === client.id);
    if (!now || !snapshot) return false;
    const current = commandValues(now);
    if (!commandsMoved(current, snapshot.command)) return false;
    setForm((f) => ({ ...f, commandsAllowed: current.allowed, commandNotice: current.notice, shellHistoryAllowed: current.shellHistory }));
    setSnapshot((s) => (s ? { ...s, command: current } : s));
    return true;
  };

  const save = async () => {
    const plan = savePlan(client.id, form, snapshot, { commandsEnabled, signinOffered: offered });
    if (!plan.request) { onClose(); return; }
    if (plan.commandChanged && await takeCurrent()) throw new Error(COMMANDS_CHANGED_MEANWHILE);
    let returned: unknown;
    try {
      returned = await apiRequest(plan.request.path, plan.request.method, plan.request.body);
    } catch (e) {
      // A step-up is the guard's to ask for; only other refusals are the save's failure.
      if (!plan.commandChanged || isStepUpRequired(e)) throw e;
      await refresh();
      if (isCommandSettingsChanged(e)) await takeCurrent().catch(() => false);
      throw new Error(saveFailureText(errorText(e), !plan.accessChanged));
    }
    if (plan.accessChanged && plan.commandBody && !commandsTaken(returned, plan.commandBody)) {
      setSnapshot((s) => ({ ...snapshotOf(form), command: s?.command ?? snapshotOf(form).command }));
      await refresh();
      throw new Error(ACCESS_ONLY_SAVED);
    }
    await refresh();
    onClose();
  };
  const submit = (e: Event) => {
    e.preventDefault();
    setError(undefined); setSaving(true);
    void stepUp.guard(save).finally(() => setSaving(false));
  };
  const resume = () => {
    setError(undefined);
    void stepUp.guard(async () => {
      await apiRequest(`/v1/clients/${encodeURIComponent(client.id)}/resume`, "POST", {});
      onClose();
      setNotice("Remote access resumed for this client.");
      await refresh();
    });
  };
  const name = cleanText(client.name);
  return (
    <Modal title="Client access policy" onClose={onClose}>
      <form class="stack" onSubmit={submit} aria-label="Client access policy">
        <p>Policy for {name}. Saving ends all current sessions for this client.</p>
        <details><summary>Health readings</summary><p class="hint">{HEALTH_READINGS}</p></details>
        {client.stopped && (
          <div class="alert warning" role="alert"><span>Remote access to this client is stopped (emergency stop).</span>
            <button type="button" class="button" disabled={stepUp.waiting} onClick={resume}>Resume remote access</button></div>
        )}
        <label class="label">Access mode
          <select class="field" value={form.mode} onChange={(e) => setForm((f) => withMode(f, e.currentTarget.value as Mode))}>
            <option value="AskFirst">Ask first (recommended)</option>
            <option value="Unattended">Allow unattended access</option>
            <option value="Off">Disable remote access</option>
          </select></label>
        <label class="check"><input type="checkbox" checked={!form.passwordOff} onChange={(e) => set({ passwordOff: !e.currentTarget.checked })} /> Allow a password set on the PC</label>
        <p class="hint">A Windows administrator can give a PC that is not enrolled its own password, used instead of the code and readable only by that PC.</p>
        <p class="hint">The mode applies to enrolled PCs; pending PCs and Pellwin always need the code.{notEnrolledHint(pending)}</p>
        <PermissionPicker value={form.permissions} change={(permissions) => set({ permissions })} allowed={allowed} verb="Allow" />
        <label class="check"><input type="checkbox" checked={form.restart} onChange={(e) => set({ restart: e.currentTarget.checked })} /> Allow remote restart on this client's Mac PCs</label>
        <p class="hint">On by default and affects only Macs. FileVault stops a restart at the unlock screen.</p>
        {commandsEnabled && (
          <fieldset class="stack"><legend>Commands without a session</legend>
            <label class="check"><input type="checkbox" checked={form.commandsAllowed} onChange={(e) => set({ commandsAllowed: e.currentTarget.checked })} /> Allow commands without a session</label>
            <label class="label">Tell the person at the PC
              <select class="field" value={form.commandNotice} disabled={!form.commandsAllowed}
                onChange={(e) => set({ commandNotice: e.currentTarget.value as CommandNotice })}>
                <option value="auto">Automatic</option><option value="always">Always</option><option value="never">Never</option>
              </select></label>
            <p class="hint">Automatic tells the person only where the client's policy asks before a connection. Turning commands off cancels runs that have not started and asks running ones to stop.</p>
            {form.shellHistoryAllowed !== null && (
              <label class="check"><input type="checkbox" checked={form.shellHistoryAllowed} onChange={(e) => set({ shellHistoryAllowed: e.currentTarget.checked })} /> Let administrators read the PowerShell or shell history of this client's PCs, on request (each read is recorded)</label>
            )}
          </fieldset>
        )}
        <label class="check"><input type="checkbox" checked={form.relayOnly} onChange={(e) => set({ relayOnly: e.currentTarget.checked })} /> Relay only: never connect directly</label>
        <p class="hint">Sessions on installed PCs move to a direct connection when the network allows, which lets both PCs learn each other's network address. Pellwin sessions always use the relay.</p>
        <p class="hint">Saving keeps an emergency stop in place. The permission limits apply to installed hosts.</p>
        {stepUp.panel}
        {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
        <div class="actions">
          {desktop ? <WebsiteLink page="settings" label="Remove this client on the website" />
            : <button type="button" class="button danger" onClick={() => onRemove(client)}>Remove this client…</button>}
          <span class="spacer" />
          <button type="button" class="button" onClick={onClose}>Cancel</button>
          <button type="submit" class="button primary" disabled={saving || stepUp.waiting}>{saving ? "Saving…" : "Save policy"}</button>
        </div>
      </form>
    </Modal>
  );
}

export function EmergencyStopDialog({ clients, preselect, server, onClose, setNotice, refresh }:
  { clients: Client[]; preselect: string; server: string; onClose: () => void; setNotice: (t: string) => void; refresh: () => Promise<void> }) {
  const [target, setTarget] = useState(() => (clients.some((c) => c.id === preselect) ? preselect : ""));
  const [error, setError] = useState<string | undefined>(undefined);
  const stepUp = useStepUp(setError, { what: "Stopping remote access", server });
  const stop = (e: Event) => {
    e.preventDefault();
    setError(undefined);
    void stepUp.guard(async () => {
      await apiRequest("/v1/remote/stop", "POST", { clientId: target || null });
      onClose();
      setNotice(stopNotice(target ? { name: clients.find((c) => c.id === target)?.name } : "all"));
      await refresh();
    });
  };
  return (
    <Modal title="Emergency stop" onClose={onClose}>
      <form class="stack" onSubmit={stop} aria-label="Emergency stop">
        <div class="alert danger" role="alert">End active sessions and refuse new connections.</div>
        <label class="label">Stop access for
          <select class="field" value={target} onChange={(e) => setTarget(e.currentTarget.value)}>
            <option value="">All clients</option>
            {clients.map((c) => <option key={c.id} value={c.id}>{cleanText(c.name)}</option>)}
          </select></label>
        <p>Access remains stopped until an administrator saves a new client policy.</p>
        {stepUp.panel}
        {error && <Alert text={error} />}
        <div class="actions">
          <button type="button" class="button" onClick={onClose}>Cancel</button>
          <button type="submit" class="button danger" disabled={stepUp.waiting}>Emergency stop</button>
        </div>
      </form>
    </Modal>
  );
}

export function RemoveClientDialog({ client, pcs, server, onClose, onRemoved }:
  { client: Client; pcs: number; server: string; onClose: () => void; onRemoved: (text: string) => void }) {
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | undefined>(undefined);
  const stepUp = useStepUp(setError, { what: "Removing a client", server });
  const name = cleanText(client.name);
  const remove = (e: Event) => {
    e.preventDefault();
    setError(undefined);
    void stepUp.guard(async () => {
      const r = await apiRequest<{ revokedHosts?: unknown }>(`/v1/clients/${encodeURIComponent(client.id)}`, "DELETE");
      onRemoved(removedNotice(name, r?.revokedHosts));
    });
  };
  return (
    <Modal title={`Remove ${name}?`} onClose={onClose}>
      <form class="stack" onSubmit={remove} aria-label={`Remove ${name}`}>
        <div class="alert danger" role="alert">{removeAlert(name, pcs)}</div>
        <p>The audit history is kept. To support these PCs again, create a client and enroll them again.</p>
        <TypedConfirm word="REMOVE" value={typed} change={setTyped} />
        {stepUp.panel}
        {error && <Alert text={error} />}
        <div class="actions">
          <button type="button" class="button" onClick={onClose}>Cancel</button>
          <button type="submit" class="button danger" disabled={!typedConfirmMatches(typed, "REMOVE") || stepUp.waiting}>Remove client</button>
        </div>
      </form>
    </Modal>
  );
}

// A settings panel's load: the answer read, the failure text, and whether a 404 hides the panel.
function useSettings<T>(path: string, read: (v: unknown) => T | undefined) {
  const [value, setValue] = useState<T | undefined>(undefined);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const load = () => apiRequest(path).then((r) => {
    const v = read(r);
    if (v === undefined) { setFailure(UNREADABLE); return; }
    setValue(v); setFailure(undefined);
  }, (e) => setFailure(errorText(e)));
  useEffect(() => { void load(); }, []);
  return { value, setValue, failure, load };
}

const readSigninSettings = (v: unknown) => (v !== null && typeof v === "object" && !Array.isArray(v) ? readSigninScreen(v) : undefined);

export function SigninScreenPanel({ server }: { server: string }) {
  const { value, failure, load } = useSettings("/v1/remote/signin-screen-settings", readSigninSettings);
  const [enabled, setEnabled] = useState<boolean | undefined>(undefined);
  const [status, setStatus] = useState<string | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [saving, setSaving] = useState(false);
  const [turning, setTurning] = useState(false);
  const stepUp = useStepUp(setError, { what: "Changing sign-in screen access", server });
  if (!value && failure?.includes("404")) return null;
  const shown = enabled ?? value?.enabled ?? false;
  const save = () => {
    setError(undefined); setStatus(undefined); setSaving(true);
    void stepUp.guard(async () => {
      await apiRequest("/v1/remote/signin-screen-settings", "PUT", { enabled: shown });
      setStatus(signinScreenStatus(shown));
      setEnabled(undefined);
      await load();
    }).finally(() => setSaving(false));
  };
  const turnBackOn = () => {
    setError(undefined); setTurning(true);
    void stepUp.guard(async () => {
      const r = await apiRequest("/v1/remote/signin-screen-settings/enable-elevate-clients", "POST", {});
      setStatus(turnedBackOnText(r));
      await load();
    }).finally(() => setTurning(false));
  };
  return (
    <section class="panel settings-panel" aria-label="Sign-in screen access">
      <h2>Sign-in screen access</h2>
      <p class="muted">On by default. It can be turned off for the organisation or per client. It lets a technician see and use an unattended PC's own Windows sign-in screen, and still needs a fresh multi-factor sign-in each time.</p>
      {failure && <Alert text={failure} />}
      {value && (
        <>
          <label class="check"><input type="checkbox" checked={shown} onChange={(e) => setEnabled(e.currentTarget.checked)} /> Allow sign-in screen access for this organisation</label>
          <div class="actions">
            <button type="button" class="button primary" disabled={saving || stepUp.waiting || shown === value.enabled} onClick={save}>{saving ? "Saving…" : "Save"}</button>
            {value.enabled && value.eligibleClients > 0 && (
              <button type="button" class="button" disabled={turning || stepUp.waiting} onClick={turnBackOn}>{turning ? "Turning on…" : turnBackOnLabel(value.eligibleClients)}</button>
            )}
          </div>
        </>
      )}
      {stepUp.panel}
      {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
      {status && <p role="status">{status}</p>}
    </section>
  );
}

const GUID_PLACEHOLDER = "00000000-0000-0000-0000-000000000000";

export function MicrosoftPanel() {
  const { value, setValue, failure } = useSettings<MicrosoftSettings>("/v1/identity/microsoft", readMicrosoft);
  const [edit, setEdit] = useState<{ enabled: boolean; directoryId: string; clientId: string; clientSecret: string } | null>(null);
  const [error, setError] = useState<string | undefined>(undefined);
  const [status, setStatus] = useState<string | undefined>(undefined);
  const [saving, setSaving] = useState(false);
  const startEdit = (v: MicrosoftSettings) => {
    setStatus(undefined); setError(undefined);
    setEdit({ enabled: v.enabled || v.source === "none", directoryId: v.directoryId, clientId: v.clientId, clientSecret: "" });
  };
  const save = async (e: Event) => {
    e.preventDefault();
    if (!edit) return;
    const problem = microsoftProblem(edit.directoryId, edit.clientId);
    if (problem) { setError(problem); return; }
    setError(undefined); setSaving(true);
    try {
      const r = readMicrosoft(await apiRequest("/v1/identity/microsoft", "PUT", microsoftBody(edit)));
      if (r) setValue(r);
      setStatus(edit.enabled ? "Saved. Sign in with Microsoft is on." : "Saved. Sign in with Microsoft is off.");
      setEdit(null);
    } catch (x) { setError(errorText(x)); } finally { setSaving(false); }
  };
  return (
    <section class="panel settings-panel" aria-label="Sign in with Microsoft">
      <h2>Sign in with Microsoft</h2>
      <p class="muted">Technicians sign in with their Microsoft work account through your organisation's own app registration in Microsoft Entra, with the app's Technician or Administrator role, and multi-factor sign-in through Conditional Access. The client secret is stored encrypted and never shown again.</p>
      {failure && <Alert text={failure} />}
      {value && !edit && (
        <>
          <dl class="facts">
            <dt>Status</dt><dd>{value.enabled ? "On" : "Off"}{value.source === "server" ? " (set in the server's configuration; saving here replaces it)" : ""}</dd>
            <dt>Directory (tenant) ID</dt><dd>{cleanText(value.directoryId) || "Not set"}</dd>
            <dt>Application (client) ID</dt><dd>{cleanText(value.clientId) || "Not set"}</dd>
            <dt>Client secret</dt><dd>{secretText(value.secretSet, cleanText(value.secretHint))}</dd>
            <dt>Last changed</dt><dd>{lastChanged(value.updatedAt, cleanText(value.updatedBy))}</dd>
          </dl>
          <button type="button" class="button" onClick={() => startEdit(value)}>Edit</button>
        </>
      )}
      {value && edit && (
        <form class="stack" onSubmit={(e) => void save(e)} aria-label="Edit sign in with Microsoft">
          <label class="check"><input type="checkbox" checked={edit.enabled} onChange={(e) => setEdit({ ...edit, enabled: e.currentTarget.checked })} /> Turn on sign in with Microsoft</label>
          <label class="label">Directory (tenant) ID<input class="field" placeholder={GUID_PLACEHOLDER} value={edit.directoryId}
            onInput={(e) => setEdit({ ...edit, directoryId: e.currentTarget.value })} /></label>
          <label class="label">Application (client) ID<input class="field" placeholder={GUID_PLACEHOLDER} value={edit.clientId}
            onInput={(e) => setEdit({ ...edit, clientId: e.currentTarget.value })} /></label>
          <label class="label">Client secret<input class="field" type="password" autoComplete="off" value={edit.clientSecret}
            placeholder={value.secretSet ? "Leave empty to keep the saved secret" : "Paste the secret's Value"}
            onInput={(e) => setEdit({ ...edit, clientSecret: e.currentTarget.value })} /></label>
          <details>
            <summary>How to set up the app registration</summary>
            <ol>
              <li>In Microsoft Entra, create a single-tenant app registration.</li>
              <li>Add a Web platform with these redirect addresses: {value.redirectUris.map((u) => <code key={u}>{cleanText(u)} </code>)}</li>
              <li>Add two app roles: Technician with the value <code>remote.technician</code> and Administrator with the value <code>remote.admin</code>.</li>
              <li>Create a client secret and paste its Value here.</li>
              <li>Require assignment on the enterprise application, assign the roles, and add a Conditional Access policy that requires multi-factor sign-in.</li>
            </ol>
          </details>
          {error && <Alert text={error} />}
          <div class="actions">
            <button type="button" class="button" onClick={() => { setEdit(null); setError(undefined); }}>Cancel</button>
            <button type="submit" class="button primary" disabled={saving}>{saving ? "Saving…" : "Save"}</button>
          </div>
        </form>
      )}
      {status && <p role="status">{status}</p>}
    </section>
  );
}

export function AiPanel() {
  const { value, setValue, failure } = useSettings<AiSettings>("/v1/remote/ai", readAi);
  const [edit, setEdit] = useState<AiForm | null>(null);
  const [error, setError] = useState<string | undefined>(undefined);
  const [status, setStatus] = useState<string | undefined>(undefined);
  const [working, setWorking] = useState(false);
  const run = async (test: boolean) => {
    if (!edit || !value) return;
    const problem = aiProblem(edit, value, !test);
    if (problem) { setError(problem); return; }
    setError(undefined); setStatus(undefined); setWorking(true);
    try {
      if (test) {
        const r = await apiRequest<{ ok?: unknown; message?: unknown }>("/v1/remote/ai/test", "POST", aiBody(edit));
        const message = typeof r?.message === "string" ? cleanText(r.message) : "";
        if (r?.ok === true) setStatus(message || "The provider answered."); else setError(message || "The provider did not answer.");
      } else {
        const r = readAi(await apiRequest("/v1/remote/ai", "PUT", aiBody(edit)));
        if (r) setValue(r);
        setStatus(edit.enabled ? "Saved. AI summaries are on." : "Saved. AI summaries are off.");
        setEdit(null);
      }
    } catch (x) { setError(errorText(x)); } finally { setWorking(false); }
  };
  const endpointDefault = edit ? PROVIDERS[edit.provider].endpoint : "";
  return (
    <section class="panel settings-panel" aria-label="AI assistant">
      <h2>AI assistant</h2>
      <p class="muted">Technicians can turn a session's audit trail into a ticket summary and a list of what changed. The session chat is sent only when it is included. Your organisation's own provider key is stored encrypted and never shown again.</p>
      {failure && <Alert text={failure} />}
      {value && !edit && (
        <>
          <dl class="facts">
            <dt>Status</dt><dd>{value.enabled ? "On" : "Off"}</dd>
            <dt>Provider</dt><dd>{PROVIDERS[value.provider].label}</dd>
            <dt>Model</dt><dd>{cleanText(value.model) || "Not set"}</dd>
            <dt>Endpoint</dt><dd>{cleanText(value.endpoint) || PROVIDERS[value.provider].endpoint}</dd>
            <dt>Session chat</dt><dd>{value.includeChat ? "Included unless the technician leaves it out" : "Left out unless the technician includes it"}</dd>
            <dt>API key</dt><dd>{secretText(value.keySet, cleanText(value.keyHint))}</dd>
            <dt>Last changed</dt><dd>{lastChanged(value.updatedAt, cleanText(value.updatedBy))}</dd>
          </dl>
          <button type="button" class="button" onClick={() => { setStatus(undefined); setError(undefined); setEdit(aiForm(value)); }}>Edit</button>
        </>
      )}
      {value && edit && (
        <form class="stack" onSubmit={(e) => { e.preventDefault(); void run(false); }} aria-label="Edit the AI assistant">
          <label class="check"><input type="checkbox" checked={edit.enabled} onChange={(e) => setEdit({ ...edit, enabled: e.currentTarget.checked })} /> Turn on AI summaries</label>
          <label class="label">Provider<select class="field" value={edit.provider} onChange={(e) => setEdit(switchProvider(edit, e.currentTarget.value as Provider))}>
            <option value="anthropic">Anthropic</option><option value="openai">OpenAI-compatible</option></select></label>
          <label class="label">Model<input class="field" value={edit.model} placeholder={PROVIDERS[edit.provider].model || "The model's name"}
            onInput={(e) => setEdit({ ...edit, model: e.currentTarget.value })} /></label>
          <label class="label">Endpoint (optional)<input class="field" value={edit.endpoint} placeholder={endpointDefault}
            onInput={(e) => setEdit({ ...edit, endpoint: e.currentTarget.value })} /></label>
          <label class="label">API key<input class="field" type="password" autoComplete="off" value={edit.apiKey} placeholder={aiKeyPlaceholder(edit, value)}
            onInput={(e) => setEdit({ ...edit, apiKey: e.currentTarget.value })} /></label>
          <label class="check"><input type="checkbox" checked={edit.includeChat} onChange={(e) => setEdit({ ...edit, includeChat: e.currentTarget.checked })} /> Include the session chat by default</label>
          <p class="hint">An empty endpoint uses the provider's own service. Another HTTPS address must serve the same API, and only public addresses are reached.</p>
          {error && <Alert text={error} />}
          <div class="actions">
            <button type="button" class="button" onClick={() => { setEdit(null); setError(undefined); }}>Cancel</button>
            <button type="button" class="button" disabled={working} onClick={() => void run(true)}>Test</button>
            <button type="submit" class="button primary" disabled={working}>{working ? "Working…" : "Save"}</button>
          </div>
        </form>
      )}
      {status && <p role="status">{status}</p>}
    </section>
  );
}

const cleanupForm = (s: HostCleanup): CleanupForm => ({
  enabled: s.enabled, days: String(s.days), unattendedAlertDays: String(s.unattendedAlertDays), alertDays: String(s.alertDays ?? 0),
});

export function HostCleanupPanel() {
  const { value, setValue, failure, load } = useSettings<HostCleanup>("/v1/remote/host-cleanup", readHostCleanup);
  const [form, setForm] = useState<CleanupForm | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [status, setStatus] = useState<string | undefined>(undefined);
  const [saving, setSaving] = useState(false);
  const [revoking, setRevoking] = useState<string | undefined>(undefined);
  useEffect(() => { if (value && !form) setForm(cleanupForm(value)); }, [value]);
  if (!value && failure?.includes("404")) return null;
  const body = value && form ? cleanupBody(form, value) : undefined;
  const save = async () => {
    if (!body || !value) return;
    setError(undefined); setStatus(undefined); setSaving(true);
    try {
      const r = readHostCleanup(await apiRequest("/v1/remote/host-cleanup", "PUT", body));
      if (r) { setValue(r); setForm(cleanupForm(r)); }
      setStatus(cleanupStatus(body.enabled === true, Number(body.days)));
    } catch (x) { setError(errorText(x)); } finally { setSaving(false); }
  };
  const revoke = async (id: string, name: string) => {
    setError(undefined); setRevoking(id);
    try {
      await apiRequest(`/v1/remote/hosts/${encodeURIComponent(id)}/revoke`, "POST", {});
      if (value) setValue({ ...value, outOfContact: value.outOfContact.filter((p) => p.id !== id) });
      setStatus(revokedText(name));
      void load();
    } catch (x) { setError(errorText(x)); } finally { setRevoking(undefined); }
  };
  return (
    <section class="panel settings-panel" aria-label="PCs out of contact">
      <h2>PCs out of contact</h2>
      <p class="muted">An enrolled PC that is offline for a while leaves All devices (integration PCs included). It is not revoked and returns by itself when it is online again. Revoking it below removes it for good.</p>
      {failure && <Alert text={failure} />}
      {value && form && (
        <form class="stack" onSubmit={(e) => { e.preventDefault(); void save(); }} aria-label="PCs out of contact settings">
          <label class="check"><input type="checkbox" checked={form.enabled} onChange={(e) => setForm({ ...form, enabled: e.currentTarget.checked })} /> Remove PCs from All devices when they are out of contact</label>
          <label class="label">After this many days without contact<input class="field" inputMode="numeric" value={form.days} disabled={!form.enabled}
            onInput={(e) => setForm({ ...form, days: e.currentTarget.value.replace(/\D/g, "") })} /></label>
          {value.alertDays !== null && (
            <fieldset class="stack"><legend>Alert when a PC is not seen (0 is off)</legend>
              <label class="label">Days, for a PC whose client allows Unattended access<input class="field" inputMode="numeric" required value={form.unattendedAlertDays}
                onInput={(e) => setForm({ ...form, unattendedAlertDays: e.currentTarget.value.replace(/\D/g, "") })} /></label>
              <label class="label">Days, for every other PC<input class="field" inputMode="numeric" required value={form.alertDays}
                onInput={(e) => setForm({ ...form, alertDays: e.currentTarget.value.replace(/\D/g, "") })} /></label>
            </fieldset>
          )}
          <div class="actions"><button type="submit" class="button primary" disabled={!body || saving}>{saving ? "Saving…" : "Save"}</button></div>
          {error && <Alert text={error} />}
        </form>
      )}
      {value && (
        <>
          <h3>Out of contact now</h3>
          {value.outOfContact.length === 0 ? <p class="muted">No PC is out of contact.</p> : (
            <ul class="plain">
              {value.outOfContact.map((p) => {
                const name = cleanText(p.name);
                const seen = Date.parse(p.lastSeen);
                return (
                  <li key={p.id}>{name} · {p.integrated ? "Quessar" : cleanText(p.client)}{Number.isNaN(seen) ? "" : ` · last seen ${new Date(seen).toLocaleDateString()}`}{" "}
                    <button type="button" class="button" aria-label={`Revoke ${name}`} disabled={revoking !== undefined}
                      onClick={() => void revoke(p.id, name)}>{revoking === p.id ? "Revoking…" : "Revoke"}</button></li>
                );
              })}
            </ul>
          )}
        </>
      )}
      {status && <p role="status">{status}</p>}
    </section>
  );
}

export function ClientPoliciesPanel({ clients, isAdmin, edit }: { clients: Client[]; isAdmin: boolean; edit: (c: Client) => void }) {
  const desktop = isDesktop();
  return (
    <section class="panel settings-panel" aria-label="Client policies">
      <h2>Client policies</h2>
      <p class="muted">New clients ask for consent. Policy changes end existing sessions.</p>
      <details><summary>Health readings</summary><p class="hint">{HEALTH_READINGS}</p></details>
      {desktop && isAdmin && (
        <p class="hint">Changing a client here first asks you to confirm it is you with a fresh multi-factor sign-in. Other administrator settings are on the website. <WebsiteLink page="settings" label="Open Settings on the website" /></p>
      )}
      <ul class="plain client-policies">
        {clients.map((c) => (
          <li key={c.id} aria-label={cleanText(c.name)}>
            <strong>{cleanText(c.name)}</strong>{" "}
            <span>{c.stopped ? "Emergency stop active" : MODE_LABEL[policyForm(c).mode]}</span>
            {typeof c.policyVersion === "number" && <span> · revision {c.policyVersion}</span>}{" "}
            {isAdmin && <button type="button" class="button" aria-label={`Edit ${cleanText(c.name)}`} onClick={() => edit(c)}>Edit</button>}
          </li>
        ))}
      </ul>
    </section>
  );
}

export interface SettingsOrg {
  tenantId: string; actorName: string; clients: Client[]; editPolicy: (c: Client) => void;
  development: boolean; shareScreen: boolean; openTabs: number; switchMode: (mode: string) => void;
}

const TEXT_SIZES: [TextSize, string][] = [["standard", "Standard"], ["large", "Large"], ["larger", "Larger"]];
const DENSITIES: [Density, string][] = [["comfortable", "Comfortable"], ["compact", "Compact"]];
const THEMES: [ThemeChoice, string][] = [["light", "Light"], ["dark", "Dark"], ["system", "System"]];

// The settings page's own panels after the organisation's: the workspace, the client policies and
// the desktop applications.
export function WorkspacePanels({ org, isAdmin, server }: { org: SettingsOrg; isAdmin: boolean; server: string }) {
  const desktop = isDesktop();
  const [theme, setTheme] = useState<ThemeChoice>(themeChoice());
  const [size, setSize] = useState<TextSize>(textSize());
  const [dense, setDense] = useState<Density>(density());
  const [modeError, setModeError] = useState<string | undefined>(undefined);
  const storage = () => { try { return localStorage; } catch { return undefined; } };
  const choose = (mode: string) => {
    if (org.openTabs > 0) { setModeError("Close live sessions before switching mode."); return; }
    setModeError(undefined); org.switchMode(mode);
  };
  return (
    <>
      {desktop && isAdmin && (
        <section class="panel settings-panel" aria-label="More settings on the website">
          <h2>More settings on the website</h2>
          <p class="muted">Sign in with Microsoft, the AI assistant, API tokens, deployment keys, PSA clients, session recording and PCs out of contact are set on your organisation's website.</p>
          <WebsiteLink page="settings" label="Open Settings on the website" />
        </section>
      )}
      <section class="panel settings-panel" aria-label="Workspace">
        <h2>Workspace</h2>
        <dl class="facts">
          <dt>Organisation</dt><dd>{cleanText(org.tenantId)}</dd>
          <dt>Signed in as</dt><dd>{cleanText(org.actorName)}</dd>
          <dt>Interface</dt><dd>{desktop ? "Windows desktop" : "Browser console"}</dd>
          <dt>Server</dt><dd>{cleanText(server)}</dd>
          <dt>Recording</dt><dd>{desktop ? "Sealed to your organisation's key (see Recordings)" : "See Session recording"}</dd>
        </dl>
        <fieldset class="choice-group"><legend>Colour theme</legend>
          {THEMES.map(([v, label]) => (
            <label key={v} class="check"><input type="radio" name="theme" checked={theme === v}
              onChange={() => { setThemeChoice(v); setTheme(v); }} /> {label}</label>
          ))}
        </fieldset>
        {desktop ? (
          <fieldset class="choice-group"><legend>Text size</legend>
            {TEXT_SIZES.map(([v, label]) => (
              <label key={v} class="check"><input type="radio" name="textSize" checked={size === v}
                onChange={() => { write(storage(), "textSize", v); setSize(v); applyDisplaySettings(); }} /> {label}</label>
            ))}
          </fieldset>
        ) : <p class="hint">Use your browser's zoom: Ctrl and + (Cmd and + on a Mac).</p>}
        <fieldset class="choice-group"><legend>Density</legend>
          {DENSITIES.map(([v, label]) => (
            <label key={v} class="check"><input type="radio" name="density" checked={dense === v}
              onChange={() => { write(storage(), "density", v); setDense(v); applyDisplaySettings(); }} /> {label}</label>
          ))}
        </fieldset>
      </section>
      <ClientPoliciesPanel clients={org.clients} isAdmin={isAdmin} edit={org.editPolicy} />
      <section class="panel settings-panel" aria-label="Desktop applications">
        <h2>Desktop applications</h2>
        <p class="muted">Install the Viewer on a technician PC. Clients use Pellwin for attended sessions or the Host installer for managed access.</p>
        {desktop ? (
          org.shareScreen ? (
            <div class="actions">
              <button type="button" class="button" onClick={() => choose("pellwin")}>Pellwin</button>
              {org.development && <button type="button" class="button" onClick={() => choose("host")}>Host setup</button>}
            </div>
          ) : <p class="hint">This Mac connects to PCs. Pellwin and the Host run on the client’s Windows PC.</p>
        ) : <p class="hint">Run Velmora on Windows to connect to screens. Your administrator supplies the desktop build.</p>}
        {modeError && <Alert text={modeError} onDismiss={() => setModeError(undefined)} />}
      </section>
    </>
  );
}

interface SessionGrant { session?: { id?: unknown; grant?: unknown }; issuerKey?: unknown; ticket?: unknown }

// The device details' sign-in screen session, in the desktop program.
export function SigninScreenConnect({ host, blocked, server, open }:
  { host: Host; blocked: boolean; server: string; open: (s: OpenSession) => void }) {
  const [error, setError] = useState<string | undefined>(undefined);
  const [connecting, setConnecting] = useState(false);
  const stepUp = useStepUp(setError, { what: "Connecting to the sign-in screen", scope: "signin_screen", server });
  const place = signinScreenPlace(host);
  if (!isDesktop() || place === "hidden") return null;
  if (place === "off") return <p class="hint">Turned off on this PC by its administrator</p>;
  const connect = () => {
    setError(undefined); setConnecting(true);
    void stepUp.guard(async () => {
      const viewerKey = String(await invoke("identity_key", {}));
      let reply: SessionGrant | null;
      try {
        reply = await apiRequest<SessionGrant>("/v1/remote/sessions", "POST", signinScreenBody(host.id, host.restartAllowed, viewerKey));
      } catch (e) {
        if (isStepUpRequired(e)) throw e;
        throw new Error(signinScreenFailure(e, errorText(e)));
      }
      const sessionId = String(reply?.session?.id ?? "");
      let id: string;
      try {
        id = String(await invoke("connect_viewer", { grant: reply?.session?.grant, issuer: reply?.issuerKey, ticket: reply?.ticket }));
      } catch (e) {
        await apiRequest(`/v1/remote/sessions/${encodeURIComponent(sessionId)}/end`, "POST", {}).catch(() => {});
        throw e;
      }
      open({ id, hostId: host.id, name: host.name, reason: "Sign-in screen", control: true, signinScreen: true, autoReconnect: true });
    }).finally(() => setConnecting(false));
  };
  return (
    <div class="stack">
      <button type="button" class="button" disabled={blocked || connecting || stepUp.waiting} onClick={connect}>{connecting ? "Connecting…" : "Connect to sign-in screen"}</button>
      {stepUp.panel}
      {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
    </div>
  );
}
