// The website's account views: the own password, API tokens and technician accounts. They talk
// to the organisation's server directly and show each failure as its text.
import { useEffect, useState } from "preact/hooks";
import { apiRequest, SIGNED_OUT } from "../../lib/api";
import { emit } from "../../lib/bridge";
import { errorText } from "../../lib/errors";
import { whenText } from "../../lib/enrollment";
import { cleanText } from "../../lib/format";
import {
  ACCESS_UPDATED, ALL_PERMISSIONS, CHANGE_PASSWORD_QUESTION, DEFAULT_SCOPES, DEFAULT_TOKEN_DAYS, ENROLLMENT_SCOPE,
  HOST_PERMISSIONS, OWN_ACCESS_TITLE, OWN_ROLE_TITLE, PASSWORD_CHANGED_ADDRESS, PASSWORD_MAX, PASSWORD_MIN, ROLE_UPDATED,
  TECHNICIAN_NAME_MAX, TOKEN_DAYS, TOKEN_NAME_MAX, TOKEN_SCOPES, USERNAME_MAX, USERNAME_MIN, VIEW_PERMISSION, CREATOR_INVALID,
  accessBody, accessQuestion, canCreateToken, codeDigits, inviteReady, kept, lastSigninText, passwordProblem, readTechnicians,
  readTokens, recoverQuestion, revokeTokenQuestion, roleBody, roleQuestion, roleText, setupLink, setupLinkHeading,
  setupLinkText, statusText, togglePermission, toggled, tokenBody, tokenDetails, tokenScopesText,
  type ApiToken, type ShownSetupLink, type ShownToken, type Technician,
} from "../../lib/account";
import type { Client } from "../../lib/devices";
import { Alert, Modal } from "./common";

const date = (v: string | number) => whenText(v);

export function AccountSecurity() {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);

  const submit = (e: Event) => {
    e.preventDefault();
    const problem = passwordProblem(next, confirm);
    setError(problem);
    if (!problem) setAsking(true);
  };
  const change = async () => {
    setAsking(false); setBusy(true); setError(undefined);
    try {
      await apiRequest("/auth/change-password", "POST", { oldPassword: current, newPassword: next, code });
      setCurrent(""); setNext(""); setConfirm("");
      history.replaceState(null, "", PASSWORD_CHANGED_ADDRESS);
      emit(SIGNED_OUT);
    } catch (x) { setError(errorText(x)); } finally { setBusy(false); setCode(""); }
  };
  return (
    <section class="panel settings-panel" aria-labelledby="account-security-heading">
      <h2 id="account-security-heading">Account security</h2>
      <p class="muted">Changing your password signs you out on all devices and ends your active support sessions. Your authenticator stays configured.</p>
      <form class="stack" onSubmit={submit}>
        <label class="label">Current password<input class="field" type="password" autoComplete="current-password" required
          maxLength={PASSWORD_MAX} value={current} onInput={(e) => setCurrent(e.currentTarget.value)} /></label>
        <label class="label">New password<input class="field" type="password" autoComplete="new-password" required
          minLength={PASSWORD_MIN} maxLength={PASSWORD_MAX} value={next} onInput={(e) => setNext(e.currentTarget.value)} /></label>
        <label class="label">Confirm new password<input class="field" type="password" autoComplete="new-password" required
          minLength={PASSWORD_MIN} maxLength={PASSWORD_MAX} value={confirm} onInput={(e) => setConfirm(e.currentTarget.value)} /></label>
        <label class="label">Fresh authenticator code<input class="field" inputMode="numeric" autoComplete="one-time-code" required
          pattern="\d{6}" value={code} onInput={(e) => {
            const digits = codeDigits(e.currentTarget.value);
            e.currentTarget.value = digits;
            setCode(digits);
          }} /></label>
        <p class="hint">Use a new authenticator code if you just used the current one to sign in.</p>
        {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
        <div class="actions"><button type="submit" class="button primary" disabled={busy}>{busy ? "Updating…" : "Change password"}</button></div>
      </form>
      {asking && (
        <Modal title="Change password" onClose={() => setAsking(false)}>
          <p>{CHANGE_PASSWORD_QUESTION}</p>
          <div class="actions">
            <button type="button" class="button" data-autofocus onClick={() => setAsking(false)}>Cancel</button>
            <button type="button" class="button danger" onClick={() => void change()}>Change password and sign out</button>
          </div>
        </Modal>
      )}
    </section>
  );
}

export function ApiTokens() {
  const [tokens, setTokens] = useState<ApiToken[] | undefined>(undefined);
  const [loadError, setLoadError] = useState<string | undefined>(undefined);
  const [clients, setClients] = useState<Client[]>([]);
  const [name, setName] = useState("");
  const [days, setDays] = useState<number>(DEFAULT_TOKEN_DAYS);
  const [scopes, setScopes] = useState<string[]>([...DEFAULT_SCOPES]);
  const [clientIds, setClientIds] = useState<string[]>([]);
  const [permissions, setPermissions] = useState(ALL_PERMISSIONS);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [shown, setShown] = useState<ShownToken | null>(kept.token);
  const [copied, setCopied] = useState(false);
  const [asking, setAsking] = useState<ApiToken | null>(null);

  const load = async () => {
    setTokens(undefined); setLoadError(undefined);
    try {
      const [listed, known] = await Promise.all([apiRequest("/v1/tokens"), apiRequest<Client[]>("/v1/clients")]);
      setTokens(readTokens(listed));
      setClients(Array.isArray(known) ? known.filter((c) => typeof c?.id === "string") : []);
    } catch (x) { setLoadError(errorText(x)); }
  };
  useEffect(() => { void load(); }, []);
  const show = (t: ShownToken | null) => { kept.token = t; setShown(t); setCopied(false); };

  const create = async (e: Event) => {
    e.preventDefault();
    setBusy(true); setError(undefined);
    try {
      const reply = await apiRequest<{ token?: unknown; expires?: unknown }>("/v1/tokens", "POST",
        tokenBody(name, scopes, clientIds, permissions, days));
      if (typeof reply?.token === "string") {
        show({ token: reply.token, expires: typeof reply.expires === "string" || typeof reply.expires === "number" ? reply.expires : null });
      }
      setName("");
      await load();
    } catch (x) { setError(errorText(x)); } finally { setBusy(false); }
  };
  const revoke = async (t: ApiToken) => {
    setBusy(true); setError(undefined);
    try {
      await apiRequest(`/v1/tokens/${encodeURIComponent(t.id)}/revoke`, "POST", {});
      setAsking(null);
      await load();
    } catch (x) { setError(errorText(x)); } finally { setBusy(false); }
  };
  const copy = async () => {
    try { await navigator.clipboard.writeText(shown!.token); setCopied(true); } catch (x) { setError(errorText(x)); }
  };
  const clientName = (id: string) => clients.find((c) => c.id === id)?.name;
  const order = TOKEN_SCOPES.map(([s]) => s);

  return (
    <section class="panel settings-panel" aria-labelledby="api-tokens-heading">
      <h2 id="api-tokens-heading">API tokens</h2>
      <p class="muted">Give your RMM or another integration access to selected clients. API tokens cannot open remote sessions or approve technician sign-ins.</p>
      {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
      {shown && (
        <div class="alert info stack" role="region" aria-label="New API token">
          <strong>Save this token now — it is shown once.</strong>
          <input class="field mono" readOnly aria-label="API token" value={shown.token} onFocus={(e) => e.currentTarget.select()} />
          {shown.expires !== null && <p>Expires {date(shown.expires)}</p>}
          <div class="actions">
            <button type="button" class="button" onClick={() => void copy()}>{copied ? "Copied" : "Copy token"}</button>
            <button type="button" class="button primary" onClick={() => show(null)}>I have saved it</button>
          </div>
        </div>
      )}
      <form class="stack" onSubmit={create}>
        <label class="label">Token name<input class="field" required maxLength={TOKEN_NAME_MAX} placeholder="RMM enrollment" value={name}
          onInput={(e) => setName(e.currentTarget.value)} /></label>
        <label class="label">Expires in<select class="field" value={String(days)} onChange={(e) => setDays(Number(e.currentTarget.value))}>
          {TOKEN_DAYS.map((d) => <option key={d} value={String(d)}>{d} days</option>)}
        </select></label>
        <fieldset class="stack"><legend>Allowed operations</legend>
          {TOKEN_SCOPES.map(([scope, label]) => (
            <label key={scope} class="check"><input type="checkbox" checked={scopes.includes(scope)}
              onChange={(e) => setScopes(toggled(scopes, scope, e.currentTarget.checked, order))} /> {label}</label>
          ))}
        </fieldset>
        <fieldset class="stack"><legend>Allowed clients</legend>
          {clients.length === 0 ? <p class="muted">Create a client before issuing a token.</p> : clients.map((c) => (
            <label key={c.id} class="check"><input type="checkbox" checked={clientIds.includes(c.id)}
              onChange={(e) => setClientIds(toggled(clientIds, c.id, e.currentTarget.checked, clients.map((x) => x.id)))} /> {cleanText(c.name)}</label>
          ))}
        </fieldset>
        {scopes.includes(ENROLLMENT_SCOPE) && (
          <fieldset class="stack"><legend>Maximum permissions for enrolled Hosts</legend>
            <p class="muted">The Host keeps this limit even if its client policy later allows more permissions.</p>
            {HOST_PERMISSIONS.map(([bit, label]) => (
              <label key={bit} class="check"><input type="checkbox" checked={(permissions & bit) !== 0} disabled={bit === VIEW_PERMISSION}
                onChange={() => setPermissions(togglePermission(permissions, bit))} /> {label}</label>
            ))}
          </fieldset>
        )}
        <div class="actions">
          <button type="submit" class="button primary"
            disabled={!canCreateToken({ busy, name, scopes, clientIds, shown: shown !== null })}>Create API token</button>
        </div>
      </form>
      {loadError ? (
        <Alert text={`API tokens could not be loaded: ${loadError}`}>
          <button type="button" class="button small" onClick={() => void load()}>Try again</button>
        </Alert>
      ) : tokens === undefined ? <p>Loading API tokens…</p> : tokens.length === 0 ? <p class="muted">No API tokens yet.</p> : (
        <ul class="plain token-list">
          {tokens.map((t) => (
            <li key={t.id} class="request">
              <strong>{cleanText(t.name)}</strong>
              <p>{tokenScopesText(t)}</p>
              <p class="muted">{tokenDetails(t, clientName, date)}</p>
              {!t.creatorValid && <span class="pill danger">{CREATOR_INVALID}</span>}
              <button type="button" class="button danger small" disabled={busy} onClick={() => setAsking(t)}>Revoke {cleanText(t.name)}</button>
            </li>
          ))}
        </ul>
      )}
      {asking && (
        <div class="alert danger stack" role="alertdialog" aria-label={`Revoke ${cleanText(asking.name)}`}>
          <p>{revokeTokenQuestion(asking.name)}</p>
          <div class="actions">
            <button type="button" class="button danger" disabled={busy} onClick={() => void revoke(asking)}>Confirm revoke</button>
            <button type="button" class="button" onClick={() => setAsking(null)}>Cancel</button>
          </div>
        </div>
      )}
    </section>
  );
}

export function TechnicianAccounts({ ownId }: { ownId: string }) {
  const [list, setList] = useState<Technician[] | undefined>(undefined);
  const [name, setName] = useState("");
  const [username, setUsername] = useState("");
  const [admin, setAdmin] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [info, setInfo] = useState<string | undefined>(undefined);
  const [link, setLink] = useState<ShownSetupLink | null>(kept.setupLink);
  const [ask, setAsk] = useState<{ text: string; run: () => Promise<void> } | null>(null);

  const load = async () => {
    try { setList(readTechnicians(await apiRequest("/v1/identity/technicians"))); } catch (x) { setList([]); setError(errorText(x)); }
  };
  useEffect(() => { void load(); }, []);
  const showLink = (reply: { username?: unknown; token?: unknown; expires?: unknown } | null, fallback: string) => {
    const shown = typeof reply?.token === "string" ? {
      username: typeof reply.username === "string" ? reply.username : fallback,
      link: setupLink(location.origin, reply.token),
      expires: typeof reply.expires === "string" || typeof reply.expires === "number" ? reply.expires : null,
    } : null;
    kept.setupLink = shown; setLink(shown);
  };
  const act = async (run: () => Promise<void>) => {
    setBusy(true); setError(undefined); setInfo(undefined);
    try { await run(); } catch (x) { setError(errorText(x)); } finally { setBusy(false); void load(); }
  };
  const invite = (e: Event) => {
    e.preventDefault();
    void act(async () => {
      const reply = await apiRequest<{ username?: unknown; token?: unknown; expires?: unknown }>("/v1/identity/technicians/invite", "POST",
        { username: username.trim(), name: name.trim(), isAdmin: admin });
      showLink(reply, username.trim());
      setName(""); setUsername(""); setAdmin(false);
    });
  };
  const copyLink = async () => {
    try { await navigator.clipboard.writeText(link!.link); setInfo("Setup link copied."); }
    catch { setInfo("Select the link and copy it manually."); }
  };
  const put = (t: Technician, body: { isAdmin: boolean; enabled: boolean }, done: string) => async () => {
    await apiRequest(`/v1/identity/technicians/${encodeURIComponent(t.id)}`, "PUT", body);
    setInfo(done);
  };
  const recover = (t: Technician) => async () => {
    showLink(await apiRequest(`/v1/identity/technicians/${encodeURIComponent(t.id)}/recovery`, "POST", {}), t.username);
  };

  return (
    <section class="panel" aria-labelledby="technician-accounts-heading">
      <h2 id="technician-accounts-heading">Technician accounts</h2>
      <p class="muted">Invite a technician, manage their role or recover their password and authenticator. Changing access signs that technician out on every device.</p>
      {error && <Alert text={error} onDismiss={() => setError(undefined)} />}
      {info && <p class="alert info" role="status">{info}</p>}
      <form class="inline" onSubmit={invite}>
        <label class="label">Technician name<input class="field" required maxLength={TECHNICIAN_NAME_MAX} value={name}
          onInput={(e) => setName(e.currentTarget.value)} /></label>
        <label class="label">Technician username<input class="field" required minLength={USERNAME_MIN} maxLength={USERNAME_MAX} value={username}
          autoComplete="off" onInput={(e) => setUsername(e.currentTarget.value)} /></label>
        <label class="check"><input type="checkbox" checked={admin} onChange={(e) => setAdmin(e.currentTarget.checked)} /> Administrator</label>
        <button type="submit" class="button primary" disabled={!inviteReady(busy, link !== null, name, username)}>Create invitation</button>
      </form>
      {link && (
        <div class="alert info stack" role="region" aria-label={setupLinkHeading(link.username)}>
          <strong>{setupLinkHeading(link.username)}</strong>
          <p>{setupLinkText(link.expires === null ? "soon" : date(link.expires))}</p>
          <label class="label">Technician setup link<input class="field mono" readOnly value={link.link}
            onFocus={(e) => e.currentTarget.select()} /></label>
          <div class="actions">
            <button type="button" class="button" onClick={() => void copyLink()}>Copy setup link</button>
            <button type="button" class="button primary" onClick={() => { kept.setupLink = null; setLink(null); }}>I have saved it</button>
          </div>
        </div>
      )}
      {list === undefined ? <p>Loading…</p> : (
        <table class="device-table">
          <thead><tr><th>Technician</th><th>Role</th><th>Status</th><th>Last sign-in</th><th>Manage</th></tr></thead>
          <tbody>{list.map((t) => {
            const own = t.id === ownId;
            return (
              <tr key={t.id}>
                <td>{cleanText(t.name)} <small class="muted">{cleanText(t.username)}{own ? " · you" : ""}</small></td>
                <td>{roleText(t)}</td>
                <td>{statusText(t)}</td>
                <td>{lastSigninText(t, date)}</td>
                <td class="actions">
                  <button type="button" class="button small" disabled={busy || own} title={own ? OWN_ACCESS_TITLE : undefined}
                    onClick={() => setAsk({ text: accessQuestion(t), run: put(t, accessBody(t), ACCESS_UPDATED) })}>
                    {t.enabled ? "Disable" : "Enable"}</button>
                  <button type="button" class="button small" disabled={busy || own} title={own ? OWN_ROLE_TITLE : undefined}
                    onClick={() => setAsk({ text: roleQuestion(t), run: put(t, roleBody(t), ROLE_UPDATED) })}>
                    {t.isAdmin ? "Remove admin" : "Make admin"}</button>
                  {!own && t.enabled && link === null && (
                    <button type="button" class="button small" disabled={busy}
                      onClick={() => setAsk({ text: recoverQuestion(t), run: recover(t) })}>Recover account</button>
                  )}
                </td>
              </tr>
            );
          })}</tbody>
        </table>
      )}
      {ask && (
        <Modal title="Technician account" onClose={() => setAsk(null)}>
          <p>{ask.text}</p>
          <div class="actions">
            <button type="button" class="button" data-autofocus onClick={() => setAsk(null)}>Cancel</button>
            <button type="button" class="button danger" onClick={() => { const a = ask; setAsk(null); void act(a.run); }}>Confirm</button>
          </div>
        </Modal>
      )}
    </section>
  );
}
