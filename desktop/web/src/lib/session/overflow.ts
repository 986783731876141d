// Toolbar groups that move into the "More" menu when the toolbar is too narrow.

export const OVERFLOW_ORDER = ["clipboard", "files", "sas", "tools", "window", "chat"] as const;
export type ToolbarGroup = (typeof OVERFLOW_ORDER)[number];
export const RETURN_SPARE = 24;
export const STEPS_PER_FRAME = 8;

export interface ToolbarMeasure {
  overflow: number;                    // right edge of the last child minus the toolbar's inner right edge
  spacer: number;                      // width of the spacer
  widths: Partial<Record<ToolbarGroup, number>>; // remembered width of every group
}

export interface OverflowState { moved: number; wrapped: boolean }

// One step: the groups in the menu are the last `moved` of the order present.
export function overflowStep(state: OverflowState, m: ToolbarMeasure, present: readonly ToolbarGroup[]): OverflowState | undefined {
  const order = OVERFLOW_ORDER.filter((g) => present.includes(g));
  if (m.overflow > 0.5) {
    if (state.moved < order.length) return { moved: state.moved + 1, wrapped: false };
    return state.wrapped ? undefined : { moved: state.moved, wrapped: true };
  }
  if (state.moved > 0) {
    const back = order[order.length - state.moved];
    const width = m.widths[back] ?? Infinity;
    if (m.spacer >= width + RETURN_SPARE) return { moved: state.moved - 1, wrapped: false };
  }
  return undefined;
}

export function inMenu(state: OverflowState, present: readonly ToolbarGroup[]): ToolbarGroup[] {
  const order = OVERFLOW_ORDER.filter((g) => present.includes(g));
  return state.moved > 0 ? order.slice(order.length - state.moved) : [];
}
