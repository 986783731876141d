import { useEffect, useRef, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { errorText, hasStatus } from "../../lib/errors";
import { cleanText, shortDateTime } from "../../lib/format";
import type { Client, Host, WindowsSession } from "../../lib/devices";
import { followOnServer, ShellHistory, ToolsTab } from "./CommandTools";
import {
  commandProblem, downloadName, failureText, isFinal, outputText, readCommandRuns, runAsLabel, runningFor, shellLabel,
  sizeNote, stateLabel, stateSentence, timeoutValid, TIMEOUT_TEXT, toolName, UNREADABLE, whyNoCommands,
  mergeOutput, readChunk, type CommandRun, type Followed, type OutputState, type RunResult, type Shell,
} from "../../lib/commands";
import { isDesktop } from "../../lib/bridge";
import { toMillis } from "../../lib/console";
import { Modal } from "./common";
import { useStepUp } from "./StepUp";

// The server's commands flag, read at most once a minute for every view that asks.
let flag: { value: boolean; at: number; pending?: Promise<boolean> } | undefined;
const listeners = new Set<(on: boolean) => void>();
async function commandsFlag(force = false): Promise<boolean> {
  if (!force && flag && Date.now() - flag.at < 60_000) return flag.value;
  if (flag?.pending) return flag.pending;
  const pending = apiRequest<{ commands?: unknown }>("/auth/config").then((c) => c?.commands === true, () => flag?.value ?? false)
    .then((value) => { flag = { value, at: Date.now() }; for (const l of listeners) l(value); return value; });
  flag = { value: flag?.value ?? false, at: flag?.at ?? 0, pending };
  return pending;
}

// A check that does not wait for the minute to pass, as a new sign-in asks for.
export const recheckCommands = () => commandsFlag(true);

export function useCommandsEnabled(): boolean {
  const [on, setOn] = useState(flag?.value ?? false);
  useEffect(() => {
    listeners.add(setOn);
    void commandsFlag().then(setOn);
    const again = () => { if (document.visibilityState === "visible") void commandsFlag().then(setOn); };
    window.addEventListener("focus", again);
    document.addEventListener("visibilitychange", again);
    return () => { listeners.delete(setOn); window.removeEventListener("focus", again); document.removeEventListener("visibilitychange", again); };
  }, []);
  return on;
}

const runPath = (runId: string) => `/v1/remote/commands/${encodeURIComponent(runId)}`;

// The script library opens a new script with a command's text (the console switches to it).
export const NEW_LIBRARY_SCRIPT = "tarnis:new-library-script";
export const openLibraryScript = (shell: "cmd" | "powerShell", text: string) =>
  window.dispatchEvent(new CustomEvent(NEW_LIBRARY_SCRIPT, { detail: { name: "", description: "", shell, text } }));

// A PC's whole output of a run: in the browser the output resource, in the desktop
// program page after page from the last offset.
async function wholeOutput(runId: string, hostId: string): Promise<string> {
  if (!isDesktop()) {
    const reply = await fetch(`${runPath(runId)}/hosts/${encodeURIComponent(hostId)}/output`, { headers: { "X-Tarnis": "1" }, credentials: "same-origin" });
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    return reply.text();
  }
  let kept: OutputState = { text: "", next: 0 };
  for (let page = 0; page < 256; page += 1) {
    const answer = await apiRequest<{ output?: unknown }>(`${runPath(runId)}?host=${encodeURIComponent(hostId)}&from=${kept.next}`);
    const merged = mergeOutput(kept, readChunk(answer?.output));
    kept = merged.state;
    if (merged.caughtUp || !merged.added) break;
  }
  return kept.text;
}

// Follows one PC's result of a run while the view that shows it stays open.
function useRunOutput(runId: string | undefined, hostId: string): Followed | undefined {
  const [followed, setFollowed] = useState<Followed | undefined>(undefined);
  useEffect(() => {
    setFollowed(undefined);
    if (!runId) return;
    let stop = false;
    void followOnServer(runId, hostId, () => stop, setFollowed);
    return () => { stop = true; };
  }, [runId, hostId]);
  return followed;
}

const dateOf = (t: number | undefined) => (t === undefined ? "" : shortDateTime(t));
const hhmm = (t: number) => new Date(t).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
const sessionName = (host: Host, account: string | undefined) =>
  account ? host.windowsSessions?.find((s) => `${s.id}:${s.epoch}` === account)?.name : undefined;
const whatOf = (run: CommandRun, host: Host) => (run.kind === "tool" ? toolName(run.tool, run.textPreview)
  : run.unreadable ? UNREADABLE : `${run.textPreview} (${shellLabel(run.shell)}, ${runAsLabel(run.shell, run.runAs, sessionName(host, run.results[0]?.account))})`);

function ResultPill({ result, timeout }: { result: RunResult; timeout: number }) {
  const { label, style } = stateLabel(result);
  return <><span class={`pill ${style}`}>{label}</span> <span>{cleanText(stateSentence({ ...result, timeout }))}</span></>;
}

function OutputNotes({ result }: { result: RunResult }) {
  return (
    <>
      {result.truncated && <p class="hint">Output limit reached: the rest of the output was not kept.</p>}
      {result.outputDropped > 0 && <p class="hint">The PC stopped sending output part way, so the end of it is missing.</p>}
      {result.outputIncomplete && <p class="hint">Some of the output never arrived, so what is shown is incomplete.</p>}
    </>
  );
}

// The device details' section that opens the commands dialog, with the PC's recent runs.
export function CommandsSection({ host, client, online, server, isAdmin = false }:
  { host: Host; client?: Client; online: boolean; server: string; isAdmin?: boolean }) {
  const enabled = useCommandsEnabled();
  const [open, setOpen] = useState<string | null | undefined>(undefined);
  if (!enabled || !host.installed || host.pendingEnrollment || host.pellwin) return null;
  const why = whyNoCommands(host, client, online);
  return (
    <section class="device-commands" aria-label="Commands">
      <h3>Commands</h3>
      <button type="button" class="button" disabled={Boolean(why)} aria-describedby={why ? "commands-why" : undefined} onClick={() => setOpen(null)}>Commands and tools…</button>
      {why && <p id="commands-why" class="hint">{why}</p>}
      <RecentCommands host={host} openRun={(id) => setOpen(id)} />
      {isAdmin && <ShellHistory host={host} server={server} />}
      {open !== undefined && <CommandsDialog host={host} client={client} online={online} server={server} runId={open ?? undefined} onClose={() => setOpen(undefined)} />}
    </section>
  );
}

function RecentCommands({ host, openRun }: { host: Host; openRun: (id: string) => void }) {
  const [runs, setRuns] = useState<CommandRun[] | undefined>(undefined);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(false);
  const [shown, setShown] = useState<string | undefined>(undefined);
  const load = async () => {
    setLoading(true);
    try { setRuns(readCommandRuns(await apiRequest(`/v1/remote/commands?hostId=${encodeURIComponent(host.id)}`))); setError(""); }
    catch (e) { setError(`The recent commands could not be loaded: ${failureText(hasStatus(e, 429) ? 429 : hasStatus(e, 404) ? 404 : undefined, errorText(e))}`); }
    finally { setLoading(false); }
  };
  useEffect(() => { void load(); }, [host.id]);
  return (
    <div class="recent-commands" role="region" aria-label={`Recent commands on ${host.name}`}>
      <header class="manage-list-head"><h4>Recent commands on {cleanText(host.name)}</h4>
        <button type="button" class="button small" disabled={loading} onClick={() => void load()}>{loading ? "Refreshing…" : "Refresh"}</button></header>
      {error ? <p class="field-error">{error}</p> : runs === undefined ? <p class="muted">Loading the recent commands…</p>
        : runs.length === 0 ? <p class="muted">Nothing has been run on this PC without a session yet.</p> : (
        <ul class="plain">
          {runs.slice(0, 10).map((r) => {
            const result = r.results.find((x) => x.hostId === host.id) ?? r.results[0];
            const date = dateOf(r.createdAt);
            return (
              <li key={r.id}>
                {r.kind === "tool" ? <span>{toolName(r.tool, r.textPreview)}</span> : <code>{r.unreadable ? UNREADABLE : cleanText(r.textPreview, 200)}</code>}
                <p class="muted">{`${date} · ${cleanText(r.createdByName)}`}{r.kind === "command" ? ` · ${shellLabel(r.shell)}, ${runAsLabel(r.shell, r.runAs, sessionName(host, result?.account))}` : ""}</p>
                {result && <>{(() => { const s = stateLabel(result); return <span class={`pill ${s.style}`}>{s.label}</span>; })()}{result.exitCode !== undefined && ` Exit code ${result.exitCode}`}</>}
                {r.kind === "command" && !r.unreadable && (
                  <button type="button" class="text-button" aria-label={`${shown === r.id ? "Hide" : "Show"} the output of the command run ${date}`}
                    onClick={() => setShown(shown === r.id ? undefined : r.id)}>{shown === r.id ? "Hide output" : "Output"}</button>
                )}
                {shown === r.id && <OutputPreview runId={r.id} hostId={host.id} openRun={() => openRun(r.id)} />}
              </li>
            );
          })}
        </ul>
      )}
      {runs && runs.length > 10 && <p class="muted">The last 10 of {runs.length}. Commands and tools lists them all.</p>}
    </div>
  );
}

function OutputPreview({ runId, hostId, openRun }: { runId: string; hostId: string; openRun: () => void }) {
  const f = useRunOutput(runId, hostId);
  const [all, setAll] = useState(false);
  if (!f) return <p class="muted">Loading the output…</p>;
  if (f.unreadable) return <p class="muted">This output can no longer be read.</p>;
  const lines = outputText(f.output.text).split("\n");
  if (lines.at(-1) === "") lines.pop();
  const result = f.run?.results.find((r) => r.hostId === hostId);
  if (lines.length === 0) return <p class="muted">{isFinal(result?.state) ? "No output." : "Waiting for output…"}</p>;
  return (
    <div>
      <pre class="code" role="log">{(all ? lines : lines.slice(0, 5)).join("\n")}</pre>
      {!all && lines.length > 5 && <button type="button" class="text-button" onClick={() => setAll(true)}>Show all {lines.length} lines</button>}
      <button type="button" class="text-button" onClick={openRun}>Open the run</button>
    </div>
  );
}

type View = "command" | "processes" | "services" | "history";

// "Commands on <PC>": a command's composer and its run, and the PC's history.
export function CommandsDialog({ host, client, online, server, runId, onClose }:
  { host: Host; client?: Client; online: boolean; server: string; runId?: string; onClose: () => void }) {
  const [view, setView] = useState<View>("command");
  const [seen, setSeen] = useState<Set<View>>(new Set(["command"]));
  const [run, setRun] = useState<string | undefined>(runId);
  const show = (v: View) => { setView(v); setSeen((s) => new Set(s).add(v)); };
  return (
    <Modal title={`Commands on ${host.name}`} keepOpen onClose={onClose} class="commands-dialog">
      <div class="segmented" role="group" aria-label="View">
        {([["command", "Command"], ["processes", "Processes"], ["services", "Services"], ["history", "History"]] as [View, string][]).map(([v, label]) => (
          <button key={v} type="button" aria-pressed={view === v} onClick={() => show(v)}>{label}</button>
        ))}
      </div>
      <div hidden={view !== "command"}>
        <CommandView host={host} client={client} online={online} server={server} runId={run} setRun={setRun} onClose={onClose} />
      </div>
      {(["processes", "services"] as const).map((kind) => seen.has(kind) && (
        <div key={kind} hidden={view !== kind}>
          <ToolsTab kind={kind} host={host} client={client} online={online} server={server} />
        </div>
      ))}
      {seen.has("history") && (
        <div hidden={view !== "history"}>
          <HistoryView host={host} shown={view === "history"} open={(id) => { setRun(id); show("command"); }} />
        </div>
      )}
      <footer class="actions">
        <p class="muted">Closing this window does not stop a command that is running.</p>
        <button type="button" class="button" onClick={onClose}>Close</button>
      </footer>
    </Modal>
  );
}

function CommandView({ host, client, online, server, runId, setRun, onClose }:
  { host: Host; client?: Client; online: boolean; server: string; runId?: string; setRun: (id: string | undefined) => void; onClose: () => void }) {
  const mac = host.platform === "mac";
  const [shell, setShell] = useState<Shell>(mac ? "zsh" : "powershell");
  const [runAs, setRunAs] = useState("system");
  const [text, setText] = useState("");
  const [timeout, setTimeoutText] = useState("60");
  const [sending, setSending] = useState(false);
  const [status, setStatus] = useState<{ text: string; error: boolean } | undefined>(undefined);
  const [grantUntil, setGrantUntil] = useState<number | undefined>(undefined);
  // The name of the session a loaded run or the chosen person ran as, once it has gone.
  const [lost, setLost] = useState<{ name?: string; loaded: boolean } | undefined>(undefined);
  const stepUp = useStepUp((t) => setStatus({ text: failureText(undefined, t), error: true }),
    { what: "Running commands on PCs, and changing their processes and services,", server,
      onGrant: (at) => { const t = toMillis(at); if (!Number.isNaN(t)) setGrantUntil(t); } });
  const why = whyNoCommands(host, client, online);
  const problem = text ? commandProblem(text, shell) : undefined;
  const timeoutOk = timeoutValid(timeout);
  // A session the heartbeat marks as not at the screen is a Remote Desktop one.
  const remote = (s: WindowsSession) => (s as { screen?: unknown }).screen === false;
  const atScreen = (host.windowsSessions ?? []).filter((s) => !remote(s));
  const elsewhere = (host.windowsSessions ?? []).filter(remote);
  const chosenSession = runAs === "system" ? undefined : host.windowsSessions?.find((s) => `${s.id}:${s.epoch}` === runAs);
  const sessionGone = runAs !== "system" && runAs !== "" && !chosenSession;
  // The chosen person signed out: the choice empties and the field says who it was.
  const chosenName = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (chosenSession) chosenName.current = chosenSession.name.replace(/ \(session \d+\)$/, "");
    else if (sessionGone) { setLost({ name: chosenName.current, loaded: false }); setRunAs(""); }
  }, [runAs, chosenSession, sessionGone]);
  const disabled = sending || stepUp.waiting || Boolean(why);
  const canRun = !disabled && text.trim() !== "" && !problem && timeoutOk && runAs !== "" && !sessionGone;
  const send = () => {
    if (!canRun) return;
    setSending(true); setStatus(undefined);
    const sent = text;
    void stepUp.guard(async () => {
      try {
        const r = await apiRequest<{ runs?: { id?: unknown }[] }>("/v1/remote/commands", "POST", {
          runs: [{ shell, runAs: runAs === "system" ? "system" : "user", text, hostIds: [host.id], ...(runAs !== "system" ? { accounts: { [host.id]: runAs } } : {}) }],
          timeout: Number(timeout),
        });
        const id = r?.runs?.[0]?.id;
        if (typeof id !== "string") throw new Error("The server did not start the command.");
        setRun(id);
        setStatus({ text: "Sent. Waiting for the PC to start it.", error: false });
        setText((now) => (now === sent ? "" : now));
      } catch (e) {
        throw hasStatus(e, 429) ? new Error(failureText(429, "")) : hasStatus(e, 404) ? new Error(failureText(404, "")) : e;
      }
    }).finally(() => setSending(false));
  };
  const loadAgain = (r: CommandRun) => {
    setShell(mac ? "zsh" : r.shell === "zsh" ? "powershell" : r.shell);
    const account = r.results.find((x) => x.hostId === host.id)?.account;
    const still = account !== undefined && host.windowsSessions?.some((s) => `${s.id}:${s.epoch}` === account);
    setRunAs(r.runAs === "system" ? "system" : still ? account : "");
    // A session id of the run names its person only while the PC still lists it under that id.
    const earlier = account ? host.windowsSessions?.find((s) => s.id === account.split(":")[0])?.name.replace(/ \(session \d+\)$/, "") : undefined;
    setLost(r.runAs !== "system" && !still ? { name: earlier, loaded: true } : undefined);
    setText(r.text ?? "");
    setTimeoutText(String(r.timeout));
    setStatus({ text: "Command loaded into the box. Edit it if you need to, then press Run.", error: false });
  };
  return (
    <div class="command-view">
      {stepUp.panel}
      <form class="stack" aria-label="Run a command" onSubmit={(e) => { e.preventDefault(); send(); }}>
        <label class="label">Command
          <textarea class="field code" rows={shell === "cmd" ? 1 : 4} value={text} disabled={disabled}
            placeholder={shell === "zsh" ? "Type a zsh command" : shell === "cmd" ? "Type a Command Prompt command" : "Type a PowerShell command"}
            onInput={(e) => setText(e.currentTarget.value)}
            onKeyDown={(e) => { if (e.key === "Enter" && (!e.shiftKey || shell === "cmd")) { e.preventDefault(); send(); } }} />
        </label>
        <p class="hint">{`Enter runs it. ${shell === "cmd" ? "Command Prompt takes one line." : "Shift+Enter adds a line."}${sizeNote(text)}`}</p>
        {problem && <p class="field-error">{problem}</p>}
        {mac ? <p>Shell: zsh, as root</p> : (
          <label class="label">Shell<select class="field" value={shell} disabled={disabled} onChange={(e) => setShell(e.currentTarget.value as Shell)}>
            <option value="powershell">PowerShell</option><option value="cmd">Command Prompt (one line)</option>
          </select></label>
        )}
        <label class="label">Run as<select class="field" value={runAs} disabled={disabled} onChange={(e) => setRunAs(e.currentTarget.value)}>
          <option value="system">{mac ? "root" : "SYSTEM"}</option>
          {!mac && atScreen.map((s) => <option key={s.id} value={`${s.id}:${s.epoch}`}>As {cleanText(s.name.replace(/ \(session \d+\)$/, ""))}</option>)}
          {!mac && elsewhere.map((s) => <option key={s.id} disabled value={`${s.id}:${s.epoch}`}>{cleanText(s.name.replace(/ \(session \d+\)$/, ""))}: signed in through Remote Desktop, not at the screen</option>)}
          {!mac && atScreen.length === 0 && <option disabled value="none">{`As the signed-in person (nobody is signed in${elsewhere.length ? " at the screen" : ""})`}</option>}
          {runAs === "" && <option value="" disabled>Choose who runs it</option>}
        </select></label>
        {runAs === "" && lost && <p class="field-error">{lost.loaded
          ? (lost.name ? `${cleanText(lost.name)}'s earlier sign-in has ended. Choose who runs it.` : "The earlier sign-in has ended. Choose who runs it.")
          : `${lost.name ? cleanText(lost.name) : "The person it was set to run as"} is no longer signed in. Choose who runs it.`}</p>}
        <label class="label">Timeout (seconds)<input class="field" inputMode="numeric" value={timeout} disabled={disabled}
          onInput={(e) => setTimeoutText(e.currentTarget.value)} /></label>
        {!timeoutOk && <p class="field-error">{TIMEOUT_TEXT}</p>}
        {!mac && atScreen.length === 0 && <p class="hint">{elsewhere.length
          ? "Nobody is signed in at this PC's own screen (commands never run as a Remote Desktop session), so the command can only run as SYSTEM."
          : "Nobody is signed in to Windows, so the command can only run as SYSTEM."}</p>}
        {grantUntil !== undefined && grantUntil > Date.now() && <p class="hint">Multi-factor sign-in confirmed until {hhmm(grantUntil)}.</p>}
        <button type="submit" class="button primary" disabled={!canRun}>{sending ? "Sending…" : stepUp.waiting ? "Waiting for sign-in…" : "Run command"}</button>
        {why && <p class="hint">{why}</p>}
      </form>
      {status && <p role="status" class={status.error ? "field-error" : ""}>{status.text}</p>}
      {runId ? <RunView runId={runId} host={host} loadAgain={loadAgain} server={server} onClose={onClose} />
        : <p class="muted">Nothing run yet. A command runs on {cleanText(host.name)} without a session. Its output appears here, and every run is kept in History.</p>}
    </div>
  );
}

function RunView({ runId, host, loadAgain, server, onClose }:
  { runId: string; host: Host; loadAgain: (r: CommandRun) => void; server: string; onClose: () => void }) {
  const f = useRunOutput(runId, host.id);
  const [now, setNow] = useState(Date.now());
  const [copied, setCopied] = useState(false);
  const [askAll, setAskAll] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [note, setNote] = useState("");
  const log = useRef<HTMLPreElement>(null);
  const pinned = useRef(true);
  const stepUp = useStepUp((t) => setNote(t), { what: "Running commands on PCs, and changing their processes and services,", server });
  const run = f?.run;
  const result = run?.results.find((r) => r.hostId === host.id);
  const final = isFinal(result?.state);
  const ticking = result?.state === "running" || result?.state === "cancel_requested";
  useEffect(() => { if (!ticking) return; const t = setInterval(() => setNow(Date.now()), 1000); return () => clearInterval(t); }, [ticking]);
  useEffect(() => { const el = log.current; if (el && pinned.current) el.scrollTop = el.scrollHeight; }, [f?.output.text]);
  useEffect(() => { log.current?.focus(); }, [runId]);
  if (f?.unreadable) return <p class="field-error">This command can no longer be read. It stays in History, but its text and output cannot be shown.</p>;
  const output = outputText(f?.output.text ?? "");
  const partial = !final;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(output);
      setCopied(true); setTimeout(() => setCopied(false), 2000);
      setNote(final ? (f?.ended ? "Output copied." : "Copied the output read so far. The rest is still loading; copy again in a moment for all of it.") : "Copied the output so far. The command is still running.");
    } catch { setNote("Select the output and copy it by hand."); }
  };
  const download = async () => {
    try {
      const whole = outputText(await wholeOutput(runId, host.id));
      const a = document.createElement("a");
      a.href = URL.createObjectURL(new Blob([whole], { type: "text/plain;charset=utf-8" }));
      a.download = downloadName(runId, host.name, partial);
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
      if (partial) setNote("Saved the output so far. The command is still running, so the file is partial.");
    } catch { setNote("The output could not be downloaded. Try again, or use Copy."); }
  };
  const stop = () => {
    setStopping(true);
    void stepUp.guard(async () => {
      await apiRequest(`${runPath(runId)}/cancel`, "POST", {});
      const many = (run?.targetCount ?? 1) > 1;
      setAskAll(false);
      setNote(many ? `Stop requested on all ${run?.targetCount} PCs. Waiting for each to confirm it stopped.` : "Stop requested. Waiting for the PC to confirm it stopped.");
    }).finally(() => setStopping(false));
  };
  const n = run?.targetCount ?? 1;
  const started = result?.startedAt;
  const failed = f?.failed || result?.state === "failed" || result?.state === "missed" || result?.state === "cancelled_unconfirmed";
  return (
    <div class="run-view" role="region" aria-label="The command run">
      {stepUp.panel}
      <p role="status" class={failed ? "field-error" : ""}>
        {f?.status || (result ? `Last run: ${cleanText(stateSentence({ ...result, timeout: run?.timeout ?? 60 }))}` : "Reading the result…")}</p>
      {run && result && (
        <>
          <p><strong>{cleanText(host.name)}</strong> <ResultPill result={result} timeout={run.timeout} /></p>
          {ticking && started !== undefined && <p>Running for {runningFor(now - started)}</p>}
          <p class="muted">{`${shellLabel(run.shell)}, ${runAsLabel(run.shell, run.runAs, sessionName(host, result.account))} · by ${cleanText(run.createdByName)} · ${dateOf(run.createdAt)} · timeout ${run.timeout} s`}</p>
        </>
      )}
      {run?.text !== undefined && <><h4>Command</h4><pre class="code">{outputText(run.text)}</pre></>}
      <h4>Output</h4>
      <pre ref={log} class="code manage-output" role="log" tabIndex={0} aria-label="Output"
        onScroll={(e) => { const el = e.currentTarget; pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 24; }}>{output}</pre>
      {result && <OutputNotes result={result} />}
      {note && <p role="status">{note}</p>}
      <div class="actions">
        <button type="button" class="button small" onClick={() => void copy()}>{copied ? "Copied" : "Copy"}</button>
        <button type="button" class="button small" onClick={() => void download()}>{final ? "Download" : "Save output so far"}</button>
        {run && run.active && !final && (n > 1
          ? <button type="button" class="button small danger" onClick={() => setAskAll(true)}>Stop on all {n} PCs</button>
          : <button type="button" class="button small danger" disabled={stopping} onClick={stop}>Stop command</button>)}
        {run?.kind === "command" && run.text !== undefined && <button type="button" class="button small" onClick={() => loadAgain(run)}>Edit and run again</button>}
        {run?.kind === "command" && run.shell !== "zsh" && run.text && (
          <button type="button" class="button small" onClick={() => { openLibraryScript(run.shell === "cmd" ? "cmd" : "powerShell", run.text ?? ""); onClose(); }}>
            Save as library script</button>
        )}
        {run?.kind === "command" && run.shell === "zsh" && <p class="hint">The script library is for Windows PCs, so a zsh command cannot be saved there.</p>}
      </div>
      {askAll && (
        <div class="alert warning" role="alertdialog" aria-label={`Stop on all ${n} PCs?`} onKeyDown={(e) => { if (e.key === "Escape") { e.stopPropagation(); setAskAll(false); } }}>
          <p><strong>Stop on all {n} PCs?</strong></p>
          <p>This run is on {n} PCs, and stopping it stops it on all of them, not only {cleanText(host.name)}. A PC that has not started it never will; one that is running is asked to stop.</p>
          <div class="actions">
            <button type="button" class="button danger" disabled={stopping} onClick={stop}>{stopping ? "Stopping…" : `Yes, stop all ${n}`}</button>
            <button type="button" class="button" data-autofocus onClick={() => setAskAll(false)}>Keep running</button>
          </div>
        </div>
      )}
    </div>
  );
}

function HistoryView({ host, shown, open }: { host: Host; shown: boolean; open: (id: string) => void }) {
  const [runs, setRuns] = useState<CommandRun[] | undefined>(undefined);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(false);
  const load = async () => {
    setLoading(true);
    try { setRuns(readCommandRuns(await apiRequest(`/v1/remote/commands?hostId=${encodeURIComponent(host.id)}`)).slice(0, 50)); setError(""); }
    catch (e) { setError(`The history could not be loaded: ${errorText(e)}`); }
    finally { setLoading(false); }
  };
  useEffect(() => { if (shown) void load(); }, [shown]);
  return (
    <div class="command-history">
      <header class="manage-list-head"><h3>Last 50 runs on this PC</h3>
        <button type="button" class="button small" aria-label="history" disabled={loading} onClick={() => void load()}>{loading ? "Loading…" : "Refresh"}</button></header>
      {error ? <p class="field-error">{error}</p> : runs === undefined ? <p class="muted">{loading ? "Loading the history…" : "The history is not loaded."}</p>
        : runs.length === 0 ? <p class="muted">Nothing has been run on this PC without a session yet. A command you run appears here.</p> : (
        <table class="table" aria-label="Command history">
          <thead><tr><th>When</th><th>By</th><th>What</th><th>Result</th><th>Open</th></tr></thead>
          <tbody>
            {runs.map((r) => {
              const result = r.results.find((x) => x.hostId === host.id) ?? r.results[0];
              const date = dateOf(r.createdAt);
              return (
                <tr key={r.id}>
                  <td>{date}</td><td>{cleanText(r.createdByName)}</td><td>{cleanText(whatOf(r, host), 300)}</td>
                  <td>{result && <>{(() => { const s = stateLabel(result); return <span class={`pill ${s.style}`}>{s.label}</span>; })()}{result.exitCode !== undefined && ` Exit code ${result.exitCode}`}</>}</td>
                  <td>{r.kind === "command" && !r.unreadable && <button type="button" class="text-button" aria-label={`Open the command run ${date}`} onClick={() => open(r.id)}>Open</button>}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
