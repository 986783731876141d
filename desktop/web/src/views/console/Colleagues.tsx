import { useEffect, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { invoke } from "../../lib/bridge";
import {
  POLL_MS, acceptedRecord, colleaguesFailure, expiredRequestText, invitationText, invitedText, joinFailureText, readColleagues,
  readInvitations, readJoinRequests, requestText, sessionRequests, shownInvitations, startPoll,
  type Colleague, type Invitation, type InviteKind, type JoinRequest,
} from "../../lib/colleagues";
import { errorText, hasStatus } from "../../lib/errors";
import type { OpenSession } from "../../lib/session/record";

const invitePath = (sessionId: string) => `/v1/remote/sessions/${encodeURIComponent(sessionId)}/invite`;

// The toolbar's "Invite": choose a colleague and whether they watch or take over.
export function InviteColleague({ sessionId, onClose, onSent }: { sessionId: string; onClose: () => void; onSent: (text: string) => void }) {
  const [colleagues, setColleagues] = useState<Colleague[] | undefined>(undefined);
  const [chosen, setChosen] = useState("");
  const [kind, setKind] = useState<InviteKind>("watch");
  const [error, setError] = useState<string | undefined>(undefined);
  const [sending, setSending] = useState(false);
  useEffect(() => {
    apiRequest("/v1/identity/colleagues").then(
      (r) => { try { setColleagues(readColleagues(r)); } catch (e) { setError(errorText(e)); } },
      (e) => setError(hasStatus(e, 404) ? "Update the server to invite colleagues." : colleaguesFailure(errorText(e))));
  }, []);
  const send = async () => {
    setSending(true); setError(undefined);
    try {
      await apiRequest(invitePath(sessionId), "POST", { technicianId: chosen, kind });
      onSent(invitedText(colleagues?.find((c) => c.id === chosen)?.name, kind));
      onClose();
    } catch (e) { setError(errorText(e)); } finally { setSending(false); }
  };
  return (
    <div class="clipboard-strip" role="dialog" aria-label="Invite a colleague">
      <label>Colleague <select class="field" value={chosen} onChange={(e) => setChosen(e.currentTarget.value)}>
        <option value="">Choose a colleague</option>
        {(colleagues ?? []).map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
      </select></label>
      <label>To <select class="field" value={kind} onChange={(e) => setKind(e.currentTarget.value as InviteKind)}>
        <option value="watch">Watch (view only)</option>
        <option value="handoff">Take over this session</option>
      </select></label>
      <button type="button" class="button primary" disabled={!chosen || sending} onClick={() => void send()}>Send invitation</button>
      <button type="button" class="button" onClick={onClose}>Cancel</button>
      {error && <p role="alert">{error}</p>}
    </div>
  );
}

// Colleagues' requests to join this session, polled every 10 s while the page shows.
export function JoinRequests({ sessionId }: { sessionId: string }) {
  const [requests, setRequests] = useState<JoinRequest[]>([]);
  const [dismissed, setDismissed] = useState<Set<string>>(new Set());
  const [inviting, setInviting] = useState<string | undefined>(undefined);
  const [said, setSaid] = useState<Record<string, string>>({});
  const [now, setNow] = useState(Date.now());
  useEffect(() => startPoll(async () => {
    const reply = readJoinRequests(await apiRequest("/v1/remote/join-requests"));
    setRequests(reply); setNow(Date.now());
  }, POLL_MS, document), []);
  const { standing, expired } = sessionRequests(requests, sessionId, dismissed, now);
  if (standing.length + expired.length === 0) return null;
  const dismiss = async (r: JoinRequest) => {
    setDismissed((d) => new Set(d).add(r.id));
    await apiRequest(`/v1/remote/join-requests/${encodeURIComponent(r.id)}/dismiss`, "POST", {}).catch(() => { /* a 404 is done too */ });
  };
  const invite = async (r: JoinRequest) => {
    setInviting(r.id);
    try {
      await apiRequest(invitePath(sessionId), "POST", { technicianId: r.fromId, kind: "watch" });
      setSaid((s) => ({ ...s, [r.id]: invitedText(r.fromName, "watch") }));
    } catch (e) { setSaid((s) => ({ ...s, [r.id]: errorText(e) })); } finally { setInviting(undefined); }
  };
  return (
    <section class="join-requests" aria-label="Requests to join">
      {standing.map((r) => (
        <div key={r.id} class="callout">
          <span>{said[r.id] ?? requestText(r)}</span>{" "}
          {!said[r.id] && <button type="button" class="button primary" disabled={inviting === r.id} onClick={() => void invite(r)}>{inviting === r.id ? "Inviting…" : "Invite to watch"}</button>}
          <button type="button" class="button" onClick={() => void dismiss(r)}>Dismiss</button>
        </div>
      ))}
      {expired.map((r) => (
        <div key={r.id} class="callout muted">
          <span>{expiredRequestText(r)}</span> <button type="button" class="button" onClick={() => void dismiss(r)}>Dismiss</button>
        </div>
      ))}
    </section>
  );
}

// The console's invitations from colleagues, polled every 10 s while the page shows.
export function SessionInvitations({ open }: { open: (s: OpenSession) => void }) {
  const [invitations, setInvitations] = useState<Invitation[]>([]);
  const [dismissed, setDismissed] = useState<Set<string>>(new Set());
  const [joining, setJoining] = useState<string | undefined>(undefined);
  const [failures, setFailures] = useState<Record<string, string>>({});
  const [now, setNow] = useState(Date.now());
  useEffect(() => startPoll(async () => {
    setInvitations(readInvitations(await apiRequest("/v1/remote/invites"))); setNow(Date.now());
  }, POLL_MS, document), []);
  const shown = shownInvitations(invitations, dismissed, now);
  if (shown.length === 0) return null;
  const accept = async (i: Invitation) => {
    setJoining(i.id);
    setFailures((f) => { const next = { ...f }; delete next[i.id]; return next; });
    let created = "";
    try {
      const viewerKey = String(await invoke("identity_key", {}));
      const reply = await apiRequest<{ session?: { id?: string; grant?: string }; issuerKey?: string; ticket?: string }>(
        `/v1/remote/invites/${encodeURIComponent(i.id)}/accept`, "POST", { viewerKey });
      created = String(reply?.session?.id ?? "");
      const localId = String(await invoke("connect_viewer", { grant: reply?.session?.grant, issuer: reply?.issuerKey, ticket: reply?.ticket }));
      setDismissed((d) => new Set(d).add(i.id));
      open(acceptedRecord(i, localId));
    } catch (e) {
      // A session made for us that the Viewer could not use is ended again.
      if (created) await apiRequest(`/v1/remote/sessions/${encodeURIComponent(created)}/end`, "POST", {}).catch(() => {});
      setFailures((f) => ({ ...f, [i.id]: joinFailureText(i.hostName, errorText(e)) }));
    } finally { setJoining(undefined); }
  };
  return (
    <section class="session-invitations" aria-label="Invitations from colleagues">
      {shown.map((i) => (
        <div key={i.id} class="callout info">
          <span>{invitationText(i)}</span>{" "}
          <button type="button" class="button primary" disabled={joining !== undefined} onClick={() => void accept(i)}>
            {joining === i.id ? "Joining…" : i.kind === "watch" ? "Watch" : "Take over"}</button>
          <button type="button" class="button" onClick={() => setDismissed((d) => new Set(d).add(i.id))}>Dismiss</button>
          {failures[i.id] && <p role="alert">{failures[i.id]}</p>}
        </div>
      ))}
    </section>
  );
}
