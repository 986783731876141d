import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../lib/bridge";
import { watchTheme } from "../lib/display";
import { errorText } from "../lib/errors";
import {
  ORGANISATION, STATUS, VIEW, applyHostEvent, chips, codeGroups, consentLines, consentMask, countdownText, helpAddress,
  initialSupport, readHostStatus, readInvitation, secondsLeft, type ConsentRequest, type SupportState, type WatcherRequest,
  type WindowEffect,
} from "../lib/host/support";
import { SessionBar } from "./host/SessionBar";
import { UpdatePanel, initialUpdates, type UpdateState } from "./host/UpdatePanel";
import "../styles/host.css";

export interface HostAppProps { mode: string; server: string; platform: string }

// Window operations of the main window; a window that refuses one still shows the view.
const windowOp = (op: string, args: Record<string, unknown> = {}) => invoke(`window:${op}`, args).catch(() => {});

// The support code is asked for once per window, however often the view mounts.
let codeAsked = false;

// The view of the person at the PC: run-once support (`pellwin`) or a standalone Host (`host`).
export default function HostApp({ mode, server }: HostAppProps) {
  const pellwin = mode === "pellwin";
  const [state, setState] = useState<SupportState>(initialSupport);
  const current = useRef(state);
  current.current = state;
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [codeFailed, setCodeFailed] = useState(false);
  const [copied, setCopied] = useState(false);
  const [serverField, setServerField] = useState(server);
  const [invitation, setInvitation] = useState("");
  const [updates, setUpdates] = useState<UpdateState>(initialUpdates);
  const [raised, setRaised] = useState(0);
  const change = (f: (s: SupportState) => SupportState) => {
    current.current = f(current.current);
    setState(current.current);
  };

  const run = async (action: () => Promise<void>): Promise<boolean> => {
    setBusy(true);
    setError("");
    try {
      await action();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const getCode = () => run(async () => {
    change((s) => ({ ...s, status: "Getting your support code…", chatSession: "" }));
    setCopied(false);
    try {
      const hostStatus = readHostStatus(await invoke("start_pellwin"));
      setCodeFailed(false);
      change((s) => ({ ...s, hostStatus, status: hostStatus.reconnect ? STATUS.reconnecting : STATUS.waiting }));
    } catch (e) {
      setCodeFailed(true);
      change((s) => ({ ...s, status: "Couldn’t get a support code" }));
      throw e;
    }
  });

  const perform = (effect: WindowEffect) => {
    if (effect.onTop !== undefined) void windowOp("set_always_on_top", { value: effect.onTop });
    if (effect.raise) {
      void windowOp("unminimize");
      void windowOp("set_focus");
      setRaised((n) => n + 1);
    }
    if (effect.getCode) void getCode();
  };

  // The window's own title, from the start and again once a session is over: the session bar
  // titles the window after who is connected, which must not outlast the session (ended, or
  // ended here while the link is down and the Host is still telling the server).
  useEffect(() => {
    if (!state.sessionActive) void windowOp("set_title", { value: pellwin ? "Velmora — Pellwin" : "Velmora — Host" });
  }, [state.sessionActive]);

  useEffect(() => {
    const stopTheme = watchTheme();
    const stop = listen<unknown>("host-event", (payload) => {
      try {
        const { state: next, effect } = applyHostEvent(current.current, payload, mode);
        change(() => next);
        perform(effect);
      } catch (e) {
        console.warn("host-event skipped:", errorText(e));
      }
    });
    let gone = false;
    // The code only once the Host's events can be heard: its first ones follow at once.
    void stop.ready.then(() => {
      if (gone || !pellwin || codeAsked) return;
      codeAsked = true;
      void getCode();
    });
    return () => { gone = true; stop(); stopTheme(); };
  }, []);

  // A question for the person takes the focus to its safe answer, as it shows: after the paint, a
  // key pressed at once went elsewhere.
  useLayoutEffect(() => {
    if (raised > 0) document.querySelector<HTMLButtonElement>("[data-decline]")?.focus();
  }, [raised]);

  const endSupport = () => run(async () => {
    await invoke("stop_host");
    change((s) => ({ ...s, sessionActive: false, consent: undefined, status: "Closing support…" }));
    void windowOp("set_always_on_top", { value: false });
  });

  const answerConsent = (request: ConsentRequest, permissions: number) => run(async () => {
    await invoke("consent", { id: request.sessionId, permissions });
    change((s) => ({ ...s, consent: s.consent?.sessionId === request.sessionId ? undefined : s.consent,
      ...(permissions !== 0 ? { status: "Connecting securely…" } : {}) }));
    if (permissions === 0) void windowOp("set_always_on_top", { value: false });
  });

  const answerWatcher = (request: WatcherRequest, permissions: number) => run(async () => {
    await invoke("consent", { id: request.sessionId, permissions });
    change((s) => ({ ...s, watchers: s.watchers.filter((w) => w.sessionId !== request.sessionId) }));
  });

  const enrol = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      const parsed = readInvitation(invitation);
      await invoke("set_server", { server: serverField });
      const hostStatus = readHostStatus(await invoke("enroll_host", { invitation: parsed }));
      change((s) => ({ ...s, hostStatus, status: STATUS.waiting }));
    });
  };

  const resume = () => run(async () => {
    const hostStatus = readHostStatus(await invoke("resume_host"));
    change((s) => ({ ...s, hostStatus, status: "Host is online" }));
  });

  const copyCode = (code: string) => run(async () => {
    await invoke("set_local_clipboard_text", { text: code });
    setCopied(true);
  });

  const openHelp = () => run(async () => {
    try {
      await invoke("open_help", { page: "windows-pellwin" });
    } catch {
      throw new Error(`Your browser could not be opened. Help is at ${helpAddress(server)}`);
    }
  });

  const close = async () => {
    try {
      await invoke("window:close");
    } catch {
      change((s) => ({ ...s, status: "Support finished. You can close this window." }));
    }
  };

  // With a Host still running, the new code comes once it has stopped.
  const helpAgain = () => {
    if (!current.current.hostStatus) return void getCode();
    void run(async () => {
      change((s) => ({ ...s, restartWhenStopped: true }));
      try {
        await invoke("stop_host");
      } catch (e) {
        change((s) => ({ ...s, restartWhenStopped: false }));
        throw e;
      }
    });
  };

  const setPromptOpen = (open: boolean) => change((s) => ({ ...s, installRequested: open }));
  const updatePanel = pellwin && (
    <UpdatePanel updates={updates} setUpdates={setUpdates} promptOpen={state.installRequested} setPromptOpen={setPromptOpen} busy={busy} run={run} />
  );

  if (state.sessionActive) {
    const g = state.granted;
    return (
      <main class="host-page session-running">
        <SessionBar
          technician={g?.technician || state.technician || "Your technician"}
          participants={state.participants}
          organisation={g?.organisation || state.organisation || ORGANISATION}
          reason={g?.reason ?? ""}
          chips={chips(g?.permissions ?? VIEW)}
          activity={state.feed.entries}
          status={state.status}
          error={error}
          busy={busy}
          onEnd={() => void endSupport()}
          {...(state.chatSession ? { onChat: () => void invoke("open_chat", { id: state.chatSession }).catch(() => {}) } : {})}
          attention={state.watchers.length > 0}
          recording={state.recording}
        >
          {state.watchers.map((w) => (
            <WatcherCard key={w.sessionId} request={w} busy={busy} answer={(p) => void answerWatcher(w, p)} />
          ))}
          {updatePanel}
        </SessionBar>
      </main>
    );
  }

  const status = state.hostStatus;
  const code = status?.code;
  const consent = state.consent;
  const finished = pellwin && state.supportFinished && status !== undefined && consent === undefined;
  return (
    <main class="host-page">
      <header class="host-header">
        <span class="brand">Velmora</span>
        <span class="pill">{pellwin ? "Pellwin" : "Standalone host"}</span>
      </header>
      <section class="host-card">
        <p class="eyebrow">VELMORA · CALDRITH</p>
        <h1>{status ? "Let’s get you connected." : pellwin ? "A helping hand, remotely." : "Make this computer available."}</h1>
        <p>{status
          ? pellwin
            ? "Share this code only with your technician. Giving them the code permits screen viewing, keyboard and mouse control, clipboard sharing and access to your files for one session."
            : "This computer is ready for support."
          : pellwin
            ? "We’ll get a one-use code. Share it to allow your technician to connect. End support at any time."
            : "Enroll this computer with your organisation for remote support."}</p>
        {error && <p class="alert danger" role="alert">{error}</p>}
        {pellwin && !status && (
          <button type="button" class="button primary" disabled={busy} onClick={() => void getCode()}>
            {busy ? "Getting your code…" : codeFailed ? "Try again" : "Get a new support code"}
          </button>
        )}
        {!pellwin && !status && (
          <form class="enrol-form" onSubmit={enrol}>
            <label class="label">Server address
              <input class="field" type="url" required value={serverField} placeholder="https://support.example.com"
                onInput={(e) => setServerField((e.target as HTMLInputElement).value)} />
            </label>
            <label class="label">Host enrollment
              <textarea class="field code" required rows={4} value={invitation} placeholder="Paste the invitation supplied by your technician"
                onInput={(e) => setInvitation((e.target as HTMLTextAreaElement).value)} />
            </label>
            <div class="inline">
              <button type="submit" class="button primary" disabled={busy}>{busy ? "Connecting…" : "Enroll this computer"}</button>
              <button type="button" class="button" disabled={busy} onClick={() => void resume()}>Resume existing enrollment</button>
            </div>
          </form>
        )}
        {pellwin && !consent && !state.sessionActive && !state.supportFinished && (
          <p class="scam-warning"><strong>Is this a scam?</strong> Caldrith will never call, text or email you out of the blue to ask for this code. Only share it if you contacted Caldrith yourself. If someone says they are from Microsoft, your bank, the police, the tax office or your internet provider, or is rushing you, close this window and hang up.
            {" "}<button type="button" class="text-button" onClick={() => void openHelp()}>Help with Pellwin</button>
          </p>
        )}
        {code && !consent && (
          <CodeBox code={code} status={status} show={state.showCode} organisation={state.organisation} copied={copied} busy={busy}
            reveal={(show) => change((s) => ({ ...s, showCode: show }))} copy={() => void copyCode(code)} />
        )}
        {!pellwin && status && !code && <p>Host is online. Keep this window open to receive support requests.</p>}
        {finished && (
          <section class="support-finished" aria-label="Support finished">
            <h2>Support finished</h2>
            <p>Your technician can no longer see or use this computer. Close Pellwin, or get a new code if you need more help.</p>
            <div class="inline">
              <button type="button" class="button" onClick={() => void close()}>Close</button>
              <button type="button" class="button primary" disabled={busy} onClick={helpAgain}>Get help again</button>
            </div>
          </section>
        )}
        {consent && (
          <ConsentCard request={consent} allow={state.allow} busy={busy}
            setAllow={(key, on) => change((s) => ({ ...s, allow: { ...s.allow, [key]: on } }))}
            answer={(p) => void answerConsent(consent, p)} />
        )}
        {updatePanel}
        {status && <button type="button" class="button danger" disabled={busy} onClick={() => void endSupport()}>End support</button>}
        <p class="host-status"><span class={status ? "dot live" : "dot"} aria-hidden="true" />{state.status}</p>
      </section>
      <footer class="host-footer muted">
        Encrypted between you and your technician.<br />
        {pellwin ? "Nothing is installed. Closing this app stops support." : "Enrollment credentials are protected by your account on this PC."}
      </footer>
    </main>
  );
}

function CodeBox({ code, status, show, organisation, copied, busy, reveal, copy }: {
  code: string; status: { expiresAt?: number; reconnect: boolean }; show: boolean; organisation: string; copied: boolean; busy: boolean;
  reveal: (show: boolean) => void; copy: () => void;
}) {
  const at = status.expiresAt !== undefined
    ? new Date(status.expiresAt * 1000).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" }) : "";
  return (
    <div class="code-box">
      <label class="check">
        <input type="checkbox" checked={show} onChange={(e) => reveal((e.target as HTMLInputElement).checked)} />
        I asked Caldrith for help. Show my code.
      </label>
      {show && (
        <>
          <p class="support-code" aria-label="Your support code">{codeGroups(code)}</p>
          <button type="button" class="button" disabled={busy} onClick={copy}>{copied ? "Copied" : "Copy code"}</button>
          <p class="muted small">
            {status.reconnect && <>This is a new code after the restart. The old one no longer works.<br /></>}
            One use{at && ` · expires at ${at}`}<br />
            Only an authorised {organisation} technician can request access.
          </p>
        </>
      )}
    </div>
  );
}

function ConsentCard({ request, allow, busy, setAllow, answer }: {
  request: ConsentRequest; allow: SupportState["allow"]; busy: boolean;
  setAllow: (key: keyof SupportState["allow"], on: boolean) => void; answer: (permissions: number) => void;
}) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (request.expiresAt === undefined) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [request.expiresAt]);
  const expired = request.expiresAt !== undefined && secondsLeft(request.expiresAt, now) === 0;
  return (
    <section class="consent-card" role="dialog" aria-label="Support request">
      <p class="muted">Verified technician of {request.organisation}</p>
      <h2>{request.technician || "A technician"} would like to help</h2>
      {request.reason && <p class="consent-reason">{request.reason}</p>}
      <p>The technician is requesting the access below. Uncheck anything you do not want to allow, then approve or decline.</p>
      <ul class="consent-lines">
        {consentLines(request.permissions).map((line) => (
          <li key={line.key}>
            <label class="check">
              {line.key === "view"
                ? <input type="checkbox" checked disabled />
                : <input type="checkbox" checked={allow[line.key]} onChange={(e) => setAllow(line.key as keyof SupportState["allow"], (e.target as HTMLInputElement).checked)} />}
              {line.text}
            </label>
          </li>
        ))}
      </ul>
      <p class="muted small">Close this window or press End support at any time to stop sharing.</p>
      {request.expiresAt !== undefined && <p class="consent-countdown" role="timer">{countdownText(request.expiresAt, now)}</p>}
      <div class="inline">
        <button type="button" class="button" data-decline onClick={() => answer(0)}>Decline</button>
        <button type="button" class="button primary" disabled={busy || expired} onClick={() => answer(consentMask(request.permissions, allow))}>Allow support</button>
      </div>
    </section>
  );
}

function WatcherCard({ request, busy, answer }: { request: WatcherRequest; busy: boolean; answer: (permissions: number) => void }) {
  return (
    <section class="consent-card watcher-card" role="dialog" aria-label="Request to watch">
      <h2>{request.technician || "A colleague"} would like to watch</h2>
      {request.reason && <p class="consent-reason">{request.reason}</p>}
      <p>They would see your screen only and could not control anything. Your technician’s keyboard and mouse are paused until you answer.</p>
      <div class="inline">
        <button type="button" class="button" data-decline onClick={() => answer(0)}>Decline</button>
        <button type="button" class="button primary" disabled={busy} onClick={() => answer(1)}>Allow watching</button>
      </div>
    </section>
  );
}
