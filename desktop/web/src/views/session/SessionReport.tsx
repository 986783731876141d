import { useEffect, useRef, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { feedbackSwitches, newReportId, sendFeedback } from "../../lib/reports";
import { RATING_START, RATINGS, rated, ratingFeedback, ratingText, type Rating, type RatingEvent } from "../../lib/session/rating";
import { AiSummary } from "./AiSummary";
import { lengthText, saveQuality, type QualityRecord, type QualitySummary, type SaveState } from "../../lib/session/quality";

const STATUS: Record<Exclude<SaveState, { failed: string }>, string> = {
  saving: "Saving to the session's record…",
  saved: "Saved to the session's record and the Sessions page's connection chart.",
  older: "This server does not keep connection figures yet.",
  nothing: "Nothing to save.",
  watcher: "Only the session's own technician saves its figures.",
};

export function SessionReport({ sessionId, seconds, summary, save, record }:
  { sessionId: string; seconds: number; summary: QualitySummary | null; save: boolean; record: QualityRecord }) {
  const [state, setState] = useState<SaveState>(!save ? "watcher" : summary ? "saving" : "nothing");
  useEffect(() => {
    if (!save || !summary) return;
    let live = true;
    void saveQuality(apiRequest, sessionId, summary).then((s) => {
      if (s === "saved" || s === "older") record.forget();
      if (live) setState(s);
    });
    return () => { live = false; };
  }, []);
  const rows: [string, string][] = [["Length", lengthText(seconds)]];
  if (summary) {
    rows.push(["Picture", summary.medianFps === null ? "No moving picture" : `${summary.medianFps} frames per second (median while it changed)`]);
    rows.push(["Round trip", summary.medianRttMs === null ? "Not reported by this PC" : `${summary.medianRttMs} ms (median)`]);
    const dropped = summary.droppedFrames > 0 ? ` · ${summary.droppedFrames} ${summary.droppedFrames === 1 ? "frame" : "frames"} dropped` : "";
    rows.push(["Bandwidth", `${summary.averageMbps} Mbps average${dropped}`]);
    if (summary.encoder) rows.push(["Encoder", summary.encoder]);
  } else {
    rows.push(["Connection", "The session ended before the first reading was taken."]);
  }
  return (
    <section class="session-report" aria-label="Session report">
      <h3>Session report</h3>
      <dl class="facts">{rows.map(([k, v]) => <div key={k}><dt>{k}</dt><dd>{v}</dd></div>)}</dl>
      <p class="muted" role="status">{typeof state === "object" ? `Not saved: ${state.failed}` : STATUS[state]}</p>
      <AiSummary sessionId={sessionId} />
      <SessionRating sessionId={sessionId} />
    </section>
  );
}

// Offered only when the server takes feedback; every answer of this view goes under one report id.
function SessionRating({ sessionId }: { sessionId: string }) {
  const [offered, setOffered] = useState(false);
  const [reportId] = useState(() => newReportId());
  const [rating, setRating] = useState(RATING_START);
  const live = useRef(true);
  useEffect(() => {
    feedbackSwitches().then((s) => { if (live.current) setOffered(s.feedback); }, () => {});
    return () => { live.current = false; };
  }, []);
  if (!offered) return null;
  const step = (event: RatingEvent) => { if (live.current) setRating((r) => rated(r, event)); };
  const choose = async (choice: Rating) => {
    if (rating.sending) return;
    step({ chose: choice });
    const { category, message } = ratingFeedback(choice, sessionId);
    try {
      await sendFeedback(category, message, reportId, false);
      step({ sent: true });
    } catch (e) {
      step({ failed: e });
    }
  };
  const text = ratingText(rating);
  return (
    <div class="session-rating" role="group" aria-label="How was this session?">
      <p>How was this session?</p>
      <div class="actions">
        {RATINGS.map(([value, label]) => (
          <button key={value} type="button" class="button" aria-pressed={rating.choice === value} disabled={rating.sending}
            onClick={() => void choose(value)}>{label}</button>
        ))}
      </div>
      {text && (typeof rating.outcome === "object"
        ? <div class="alert danger" role="alert">{text}</div>
        : <p class="muted" role="status">{text}</p>)}
    </div>
  );
}
