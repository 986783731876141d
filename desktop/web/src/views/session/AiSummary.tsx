// The AI assistant's ticket summary of a session, written by the organisation's server from the
// session's audit trail and, when the technician includes it, the chat. Shown under the ended
// session's report and in the session's details.
import { useEffect, useRef, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { invoke } from "../../lib/bridge";
import { errorText } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import { paragraphs } from "../../lib/notes";
import { UNREADABLE } from "../../lib/policies";
import { SUMMARY_MOST } from "../../lib/psa";
import {
  AI_OFF, CHAT_NOTE, NOTHING_CHANGED, WAITING, chatLines, changesText, readAiSummary, readAiSwitch, summariseLabel,
  summaryRequest, writtenBy, type AiSummaryResult, type AiSwitch, type ChatLine,
} from "../../lib/session/aiSummary";
import { SummarySaveButton } from "../console/SessionNotes";
import { PsaSummaryActions } from "../console/Psa";

export function AiSummary({ sessionId }: { sessionId: string }) {
  const [ai, setAi] = useState<AiSwitch | { failed: string } | undefined>(undefined);
  const [chat, setChat] = useState<ChatLine[]>([]);
  const [include, setInclude] = useState(false);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<AiSummaryResult | undefined>(undefined);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  // Each new summary starts its copy and keep controls afresh.
  const [run, setRun] = useState(0);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    apiRequest("/v1/remote/ai").then((v) => {
      const read = readAiSwitch(v);
      if (!live.current) return;
      setAi(read ?? { failed: UNREADABLE });
      if (read) setInclude(read.includeChat);
    }, (e) => { if (live.current) setAi({ failed: errorText(e) }); });
    // The chat is read once; a session without one (or a window that may not read it) has none.
    invoke("chat_snapshot", { id: sessionId }).then((s) => { if (live.current) setChat(chatLines(s)); }, () => {});
    return () => { live.current = false; };
  }, [sessionId]);
  if (ai === undefined) return null;
  if ("failed" in ai) {
    return <section class="ai-summary" aria-label="AI summary"><h3>AI summary</h3><div class="alert danger" role="alert">{ai.failed}</div></section>;
  }
  if (!ai.enabled) return <section class="ai-summary" aria-label="AI summary"><h3>AI summary</h3><p class="muted">{AI_OFF}</p></section>;
  const summarise = async () => {
    setRunning(true); setFailure(undefined);
    try {
      const reply = readAiSummary(await apiRequest(`/v1/remote/sessions/${encodeURIComponent(sessionId)}/summary`, "POST",
        summaryRequest(chat, include)));
      if (!live.current) return;
      if (reply) { setResult(reply); setRun((n) => n + 1); }
      else setFailure(UNREADABLE);
    } catch (e) {
      if (live.current) setFailure(errorText(e));
    } finally {
      if (live.current) setRunning(false);
    }
  };
  return (
    <section class="ai-summary" aria-label="AI summary">
      <h3>AI summary</h3>
      {chat.length > 0 && (
        <>
          <label class="check"><input type="checkbox" checked={include} disabled={running}
            onChange={(e) => setInclude(e.currentTarget.checked)} /> Include the session chat</label>
          <p class="muted">{CHAT_NOTE}</p>
        </>
      )}
      <div class="actions">
        <button type="button" class="button" disabled={running} onClick={() => void summarise()}>{summariseLabel(running, !!result)}</button>
      </div>
      {running && <p class="muted" role="status">{WAITING}</p>}
      {failure && <div class="alert danger" role="alert">{failure}</div>}
      {result && <SummaryResult key={run} sessionId={sessionId} result={result} />}
    </section>
  );
}

function CopyButton({ label, text }: { label: string; text: string }) {
  const [state, setState] = useState<"idle" | "copied" | { failed: string }>("idle");
  const copy = async () => {
    try { await navigator.clipboard.writeText(text); setState("copied"); } catch (e) { setState({ failed: errorText(e) }); }
  };
  return (
    <>
      <button type="button" class="button small" onClick={() => void copy()}>{state === "copied" ? "Copied" : label}</button>
      {typeof state === "object" && <span role="alert">{`Copy failed: ${state.failed}`}</span>}
    </>
  );
}

function SummaryResult({ sessionId, result }: { sessionId: string; result: AiSummaryResult }) {
  const list = changesText(result.changes);
  return (
    <div class="ai-summary-result">
      <div class="ai-summary-head">
        <h4>Ticket summary</h4>
        <CopyButton label="Copy summary" text={result.summary} />
      </div>
      <div class="actions">
        <SummarySaveButton sessionId={sessionId} summary={result.summary} />
        <PsaSummaryActions sessionId={sessionId} summary={result.summary} />
      </div>
      {paragraphs(result.summary).map((p, i) => <p key={i}>{cleanText(p, SUMMARY_MOST)}</p>)}
      <div class="ai-summary-head">
        <h4>What changed on this PC</h4>
        {result.changes.length > 0 && <CopyButton label="Copy list" text={list} />}
      </div>
      {result.changes.length > 0
        ? <ul class="plain">{result.changes.map((c, i) => <li key={i}>{cleanText(c)}</li>)}</ul>
        : <p class="muted">{NOTHING_CHANGED}</p>}
      <p class="muted">{writtenBy({ model: cleanText(result.model, 100), chatIncluded: result.chatIncluded })}</p>
    </div>
  );
}
