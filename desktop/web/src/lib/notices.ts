// The server's notices to every technician: the database-reconnecting countdown and a planned
// maintenance window.

export const RECONNECT_DEFAULT_SECONDS = 10;
export const MAINTENANCE_LEAD_MS = 30 * 60 * 1000;

// The deadline a reconnecting notice sets: now plus its seconds (10 when it names none).
export function reconnectDeadline(detail: unknown, now: number): number {
  const seconds = (detail as { seconds?: unknown } | null)?.seconds;
  return now + (typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0 ? seconds : RECONNECT_DEFAULT_SECONDS) * 1000;
}

export const secondsLeft = (deadline: number, now: number) => Math.max(0, Math.ceil((deadline - now) / 1000));

export interface MaintenanceWindow { startsAt: string; endsAt: string; message: string; announcedBy: string; active: boolean }

// An object with a text `endsAt` is the window; anything else is none.
export function readMaintenance(value: unknown): MaintenanceWindow | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.endsAt !== "string") return null;
  const text = (x: unknown) => (typeof x === "string" ? x : "");
  return { startsAt: text(v.startsAt), endsAt: v.endsAt, message: text(v.message), announcedBy: text(v.announcedBy), active: v.active === true };
}

// Shown from 30 minutes before the start until the end.
export function maintenanceShown(w: MaintenanceWindow | null, now: number): boolean {
  if (!w) return false;
  const start = Date.parse(w.startsAt), end = Date.parse(w.endsAt);
  if (Number.isNaN(end)) return false;
  return (Number.isNaN(start) || now >= start - MAINTENANCE_LEAD_MS) && now < end;
}

export function defaultMaintenanceText(endsAt: string): string {
  const back = new Date(endsAt).toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit", hour12: true });
  return `Scheduled maintenance — back at ${back}`;
}

export const MAINTENANCE_LENGTHS = [15, 30, 60, 120] as const;

export function lengthLabel(minutes: number): string {
  if (minutes < 60) return `${minutes} minutes`;
  return minutes === 60 ? "1 hour" : `${minutes / 60} hours`;
}

// A local date and time of an <input type="datetime-local">, as the ISO time it stands for.
export function localStartIso(value: string): string | undefined {
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?$/.test(value)) return undefined;
  const t = new Date(value).getTime();
  return Number.isNaN(t) ? undefined : new Date(t).toISOString();
}

// The field's value for a time: local, to the minute.
export function localInputValue(ms: number): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}
