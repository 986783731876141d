import { useEffect, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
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
    </section>
  );
}
