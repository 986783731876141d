import { useEffect, useRef, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { invoke, listen } from "../../lib/bridge";
import { errorText } from "../../lib/errors";
import { minutesSeconds, notices, type OpenSession } from "../../lib/session/record";
import {
  AskFirstWait, ColleagueRejoin, DropReconnect, REBOOT_INITIAL, RECONNECT_ATTENDED, RECONNECT_UNATTENDED, RebootReconnect, UserRestartWait,
  reconnectWithConsent, type NoticeHooks, type SessionServices,
} from "../../lib/session/reconnect";

export const services: SessionServices = {
  now: () => Date.now(),
  api: (path, method, body) => apiRequest(path, method, body),
  invoke: (command, args) => invoke(command, args),
};

// What the console does for the notices of one session tab.
export interface NoticeActions {
  replace: (next: OpenSession) => void;
  stop: (text: string) => void;
  giveUp: (text: string) => void;
  change: (fields: Partial<OpenSession>) => void;
}

// The notices above a session's view, each restarted when its record changes.
export function SessionNotices({ record, actions }: { record: OpenSession; actions: NoticeActions }) {
  useAskFirstLimit(record, actions);
  const shown = notices(record);
  if (shown.length === 0) return null;
  return (
    <div class="session-notices">
      {shown.includes("drop") && <DropNotice record={record} actions={actions} />}
      {shown.includes("offer") && <ReconnectOffer record={record} actions={actions} />}
      {shown.includes("reboot") && <RebootNotice record={record} actions={actions} />}
      {shown.includes("userRestart") && <UserRestartNotice record={record} actions={actions} />}
      {shown.includes("rejoin") && <RejoinNotice record={record} actions={actions} />}
    </div>
  );
}

function useHooks(actions: NoticeActions, setStatus: (t: string) => void): NoticeHooks {
  const latest = useRef(actions);
  latest.current = actions;
  return {
    status: setStatus,
    replace: (r) => latest.current.replace(r),
    stop: (t) => latest.current.stop(t),
    giveUp: (t) => latest.current.giveUp(t),
  };
}

// Starts a notice for the record and halts it when the record changes or goes.
function useNotice<N extends { start(): void; halt(): void }>(make: () => N, deps: unknown[]) {
  const notice = useRef<N | undefined>(undefined);
  useEffect(() => {
    const n = make();
    notice.current = n;
    n.start();
    return () => n.halt();
  }, deps);
  return notice;
}

function useNow(): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => { const t = setInterval(() => setNow(Date.now()), 1000); return () => clearInterval(t); }, []);
  return now;
}

function DropNotice({ record, actions }: { record: OpenSession; actions: NoticeActions }) {
  const [status, setStatus] = useState("");
  const hooks = useHooks(actions, setStatus);
  const notice = useNotice(() => new DropReconnect(services, record, hooks), [record.id, record.ended, record.reconnectUntil, record.reconnectAfter]);
  const now = useNow();
  return (
    <div class="notice" role="status">
      <strong>{record.restarting ? "Waiting for the PC to restart" : "Reconnecting"} ({minutesSeconds((record.reconnectUntil ?? now) - now)} left)</strong>
      {status && <span>{status}</span>}
      <button type="button" class="button small" onClick={() => notice.current?.cancel()}>Cancel reconnect</button>
    </div>
  );
}

function ReconnectOffer({ record, actions }: { record: OpenSession; actions: NoticeActions }) {
  const [status, setStatus] = useState<string | undefined>(undefined);
  const [working, setWorking] = useState(false);
  const run = async () => {
    setWorking(true);
    setStatus(record.attended ? "Asking the person at the PC to allow the session again…" : "Connecting again…");
    try {
      actions.replace(await reconnectWithConsent(services, record));
    } catch (e) {
      setStatus(`Could not reconnect: ${errorText(e)}`);
    } finally {
      setWorking(false);
    }
  };
  return (
    <div class="notice" role="status">
      <span>{record.attended ? RECONNECT_ATTENDED : RECONNECT_UNATTENDED}</span>
      {status && <span>{status}</span>}
      <button type="button" class="button primary small" disabled={working} onClick={() => void run()}>Reconnect</button>
    </div>
  );
}

function RebootNotice({ record, actions }: { record: OpenSession; actions: NoticeActions }) {
  const [status, setStatus] = useState(REBOOT_INITIAL);
  const hooks = useHooks(actions, setStatus);
  const notice = useNotice(() => new RebootReconnect(services, record, hooks), [record.id, record.rebooting, record.rebootUntil]);
  return (
    <div class="notice" role="status">
      <span>{status}</span>
      <button type="button" class="button small" onClick={() => notice.current?.cancel()}>Cancel reconnect</button>
    </div>
  );
}

function UserRestartNotice({ record, actions }: { record: OpenSession; actions: NoticeActions }) {
  const hooks = useHooks(actions, () => {});
  const notice = useNotice(() => new UserRestartWait(services, record, hooks), [record.id, record.userRestarting, record.userRestartUntil]);
  return (
    <div class="notice" role="status">
      <span>Restarting… ask the person at the PC to read you the new code once Pellwin reopens, then connect with it.</span>
      <button type="button" class="button small" onClick={() => notice.current?.cancel()}>Stop waiting</button>
    </div>
  );
}

// Sessions that reached "connected" or "ready", for the page's life.
const connectedSessions = new Set<string>();
listen<{ sessionId?: string; event?: { type?: string } }>("session-event", (p) => {
  if (typeof p?.sessionId === "string" && (p.event?.type === "connected" || p.event?.type === "ready")) connectedSessions.add(p.sessionId);
});

// An ask-first session that the PC has not let in within its limit ends (AskFirstWait).
function useAskFirstLimit(record: OpenSession, actions: NoticeActions) {
  const hooks = useHooks(actions, () => {});
  const waiting = Boolean(record.askFirst) && record.ended === undefined;
  useNotice(() => new AskFirstWait(services, record, hooks, () => connectedSessions.has(record.id)), [record.id, waiting]);
}

function RejoinNotice({ record, actions }: { record: OpenSession; actions: NoticeActions }) {
  const [status, setStatus] = useState<string | undefined>(undefined);
  const hooks = useHooks(actions, setStatus);
  useEffect(() => {
    const n = new ColleagueRejoin(services, record, hooks);
    void n.consider(connectedSessions.has(record.id));
    return () => n.halt();
  }, [record.id, record.ended, record.rejoined]);
  if (status) return <div class="notice" role="status">{status}</div>;
  if (!record.reconnectNote || record.ended !== undefined) return null;
  return (
    <div class="notice" role="status">
      <span>{record.reconnectNote}.</span>
      <button type="button" class="button small" onClick={() => actions.change({ reconnectNote: undefined })}>Dismiss</button>
    </div>
  );
}
