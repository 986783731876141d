// The technician's rating of an ended session: one of two answers, sent as the page's
// feedback under one report id per view, so a second answer to the same session is told
// apart from a second session's.

export type Rating = "well" | "better";

export const RATINGS: [Rating, string][] = [["well", "Went well"], ["better", "Could be better"]];

export const RATING_SENT = "Thanks — that's been sent.";
export const RATING_UNSENT = "It could not be sent. Try again in a moment.";

export interface RatingState {
  choice: Rating | null;
  sending: boolean;
  outcome: "sent" | { failed: string } | null;
}

export type RatingEvent = { chose: Rating } | { sent: true } | { failed: unknown };

export const RATING_START: RatingState = { choice: null, sending: false, outcome: null };

export function ratingFeedback(rating: Rating, sessionId: string): { category: "love" | "hate"; message: string } {
  const session = `(session ${sessionId.slice(0, 8)})`;
  return rating === "well"
    ? { category: "love", message: `Session rating: went well ${session}` }
    : { category: "hate", message: `Session rating: could be better ${session}` };
}

export function ratingFailure(error: unknown): string {
  return error instanceof Error && error.message.trim() ? error.message : RATING_UNSENT;
}

// A choice while one is on its way is ignored: the buttons are disabled then, and a second
// send under the same report id would race the first.
export function rated(state: RatingState, event: RatingEvent): RatingState {
  if ("chose" in event) return state.sending ? state : { choice: event.chose, sending: true, outcome: null };
  if (!state.sending) return state;
  if ("sent" in event) return { ...state, sending: false, outcome: "sent" };
  return { ...state, sending: false, outcome: { failed: ratingFailure(event.failed) } };
}

export function ratingText(state: RatingState): string | null {
  if (state.outcome === null) return null;
  return state.outcome === "sent" ? RATING_SENT : state.outcome.failed;
}
