// The console's feedback button and form, shown only when the server takes feedback.
import { useEffect, useState } from "preact/hooks";
import { MessageSquare } from "lucide-preact";
import { feedbackSwitches, newReportId, sendFeedback } from "../../lib/reports";
import { cleanText } from "../../lib/format";
import { Modal } from "./common";

const CATEGORIES: [string, string][] = [
  ["bug", "Something's wrong"], ["idea", "Idea"], ["feature", "Feature request"], ["love", "Love it"], ["hate", "Frustrating"],
];
export const MAX_FEEDBACK = 8000;

export function FeedbackButton() {
  const [offered, setOffered] = useState(false);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    let live = true;
    feedbackSwitches().then((s) => { if (live) setOffered(s.feedback); }, () => {});
    return () => { live = false; };
  }, []);
  if (!offered) return null;
  return (
    <>
      <button type="button" class="button feedback-button" aria-label="Send feedback" onClick={() => setOpen(true)}>
        <MessageSquare size={14} aria-hidden="true" /> Feedback
      </button>
      {open && <FeedbackForm onClose={() => setOpen(false)} />}
    </>
  );
}

function FeedbackForm({ onClose }: { onClose: () => void }) {
  const [category, setCategory] = useState("bug");
  const [text, setText] = useState("");
  const [urgent, setUrgent] = useState(false);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [sent, setSent] = useState<{ reference?: string } | undefined>(undefined);
  const [reportId, setReportId] = useState(() => newReportId());
  const send = async (e: Event) => {
    e.preventDefault();
    if (!text.trim()) return;
    setSending(true); setError(undefined);
    try {
      const reference = await sendFeedback(category, text.trim(), reportId, urgent);
      setSent({ reference }); setReportId(newReportId());
    } catch (x) {
      setError(x instanceof Error && x.message ? x.message : "It could not be sent. Try again in a moment.");
    } finally { setSending(false); }
  };
  return (
    <Modal title="Send feedback" onClose={onClose} keepOpen={Boolean(text) && !sent}>
      {sent ? (
        <div class="stack" role="status">
          <p>Thanks, it's with the Morvath team.</p>
          <p>{sent.reference ? `Reference #${cleanText(sent.reference)}.` : "We'll look at it soon."}</p>
          <div class="actions"><button type="button" class="button primary" onClick={onClose}>Done</button></div>
        </div>
      ) : (
        <form class="stack" onSubmit={send}>
          <div class="filters" role="radiogroup" aria-label="Kind of feedback">
            {CATEGORIES.map(([value, label]) => (
              <label key={value} class={`chip ${category === value ? "current" : ""}`}>
                <input type="radio" name="feedback-category" checked={category === value} onChange={() => setCategory(value)} /> {label}
              </label>
            ))}
          </div>
          <label class="label">What happened, or what would you like?
            <textarea class="field" rows={5} maxLength={MAX_FEEDBACK} placeholder="Describe it in your own words" value={text} data-autofocus
              onInput={(e) => setText(e.currentTarget.value)} />
          </label>
          {category === "bug" && (
            <label class="inline"><input type="checkbox" checked={urgent} onChange={(e) => setUrgent(e.currentTarget.checked)} /> Urgent: it stops me supporting a client</label>
          )}
          <p class="hint">Don't include passwords, session codes or client details: email and network addresses, codes and file paths are removed before it's sent.</p>
          {error && <div class="alert danger" role="alert">{error}</div>}
          <div class="actions">
            <button type="button" class="button" onClick={onClose}>Cancel</button>
            <button type="submit" class="button primary" disabled={sending || !text.trim()}>{sending ? "Sending…" : "Send feedback"}</button>
          </div>
        </form>
      )}
    </Modal>
  );
}
