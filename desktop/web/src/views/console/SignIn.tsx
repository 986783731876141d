import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { invoke, listen } from "../../lib/bridge";
import { pendingSignInStep, toMillis, SIGN_IN_EXPIRED, type PendingSignIn, type WebsiteConfig } from "../../lib/console";
import { errorText } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import { Alert, Brand, Modal } from "./common";
import type { Configuration } from "./ConsoleApp";

export interface Actor { id: string; name: string; tenantId: string; isAdmin: boolean }
export type { WebsiteConfig };

function readPending(reply: unknown, microsoft: boolean): PendingSignIn {
  const r = (reply ?? {}) as Record<string, unknown>;
  return {
    id: String(r.id ?? ""), secret: String(r.secret ?? ""), expires: toMillis(r.expires),
    approvalCode: typeof r.approvalCode === "string" ? r.approvalCode : undefined,
    microsoft, handoff: typeof r.handoff === "string" ? r.handoff : undefined,
  };
}

function SignInLayout({ pageError, children }: { pageError?: string; children?: ComponentChildren }) {
  return (
    <div class="signin">
      <Story />
      <section class="signin-form">
        <p class="eyebrow">TECHNICIAN WORKSPACE</p>
        <h1>Welcome to Velmora</h1>
        <p class="muted">Sign in to your organisation to get started.</p>
        {pageError && <Alert text={pageError} />}
        {children}
        <p class="muted small">Organisation sign-in · MFA · Session audit</p>
      </section>
    </div>
  );
}

function Story() {
  return (
    <section class="signin-story">
      <Brand />
      <p class="eyebrow">CLOSER, FROM ANYWHERE</p>
      <h2>Support that feels like sitting beside them.</h2>
      <p>One console for every PC you look after.</p>
      <p class="muted">Remote support by Caldrith</p>
    </section>
  );
}

export function DesktopSignIn({ config, server, setServer, pageError, setPageError, onSignedIn, switchMode }: {
  config?: Configuration; server: string; setServer: (s: string) => void; pageError?: string;
  setPageError: (e: string | undefined) => void; onSignedIn: (a: Actor) => void; switchMode: (m: string) => void;
}) {
  const [pending, setPending] = useState<PendingSignIn | null>(null);
  const [busy, setBusy] = useState(false);

  const begin = async (microsoft: boolean) => {
    setBusy(true); setPageError(undefined);
    try {
      await invoke("set_server", { server });
      const reply = await invoke(microsoft ? "begin_microsoft_login" : "begin_login");
      setPending(readPending(reply, microsoft));
    } catch (e) { setPageError(errorText(e)); } finally { setBusy(false); }
  };

  // Poll the pending sign-in every 2 s; a hand-off code polls at once.
  useEffect(() => {
    if (!pending) return;
    let stopped = false;
    const step = async () => {
      if (stopped) return;
      const next = pendingSignInStep(pending, Date.now());
      if (next.kind === "expired") { setPending(null); setPageError(SIGN_IN_EXPIRED); return; }
      try {
        const reply = await apiRequest<{ actor?: Actor }>(next.path, "POST", next.body);
        if (stopped) return;
        if (reply?.actor) { setPending(null); onSignedIn(reply.actor); return; }
        timer = setTimeout(step, 2000);
      } catch (e) {
        if (!stopped) { setPending(null); setPageError(errorText(e)); }
      }
    };
    let timer = setTimeout(step, pending.handoff ? 0 : 2000);
    return () => { stopped = true; clearTimeout(timer); };
  }, [pending]);

  useEffect(() => {
    if (!pending?.microsoft || pending.handoff) return;
    return listen<{ login?: string; code?: string }>("microsoft-signin", (p) => {
      if (p?.login === pending.id && typeof p.code === "string") setPending({ ...pending, handoff: p.code });
    });
  }, [pending]);

  const disabled = busy || pending !== null;
  return (
    <SignInLayout pageError={pageError}>
        <label class="label">Server address
          <input class="field" type="url" value={server} placeholder="https://support.example.org"
            onInput={(e) => setServer(e.currentTarget.value)} />
        </label>
        <button type="button" class="button primary" disabled={disabled} onClick={() => void begin(true)}>
          {pending?.microsoft ? "Finish signing in with Microsoft…" : "Sign in with Microsoft"}
        </button>
        <button type="button" class="button" disabled={disabled} onClick={() => void begin(false)}>
          {pending && !pending.microsoft ? "Waiting for browser sign-in…" : "Sign in with an approval code"}
        </button>
        {pending?.microsoft && (
          <p class="hint">Finish signing in with Microsoft in your browser. This Viewer signs in as soon as you are done; no approval is needed.{" "}
            <button type="button" class="text-button" onClick={() => setPending(null)}>Cancel</button></p>
        )}
        {pending && !pending.microsoft && (
          <p class="hint" role="status">In the website’s Approvals tab, enter this code: <strong class="approval-code">{pending.approvalCode}</strong>{" "}
            This Viewer will remember your approved sign-in.{" "}
            <button type="button" class="text-button" onClick={() => setPending(null)}>Cancel</button></p>
        )}
        {config?.shareScreen !== false && (
          <button type="button" class="button" onClick={() => switchMode("pellwin")}>Open Pellwin</button>
        )}
        {config?.shareScreen !== false && config?.development && (
          <button type="button" class="button" onClick={() => switchMode("host")}>Set up this computer as a host</button>
        )}
    </SignInLayout>
  );
}

function SsoLink({ site }: { site?: WebsiteConfig }) {
  if (!site?.oidc) return null;
  return <a class="button" href="/auth/login">{site.microsoft ? "Sign in with Microsoft" : `Sign in with ${site.oidcName}`}</a>;
}

export function PasswordSignInForm({ onSignedIn }: { onSignedIn: (a: Actor) => void }) {
  const [token] = useState(() => {
    const t = new URLSearchParams(location.hash.slice(1)).get("activate");
    if (t !== null) history.replaceState(null, "", location.pathname + location.search);
    return t;
  });
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [confirmPassword, setConfirmPassword] = useState("");
  const [challenge, setChallenge] = useState<{ challenge: string; username: string; setupKey?: string } | null>(null);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const changed = new URLSearchParams(location.search).has("passwordChanged");

  const first = async (e: Event) => {
    e.preventDefault(); setError(undefined);
    if (token && password !== confirmPassword) { setError("Passwords do not match"); return; }
    setBusy(true);
    try {
      const reply = token
        ? await apiRequest<typeof challenge>("/auth/activate", "POST", { token, password })
        : await apiRequest<typeof challenge>("/auth/password", "POST", { username, password });
      setChallenge(reply); setPassword(""); setConfirmPassword("");
    } catch (x) { setError(errorText(x)); } finally { setBusy(false); }
  };
  const second = async (e: Event) => {
    e.preventDefault(); setError(undefined); setBusy(true);
    try { onSignedIn(await apiRequest<Actor>("/auth/mfa", "POST", { challenge: challenge!.challenge, code })); }
    catch (x) { setError(errorText(x)); } finally { setBusy(false); }
  };

  if (challenge) {
    return (
      <form class="stack" onSubmit={second}>
        <p>Signing in as <strong>{cleanText(challenge.username)}</strong></p>
        {challenge.setupKey && (
          <div class="alert info"><strong>Set up your authenticator</strong>
            <p>Add a time-based account named Velmora to your authenticator app with this key.</p>
            <label class="label">Authenticator setup key<input class="field" readOnly value={challenge.setupKey} /></label>
            <p>Keep a secure backup of this key. It will not be shown after setup.</p></div>
        )}
        <label class="label">Authenticator code
          <input class="field" inputMode="numeric" autoComplete="one-time-code" required pattern="\d{6}" value={code}
            onInput={(e) => setCode(e.currentTarget.value.replace(/\D/g, "").slice(0, 6))} /></label>
        {error && <Alert text={error} />}
        <button type="submit" class="button primary" disabled={busy}>{busy ? "Signing in…" : "Verify and sign in"}</button>
        <button type="button" class="text-button" onClick={() => { setChallenge(null); setCode(""); }}>Back to sign-in</button>
      </form>
    );
  }
  return (
    <form class="stack" onSubmit={first}>
      {changed && <p class="alert info">Password updated. Sign in with your new password.</p>}
      {token ? (
        <>
          <div class="alert info"><strong>Set up your access</strong>
            <p>Choose a new password, then configure your authenticator. This setup link can be used once.</p></div>
          <label class="label">New password<input class="field" type="password" minLength={16} maxLength={256} required value={password}
            onInput={(e) => setPassword(e.currentTarget.value)} /></label>
          <label class="label">Confirm password<input class="field" type="password" minLength={16} maxLength={256} required value={confirmPassword}
            onInput={(e) => setConfirmPassword(e.currentTarget.value)} /></label>
        </>
      ) : (
        <>
          <label class="label">Username<input class="field" autoComplete="username" maxLength={120} required value={username}
            onInput={(e) => setUsername(e.currentTarget.value)} /></label>
          <label class="label">Password<input class="field" type="password" autoComplete="current-password" maxLength={256} required value={password}
            onInput={(e) => setPassword(e.currentTarget.value)} /></label>
        </>
      )}
      {error && <Alert text={error} />}
      <button type="submit" class="button primary" disabled={busy}>{busy ? "Signing in…" : "Continue"}</button>
      {!token && <p class="hint">Need account recovery? Ask your administrator for a new setup link.</p>}
    </form>
  );
}

export function BrowserSignIn({ site, pageError, setPageError, onSignedIn }: {
  site?: WebsiteConfig; pageError?: string; setPageError: (e: string | undefined) => void; onSignedIn: (a: Actor) => void;
}) {
  const enterDevelopment = async () => {
    try { await apiRequest("/auth/development", "POST", {}); onSignedIn(await apiRequest<Actor>("/v1/me")); }
    catch (e) { setPageError(errorText(e)); }
  };
  return (
    <SignInLayout pageError={pageError}>
        {site?.localAuth && <PasswordSignInForm onSignedIn={onSignedIn} />}
        <SsoLink site={site} />
        {site?.development && (
          <>
            <button type="button" class="button" onClick={() => void enterDevelopment()}>Enter local development workspace</button>
            <p class="muted small">Local development environment</p>
          </>
        )}
    </SignInLayout>
  );
}

export function HomePage({ site, loginOpen, setLoginOpen, pageError, onSignedIn }: {
  site?: WebsiteConfig; loginOpen: boolean; setLoginOpen: (o: boolean) => void; pageError?: string; onSignedIn: (a: Actor) => void;
}) {
  const [os, setOs] = useState<"windows" | "mac">(() => (/Mac/.test(navigator.platform) ? "mac" : "windows"));
  const close = () => {
    setLoginOpen(false);
    if (location.pathname === "/login" || location.search) history.replaceState(null, "", "/");
  };
  return (
    <div class="public-page">
      <header class="public-head"><Brand /><button type="button" class="button" onClick={() => setLoginOpen(true)}>Admin login</button></header>
      <main class="home">
        <div role="tablist" aria-label="Operating system" class="os-switch">
          <button type="button" role="tab" aria-selected={os === "windows"} onClick={() => setOs("windows")}>Windows</button>
          <button type="button" role="tab" aria-selected={os === "mac"} onClick={() => setOs("mac")}>macOS</button>
        </div>
        <h1>Get support in one click</h1>
        <p class="lead">Download Pellwin, open it, and read the 9-digit code to your technician. No install needed.</p>
        <a class="button primary" href="/downloads">{os === "mac" ? "Download Pellwin for Mac" : "Download Pellwin"}</a>
        <ol class="steps"><li>Download</li><li>Open</li><li>Read 9-digit code</li></ol>
        {os === "mac" && <a href="/support/mac-pellwin-permissions.html">Mac permissions guide</a>}
        <p><a href="/downloads">All Windows &amp; Mac downloads, with install steps</a></p>
      </main>
      <footer class="public-foot"><span>Signed by Morvath</span> <span>End-to-end encrypted · You stay in control ·</span> <a href="/privacy.html">Privacy</a></footer>
      {loginOpen && (
        <Modal title="Admin login" onClose={close}>
          <p>For technicians and administrators. Sign in to your organisation.</p>
          {pageError && <Alert text={pageError} />}
          {site?.localAuth && <PasswordSignInForm onSignedIn={onSignedIn} />}
          <SsoLink site={site} />
          <p class="muted small">Organisation sign-in · MFA · Session audit</p>
        </Modal>
      )}
    </div>
  );
}
