import { describe, expect, it } from "vitest";
import { ApiError } from "../../../../../desktop/web/src/lib/errors";
import {
  RATING_SENT, RATING_START, RATING_UNSENT, rated, ratingFeedback, ratingText, type Rating, type RatingEvent, type RatingState,
} from "../../../../../desktop/web/src/lib/session/rating";

describe("what a rating sends", () => {
  it.each<[Rating, string, string, string]>([
    ["well", "0123456789abcdef", "love", "Session rating: went well (session 01234567)"],
    ["better", "0123456789abcdef", "hate", "Session rating: could be better (session 01234567)"],
    ["well", "abc", "love", "Session rating: went well (session abc)"],
  ])("%s for session %s: %s", (rating, id, category, message) => {
    expect(ratingFeedback(rating, id)).toEqual({ category, message });
  });
});

describe("the rating's steps", () => {
  const sending = (choice: Rating): RatingState => ({ choice, sending: true, outcome: null });
  const failed: RatingState = { choice: "better", sending: false, outcome: { failed: "Feedback is off" } };
  const sent: RatingState = { choice: "well", sending: false, outcome: "sent" };
  it.each<[string, RatingState, RatingEvent, RatingState, string | null]>([
    ["a first choice is sent", RATING_START, { chose: "well" }, sending("well"), null],
    ["a choice while sending is ignored", sending("well"), { chose: "better" }, sending("well"), null],
    ["sent", sending("well"), { sent: true }, sent, RATING_SENT],
    ["the server's message", sending("better"), { failed: new ApiError("Feedback is off", 404) }, failed, "Feedback is off"],
    ["an error without a message", sending("better"), { failed: new Error("  ") },
      { choice: "better", sending: false, outcome: { failed: RATING_UNSENT } }, RATING_UNSENT],
    ["something that is not an error", sending("well"), { failed: "offline" },
      { choice: "well", sending: false, outcome: { failed: RATING_UNSENT } }, RATING_UNSENT],
    ["another try after a failure", failed, { chose: "better" }, sending("better"), null],
    ["a change of mind after sending", sent, { chose: "better" }, sending("better"), null],
    ["a late answer after nothing was sent", RATING_START, { sent: true }, RATING_START, null],
  ])("%s", (_, before, event, after, text) => {
    const next = rated(before, event);
    expect(next).toEqual(after);
    expect(ratingText(next)).toBe(text);
  });
});
