// The two-hour limit of a session: its clock and the warnings before the end.

export const SESSION_LIMIT_SECONDS = 7200;
export const CLOCK_TITLE = "Sessions end after two hours; connect again to continue";

export function secondsLeft(startedAt: number, now: number): number {
  return SESSION_LIMIT_SECONDS - Math.floor((now - startedAt) / 1000);
}

// 1 from ten minutes left, 2 from two minutes left.
export function warningLevel(left: number): 0 | 1 | 2 {
  return left <= 120 ? 2 : left <= 600 ? 1 : 0;
}

export function warningText(left: number): string {
  const minutes = Math.ceil(left / 60);
  return `This session ends at its two-hour limit in ${minutes} ${minutes === 1 ? "minute" : "minutes"}. Finish or save your work, then connect again from the device to continue.`;
}

// Checked every 5 s; says each level once, and only while time is left.
export class TwoHourWarnings {
  private announced = 0;
  constructor(private startedAt: number) {}
  check(now: number): string | undefined {
    const left = secondsLeft(this.startedAt, now);
    const level = warningLevel(left);
    if (left <= 0 || level <= this.announced) return undefined;
    this.announced = level;
    return warningText(left);
  }
}

// Minutes and seconds since the start, two digits at least each; minutes do not wrap.
export function clockText(elapsedMs: number): string {
  const s = Math.max(0, Math.floor(elapsedMs / 1000));
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}
