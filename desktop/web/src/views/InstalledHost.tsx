import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../lib/bridge";
import { watchTheme } from "../lib/display";
import { errorText } from "../lib/errors";
import { cleanText } from "../lib/format";
import {
  InstalledHostWatch, MAX_PASSWORD, capitalised, heading, needsAdministrator, ownSession, sessionChips,
  sessionFeed, sessionRecording, type InstalledStatus, type WatchState,
} from "../lib/host/installed";
import { ORGANISATION, codeGroups } from "../lib/host/support";
import { SessionBar } from "./host/SessionBar";
import { UpdatesPanel } from "./console/UpdatesPanel";
import "../styles/host.css";

const CONNECTING = "Connecting to the installed Host…";
const SERVICE_HINT = "Make sure the Velmora Host service is installed and running.";
const NOT_INSTALLED = "The Velmora Host is not installed.";
const NOT_INSTALLED_TEXT = "Its service is gone from this PC, so there is no code to share and nobody can connect to this PC through it. You can close this window.";

const openChat = (id: string) => { invoke("open_chat", { id }).catch(() => {}); };

// The window of the installed Host in this Windows session: its status, or the session bar while a session runs.
export default function InstalledHost({ launchedForSession }: { launchedForSession: boolean }) {
  const watch = useRef<InstalledHostWatch | undefined>(undefined);
  const [state, setState] = useState<WatchState>({ error: "", busy: false, barShown: false, sessionSeen: false });
  const [copied, setCopied] = useState<"" | "copied" | "failed">("");
  if (!watch.current) watch.current = new InstalledHostWatch((c, a) => invoke(c, a), launchedForSession, setState);

  useEffect(() => {
    const stopTheme = watchTheme();
    invoke("window:set_title", { value: "Velmora — Installed Host" }).catch(() => {});
    watch.current!.start();
    return () => { watch.current!.stop(); stopTheme(); };
  }, []);

  const act = (action: string, sessionId?: string) => {
    setCopied("");
    void watch.current!.action(action, sessionId);
  };
  const status = state.status;
  const own = ownSession(status);
  // Until the Host first answers; after that its own message, which is empty while all is well.
  const message = status ? status.message : CONNECTING;
  const chat = status?.chat?.active ? status.chat : undefined;

  if (state.barShown && own) {
    const feed = sessionFeed(own.activity);
    return (
      <main class="host-page session-running">
        <SessionBar
          technician={own.technician || "Your technician"}
          participants={own.participants}
          organisation={own.organisation || ORGANISATION}
          reason={cleanText(own.reason)}
          chips={sessionChips(own)}
          activity={feed.entries}
          recording={sessionRecording(own.activity)}
          status={message}
          error={state.error}
          busy={state.busy}
          onEnd={() => act("endSession", own.id)}
          {...(status?.canPause ? { onPause: () => act("pause") } : {})}
          {...(chat ? { onChat: () => openChat(chat.sessionId) } : {})}
          attention={false}
        />
      </main>
    );
  }

  if (state.notInstalled) {
    return (
      <main class="host-page">
        <Header />
        <section class="host-card" aria-live="polite">
          <h1>{NOT_INSTALLED}</h1>
          <p>{NOT_INSTALLED_TEXT}</p>
        </section>
      </main>
    );
  }

  if (launchedForSession) {
    return (
      <main class="host-page">
        <section class="host-card" aria-live="polite">
          <h1>{state.sessionSeen && !own ? "Support has ended" : "Support is starting"}</h1>
          <p class="host-status">{message}</p>
          {state.error && <p class="alert danger" role="alert">{state.error}</p>}
        </section>
      </main>
    );
  }

  const copy = (code: string) => {
    invoke("set_local_clipboard_text", { text: code }).then(() => setCopied("copied"), () => setCopied("failed"));
  };
  const session = status?.active ? status.session : undefined;
  const enrolled = status?.enrolled === true;
  const offline = status !== undefined && !status.online;
  return (
    <main class="host-page">
      <Header />
      <section class="host-card">
        <h1>{heading(status)}</h1>
        <p>{enrolled
          ? "Your organisation manages access to this PC. You can pause remote access below."
          : "Sharing this code permits screen viewing, keyboard and mouse control including administrator screens, clipboard sharing and access to your files for one session. Permanent enrollment needs separate approval."}</p>
        {enrolled && (
          <p class="muted small">When the organisation that manages a PC turns health readings on, its CPU and memory are sampled every 5 minutes, and disk space each time it sends its system information (about every 15 minutes). The readings are kept for 30 days.</p>
        )}
        {state.error && <div class="alert danger" role="alert"><p>{state.error}</p><p>{SERVICE_HINT}</p></div>}
        {status?.code && !status.paused && (
          <div class="code-box">
            <p class="support-code" aria-label="Support code">{codeGroups(status.code)}</p>
            <button type="button" class="button" onClick={() => copy(status.code)}>{copied === "copied" ? "Copied" : "Copy code"}</button>
            {copied === "failed" && <p class="error" role="alert">Select the code and copy it manually.</p>}
            {status.expiresAt !== undefined && (
              <p class="muted small">Code expires {new Date(status.expiresAt * 1000).toLocaleTimeString()}.</p>
            )}
          </div>
        )}
        {session && !session.otherUser && (
          <section class="session-summary" aria-label="Current support session">
            <p><strong>{cleanText(session.technician) || "Your technician"}</strong> is connected to this PC.</p>
            {cleanText(session.reason) && <p>Reason: {cleanText(session.reason)}</p>}
            <ul class="session-chips" aria-label="What your technician can do now">
              {session.permissions.map((p) => <li key={p} class="pill">{capitalised(cleanText(p))}</li>)}
            </ul>
            {session.canEnd && (
              <button type="button" class="button danger" disabled={state.busy} onClick={() => act("endSession", session.id)}>End this session</button>
            )}
          </section>
        )}
        {session?.otherUser && <p>Another user of this PC is receiving support.</p>}
        <p class="host-status"><span class={status?.online ? "dot live" : "dot"} aria-hidden="true" />{message}</p>
        {chat && <button type="button" class="button" onClick={() => openChat(chat.sessionId)}>Chat with your technician</button>}
        <div class="inline">
          {status && !enrolled && !session && (
            <button type="button" class="button primary" disabled={state.busy || offline || status.paused || status.ending} onClick={() => act("refreshCode")}>Get a new code</button>
          )}
          {status?.paused
            ? <button type="button" class="button" disabled={state.busy || !status.canResume} onClick={() => act("resume")}>Resume remote access</button>
            : <button type="button" class="button" disabled={state.busy || !status?.canPause} onClick={() => act("pause")}>Pause remote access</button>}
        </div>
        {status?.paused && !status.canResume && (
          <p class="muted">Another user of this PC paused remote access. Only they or an administrator can resume it.</p>
        )}
        {status && !enrolled && status.pcPassword !== undefined && <PcPasswordPanel status={status} watch={watch.current} />}
        <p class="muted small">Closing this window leaves the installed service running. End this session stops only the current support session. Pause stays in effect until you resume it, including after a restart.</p>
        <p class="muted small">Host {status?.version ?? ""} checks for signed updates automatically while idle. If an update fails its startup checks, the previous version is restored. Your technician can manage update policy.</p>
        <UpdatesPanel host />
      </section>
    </main>
  );
}

function Header() {
  return (
    <header class="host-header">
      <span class="brand">Velmora</span>
      <span class="pill">Installed Host</span>
    </header>
  );
}

function PcPasswordPanel({ status, watch }: { status: InstalledStatus; watch: InstalledHostWatch }) {
  const [open, setOpen] = useState(false);
  const [phrase, setPhrase] = useState("");
  const [again, setAgain] = useState("");
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const since = status.pcPassword;
  const close = () => { setOpen(false); setPhrase(""); setAgain(""); };

  const send = async (value: string | null) => {
    setSaving(true);
    setError("");
    try {
      await watch.setPcPassword(value, again);
      close();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  const save = (e: Event) => {
    e.preventDefault();
    void send(phrase);
  };
  const elevate = () => { invoke("installed_host_elevate").catch((e) => setError(errorText(e))); };
  const date = (seconds: number) => new Date(seconds * 1000).toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
  const field = (label: string, value: string, set: (v: string) => void) => (
    <label class="label">{label}
      <input class="field" type="password" autocomplete="new-password" maxLength={MAX_PASSWORD} value={value}
        onInput={(e) => set((e.currentTarget as HTMLInputElement).value)} />
    </label>
  );
  return (
    <section class="pc-password" aria-label="Unattended access with a password">
      <h2>Unattended access with a password</h2>
      <p class="muted">{since != null
        ? `On since ${date(since)}. Your technician can connect with this PC's password instead of the code, without asking you each time.`
        : "Off. Give this PC a password so your technician can connect without the code, even when no one is here. Only an administrator of this PC can change it."}</p>
      {open ? (
        <form onSubmit={save}>
          {field("New password", phrase, setPhrase)}
          {field("Type it again", again, setAgain)}
          <div class="inline">
            <button type="submit" class="button primary" disabled={saving}>{saving ? "Saving…" : "Save password"}</button>
            <button type="button" class="button" disabled={saving} onClick={() => { close(); setError(""); }}>Cancel</button>
          </div>
        </form>
      ) : (
        <div class="inline">
          <button type="button" class="button" onClick={() => setOpen(true)}>{since != null ? "Change password" : "Set a password"}</button>
          {since != null && <button type="button" class="button" disabled={saving} onClick={() => void send(null)}>Turn off</button>}
        </div>
      )}
      {error && (
        <div class="alert danger" role="alert">
          <p>{error}</p>
          {needsAdministrator(error) && <button type="button" class="button" onClick={elevate}>Open as administrator</button>}
        </div>
      )}
    </section>
  );
}
