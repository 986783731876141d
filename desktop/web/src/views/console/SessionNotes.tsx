// What a technician keeps on a session after the fact: its ticket reference, internal notes and
// a saved summary, shown in the session's details and the ended session view.
import { useEffect, useRef, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { errorText, hasStatus } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import { adoptsTicket, notesBody, paragraphs, readNotes, shownSummaries, type SessionNotesReply } from "../../lib/notes";
import { readPsaState, SUMMARY_MOST, SUMMARY_SAVED, summaryFits, TICKET_CHANGED } from "../../lib/psa";
import { PsaSummaryActions } from "./Psa";

const notesPath = (id: string) => `/v1/remote/sessions/${encodeURIComponent(id)}/notes`;
const loadNotes = (id: string) => apiRequest(notesPath(id)).then(readNotes);

export function SessionNotes({ sessionId }: { sessionId: string }) {
  const [loaded, setLoaded] = useState<SessionNotesReply | undefined>(undefined);
  const [loadFailure, setLoadFailure] = useState<string | undefined>(undefined);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const [ticket, setTicket] = useState("");
  const [notes, setNotes] = useState("");
  const [saved, setSaved] = useState<{ ticket: string; notes: string } | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const version = useRef(0);
  const latest = useRef(0);
  // What the fields were loaded from, and what they hold now, for the events' handlers.
  const record = useRef<SessionNotesReply | undefined>(undefined);
  const field = useRef("");
  field.current = ticket;
  const take = (n: SessionNotesReply) => {
    record.current = n; version.current = n.version;
    shownSummaries.set(sessionId, n.summary);
    setLoaded(n); setTicket(n.ticketRef ?? ""); setNotes(n.notes ?? "");
  };
  useEffect(() => {
    const mine = ++latest.current;
    loadNotes(sessionId).then((n) => { if (mine === latest.current) take(n); })
      .catch((e) => { if (mine === latest.current) setLoadFailure(`The notes could not be loaded: ${errorText(e)}`); });
    const onSummary = (e: Event) => {
      if ((e as CustomEvent).detail !== sessionId) return;
      const mine = ++latest.current;
      void loadNotes(sessionId).then((n) => {
        if (mine !== latest.current || !record.current) return;
        record.current = { ...record.current, summary: n.summary };
        shownSummaries.set(sessionId, n.summary);
        setLoaded(record.current);
      }).catch(() => undefined);
    };
    const onTicket = (e: Event) => {
      if ((e as CustomEvent).detail !== sessionId) return;
      const mine = ++latest.current;
      void (async () => {
        const n = await loadNotes(sessionId);
        const before = record.current;
        if (mine !== latest.current || !before) return;
        const linked = field.current === "" ? null
          : await apiRequest(`/v1/remote/sessions/${encodeURIComponent(sessionId)}/psa`).then((r) => readPsaState(r).linked?.number ?? null, () => null);
        if (mine !== latest.current || !adoptsTicket(before, field.current, n, linked)) return;
        record.current = { ...before, ticketRef: n.ticketRef, version: n.version };
        version.current = n.version;
        setLoaded(record.current); setTicket(n.ticketRef ?? "");
      })().catch(() => undefined);
    };
    window.addEventListener(SUMMARY_SAVED, onSummary);
    window.addEventListener(TICKET_CHANGED, onTicket);
    return () => {
      ++latest.current;
      window.removeEventListener(SUMMARY_SAVED, onSummary);
      window.removeEventListener(TICKET_CHANGED, onTicket);
      shownSummaries.delete(sessionId);
    };
  }, [sessionId]);
  if (!loaded) return loadFailure ? <p role="alert">{loadFailure}</p> : null;
  const save = async () => {
    setBusy(true); setFailure(undefined);
    const sent = { ticket, notes };
    try {
      const reply = readNotes(await apiRequest(notesPath(sessionId), "PUT", notesBody(ticket, notes, version.current)));
      version.current = reply.version;
      if (record.current) record.current = { ...record.current, ticketRef: reply.ticketRef, notes: reply.notes, version: reply.version };
      setSaved(sent);
    } catch (e) {
      setFailure(`The notes could not be saved: ${errorText(e)}`);
    } finally { setBusy(false); }
  };
  const showSaved = saved && saved.ticket === ticket && saved.notes === notes;
  return (
    <section class="session-notes" aria-label="Ticket and notes">
      <h3>Ticket and notes</h3>
      {loaded.hostLabel && <p class="muted">The PC was shown as {cleanText(loaded.hostLabel)} when the session began.</p>}
      <label>Ticket <input class="field" placeholder="For example T-1042" value={ticket} disabled={!loaded.editable}
        onInput={(e) => setTicket(e.currentTarget.value)} /></label>
      <label>Notes <textarea class="field" rows={4} placeholder="What you did and what is left to do. Technicians only." value={notes}
        disabled={!loaded.editable} onInput={(e) => setNotes(e.currentTarget.value)} /></label>
      {loaded.editable
        ? <div class="actions"><button type="button" class="button" disabled={busy} onClick={() => void save()}>Save</button>{showSaved && <span role="status">Saved</span>}</div>
        : <p class="muted">Notes can be changed up to 7 days after a session ends.</p>}
      {failure && <p role="alert">{failure}</p>}
      {loaded.summary && (
        <div class="saved-summary">
          <h4>Saved summary</h4>
          {paragraphs(loaded.summary).map((p, i) => <p key={i}>{cleanText(p, SUMMARY_MOST)}</p>)}
          <PsaSummaryActions sessionId={sessionId} summary={loaded.summary} />
        </div>
      )}
    </section>
  );
}

type SaveState = { kind: "idle" } | { kind: "saving" } | { kind: "saved" } | { kind: "failed" } | { kind: "changed"; theirs: string };

// Keeps a summary made elsewhere (such as the session report's AI summary) on the session.
export function SummarySaveButton({ sessionId, summary }: { sessionId: string; summary: string }) {
  const [state, setState] = useState<SaveState>({ kind: "idle" });
  const fits = summaryFits(summary);
  const changedTo = (theirs: string) => setState({ kind: "changed", theirs });
  const save = async () => {
    const replacing = state.kind === "changed" ? state.theirs : undefined;
    setState({ kind: "saving" });
    let previous: string;
    if (replacing !== undefined) previous = replacing;
    else {
      const shown = shownSummaries.get(sessionId);
      if (shown !== undefined) previous = shown ?? "";
      else {
        try { previous = (await loadNotes(sessionId)).summary ?? ""; } catch { setState({ kind: "failed" }); return; }
      }
      // Someone else kept another summary meanwhile: they decide on seeing it.
      if (previous !== "" && previous !== summary) { changedTo(previous); return; }
    }
    try {
      await apiRequest(`/v1/remote/sessions/${encodeURIComponent(sessionId)}/summary`, "PUT", { summary, previous });
      setState({ kind: "saved" });
      window.dispatchEvent(new CustomEvent(SUMMARY_SAVED, { detail: sessionId }));
    } catch (e) {
      if (!hasStatus(e, 409)) { setState({ kind: "failed" }); return; }
      try { changedTo((await loadNotes(sessionId)).summary ?? ""); } catch { setState({ kind: "failed" }); }
    }
  };
  return (
    <span class="summary-save">
      <button type="button" class="button small" disabled={!fits || state.kind === "saving"} onClick={() => void save()}
        title={fits ? "Keep this summary on the session"
          : "This summary is over 4,000 characters, too long to keep. Copy it to the ticket instead, or summarise again without the chat."}>
        {state.kind === "changed" ? "Someone else saved a summary. Replace it with this one" : "Save summary"}
      </button>
      {state.kind === "saved" && <span role="status">Summary saved</span>}
      {state.kind === "failed" && <span role="alert">Not saved. Try again</span>}
      {state.kind === "changed" && <span role="status">{`Saved now: ${state.theirs === "" ? "no summary" : cleanText(state.theirs, SUMMARY_MOST)}`}</span>}
    </span>
  );
}
