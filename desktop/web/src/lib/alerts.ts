// The alerts bell's reading of the server's reply.

export interface Alert {
  id: string; kind: string; title: string; detail?: string;
  link?: { type: string; id?: string } | null; read: boolean; lastFiredAt?: number;
}

export interface Alerts { alerts: Alert[]; unread: number; more: number }

export const DISMISSIBLE = new Set(["script_failed", "power_job_failed"]);

export function readAlerts(reply: unknown): Alerts | undefined {
  if (!reply || typeof reply !== "object") return undefined;
  const r = reply as Record<string, unknown>;
  if (!Array.isArray(r.alerts) || typeof r.unread !== "number" || typeof r.more !== "number") return undefined;
  const ok = r.alerts.every((a) => a && typeof a === "object" && typeof a.id === "string" && typeof a.title === "string");
  return ok ? { alerts: r.alerts as Alert[], unread: r.unread, more: r.more } : undefined;
}

export function bellLabel(alerts: Alerts | undefined): string {
  return alerts ? `Alerts, ${alerts.unread} unread` : "Alerts";
}

export function badgeText(unread: number): string {
  return unread > 99 ? "99+" : String(unread);
}

export function alertsPath(clientId: string | null): string {
  return clientId ? `/v1/remote/alerts?clientId=${encodeURIComponent(clientId)}` : "/v1/remote/alerts";
}

// Requests are numbered; a reply of an older number is dropped.
export class Latest {
  private n = 0;
  next(): number { return ++this.n; }
  current(ticket: number): boolean { return ticket === this.n; }
}
