import { useEffect, useRef, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { errorText, hasStatus } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import { toMillis } from "../../lib/console";
import { applyDisplayNames, typedConfirmMatches, type Client, type Host } from "../../lib/devices";
import {
  commandProblem, failureText, outputText, readChunk, readCommandRun, stateLabel, stateSentence, timeoutValid, TIMEOUT_TEXT,
  type CommandRun, type RunResult,
} from "../../lib/commands";
import {
  announcement, allFinal, byClient, CONFIRM_ABOVE, findPcs, manyBody, manyPcs, planNotes, planProblem, planRun, planText, pollAfter,
  runButton, runnable, sentText, skippedRows, summary, type ManyPc,
} from "../../lib/commandMany";
import { Modal } from "./common";
import { CommandsDialog, useCommandsEnabled } from "./Commands";
import { useStepUp } from "./StepUp";

const hhmm = (t: number) => new Date(t).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
const runPath = (runId: string) => `/v1/remote/commands/${encodeURIComponent(runId)}`;
const placeholder = (shell: string) => (shell === "zsh" ? "Type a zsh command" : shell === "cmd" ? "Type a Command Prompt command" : "Type a PowerShell command");

// The devices page's action that opens the many-PC dialog, offered while commands are on.
export function RunOnPcsAction({ server }: { server: string }) {
  const enabled = useCommandsEnabled();
  const [open, setOpen] = useState(false);
  useEffect(() => { if (!enabled) setOpen(false); }, [enabled]);
  if (!enabled) return null;
  return (
    <>
      <button type="button" class="button" onClick={() => setOpen(true)}>Run a command on PCs…</button>
      {open && <RunOnPcsDialog server={server} onClose={() => setOpen(false)} />}
    </>
  );
}

interface Row { result: RunResult; runId?: string; mac: boolean; timeout: number }

// "Run a command on PCs": one command for the chosen Windows PCs and one for the Macs,
// sent as up to two runs, whose results are then followed together.
export function RunOnPcsDialog({ server, onClose }: { server: string; onClose: () => void }) {
  const [pcs, setPcs] = useState<ManyPc[] | undefined>(undefined);
  const [hosts, setHosts] = useState<Host[]>([]);
  const [clients, setClients] = useState<Client[]>([]);
  const [loadError, setLoadError] = useState("");
  const [find, setFind] = useState("");
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [windowsShell, setWindowsShell] = useState<"powershell" | "cmd">("powershell");
  const [windowsText, setWindowsText] = useState("");
  const [macText, setMacText] = useState("");
  const [timeout, setTimeoutText] = useState("60");
  const [typed, setTyped] = useState("");
  const [sending, setSending] = useState(false);
  const [status, setStatus] = useState<{ text: string; error: boolean } | undefined>(undefined);
  const [grantUntil, setGrantUntil] = useState<number | undefined>(undefined);
  const [runs, setRuns] = useState<{ id: string; mac: boolean }[] | undefined>(undefined);
  const [read, setRead] = useState<Map<string, CommandRun>>(new Map());
  const [skipped, setSkipped] = useState<RunResult[]>([]);
  const [pollNote, setPollNote] = useState("");
  const [announced, setAnnounced] = useState("");
  const [closing, setClosing] = useState(false);
  const [opened, setOpened] = useState<{ host: Host; runId: string } | undefined>(undefined);
  const [shown, setShown] = useState<string | undefined>(undefined);
  const lastAnnounce = useRef<number | undefined>(undefined);
  const stepUp = useStepUp((t) => setStatus({ text: t, error: true }), {
    what: "Running commands on PCs, and changing their processes and services,", server,
    onGrant: (at) => { const t = toMillis(at); if (!Number.isNaN(t)) setGrantUntil(t); },
  });
  const enabled = useCommandsEnabled();
  const wasEnabled = useRef(enabled);
  useEffect(() => { if (wasEnabled.current && !enabled) onClose(); wasEnabled.current = enabled; }, [enabled]);

  useEffect(() => {
    Promise.all([apiRequest<unknown>("/v1/remote/hosts"), apiRequest<unknown>("/v1/clients")]).then(([h, c]) => {
      const hs = applyDisplayNames(Array.isArray(h) ? h as Host[] : []);
      const cs = Array.isArray(c) ? c as Client[] : [];
      setHosts(hs); setClients(cs); setPcs(manyPcs(hs, cs));
    }, (e) => setLoadError(`The PCs could not be loaded: ${errorText(e)}`));
  }, []);

  // Every run is polled as a whole, every 2 s, with a longer pause after a failure.
  useEffect(() => {
    if (!runs) return;
    let stop = false, delay = 2000;
    const poll = async () => {
      while (!stop) {
        let failure: { status?: number; text: string } | undefined;
        const next = new Map<string, CommandRun>();
        for (const r of runs) {
          try {
            const answer = await apiRequest<{ run?: unknown }>(runPath(r.id));
            const run = readCommandRun(answer?.run);
            if (run) next.set(r.id, run);
          } catch (e) {
            failure = { status: hasStatus(e, 429) ? 429 : undefined, text: errorText(e) };
          }
        }
        if (stop) return;
        setRead((old) => new Map([...old, ...next]));
        const after = pollAfter(delay, failure);
        delay = after.delay;
        setPollNote(after.note ?? "");
        const results = [...runs.flatMap((r) => next.get(r.id)?.results ?? []), ...skipped];
        if (!failure && results.length && allFinal(results)) return;
        await new Promise((res) => setTimeout(res, delay));
      }
    };
    void poll();
    return () => { stop = true; };
  }, [runs]);

  const rows: Row[] = [
    ...(runs ?? []).flatMap((r) => (read.get(r.id)?.results ?? []).map((result) => ({ result, runId: r.id, mac: r.mac, timeout: read.get(r.id)?.timeout ?? 60 }))),
    ...skipped.map((result) => ({ result, mac: false, timeout: 60 })),
  ];
  const finished = Boolean(runs) && rows.length > 0 && allFinal(rows.map((r) => r.result));
  useEffect(() => {
    if (!runs || rows.length === 0) return;
    const now = Date.now();
    const said = announcement(rows.map((r) => r.result), lastAnnounce.current, now);
    if (said && said !== announced) { lastAnnounce.current = now; setAnnounced(said); }
  });

  const list = pcs ?? [];
  const chosenPcs = list.filter((p) => chosen.has(p.id));
  const plan = planRun(chosenPcs);
  const r = runnable(plan);
  const timeoutOk = timeoutValid(timeout);
  const form = { windowsShell, windowsText, macText, timeout: timeoutOk ? Number(timeout) : NaN };
  const problem = planProblem(plan, form);
  const needsCount = r > CONFIRM_ABOVE;
  const canRun = problem === undefined && !sending && !stepUp.waiting && (!needsCount || typedConfirmMatches(typed, String(r)));
  const toggle = (ids: string[], on: boolean) => setChosen((old) => { const s = new Set(old); for (const id of ids) { if (on) s.add(id); else s.delete(id); } return s; });

  const send = () => {
    if (!canRun) return;
    setSending(true); setStatus(undefined);
    void stepUp.guard(async () => {
      const body = manyBody(plan, form);
      const reply = await apiRequest<{ runs?: { id?: unknown }[] }>("/v1/remote/commands", "POST", body);
      const ids = (reply?.runs ?? []).map((x) => x?.id);
      if (ids.length !== (body.runs as unknown[]).length || ids.some((id) => typeof id !== "string")) throw new Error("The server did not start the run.");
      const kinds = [...(plan.windows.length ? [false] : []), ...(plan.macs.length ? [true] : [])];
      setSkipped(skippedRows(plan));
      setRuns(ids.map((id, i) => ({ id: id as string, mac: kinds[i] })));
      setStatus({ text: sentText(r, plan.skipped.length), error: false });
    }).catch((e) => setStatus({ text: failureText(hasStatus(e, 429) ? 429 : hasStatus(e, 404) ? 404 : undefined, errorText(e)), error: true }))
      .finally(() => setSending(false));
  };

  const stopAll = async () => {
    void stepUp.guard(async () => {
      for (const run of runs ?? []) if (read.get(run.id)?.active !== false) await apiRequest(`${runPath(run.id)}/cancel`, "POST", {});
      setStatus({ text: "Stop requested for every PC that has not finished.", error: false });
    });
  };

  const close = () => { if (runs && !finished && !closing) setClosing(true); else onClose(); };
  const windowsLabel = `Command for ${plan.windows.length === 1 ? "the Windows PC" : "the Windows PCs"}`;
  const macLabel = `Command for ${plan.macs.length === 1 ? "the Mac" : "the Macs"} (zsh, as root)`;
  const winProblem = windowsText ? commandProblem(windowsText, windowsShell) : undefined;
  const macProblem = macText ? commandProblem(macText, "zsh") : undefined;

  return (
    <Modal title="Run a command on PCs" keepOpen onClose={close} class="wide run-on-pcs">
      {stepUp.panel}
      {!runs && (
        <div class="stack">
          {loadError ? <p class="field-error">{loadError}</p> : !pcs ? <p class="muted">Loading PCs…</p> : pcs.length === 0 ? <p class="muted">No installed, enrolled PCs yet.</p> : (
            <>
              <label class="label">Find PCs<input class="field" type="search" placeholder="PC or client name" value={find} onInput={(e) => setFind(e.currentTarget.value)} /></label>
              <div class="pc-groups">
                {byClient(findPcs(pcs, find)).map((g) => (
                  <fieldset key={g.clientId} class="pc-group">
                    <legend>{cleanText(g.clientName) || "No client"}</legend>
                    <div class="actions">
                      <button type="button" class="text-button" onClick={() => toggle(g.pcs.map((p) => p.id), true)}>Select all in {cleanText(g.clientName)}</button>
                      <button type="button" class="text-button" onClick={() => toggle(g.pcs.map((p) => p.id), false)}>Clear {cleanText(g.clientName)}</button>
                    </div>
                    {g.pcs.map((p) => (
                      <div key={p.id}><label class="check">
                        <input type="checkbox" checked={chosen.has(p.id)} onChange={(e) => toggle([p.id], e.currentTarget.checked)} />
                        {cleanText(p.name)} <span class="pill">{p.mac ? "Mac" : "Windows"}</span>
                        <span class={`pill ${p.online ? "success" : ""}`}>{p.online ? "Online" : "Offline"}</span>
                        {!p.capable && <span class="pill warning">Velmora too old</span>}
                        {p.commandsOff && <span class="pill warning">Commands off</span>}
                      </label></div>
                    ))}
                  </fieldset>
                ))}
              </div>
            </>
          )}
          {plan.windows.length > 0 && (
            <>
              <label class="label">{windowsLabel}<textarea class="field code" rows={windowsShell === "cmd" ? 1 : 4} value={windowsText}
                placeholder={placeholder(windowsShell)} onInput={(e) => setWindowsText(e.currentTarget.value)} /></label>
              {winProblem && <p class="field-error">{winProblem}</p>}
              <label class="label">Shell<select class="field" value={windowsShell} onChange={(e) => setWindowsShell(e.currentTarget.value as "powershell" | "cmd")}>
                <option value="powershell">PowerShell, as SYSTEM</option><option value="cmd">Command Prompt (one line), as SYSTEM</option>
              </select></label>
            </>
          )}
          {plan.macs.length > 0 && (
            <>
              <label class="label">{macLabel}<textarea class="field code" rows={4} value={macText} placeholder={placeholder("zsh")}
                onInput={(e) => setMacText(e.currentTarget.value)} /></label>
              {macProblem && <p class="field-error">{macProblem}</p>}
            </>
          )}
          <label class="label">Timeout (seconds)<input class="field" inputMode="numeric" value={timeout} onInput={(e) => setTimeoutText(e.currentTarget.value)} /></label>
          {!timeoutOk && <p class="field-error">{TIMEOUT_TEXT}</p>}
          {r > 200 && <p class="field-error">{problem}</p>}
          {needsCount && r <= 200 && (
            <label class="label">{`Type ${r} to confirm`}<input class="field" inputMode="numeric" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} /></label>
          )}
          <div class="alert info" role="note">
            <div class="stack">
              <p>{planText(plan)}</p>
              {plan.chosen > 0 && planNotes(plan).map((n) => <p key={n}>{n}</p>)}
              {grantUntil !== undefined && grantUntil > Date.now() && <p>Multi-factor sign-in confirmed until {hhmm(grantUntil)}.</p>}
            </div>
          </div>
        </div>
      )}
      {status && <p role="status" class={status.error ? "field-error" : ""}>{status.text}</p>}
      {runs && (
        <div class="stack">
          {pollNote && <p class="field-error">{pollNote}</p>}
          <p role="status" aria-live="polite">{announced || summary(rows.map((x) => x.result))}</p>
          {!finished && <button type="button" class="button danger" onClick={() => void stopAll()}>Stop the run</button>}
          <table class="table" aria-label="Results">
            <thead><tr><th>PC</th><th>System</th><th>State</th><th>Exit code</th><th>Output</th><th>Open</th></tr></thead>
            <tbody>
              {rows.map((row) => {
                const key = `${row.runId ?? "skipped"}-${row.result.hostId}`;
                const s = stateLabel(row.result);
                const host = hosts.find((h) => h.id === row.result.hostId);
                const name = cleanText(host?.name ?? row.result.hostName);
                return (
                  <tr key={key}>
                    <td>{name}</td><td>{row.mac ? "Mac" : "Windows"}</td>
                    <td><span class={`pill ${s.style}`}>{s.label}</span> {cleanText(stateSentence({ ...row.result, timeout: row.timeout }))}</td>
                    <td>{row.result.exitCode ?? ""}</td>
                    <td>{row.runId && row.result.readableBytes > 0 && (
                      <>
                        <button type="button" class="text-button" onClick={() => setShown(shown === key ? undefined : key)}>{shown === key ? "Hide" : "Show"}</button>
                        {shown === key && <FirstChunk runId={row.runId} hostId={row.result.hostId} />}
                      </>
                    )}</td>
                    <td>{row.runId && host && (
                      <button type="button" class="text-button" aria-label={`Open the run on ${name}`} onClick={() => setOpened({ host, runId: row.runId! })}>Open</button>
                    )}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      <footer class="actions">
        {runs ? (
          <>
            <p class="muted">{`${finished ? "" : "Some PCs have not finished. "}Closing does not stop the run. Each PC's result stays in its own History.`}</p>
            {closing && !finished ? (
              <>
                <button type="button" class="button" onClick={onClose}>Close anyway</button>
                <button type="button" class="button primary" onClick={() => setClosing(false)}>Keep watching</button>
              </>
            ) : <button type="button" class="button primary" onClick={close}>Done</button>}
          </>
        ) : (
          <>
            <button type="button" class="button" onClick={onClose}>Cancel</button>
            <button type="button" class="button primary" disabled={!canRun} onClick={send}>{sending ? "Sending…" : runButton(plan)}</button>
          </>
        )}
      </footer>
      {opened && (
        <CommandsDialog host={opened.host} client={clients.find((c) => c.id === opened.host.clientId)} online={opened.host.online === true}
          server={server} runId={opened.runId} onClose={() => setOpened(undefined)} />
      )}
    </Modal>
  );
}

// The first part of a PC's output in the results grid.
function FirstChunk({ runId, hostId }: { runId: string; hostId: string }) {
  const [chunk, setChunk] = useState<{ text: string; more: boolean } | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    apiRequest<{ output?: unknown }>(`${runPath(runId)}?host=${encodeURIComponent(hostId)}&from=0`).then((a) => {
      const c = readChunk(a?.output);
      if (live) setChunk(c && c.from === 0 ? { text: outputText(c.data), more: c.next < c.readableBytes } : null);
    }, () => { if (live) setChunk(null); });
    return () => { live = false; };
  }, [runId, hostId]);
  if (chunk === undefined) return <p class="muted">Loading…</p>;
  if (chunk === null) return <p class="field-error">The output could not be read.</p>;
  return (
    <div>
      <pre class="code" role="log">{chunk.text}</pre>
      {chunk.more && <p class="hint">The first part of the output. Open the run on this PC to read all of it.</p>}
    </div>
  );
}
