import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { errorText, hasStatus } from "../../lib/errors";
import type { Client, Host } from "../../lib/devices";
import { failureText, followRun, isFinal, whyNoCommands, type Followed, type RunResult } from "../../lib/commands";
import {
  actionBody, actionOutcome, actionTexts, cpuText, endable, historyEndText, historyNames, leftOutText, listFailure, MAX_TOOL_ROWS,
  memoryText, personNote, readShellHistory, readToolList, searchToolRows, serviceState, sortToolProcesses, startTypeText, toolListNote,
  type ShellHistory as History, type ToolAction, type ToolKind, type ToolList, type ToolProcess, type ToolService,
} from "../../lib/commandTools";
import type { ProcessSort } from "../../lib/session/manage";
import { useStepUp } from "./StepUp";

const WHAT = "Running commands on PCs, and changing their processes and services,";
const hhmm = (t: number) => new Date(t).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });

const pageShown = () => new Promise<void>((resolve) => {
  if (document.visibilityState !== "hidden") { resolve(); return; }
  const shown = () => { if (document.visibilityState !== "hidden") { document.removeEventListener("visibilitychange", shown); resolve(); } };
  document.addEventListener("visibilitychange", shown);
});

// Follows one PC's result of a run through the server until it ends or `stopped` says so.
export const followOnServer = (runId: string, hostId: string, stopped: () => boolean, update: (f: Followed) => void) =>
  followRun(hostId, {
    get: (from) => apiRequest(`/v1/remote/commands/${encodeURIComponent(runId)}?host=${encodeURIComponent(hostId)}&from=${from}`),
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)), visible: pageShown, stopped, update,
  });

// A refusal of the server as this view says it.
const refusal = (e: unknown) => failureText(hasStatus(e, 429) ? 429 : hasStatus(e, 404) ? 404 : undefined, errorText(e));

// Starts a tool run on the PC and follows it to its end; the last reading of it.
async function runTool(host: Host, body: Record<string, unknown>, stopped: () => boolean): Promise<{ followed?: Followed; result?: RunResult }> {
  const started = await apiRequest<{ id?: unknown }>(`/v1/remote/hosts/${encodeURIComponent(host.id)}/tools`, "POST", body);
  if (typeof started?.id !== "string") throw new Error("The server did not start the tool.");
  const followed = await followOnServer(started.id, host.id, stopped, () => {});
  return { followed, result: followed.run?.results.find((r) => r.hostId === host.id) };
}

interface Confirming { action: ToolAction; question: string; detail: string; word?: string; go: string; primary: boolean; key: string }

// The Processes and Services views of the commands dialog: the PC's list, read through
// a tool run, and the actions on one row.
export function ToolsTab({ kind, host, client, online, server }: { kind: ToolKind; host: Host; client?: Client; online: boolean; server: string }) {
  const [list, setList] = useState<ToolList<ToolProcess | ToolService> | undefined>(undefined);
  const [readAt, setReadAt] = useState<number | undefined>(undefined);
  const [status, setStatus] = useState<{ text: string; error: boolean } | undefined>(undefined);
  const [reading, setReading] = useState(false);
  const [acting, setActing] = useState(false);
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<ProcessSort>("cpu");
  const [confirm, setConfirm] = useState<Confirming | undefined>(undefined);
  const [typed, setTyped] = useState("");
  const gone = useRef(false);
  const opener = useRef<HTMLButtonElement | null>(null);
  const stepUp = useStepUp((t) => setStatus({ text: t, error: true }), { what: WHAT, server });
  const why = whyNoCommands(host, client, online, true);
  useEffect(() => () => { gone.current = true; }, []);

  // After an action the list is read again without hiding what the action said.
  const read = async (quiet = false) => {
    setReading(true);
    if (!list) setStatus({ text: `Reading ${kind} from the PC…`, error: false });
    try {
      const { followed, result } = await runTool(host, { tool: kind }, () => gone.current);
      if (gone.current) return;
      const got = kind === "processes" ? readToolList("processes", followed?.toolResult) : readToolList("services", followed?.toolResult);
      if (followed?.unreadable) setStatus({ text: listFailure(kind, { unreadable: true }), error: true });
      else if (result?.state === "done" && got) { setList(got); setReadAt(Date.now()); if (!quiet) setStatus(undefined); }
      else if (result && isFinal(result.state) && result.state !== "done") setStatus({ text: listFailure(kind, { ended: { ...result, timeout: followed?.run?.timeout ?? 60 } }), error: true });
      else setStatus({ text: listFailure(kind, { error: followed?.status || "The PC's answer could not be read." }), error: true });
    } catch (e) {
      if (!gone.current) setStatus({ text: listFailure(kind, { error: refusal(e) }), error: true });
    } finally {
      if (!gone.current) setReading(false);
    }
  };
  useEffect(() => { if (!why) void read(); }, []);

  const act = (action: ToolAction, word: string) => {
    const { doing } = actionTexts(action);
    setActing(true);
    void stepUp.guard(async () => {
      setConfirm(undefined); setTyped("");
      const started = await apiRequest<{ id?: unknown }>(`/v1/remote/hosts/${encodeURIComponent(host.id)}/tools`, "POST", actionBody(action, word));
      if (typeof started?.id !== "string") throw new Error("The server did not start the tool.");
      setStatus({ text: `${doing}. Waiting for the PC.`, error: false });
      const followed = await followOnServer(started.id, host.id, () => gone.current, () => {});
      if (gone.current) return;
      const result = followed.run?.results.find((r) => r.hostId === host.id);
      const final = result && isFinal(result.state) ? { ...result, timeout: followed.run?.timeout ?? 60 } : undefined;
      setStatus({ text: actionOutcome(action, final), error: final?.state !== "done" });
      if (final?.state === "done") void read(true);
    }).catch((e) => setStatus({ text: `${doing} did not go through. ${refusal(e)}`, error: true })).finally(() => { if (!gone.current) setActing(false); });
  };

  const ask = (c: Confirming, button: HTMLButtonElement) => { opener.current = button; setTyped(""); setConfirm(c); };
  const dismiss = () => { setConfirm(undefined); setTyped(""); opener.current?.focus(); };
  const busy = acting || stepUp.waiting || reading;
  const matched = list ? searchToolRows(kind, kind === "processes" ? sortToolProcesses(list.rows as ToolProcess[], sort) : list.rows, search) : [];
  const note = list ? toolListNote(kind, list, matched.length, search) : undefined;

  const confirmBox = (c: Confirming) => (
    <ConfirmBox c={c} typed={typed} setTyped={setTyped} busy={busy} go={() => act(c.action, typed.trim())} dismiss={dismiss} />
  );

  return (
    <div class="tools-view" role="region" aria-label={kind === "processes" ? "Processes" : "Services"}>
      {stepUp.panel}
      {why && <p class="hint">{why}</p>}
      <header class="manage-list-head">
        <input class="field" type="search" aria-label={`Search ${kind}`} placeholder={`Search ${kind}`} value={search} onInput={(e) => setSearch(e.currentTarget.value)} />
        {kind === "processes" && (
          <select class="field" aria-label="Sort" value={sort} onChange={(e) => setSort(e.currentTarget.value as ProcessSort)}>
            <option value="cpu">Sort by CPU</option><option value="memory">Sort by memory</option><option value="name">Sort by name</option>
          </select>
        )}
        <button type="button" class="button small" disabled={busy || Boolean(why)} onClick={() => void read()}>Refresh</button>
        {readAt !== undefined && <span class="muted">Read at {hhmm(readAt)}</span>}
      </header>
      {status && <p role="status" class={status.error ? "field-error" : ""}>{status.text}</p>}
      {note && <p class="muted">{note}</p>}
      {list && matched.length > 0 && (kind === "processes" ? (
        <table class="table" aria-label="Processes">
          <thead><tr><th>Name</th><th>PID</th><th>User</th><th>Memory</th><th>CPU</th><th /></tr></thead>
          <tbody>
            {(matched as ToolProcess[]).slice(0, MAX_TOOL_ROWS).map((p) => {
              const key = `p${p.pid}`;
              const action: ToolAction = { tool: "end_process", pid: p.pid, startTime: p.startTime ?? "", name: p.name };
              return (
                <tr key={key}>
                  <td>{p.name}</td><td>{p.pid}</td><td>{p.user || "—"}</td><td>{memoryText(p.memory)}</td><td>{cpuText(p.cpu)}</td>
                  <td>
                    {endable(p) && p.startTime && (
                      <button type="button" class="button small danger" disabled={busy} aria-label={`End task ${p.name} (PID ${p.pid})`}
                        onClick={(e) => ask({
                          action, key, question: `End ${p.name} (PID ${p.pid})?`, word: p.name, go: "End process", primary: false,
                          detail: `${p.name}${p.user ? `, run by ${p.user},` : ""} is closed at once. Unsaved work in it is lost.`,
                        }, e.currentTarget)}>End task</button>
                    )}
                    {confirm?.key === key && confirmBox(confirm)}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ) : (
        <table class="table" aria-label="Services">
          <thead><tr><th>Service</th><th>State</th><th>Start type</th><th /></tr></thead>
          <tbody>
            {(matched as ToolService[]).slice(0, MAX_TOOL_ROWS).map((s) => {
              const state = serviceState(s.state);
              const key = `s${s.name}`;
              const named = { name: s.name, display: s.displayName };
              return (
                <tr key={key}>
                  <td>{s.displayName}<br /><span class="muted">{s.name}</span></td>
                  <td><span class={`pill ${state.style}`}>{state.label}</span></td>
                  <td>{startTypeText(s.startType)}</td>
                  <td>
                    {s.state === "stopped" ? (
                      <button type="button" class="button small" disabled={busy} aria-label={`Start ${s.displayName}`}
                        onClick={() => act({ tool: "service_start", ...named }, "")}>Start</button>
                    ) : (
                      <>
                        <button type="button" class="button small" disabled={busy} aria-label={`Restart ${s.displayName}`}
                          onClick={(e) => ask({ action: { tool: "service_restart", ...named }, key: `${key}r`, question: `Restart ${s.displayName}?`,
                            detail: "It stops and starts again. Programs using it may be interrupted.", go: "Restart", primary: true }, e.currentTarget)}>Restart</button>
                        <button type="button" class="button small danger" disabled={busy} aria-label={`Stop ${s.displayName}`}
                          onClick={(e) => ask({ action: { tool: "service_stop", ...named }, key: `${key}s`, question: `Stop ${s.displayName}?`, word: s.name, go: "Stop",
                            primary: false, detail: "It stays stopped until it is started again or the PC restarts. Programs using it may stop working." }, e.currentTarget)}>Stop</button>
                      </>
                    )}
                    {(confirm?.key === `${key}r` || confirm?.key === `${key}s`) && confirmBox(confirm)}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ))}
    </div>
  );
}

// A confirmation in the row: it takes the focus, so that Escape cancels it and not the dialog. It
// takes it as it is shown, before the next key can arrive: an effect after the paint left an
// Escape pressed at once to the dialog, which closed.
function ConfirmBox({ c, typed, setTyped, busy, go, dismiss }:
  { c: Confirming; typed: string; setTyped: (t: string) => void; busy: boolean; go: () => void; dismiss: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => { box.current?.querySelector<HTMLElement>("input, button:not([disabled])")?.focus(); }, []);
  return (
    <div ref={box} class="alert warning" role="alertdialog" aria-label={c.question} onKeyDown={(e) => { if (e.key === "Escape") { e.stopPropagation(); dismiss(); } }}>
      <p><strong>{c.question}</strong></p>
      <p>{c.detail}</p>
      {c.word !== undefined && (
        <label class="label">{`Type ${c.word} to confirm`}<input class="field" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} /></label>
      )}
      <div class="actions">
        <button type="button" class={`button ${c.primary ? "primary" : "danger"}`} disabled={busy || (c.word !== undefined && typed.trim() !== c.word)}
          onClick={go}>{c.go}</button>
        <button type="button" class="button" onClick={dismiss}>Keep it</button>
      </div>
    </div>
  );
}

// An administrator's read of what the PC's people typed at their shells.
export function ShellHistory({ host, server }: { host: Host; server: string }) {
  const mac = host.platform === "mac";
  const names = historyNames(mac);
  const [history, setHistory] = useState<History | undefined>(undefined);
  const [status, setStatus] = useState<{ text: string; error: boolean } | undefined>(undefined);
  const [reading, setReading] = useState(false);
  const gone = useRef(false);
  useEffect(() => () => { gone.current = true; }, []);
  const stepUp = useStepUp((t) => setStatus({ text: t, error: true }), { what: "Reading a PC's shell history", server });
  const read = () => {
    setReading(true);
    void stepUp.guard(async () => {
      setStatus({ text: "Reading the history…", error: false });
      const { followed, result } = await runTool(host, { tool: "shell_history" }, () => gone.current);
      if (gone.current) return;
      const got = readShellHistory(followed?.toolResult);
      if (result?.state === "done" && got) { setHistory(got); setStatus(undefined); }
      else if (result && isFinal(result.state) && result.state !== "done") setStatus({ text: historyEndText(result), error: true });
      else setStatus({ text: `The history could not be read: ${followed?.status || "the PC did not say why"}`, error: true });
    }).catch((e) => setStatus({ text: `The history could not be read: ${refusal(e)}`, error: true })).finally(() => { if (!gone.current) setReading(false); });
  };
  return (
    <section class="shell-history" aria-label={names.heading}>
      <h4>{names.heading}</h4>
      {!host.capabilities?.includes("shellHistory") ? <p class="hint">{`Update this PC's Velmora to read its ${names.name}.`}</p> : (
        <>
          {stepUp.panel}
          {!history && <p class="muted">{`What each person typed at ${names.shells} on this PC, newest last. Each read is recorded, kept a day and shown only to you.`}</p>}
          <button type="button" class="button small" disabled={reading || stepUp.waiting} onClick={read}>
            {history ? `Read the ${names.name} again` : `Show ${names.name}`}</button>
          {status && <p role="status" class={status.error ? "field-error" : ""}>{status.text}</p>}
          {history && (
            <div class="stack">
              {history.leftOut > 0 && <p class="hint">{leftOutText(history.leftOut)}</p>}
              {history.people.length === 0 && <p class="muted">{`Nobody on this PC has a ${names.name} yet.`}</p>}
              {history.people.map((p, i) => {
                const noteText = personNote(p);
                return (
                  <div key={`${p.user}-${p.shell}-${i}`} role="group" aria-label={`${p.user} ${p.shell}`}>
                    <h5>{`${p.user} ${p.shell}`}</h5>
                    {p.skipped !== undefined ? <p class="muted">{`Not read: ${p.skipped}.`}</p>
                      : <pre class="code">{p.lines.length ? p.lines.join("\n") : "(empty)"}</pre>}
                    {noteText && <p class="hint">{noteText}</p>}
                  </div>
                );
              })}
            </div>
          )}
        </>
      )}
    </section>
  );
}
