import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { hasStatus, errorText } from "../../lib/errors";
import { cleanText, shortDateTime, byName } from "../../lib/format";
import { applyDisplayNames, type Client, type Host } from "../../lib/devices";
import {
  cancellable, changedRecently, countLine, diffText, JOB_RESULT_STATES, lineDiff, MAX_RUN_PCS, nextFullHour, pillStyle,
  readLibrary, readRun, readRuns, readVersions, reviewNeeded, RUN_STATES, RUNS_POLL_MS, runAllowed, runDuration, runsNeedPolling,
  runSummary, scriptEligible, shellName, tooManyPcsText, versionBefore,
  type LibraryScript, type LibraryShell, type ScriptRun, type ScriptVersion,
} from "../../lib/scripts";
import { outputText } from "../../lib/commands";
import { Alert, Modal } from "./common";
import { useStepUp } from "./StepUp";

export interface ScriptDraft { id?: string; name: string; description: string; shell: LibraryShell; text: string }

// A "404" from the server means the feature holds nothing yet, not a failure.
async function listOr404<T>(path: string, read: (v: unknown) => T[]): Promise<T[]> {
  try { return read(await apiRequest(path)); } catch (e) { if (hasStatus(e, 404)) return []; throw e; }
}

const fullTime = (t: number) => (Number.isFinite(t) ? new Date(t).toLocaleString() : "an unknown time");
const localInput = (d: Date) => {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
};

// The library of signed scripts, their history, runs on many PCs and the list of those runs.
export function ScriptsPanel({ server, focusRun, startWith, onStarted }:
  { server: string; focusRun?: string; startWith?: ScriptDraft; onStarted?: () => void }) {
  const [scripts, setScripts] = useState<LibraryScript[] | undefined>(undefined);
  const [loadError, setLoadError] = useState("");
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [draft, setDraft] = useState<ScriptDraft | undefined>(startWith);
  const [saving, setSaving] = useState(false);
  const [removing, setRemoving] = useState<string | undefined>(undefined);
  const [history, setHistory] = useState<LibraryScript | undefined>(undefined);
  const [running, setRunning] = useState<LibraryScript | undefined>(undefined);
  const [runsTick, setRunsTick] = useState(0);
  const stepUp = useStepUp(setError, { server });

  const load = async () => {
    setLoadError("");
    try { setScripts(await listOr404("/v1/remote/scripts", readLibrary)); }
    catch (e) { setLoadError(`The script library could not be loaded: ${errorText(e)}`); }
  };
  useEffect(() => { void load(); }, []);
  const changed = async () => { await load(); setRunsTick((t) => t + 1); };

  const save = () => {
    if (!draft || !draft.name.trim() || !draft.text) return;
    const body = { ...(draft.id ? { id: draft.id } : {}), name: draft.name.trim(), description: draft.description, shell: draft.shell, text: draft.text };
    setSaving(true); setError(""); setNotice("");
    void stepUp.guard(async () => {
      await apiRequest("/v1/remote/scripts", "POST", body);
      setDraft(undefined);
      setNotice(`Saved ${body.name}.`);
      await changed();
    }).finally(() => setSaving(false));
  };
  const remove = (s: LibraryScript) => {
    setRemoving(`busy:${s.id}`); setError(""); setNotice("");
    void stepUp.guard(async () => {
      await apiRequest(`/v1/remote/scripts/${encodeURIComponent(s.id)}`, "DELETE");
      setNotice("Script removed. Technicians can no longer run it.");
      if (history?.id === s.id) setHistory(undefined);
      await changed();
    }).finally(() => setRemoving(undefined));
  };
  const now = Date.now();

  return (
    <section class="panel settings-panel scripts-panel" aria-label="Scripts">
      <h2>Script library</h2>
      <p class="muted">Scripts technicians run from a session's Manage console, as SYSTEM, and administrators run on several PCs at once. The server signs each one, and the remote PC runs it under its name only if the text is exactly what was saved here.</p>
      {stepUp.panel}
      {error && <Alert text={error} onDismiss={() => setError("")} />}
      {notice && <p role="status">{notice}</p>}
      {loadError ? (
        <Alert text={loadError}><button type="button" class="button small" onClick={() => void load()}>Try again</button></Alert>
      ) : scripts === undefined ? <p class="muted">Loading the script library…</p>
        : scripts.length === 0 ? <p class="muted">No scripts in the library yet.</p> : (
        <ul class="plain script-list">
          {scripts.map((s) => (
            <li key={s.id} class="script-item" aria-label={s.name}>
              <p><strong>{cleanText(s.name, 120)}</strong>{` · ${shellName(s.shell)} · revision ${s.revision} by ${cleanText(s.updatedBy)}`}
                {changedRecently(s, now) && <> <span class="pill warning">Changed in the last 24 h</span></>}</p>
              {s.description && <p class="muted">{cleanText(s.description)}</p>}
              <div class="actions">
                <button type="button" class="button small" onClick={() => setRunning(s)}>Run on PCs…</button>
                <button type="button" class="button small" onClick={() => setDraft({ id: s.id, name: s.name, description: s.description, shell: s.shell, text: s.text })}>Edit</button>
                <button type="button" class="button small" onClick={() => setHistory(history?.id === s.id ? undefined : s)}>History</button>
                <button type="button" class="button small danger" onClick={() => setRemoving(s.id)}>Remove</button>
              </div>
              {(removing === s.id || removing === `busy:${s.id}`) && (
                <div class="alert warning" role="group" aria-label={`Remove ${s.name}`}>
                  <p>Remove {cleanText(s.name, 120)} from the library? Technicians can no longer run it from the Manage console. This cannot be undone.</p>
                  <div class="actions">
                    <button type="button" class="button danger" disabled={removing !== s.id} onClick={() => remove(s)}>{removing === s.id ? "Confirm remove" : "Removing…"}</button>
                    <button type="button" class="button" onClick={() => setRemoving(undefined)}>Cancel</button>
                  </div>
                </div>
              )}
              {history?.id === s.id && <ScriptHistory script={s} stepUp={stepUp} onClose={() => setHistory(undefined)}
                restored={async (text) => { setNotice(text); await changed(); }} fail={setError} />}
            </li>
          ))}
        </ul>
      )}
      {draft ? (
        <form class="stack script-editor" aria-label={draft.id ? `Edit ${draft.name}` : "Add a script"} onSubmit={(e) => { e.preventDefault(); save(); }}>
          <label class="label">Name<input class="field" maxLength={120} value={draft.name} data-autofocus
            onInput={(e) => setDraft({ ...draft, name: e.currentTarget.value })} /></label>
          <label class="label">Description<input class="field" maxLength={500} value={draft.description}
            onInput={(e) => setDraft({ ...draft, description: e.currentTarget.value })} /></label>
          <label class="label">Shell<select class="field" value={draft.shell} onChange={(e) => setDraft({ ...draft, shell: e.currentTarget.value as LibraryShell })}>
            <option value="powerShell">{shellName("powerShell", true)}</option><option value="cmd">{shellName("cmd", true)}</option>
          </select></label>
          <label class="label">Script<textarea class="field code" rows={8} value={draft.text}
            onInput={(e) => setDraft({ ...draft, text: e.currentTarget.value })} /></label>
          <div class="actions">
            <button type="button" class="button" onClick={() => setDraft(undefined)}>Cancel</button>
            <button type="submit" class="button primary" disabled={saving || stepUp.waiting || !draft.name.trim() || !draft.text}>Save script</button>
          </div>
        </form>
      ) : <button type="button" class="button" onClick={() => setDraft({ name: "", description: "", shell: "powerShell", text: "" })}>Add a script</button>}
      <ScriptRuns tick={runsTick} scripts={scripts ?? []} stepUp={stepUp} fail={setError} reload={load} focusRun={focusRun} />
      {running && (
        <RunDialog script={running} stepUp={stepUp} onClose={() => setRunning(undefined)}
          started={() => { setRunning(undefined); setNotice(`Started ${running.name}.`); setRunsTick((t) => t + 1); onStarted?.(); }}
          stale={async () => { setRunning(undefined); await load(); }} />
      )}
    </section>
  );
}

type StepUp = ReturnType<typeof useStepUp>;

function ScriptHistory({ script, stepUp, onClose, restored, fail }:
  { script: LibraryScript; stepUp: StepUp; onClose: () => void; restored: (text: string) => Promise<void>; fail: (t: string) => void }) {
  const [versions, setVersions] = useState<ScriptVersion[] | undefined>(undefined);
  const [loadError, setLoadError] = useState("");
  const [chosen, setChosen] = useState<number | undefined>(undefined);
  const [asking, setAsking] = useState<ScriptVersion | undefined>(undefined);
  const [restoring, setRestoring] = useState(false);
  const load = async () => {
    setLoadError(""); setVersions(undefined);
    try { setVersions(readVersions(await apiRequest(`/v1/remote/scripts/${encodeURIComponent(script.id)}/versions`))); }
    catch (e) { setLoadError(`The history could not be loaded: ${errorText(e)}`); }
  };
  useEffect(() => { void load(); }, [script.id, script.revision]);
  const shown = versions?.find((v) => v.revision === chosen) ?? versions?.[0];
  const before = shown && versions ? versionBefore(versions, shown.revision) : undefined;
  const current = versions?.find((v) => v.current)?.revision ?? script.revision;
  const restore = (v: ScriptVersion) => {
    setRestoring(true);
    void stepUp.guard(async () => {
      const r = await apiRequest<{ revision?: unknown }>(`/v1/remote/scripts/${encodeURIComponent(script.id)}/restore`, "POST", { revision: v.revision });
      setAsking(undefined);
      const next = Number.isSafeInteger(r?.revision) ? r.revision as number : current + 1;
      await restored(`Restored revision ${v.revision} of ${script.name} as revision ${next}.`);
    }).catch((e) => fail(errorText(e))).finally(() => setRestoring(false));
  };
  return (
    <div class="script-history" role="region" aria-label={`History of ${script.name}`}>
      <header class="manage-list-head"><h3>History of {cleanText(script.name, 120)}</h3>
        <button type="button" class="button small" onClick={onClose}>Close history</button></header>
      {loadError ? <Alert text={loadError}><button type="button" class="button small" onClick={() => void load()}>Try again</button></Alert>
        : versions === undefined ? <p class="muted">Loading the history…</p>
        : versions.length === 0 ? <p class="muted">No versions are stored for this script yet.</p> : (
        <>
          <ul class="plain">
            {versions.map((v) => (
              <li key={v.revision} class={v.revision === shown?.revision ? "current" : ""}>
                <strong>Revision {v.revision}</strong>{v.current && <> <span class="pill">Current</span></>}
                {` ${cleanText(v.editorName)} · ${Number.isFinite(v.at) ? shortDateTime(v.at) : ""} `}
                <button type="button" class="text-button" aria-label={`Show changes of revision ${v.revision}`} onClick={() => setChosen(v.revision)}>Show changes</button>{" "}
                {!v.current && <button type="button" class="text-button" disabled={stepUp.waiting} title={stepUp.waiting ? "Cancel the sign-in check first" : undefined}
                  aria-label={`Restore revision ${v.revision}`} onClick={() => setAsking(v)}>Restore</button>}
              </li>
            ))}
          </ul>
          {asking && (
            <div class="alert warning" role="group" aria-label={`Restore revision ${asking.revision}`}>
              <p>Restore revision {asking.revision} of {cleanText(script.name, 120)}? Its text becomes a new revision, {current + 1}. Repeating runs of this script pause until a technician confirms them again.</p>
              <div class="actions">
                <button type="button" class="button primary" disabled={restoring} onClick={() => restore(asking)}>{restoring ? "Restoring…" : `Restore revision ${asking.revision}`}</button>
                <button type="button" class="button" onClick={() => setAsking(undefined)}>Cancel</button>
              </div>
            </div>
          )}
          {shown && (before ? (
            <div class="script-diff">
              <p>Revision {before.revision} (before) to revision {shown.revision} (after)</p>
              {before.shell !== shown.shell && <p class="alert warning">The shell changed from {shellName(before.shell)} to {shellName(shown.shell)}.</p>}
              <pre class="code" aria-label={`Changes from revision ${before.revision} to ${shown.revision}`}>
                {lineDiff(before.text, shown.text).map((l, i) => <span key={i} class={`diff-${l.kind}`}>{diffText(l)}{"\n"}</span>)}
              </pre>
            </div>
          ) : (
            <div class="script-diff">
              <p>Revision {shown.revision} is the first saved version.</p>
              <pre class="code">{shown.text}</pre>
            </div>
          ))}
        </>
      )}
    </div>
  );
}

interface Pc { host: Host; client?: Client; clientName: string; online: boolean; capable: boolean }

function RunDialog({ script, stepUp, onClose, started, stale }:
  { script: LibraryScript; stepUp: StepUp; onClose: () => void; started: () => void; stale: () => Promise<void> }) {
  const [pcs, setPcs] = useState<Pc[] | undefined>(undefined);
  const [integrated, setIntegrated] = useState(false);
  const [loadError, setLoadError] = useState("");
  const [find, setFind] = useState("");
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [later, setLater] = useState(false);
  const [startAt, setStartAt] = useState(() => localInput(nextFullHour(new Date())));
  const [repeat, setRepeat] = useState<"none" | "daily" | "weekly">("none");
  const [timeout, setTimeoutText] = useState("60");
  const [reviewed, setReviewed] = useState(false);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState("");
  const [now, setNow] = useState(Date.now());
  useEffect(() => { const t = setInterval(() => setNow(Date.now()), 5000); return () => clearInterval(t); }, []);
  useEffect(() => {
    Promise.all([apiRequest<unknown>("/v1/remote/hosts"), apiRequest<unknown>("/v1/clients")]).then(([h, c]) => {
      const hosts = applyDisplayNames((Array.isArray(h) ? h : []).filter((x): x is Host => typeof x?.id === "string" && typeof x?.name === "string"));
      const clients = new Map((Array.isArray(c) ? c as Client[] : []).map((x) => [x.id, x]));
      setIntegrated(hosts.some((x) => x.integrated));
      setPcs(hosts.filter(scriptEligible).map((host) => {
        const client = host.clientId ? clients.get(host.clientId) : undefined;
        return { host, client, clientName: client?.name ?? "Unknown client", online: Boolean(host.online), capable: Boolean(host.capabilities?.includes("scriptJobs")) };
      }).sort((a, b) => byName(a.host.name, b.host.name)));
    }, (e) => setLoadError(`The PCs could not be loaded: ${errorText(e)}`));
  }, []);
  const choose = (ids: string[], on: boolean) => {
    setChosen((old) => { const next = new Set(old); for (const id of ids) { if (on) next.add(id); else next.delete(id); } return next; });
    setReviewed(false);
  };
  const shown = (pcs ?? []).filter((p) => !find.trim() || `${p.host.name} ${p.clientName}`.toLowerCase().includes(find.trim().toLowerCase()));
  const groups = useMemo(() => {
    const m = new Map<string, Pc[]>();
    for (const p of shown) m.set(p.clientName, [...(m.get(p.clientName) ?? []), p]);
    return [...m.entries()].sort((a, b) => byName(a[0], b[0]));
  }, [shown]);
  const picked = (pcs ?? []).filter((p) => chosen.has(p.host.id));
  const runnable = picked.filter((p) => p.capable);
  const at = later ? new Date(startAt).getTime() : undefined;
  const needsReview = reviewNeeded(script, picked.length, now);
  const allowed = runAllowed({ pcs: runnable.length, startAt: at, timeout, reviewNeeded: needsReview, reviewed }, now);
  const start = () => {
    setStarting(true); setError("");
    void stepUp.guard(async () => {
      try {
        await apiRequest("/v1/remote/script-jobs", "POST", {
          scriptId: script.id, hostIds: runnable.map((p) => p.host.id), runAt: at === undefined ? null : new Date(at).toISOString(),
          repeat, timeout: Number(timeout), revision: script.revision, sha256: script.sha256, ...(needsReview ? { acknowledgeRecentEdit: true } : {}),
        });
      } catch (e) {
        if (hasStatus(e, 409)) { setReviewed(false); await stale(); return; }
        throw e;
      }
      started();
    }).finally(() => setStarting(false));
  };
  return (
    <Modal title={`Run ${script.name} on PCs`} keepOpen onClose={() => { if (!starting) onClose(); }}>
      <dl class="facts">
        <dt>Revision</dt><dd>{script.revision}{changedRecently(script, now) && <> <span class="pill warning">Changed in the last 24 h</span></>}</dd>
        <dt>Last edited by</dt><dd>{`${cleanText(script.updatedBy)}, ${fullTime(script.updated)}`}</dd>
      </dl>
      {error && <Alert text={error} onDismiss={() => setError("")} />}
      {loadError ? <Alert text={loadError} /> : pcs === undefined ? <p class="muted">Loading PCs…</p>
        : pcs.length === 0 ? <p class="muted">No installed, enrolled PCs yet.</p> : (
        <fieldset class="pc-picker">
          <legend>PCs</legend>
          <input class="field" type="search" aria-label="Find PCs" placeholder="PC or client name" value={find} onInput={(e) => setFind(e.currentTarget.value)} />
          {groups.map(([name, list]) => (
            <div key={name} class="pc-group" role="group" aria-label={name}>
              <p><strong>{cleanText(name)}</strong>{" "}
                <button type="button" class="text-button" onClick={() => choose(list.map((p) => p.host.id), true)}>Select all in {cleanText(name)}</button>{" "}
                <button type="button" class="text-button" onClick={() => choose(list.map((p) => p.host.id), false)}>Clear {cleanText(name)}</button></p>
              {list.map((p) => (
                <label key={p.host.id} class="check">
                  <input type="checkbox" checked={chosen.has(p.host.id)} onChange={(e) => choose([p.host.id], e.currentTarget.checked)} />
                  {cleanText(p.host.name)} <span class={`pill ${p.online ? "success" : ""}`}>{p.online ? "Online" : "Offline"}</span>
                  {!p.capable && <> <span class="pill warning">Host too old</span></>}
                </label>
              ))}
            </div>
          ))}
        </fieldset>
      )}
      <fieldset class="stack">
        <legend>When</legend>
        <label class="check"><input type="radio" name="when" checked={!later} onChange={() => setLater(false)} />Now</label>
        <label class="check"><input type="radio" name="when" checked={later} onChange={() => setLater(true)} />At a date and time</label>
        {later && <label class="label">Start at<input class="field" type="datetime-local" value={startAt} onInput={(e) => setStartAt(e.currentTarget.value)} /></label>}
        <label class="label">Repeat<select class="field" value={repeat} onChange={(e) => setRepeat(e.currentTarget.value as "none" | "daily" | "weekly")}>
          <option value="none">Once</option><option value="daily">Every day</option><option value="weekly">Every week</option>
        </select></label>
        <label class="label">Timeout (seconds)<input class="field" inputMode="numeric" value={timeout} onInput={(e) => setTimeoutText(e.currentTarget.value)} /></label>
      </fieldset>
      {picked.length > MAX_RUN_PCS && <p class="alert danger">{tooManyPcsText(picked.length)}</p>}
      {needsReview && (
        <label class="check"><input type="checkbox" checked={reviewed} onChange={(e) => setReviewed(e.currentTarget.checked)} />
          I have reviewed the edit made {fullTime(script.updated)} by {cleanText(script.updatedBy)}, and want it to run on {picked.length} PCs.</label>
      )}
      {runnable.length > 0 && (
        <div class="alert info" aria-label="Summary">
          {runSummary({
            name: script.name, pcs: runnable.length, startAt: at !== undefined && Number.isFinite(at) ? fullTime(at) : undefined, repeat,
            offline: runnable.filter((p) => !p.online).length, tooOld: picked.length - runnable.length, integrated,
          }).map((l) => <p key={l}>{cleanText(l, 1000)}</p>)}
        </div>
      )}
      <div class="actions">
        <button type="button" class="button" disabled={starting} onClick={onClose}>Cancel</button>
        <button type="button" class="button primary" disabled={!allowed || starting || stepUp.waiting} onClick={start}>
          {starting ? "Starting…" : `Run on ${runnable.length} ${runnable.length === 1 ? "PC" : "PCs"}`}</button>
      </div>
    </Modal>
  );
}

function ScriptRuns({ tick, scripts, stepUp, fail, reload, focusRun }:
  { tick: number; scripts: LibraryScript[]; stepUp: StepUp; fail: (t: string) => void; reload: () => Promise<void>; focusRun?: string }) {
  const [runs, setRuns] = useState<ScriptRun[] | undefined>(undefined);
  const [loadError, setLoadError] = useState("");
  const [open, setOpen] = useState<Record<string, ScriptRun | "loading">>({});
  const [asking, setAsking] = useState<{ id: string; kind: "cancel" | "review" } | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [reviewed, setReviewed] = useState(false);
  const [shownOutput, setShownOutput] = useState<Set<string>>(new Set());
  const focused = useRef(false);
  const list = useRef<HTMLUListElement>(null);
  // The timer reads the results shown when it fires, not when it was set.
  const openRef = useRef(open);
  openRef.current = open;
  const load = async () => {
    try { setRuns(await listOr404("/v1/remote/script-jobs", readRuns)); setLoadError(""); }
    catch (e) { setLoadError(`Script runs could not be loaded: ${errorText(e)}`); }
  };
  const details = async (id: string) => {
    setOpen((o) => ({ ...o, [id]: o[id] ?? "loading" }));
    try {
      const r = readRun(await apiRequest(`/v1/remote/script-jobs/${encodeURIComponent(id)}`));
      if (r) setOpen((o) => (id in o ? { ...o, [id]: r } : o));
    } catch (e) { fail(errorText(e)); setOpen((o) => { const { [id]: _, ...rest } = o; return rest; }); }
  };
  useEffect(() => { void load(); }, [tick]);
  useEffect(() => {
    if (!runs || !runsNeedPolling(runs, Date.now())) return;
    const t = setTimeout(() => { void load(); for (const id of Object.keys(openRef.current)) void details(id); }, RUNS_POLL_MS);
    return () => clearTimeout(t);
  }, [runs]);
  useEffect(() => {
    if (focused.current || !focusRun || !runs?.some((r) => r.id === focusRun)) return;
    focused.current = true;
    const item = list.current?.querySelector<HTMLElement>(`[data-run="${CSS.escape(focusRun)}"]`);
    item?.scrollIntoView({ block: "center" });
    item?.querySelector<HTMLElement>("button")?.focus();
  }, [runs]);
  const act = (run: ScriptRun, kind: "cancel" | "review") => {
    const script = scripts.find((s) => s.id === run.scriptId);
    setBusy(true);
    void stepUp.guard(async () => {
      try {
        if (kind === "cancel") await apiRequest(`/v1/remote/script-jobs/${encodeURIComponent(run.id)}/cancel`, "POST", {});
        else if (script) {
          await apiRequest(`/v1/remote/script-jobs/${encodeURIComponent(run.id)}/confirm`, "POST", {
            revision: script.revision, sha256: script.sha256, ...(reviewed ? { acknowledgeRecentEdit: true } : {}),
          });
        }
      } catch (e) {
        if (hasStatus(e, 409)) { setReviewed(false); await reload(); return; }
        throw e;
      }
      setAsking(undefined); setReviewed(false);
      await load();
    }).finally(() => setBusy(false));
  };
  const now = Date.now();
  return (
    <div class="script-runs" role="region" aria-label="Script runs">
      <h2>Script runs</h2>
      <p class="muted">Library scripts run on several PCs without a session, as SYSTEM. Each PC that is offline runs it when it comes online within 24 hours.</p>
      {loadError ? <Alert text={loadError}><button type="button" class="button small" onClick={() => void load()}>Try again</button></Alert>
        : runs === undefined ? <p class="muted">Loading script runs…</p>
        : runs.length === 0 ? <p class="muted">No script runs yet. Use Run on PCs in the library.</p> : (
        <ul class="plain" ref={list}>
          {runs.map((r) => {
            const script = scripts.find((s) => s.id === r.scriptId);
            const detail = open[r.id];
            const started = Number.isFinite(r.runAt) && r.runAt <= now ? "Started" : "Starts";
            return (
              <li key={r.id} data-run={r.id} class="script-run" aria-label={`Run of ${r.scriptName}`}>
                <p><strong>{cleanText(r.scriptName, 120)}</strong> <span class={`pill ${pillStyle(r.state)}`}>{RUN_STATES[r.state]}</span></p>
                <p class="muted">{`${started} ${Number.isFinite(r.runAt) ? shortDateTime(r.runAt) : "now"}`}
                  {r.repeat === "daily" ? " · repeats every day" : r.repeat === "weekly" ? " · repeats every week" : ""}
                  {` · by ${cleanText(r.createdByName)} · timeout ${r.timeout} s`}{r.cancelledBy ? ` · cancelled by ${cleanText(r.cancelledBy)}` : ""}</p>
                <p>{countLine(detail && detail !== "loading" ? detail : r)}</p>
                <div class="actions">
                  <button type="button" class="button small" onClick={() => {
                    if (detail) setOpen((o) => { const { [r.id]: _, ...rest } = o; return rest; }); else void details(r.id);
                  }}>{detail ? "Hide results" : "Results"}</button>
                  {r.state === "paused-edited" && <button type="button" class="button small" onClick={() => { setAsking({ id: r.id, kind: "review" }); setReviewed(false); }}>Review and confirm</button>}
                  {cancellable(r) && <button type="button" class="button small danger" onClick={() => setAsking({ id: r.id, kind: "cancel" })}>Cancel</button>}
                </div>
                {asking?.id === r.id && asking.kind === "cancel" && (
                  <div class="alert warning" role="group" aria-label="Cancel the run">
                    <p>Cancel this run of {cleanText(r.scriptName, 120)}? PCs that have not started it will not run it{r.repeat !== "none" ? ", and it stops repeating" : ""}. A script already running finishes.</p>
                    <div class="actions">
                      <button type="button" class="button danger" disabled={busy} onClick={() => act(r, "cancel")}>{busy ? "Cancelling…" : "Confirm cancel"}</button>
                      <button type="button" class="button" onClick={() => setAsking(undefined)}>Keep it</button>
                    </div>
                  </div>
                )}
                {asking?.id === r.id && asking.kind === "review" && (
                  <div class="alert warning" role="group" aria-label="Review the edit">
                    {!script ? <p>The script was removed from the library, so this run cannot continue. Cancel it.</p> : (
                      <>
                        <p>{cleanText(script.name, 120)} was edited after this run was set up: it is now revision {script.revision}, last edited by {cleanText(script.updatedBy)}, {fullTime(script.updated)}. Use History in the library to read what changed. It runs the new revision on {r.targetCount} PCs from its next time.</p>
                        {reviewNeeded(script, r.targetCount, now) && (
                          <label class="check"><input type="checkbox" checked={reviewed} onChange={(e) => setReviewed(e.currentTarget.checked)} />I have reviewed the edit made in the last 24 hours.</label>
                        )}
                        <div class="actions">
                          <button type="button" class="button primary" disabled={busy || (reviewNeeded(script, r.targetCount, now) && !reviewed)} onClick={() => act(r, "review")}>
                            {busy ? "Confirming…" : `Confirm revision ${script.revision}`}</button>
                          <button type="button" class="button" onClick={() => setAsking(undefined)}>Not now</button>
                        </div>
                      </>
                    )}
                  </div>
                )}
                {detail === "loading" && <p class="muted">Loading…</p>}
                {detail && detail !== "loading" && (
                  <table class="table" aria-label={`Results of ${r.scriptName}`}>
                    <thead><tr><th>PC</th><th>State</th><th>Exit code</th><th>Duration</th><th>Output</th></tr></thead>
                    <tbody>
                      {(detail.results ?? []).map((x) => {
                        const key = `${r.id}:${x.hostId}`;
                        return [
                          <tr key={key}>
                            <td>{cleanText(x.hostName)}</td>
                            <td><span class={`pill ${pillStyle(x.state)}`}>{JOB_RESULT_STATES[x.state]}</span>{x.reason ? ` ${cleanText(x.reason)}` : ""}</td>
                            <td>{x.exitCode ?? ""}</td>
                            <td>{runDuration(x.startedAt, x.finishedAt)}</td>
                            <td>{x.outputDropped ? "No longer kept" : x.hasOutput || x.output ? (
                              <button type="button" class="text-button" aria-label={`${shownOutput.has(key) ? "Hide" : "Show"} the output of ${x.hostName}`}
                                onClick={() => setShownOutput((s) => { const n = new Set(s); if (n.has(key)) n.delete(key); else n.add(key); return n; })}>
                                {shownOutput.has(key) ? "Hide" : "Show"}</button>) : ""}</td>
                          </tr>,
                          shownOutput.has(key) && !x.outputDropped && (
                            <tr key={`${key}:out`}><td colSpan={5}>
                              {x.truncated && <p class="muted">The last 4 KB of the output:</p>}
                              <pre class="code" role="log" aria-label={`Output of ${x.hostName}`}>{x.output === undefined ? "Loading…" : outputText(x.output)}</pre>
                            </td></tr>
                          ),
                        ];
                      })}
                    </tbody>
                  </table>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
