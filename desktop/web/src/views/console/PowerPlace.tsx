// The device details' "Power & updates" place: restart, shut down or sign out
// an installed PC without a session, and schedule restarts, shutdowns and
// Windows Update installs on it outside the client's work hours.
import { useEffect, useRef, useState } from "preact/hooks";
import { LogOut, Power, RotateCcw } from "lucide-preact";
import { apiRequest } from "../../lib/api";
import { invoke, isDesktop } from "../../lib/bridge";
import type { Client, Host, WindowsSession } from "../../lib/devices";
import { errorText } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import {
  DEFAULT_WORK_HOURS, JOB_KINDS, POLL_MS, POWER_KINDS, allowedWhen, isFinal, jobOfHost, jobText, pollAgain, pollStatus,
  powerOutcome, powerReason, readTimeZone, readWorkHours, scheduleReason, timeZoneText, whenChoices, whenValue,
  workHoursProblem, workHoursText, type JobKind, type PowerFacts, type PowerJob, type PowerKind, type ScheduleFacts,
  type WhenChoice, type WorkHours as Hours,
} from "../../lib/power";
import type { Actor } from "./SignIn";
import { Alert, Modal } from "./common";

const LOOKUP_MS = 30_000;
const hostPath = (id: string) => `/v1/remote/hosts/${encodeURIComponent(id)}`;

type ClientWithHours = Client & { workHours?: unknown; restartOff?: boolean };

// Windows sessions a sign-out can target: the sign-in screen is nobody's.
const signedInSessions = (h: Host): WindowsSession[] => (h.windowsSessions ?? []).filter((s) => !s.name.startsWith("Windows sign-in"));
const isMac = (h: Host) => h.platform === "mac" || h.inventory?.data?.platform === "mac";

export function powerFacts(h: Host, c: ClientWithHours | undefined): PowerFacts {
  return {
    installed: Boolean(h.installed), pellwin: Boolean(h.pellwin), mac: isMac(h), pending: Boolean(h.pendingEnrollment),
    clientStopped: Boolean(c?.stopped || c?.mode === "Off"), clientMode: c?.mode, restartOff: c?.restartOff,
    passwordsForbidden: c?.passwordOff, passwordMode: h.capabilities?.includes("pcPassword") ?? false,
    desktop: isDesktop(), capabilities: h.capabilities ?? [],
  };
}

export function scheduleFacts(h: Host, c: ClientWithHours | undefined): ScheduleFacts {
  return {
    platform: h.inventory?.data?.platform ?? undefined, installed: Boolean(h.installed), pellwin: Boolean(h.pellwin),
    pending: Boolean(h.pendingEnrollment), clientStopped: Boolean(c?.stopped || c?.mode === "Off"), clientMode: c?.mode,
    capabilities: h.capabilities ?? [],
  };
}

const activeTarget = (job: PowerJob | undefined) => job?.targets.find((t) => !isFinal(t.state));

// The host's current job, looked up every 30 s and when the host changes. A change counter,
// raised by every schedule, cancel and host change, keeps an older lookup from overwriting a
// newer job.
export function usePowerJob(hostId: string) {
  const [job, setJobState] = useState<PowerJob | undefined>(undefined);
  const [looked, setLooked] = useState(false);
  const [lookupFailed, setLookupFailed] = useState(false);
  const change = useRef(0);
  const host = useRef(hostId);
  const load = async () => {
    const forHost = host.current;
    const counter = change.current;
    try {
      const list = await apiRequest<unknown>("/v1/remote/power-jobs");
      if (forHost !== host.current || counter !== change.current) return;
      setJobState(jobOfHost(list, forHost)); setLooked(true); setLookupFailed(false);
    } catch {
      if (forHost !== host.current || counter !== change.current) return;
      setLookupFailed(true);
    }
  };
  useEffect(() => {
    host.current = hostId; change.current += 1;
    setJobState(undefined); setLooked(false); setLookupFailed(false);
    void load();
    const timer = setInterval(() => void load(), LOOKUP_MS);
    return () => clearInterval(timer);
  }, [hostId]);
  const setJob = (j: PowerJob | undefined, forHost: string) => {
    if (forHost !== host.current) return;
    change.current += 1; setJobState(j); setLooked(true); setLookupFailed(false);
  };
  return { job, looked, lookupFailed, load, setJob };
}
export type PowerJobState = ReturnType<typeof usePowerJob>;

// Whether the details offer "Actions", and what its badge says.
export function actionsOffer(host: Host, client: ClientWithHours | undefined, online: boolean, jobs: PowerJobState) {
  const active = activeTarget(jobs.job);
  const restart = online && !host.pellwin && powerReason(powerFacts(host, client), "restart") === "";
  const schedule = !host.pellwin && scheduleReason(scheduleFacts(host, client), "restart") === "";
  return {
    offered: restart || schedule || Boolean(active),
    badge: active && jobs.job ? jobText(jobs.job, active) : undefined,
  };
}

interface PlaceProps {
  actor: Actor; host: Host; client?: ClientWithHours; online: boolean; jobs: PowerJobState;
  setNotice: (t: string) => void; refresh: () => Promise<void>;
}

export function PowerPlace(p: PlaceProps) {
  return (
    <section class="stack" aria-label="Power & updates">
      {p.online && !p.host.pellwin && <PowerControls {...p} />}
      {!p.host.pellwin && <ScheduleControls {...p} />}
    </section>
  );
}

function PowerControls({ host, client, actor, setNotice }: PlaceProps) {
  const facts = powerFacts(host, client);
  const sessions = signedInSessions(host);
  const [kind, setKind] = useState<PowerKind | null>(null);
  const reasonOf = (k: PowerKind) => {
    const r = powerReason(facts, k);
    if (r) return r;
    return k === "logoff" && !host.pendingEnrollment && sessions.length === 0 ? "No one is signed in to Windows" : "";
  };
  const hint = powerReason(facts, kind ?? "restart");
  return (
    <section class="stack">
      <h3>Power</h3>
      <div class="button-group" role="group" aria-label="Power">
        {(Object.keys(POWER_KINDS) as PowerKind[]).map((k) => {
          const reason = reasonOf(k);
          const Icon = k === "restart" ? RotateCcw : k === "shutdown" ? Power : LogOut;
          return (
            <button type="button" key={k} class="button" disabled={Boolean(reason)} title={reason || undefined} onClick={() => setKind(k)}>
              <Icon size={14} aria-hidden="true" /> {POWER_KINDS[k].verb}
            </button>
          );
        })}
      </div>
      {hint && <p class="hint">{hint}</p>}
      {kind && <PowerConfirm key={`${host.id}-${kind}`} kind={kind} host={host} sessions={sessions} actor={actor}
        close={() => setKind(null)} setNotice={setNotice} />}
    </section>
  );
}

function PowerConfirm({ kind, host, sessions, actor, close, setNotice }:
  { kind: PowerKind; host: Host; sessions: WindowsSession[]; actor: Actor; close: () => void; setNotice: (t: string) => void }) {
  const pending = Boolean(host.pendingEnrollment);
  const verb = POWER_KINDS[kind].verb;
  const [chosen, setChosen] = useState<WindowsSession | undefined>(sessions.length === 1 ? sessions[0] : undefined);
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  const [error, setError] = useState<string | undefined>(undefined);
  // Closing, another PC or the PC going offline ends the following without a word.
  const live = useRef(true);
  useEffect(() => () => { live.current = false; }, []);
  const name = cleanText(host.name);
  const target = kind === "logoff"
    ? pending ? `whoever is signed in to ${name}` : chosen ? cleanText(chosen.name).replace(/ \(session \d+\)$/, "") : name
    : name;

  const follow = async (requestId: string, sent: number) => {
    let state = "pending";
    let last: Record<string, unknown> = { state };
    while (live.current && pollAgain(state, Date.now() - sent)) {
      await new Promise((r) => setTimeout(r, POLL_MS));
      if (!live.current) return;
      try {
        last = await apiRequest<Record<string, unknown>>(`${hostPath(host.id)}/power/${encodeURIComponent(requestId)}`) ?? {};
        state = typeof last.state === "string" ? last.state : "";
      } catch { continue; }
      if (live.current) setStatus(pollStatus(kind, state));
    }
    if (!live.current) return;
    const outcome = powerOutcome(kind, name, last);
    if (outcome.notice) { setNotice(outcome.notice); close(); return; }
    setError(outcome.error); setStatus(""); setBusy(false);
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(undefined);
    if (kind === "logoff" && !pending && !chosen) {
      setError(sessions.length ? "Choose who to sign out." : "No one is signed in to Windows.");
      return;
    }
    if (pending && !password) { setError("Enter the PC's password."); return; }
    setBusy(true);
    let pcPassword: string | null = null;
    let requestKey: string | null = null;
    try {
      if (pending) {
        const phrase = password;
        setPassword("");
        const sealed = await invoke<{ sealed?: string; requestKey?: string } | null>("seal_pc_password_for_power", {
          hostKey: host.publicKey ?? "", tenantId: actor.tenantId, hostId: host.id, phrase,
        }).catch(() => null);
        if (!sealed?.sealed || !sealed.requestKey) throw new Error("This PC cannot take its password yet.");
        pcPassword = sealed.sealed; requestKey = sealed.requestKey;
      }
      const sent = Date.now();
      const reply = await apiRequest<{ id?: string; state?: string }>(`${hostPath(host.id)}/power`, "POST", {
        kind, windowsTarget: kind === "logoff" && !pending && chosen ? { id: chosen.id, epoch: chosen.epoch } : null, pcPassword, requestKey,
      });
      if (!live.current) return;
      if (typeof reply?.id !== "string") throw new Error("The server did not name the request.");
      setStatus(pollStatus(kind, reply.state ?? "pending"));
      await follow(reply.id, sent);
    } catch (x) {
      if (!live.current) return;
      setError(errorText(x)); setBusy(false); setStatus("");
    }
  };

  return (
    <Modal title={`${verb} ${target}?`} onClose={close}>
      <form class="stack" onSubmit={submit}>
        {kind === "logoff" && !pending && sessions.length > 1 && (
          <fieldset class="stack"><legend>Who to sign out</legend>
            {sessions.map((s) => (
              <label key={`${s.id}-${s.epoch}`} class="inline"><input type="radio" name="who" checked={chosen?.id === s.id && chosen.epoch === s.epoch}
                disabled={busy} onChange={() => setChosen(s)} /> {cleanText(s.name)}</label>
            ))}
          </fieldset>
        )}
        <p>{POWER_KINDS[kind].warning}</p>
        {kind === "restart" && isMac(host) && <p>If FileVault is on, this Mac waits at its unlock screen and needs someone there.</p>}
        {pending && (
          <>
            <label class="label">PC password<input class="field" type="password" maxLength={128} value={password} disabled={busy} data-autofocus
              onInput={(e) => setPassword(e.currentTarget.value)} /></label>
            <p class="hint">This PC is not enrolled into a client, so it is restarted with the password set on it, as connecting to it is. Only that PC can read it.</p>
          </>
        )}
        {status && <p class="hint" role="status">{status}</p>}
        {error && <Alert text={error} />}
        <div class="actions">
          <button type="button" class="button" onClick={close}>{busy ? "Close" : "Cancel"}</button>
          <button type="submit" class={`button ${kind === "restart" ? "primary" : "danger"}`} disabled={busy}>{busy ? `${verb}…` : verb}</button>
        </div>
      </form>
    </Modal>
  );
}

function ScheduleControls({ host, client, actor, jobs, setNotice, refresh }: PlaceProps) {
  const zone = readTimeZone((host.inventory?.data as { timeZone?: unknown } | undefined)?.timeZone);
  const [kind, setKind] = useState<JobKind>("update-restart");
  const [onlyIfNeeded, setOnlyIfNeeded] = useState(true);
  const [choice, setChoice] = useState<WhenChoice>("after17");
  const [at, setAt] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  useEffect(() => { setAt(""); }, [Boolean(zone)]);
  const when = allowedWhen(choice, Boolean(zone));
  const reason = scheduleReason(scheduleFacts(host, client), kind);
  const name = cleanText(host.name);
  const target = jobs.job?.targets[0];
  const active = activeTarget(jobs.job);
  const hours = readWorkHours(client?.workHours) ?? DEFAULT_WORK_HOURS;

  const schedule = async () => {
    setError(undefined);
    const w = whenValue(when, at, Boolean(zone));
    if (w.error) { setError(w.error); return; }
    const forHost = host.id;
    setBusy(true);
    try {
      const reply = await apiRequest<{ job?: unknown }>("/v1/remote/power-jobs", "POST", {
        kind, hostIds: [host.id], when: w.when, onlyIfNeeded: kind === "update-restart" ? onlyIfNeeded : false,
      });
      const job = jobOfHost([reply?.job], forHost);
      jobs.setJob(job, forHost);
      const t = job?.targets[0];
      setNotice(job && t ? `${name}: ${jobText(job, t)}.` : `${name} was scheduled.`);
    } catch (x) { setError(`${name} could not be scheduled: ${errorText(x)}`); }
    finally { setBusy(false); }
  };
  const cancel = async () => {
    if (!jobs.job) return;
    setError(undefined);
    const forHost = host.id;
    setBusy(true);
    try {
      const reply = await apiRequest<unknown>(`/v1/remote/power-jobs/${encodeURIComponent(jobs.job.id)}/cancel?hostId=${encodeURIComponent(host.id)}`, "POST", {});
      const job = jobOfHost([reply], forHost);
      jobs.setJob(job, forHost);
      const t = job?.targets[0];
      if (!job || !t || t.state === "cancelled") setNotice(`The scheduled job on ${name} was cancelled.`);
      else setNotice(`${name} had already taken the job, so it was not cancelled: ${jobText(job, t)}.`);
    } catch (x) { setError(`The scheduled job could not be cancelled: ${errorText(x)}`); }
    finally { setBusy(false); }
  };

  return (
    <section class="stack">
      <h3>Schedule</h3>
      {jobs.job && target && (
        <div class={`panel ${active ? "" : "ended"}`} role="status" aria-label="Scheduled job">
          <p>{cleanText(jobText(jobs.job, target))}</p>
          {target.installed.length > 0 && <p class="hint">Installed: {target.installed.map(cleanText).join(", ")}</p>}
          {target.failed.length > 0 && <p class="hint">Failed: {target.failed.map(cleanText).join(", ")}</p>}
          {target.state === "waiting" && <button type="button" class="button" disabled={busy} onClick={() => void cancel()}>Cancel scheduled job</button>}
        </div>
      )}
      {!active && (
        <form class="stack" aria-label="Schedule a job" onSubmit={(e) => { e.preventDefault(); void schedule(); }}>
          <fieldset class="stack"><legend>What</legend>
            {(Object.keys(JOB_KINDS) as JobKind[]).map((k) => (
              <label key={k} class="inline"><input type="radio" name="job-kind" checked={kind === k} onChange={() => setKind(k)} /> {JOB_KINDS[k].label}</label>
            ))}
            {kind === "update-restart" && (
              <label class="inline"><input type="checkbox" checked={onlyIfNeeded} onChange={(e) => setOnlyIfNeeded(e.currentTarget.checked)} /> Restart only if Windows needs it</label>
            )}
          </fieldset>
          <fieldset class="stack"><legend>When, in the PC's own time</legend>
            {whenChoices(Boolean(zone)).map((c) => (
              <label key={c} class="inline"><input type="radio" name="job-when" checked={when === c} onChange={() => setChoice(c)} /> {{
                now: "Now", after17: "After 5 pm", next03: "3 am tomorrow", at: zone ? "A date and time" : "A date and time (UTC)",
              }[c]}</label>
            ))}
            {when === "at" && (
              <label class="label">{zone ? "Date and time on the PC" : "Date and time, UTC"}
                <input class="field" type="datetime-local" value={at} onInput={(e) => setAt(e.currentTarget.value)} /></label>
            )}
          </fieldset>
          <p class="hint">{zone ? timeZoneText(zone) : "No time zone reported: now or UTC"} · 10 min notice{client ? ` · Work hours ${workHoursText(hours)}` : ""}</p>
          {reason ? <p class="hint">{reason}</p>
            : jobs.lookupFailed ? (
              <p class="hint">Could not check whether this PC already has a scheduled job, so none can be added yet.{" "}
                <button type="button" class="text-button" onClick={() => void jobs.load()}>Try again</button></p>
            ) : !jobs.looked ? <p class="hint">Checking whether this PC already has a scheduled job…</p> : null}
          {error && <Alert text={error} />}
          <div class="actions">
            <button type="submit" class="button primary" disabled={busy || !jobs.looked || Boolean(reason)}>{busy ? "Scheduling…" : JOB_KINDS[kind].button}</button>
          </div>
        </form>
      )}
      <details>
        <summary>Scheduling rules</summary>
        <p>{zone
          ? `The PC is on ${timeZoneText(zone)}. A missed time runs within a day, never in the client's work hours; whoever is at the PC gets 10 minutes' notice and can postpone once, for an hour.`
          : "This PC has not reported its time zone yet, so it can be scheduled now or at a UTC time only."}</p>
        {client && <WorkHours client={client} admin={actor.isAdmin} saved={refresh} />}
      </details>
    </section>
  );
}

const WEEK = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"];

function WorkHours({ client, admin, saved }: { client: ClientWithHours; admin: boolean; saved: () => Promise<void> }) {
  const own = readWorkHours(client.workHours);
  const [shown, setShown] = useState<Hours>(own ?? DEFAULT_WORK_HOURS);
  const [custom, setCustom] = useState(Boolean(own));
  const [edit, setEdit] = useState<Hours | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  useEffect(() => {
    const w = readWorkHours(client.workHours);
    setShown(w ?? DEFAULT_WORK_HOURS); setCustom(Boolean(w));
  }, [client.id, JSON.stringify(client.workHours ?? null)]);
  const save = async (e: Event) => {
    e.preventDefault();
    if (!edit) return;
    const problem = workHoursProblem(edit);
    if (problem) { setError(problem); return; }
    setSaving(true); setError(undefined);
    try {
      const reply = await apiRequest<{ workHours?: unknown }>(`/v1/clients/${encodeURIComponent(client.id)}/work-hours`, "PUT", edit);
      setShown(readWorkHours(reply?.workHours) ?? edit); setCustom(true); setEdit(null);
      await saved();
    } catch (x) { setError(`The work hours could not be saved: ${errorText(x)}`); }
    finally { setSaving(false); }
  };
  const time = (v: string) => v.slice(0, 5);
  return (
    <div class="stack">
      <p class="hint">Work hours for {cleanText(client.name)}: {workHoursText(shown)}{custom ? "" : " (the default)"}. A job for a later time never starts or restarts inside them; Now runs straight away.{" "}
        {admin && !edit && <button type="button" class="text-button" onClick={() => setEdit({ ...shown, days: [...shown.days] })}>Change</button>}</p>
      {edit && (
        <form class="stack" aria-label="Work hours" onSubmit={save}>
          <fieldset class="inline"><legend>Work days</legend>
            {WEEK.map((d) => (
              <label key={d} class="inline"><input type="checkbox" checked={edit.days.includes(d)}
                onChange={(e) => setEdit({ ...edit, days: e.currentTarget.checked ? [...edit.days, d] : edit.days.filter((x) => x !== d) })} /> {d.slice(0, 3)}</label>
            ))}
          </fieldset>
          <label class="label">Work day starts<input class="field" type="time" value={time(edit.start)} onInput={(e) => setEdit({ ...edit, start: `${e.currentTarget.value}:00` })} /></label>
          <label class="label">Work day ends<input class="field" type="time" value={time(edit.end)} onInput={(e) => setEdit({ ...edit, end: `${e.currentTarget.value}:00` })} /></label>
          {error && <Alert text={error} />}
          <div class="actions">
            <button type="button" class="button" onClick={() => { setEdit(null); setError(undefined); }}>Cancel</button>
            <button type="submit" class="button primary" disabled={saving}>{saving ? "Saving…" : "Save work hours"}</button>
          </div>
        </form>
      )}
    </div>
  );
}
