// "Send fix steps" for a Mac whose Screen Recording or Accessibility is off: the person signed in
// there is shown how to turn them on, and the row says what came of it.
import { useEffect, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { isFinal } from "../../lib/commands";
import type { Client, Host } from "../../lib/devices";
import { errorText, hasStatus } from "../../lib/errors";
import {
  FIX_AGAIN_MS, againAfterRefusal, deniedPermissions, fixStepsBlock, fixStepsLine, permissionsText, type FixRun, type SentSteps,
} from "../../lib/macReadiness";
import { Modal } from "./common";
import { followOnServer } from "./CommandTools";
import { useCommandsEnabled } from "./Commands";
import { useStepUp } from "./StepUp";

// Times as HH:MM on the 24-hour clock, whatever the locale.
const hhmm = (t: number) => new Date(t).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });

// The organisation's name as its settings give it, asked once per page; empty when unknown.
let organisation: Promise<string> | undefined;
export function organisationName(): Promise<string> {
  organisation ??= apiRequest<{ organisation?: unknown }>("/v1/remote/assignment-settings").then(
    (s) => (typeof s?.organisation === "string" ? s.organisation.trim() : ""),
    () => { organisation = undefined; return ""; });
  return organisation;
}

// What was sent to each Mac, and its run as last read, for as long as the page lives.
const sent = new Map<string, SentSteps>();
const runs = new Map<string, FixRun>();
const listeners = new Set<() => void>();
const changed = () => { for (const l of listeners) l(); };

function follow(hostId: string, runId: string): void {
  void followOnServer(runId, hostId, () => sent.get(hostId)?.runId !== runId, (f) => {
    const r = f.run?.results.find((x) => x.hostId === hostId);
    if (!r) return;
    runs.set(hostId, { state: r.state, final: isFinal(r.state), reason: r.reason, finishedAt: r.finishedAt });
    changed();
  });
}

export function MacFixSteps({ host, client, online, server, setError }:
  { host: Host; client?: Client; online: boolean; server: string; setError: (text: string) => void }) {
  const enabled = useCommandsEnabled();
  const [, setTick] = useState(0);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const stepUp = useStepUp((t) => { setAsking(false); setError(t); }, { what: "Sending fix steps to a Mac", server });
  useEffect(() => {
    const redraw = () => setTick((n) => n + 1);
    listeners.add(redraw);
    return () => { listeners.delete(redraw); };
  }, []);
  const mine = sent.get(host.id);
  // The button comes back when the wait is over.
  useEffect(() => {
    const left = mine ? mine.again - Date.now() : 0;
    if (left <= 0) return;
    const t = setTimeout(() => setTick((n) => n + 1), left + 50);
    return () => clearTimeout(t);
  }, [mine?.again]);
  const denied = deniedPermissions(host);
  if (!enabled || host.platform !== "mac" || (denied.length === 0 && !mine)) return null;

  const block = fixStepsBlock(host, client, online, mine, Date.now(), hhmm);
  const line = mine && fixStepsLine(mine, runs.get(host.id), host, hhmm);
  const send = async () => {
    setBusy(true);
    try {
      await stepUp.guard(async () => {
        const permissions = deniedPermissions(host);
        const name = await organisationName();
        // The Host takes a plain name of at most 64 characters, and shows none without one.
        const body = { tool: "show_fix_steps", permissions, organisation: name.length <= 64 && !/[\u0000-\u001f\u007f]/.test(name) ? name : "" };
        const at = Date.now();
        try {
          const r = await apiRequest<{ id?: unknown }>(`/v1/remote/hosts/${encodeURIComponent(host.id)}/tools`, "POST", body);
          if (typeof r?.id !== "string") throw new Error("The server did not start the tool.");
          sent.set(host.id, { runId: r.id, permissions, at, again: at + FIX_AGAIN_MS });
          runs.delete(host.id);
          follow(host.id, r.id);
        } catch (e) {
          if (!hasStatus(e, 429)) throw e;
          sent.set(host.id, { permissions, at, again: againAfterRefusal(errorText(e), at) });
        }
        setAsking(false);
        changed();
      });
    } finally {
      setBusy(false);
    }
  };
  const cancel = () => { stepUp.cancel(); setAsking(false); };

  // Inside a row that chooses its PC on a click: nothing here chooses it.
  return (
    <span class="fix-steps" onClick={(e) => e.stopPropagation()}>
      {denied.length > 0 && (
        <button type="button" class="button small" aria-label={`Send fix steps to ${host.name}`} disabled={Boolean(block)}
          onClick={() => setAsking(true)}>Send fix steps</button>
      )}
      {denied.length > 0 && block && <small class="hint block">{block}</small>}
      {line && <small class={`block fix-line ${line.tone}`}>{line.text}</small>}
      {asking && (
        <Modal title="Send steps to the person signed in? They'll see a pop-up." onClose={cancel}>
          <div class="stack">
            {stepUp.panel}
            <p>{host.name}: how to turn on {permissionsText(denied)}.</p>
            <div class="actions">
              <button type="button" class="button" data-autofocus onClick={cancel}>Cancel</button>
              <button type="button" class="button primary" disabled={busy || stepUp.waiting} onClick={() => void send()}>Send</button>
            </div>
          </div>
        </Modal>
      )}
    </span>
  );
}
