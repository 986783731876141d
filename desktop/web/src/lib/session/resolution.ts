// The resolution menu's reading of the Host's display modes and its answers.

export interface Mode { width: number; height: number }
export interface DisplayModes { screen: number; modes: Mode[]; current?: Mode; own?: Mode; changed: boolean; error?: string }

function mode(v: unknown): Mode | undefined {
  const o = v as { width?: unknown; height?: unknown } | null;
  if (!o || typeof o !== "object") return undefined;
  const { width, height } = o;
  return Number.isInteger(width) && Number.isInteger(height) && (width as number) > 0 && (height as number) > 0
    ? { width: width as number, height: height as number } : undefined;
}

export function readDisplayModes(m: Record<string, unknown>): DisplayModes | undefined {
  if (!Number.isInteger(m.screen)) return undefined;
  const modes = Array.isArray(m.modes) ? m.modes.map(mode).filter((x): x is Mode => x !== undefined) : [];
  return {
    screen: m.screen as number, modes, current: mode(m.current), own: mode(m.own), changed: m.changed === true,
    error: typeof m.error === "string" && m.error ? m.error : undefined,
  };
}

export const sameMode = (a: Mode | undefined, b: Mode | undefined) => Boolean(a && b && a.width === b.width && a.height === b.height);
export const modeText = (m: Mode) => `${m.width} × ${m.height}`;

// The status after "resolutionResult".
export function resolutionResultText(name: string, m: Record<string, unknown>): string {
  if (typeof m.error === "string" && m.error) return `Resolution: ${m.error}`;
  const current = mode(m.current), own = mode(m.own);
  if (m.changed === true && current) return `${name} now shows ${modeText(current)} for this session. It goes back when the session ends.`;
  const back = own ?? current;
  return back ? `${name} is back to its own resolution, ${modeText(back)}.` : `${name} is back to its own resolution.`;
}
