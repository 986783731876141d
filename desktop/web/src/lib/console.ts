// Console rules that do not depend on a view.
import { isStepUpRequired, hasStatus, errorText } from "./errors";
import { cleanText } from "./format";

export function pollDelay(tabActive: boolean, failures: number): number {
  return Math.min(60000, (tabActive ? 30000 : 5000) * 2 ** Math.min(failures, 4));
}

const LOOPBACK = new Set(["localhost", "127.0.0.1", "[::1]"]);

// A step-up link is shown only when it comes from the signed-in server itself
// and over HTTPS (plain HTTP only to this machine).
export function stepUpLinkAllowed(link: string, server: string): boolean {
  let url: URL, origin: URL;
  try { url = new URL(link); origin = new URL(server); } catch { return false; }
  if (url.origin !== origin.origin) return false;
  if (url.protocol === "https:") return true;
  return url.protocol === "http:" && LOOPBACK.has(url.hostname);
}

export const STEP_UP_LINK_REFUSED =
  "The sign-in link did not come from the Velmora website, so it is not shown. Try again, or ask your administrator.";

export function stepUpFailureText(error: unknown): string {
  if (hasStatus(error, 429)) return "Scripts are being saved or run too quickly. Wait a minute, then try again.";
  return errorText(error);
}

export { isStepUpRequired };

export interface PendingSignIn {
  id: string;
  secret: string;
  expires: number; // ms since the epoch
  approvalCode?: string;
  microsoft: boolean;
  handoff?: string;
}

export const SIGN_IN_EXPIRED = "Desktop sign-in expired. Start again.";

// The website's sign-in choices (GET /auth/config): a choice is offered only when the server says
// exactly true, and the single sign-on's label is its text or "SSO", so an odd answer offers less
// rather than a broken button.
export interface WebsiteConfig { development: boolean; localAuth: boolean; oidc: boolean; oidcName: string; microsoft: boolean }
export function readWebsiteConfig(v: unknown): WebsiteConfig {
  const o = typeof v === "object" && v !== null && !Array.isArray(v) ? v as Record<string, unknown> : {};
  const name = typeof o.oidcName === "string" ? cleanText(o.oidcName, 60) : "";
  return {
    development: o.development === true, localAuth: o.localAuth === true, oidc: o.oidc === true,
    oidcName: name || "SSO", microsoft: o.microsoft === true,
  };
}

export type PollStep =
  | { kind: "expired" }
  | { kind: "poll"; path: string; body: { secret: string; handoff?: string } };

export function pendingSignInStep(pending: PendingSignIn, now: number): PollStep {
  if (now > pending.expires) return { kind: "expired" };
  const body = pending.handoff ? { secret: pending.secret, handoff: pending.handoff } : { secret: pending.secret };
  return { kind: "poll", path: `/v1/desktop/login/${encodeURIComponent(pending.id)}/poll`, body };
}

export function signOutQuestion(openTabs: number): string {
  return `End ${openTabs} live ${openTabs === 1 ? "session" : "sessions"} and sign out?`;
}

export function quitQuestion(sessions: number): string {
  const n = Math.max(1, sessions);
  return `End ${n} live ${n === 1 ? "session" : "sessions"} and quit?`;
}

// Expiry times from the server may be seconds, milliseconds or a date text.
export function toMillis(value: unknown): number {
  if (typeof value === "number") return value < 1e12 ? value * 1000 : value;
  if (typeof value === "string") { const t = Date.parse(value); if (!Number.isNaN(t)) return t; }
  return NaN;
}
