// The page's part of the video timeline of a development run (engine/video/timeline.hpp has the
// native part): glass_bench's driver turns it on through WebDriver, which only a development
// build's program allows, by setting `__velmoraVideoTimeline` to an array. The renderer then
// appends [stage, the frame's sample time, microseconds of the wall clock] for each frame.

// "put" marks a picture that the picture module put (only its changed part), beside its "drawn".
export type TimelineStage = "pulled" | "decoded" | "drawn" | "put";
type Entry = [TimelineStage, number, number];
const MAX_ENTRIES = 200_000;

export function markFrame(stage: TimelineStage, key: number): void {
  const list = (globalThis as { __velmoraVideoTimeline?: unknown }).__velmoraVideoTimeline;
  if (!Array.isArray(list) || list.length >= MAX_ENTRIES) return;
  (list as Entry[]).push([stage, key, Math.round((performance.timeOrigin + performance.now()) * 1000)]);
}
