// The website's account views: the own password change, API tokens for integrations and the
// technician accounts, as texts, limits and readers of the server's answers.
import { cleanText } from "./format";

// Password change.
export const PASSWORD_MIN = 16;
export const PASSWORD_MAX = 256;
export const CHANGE_PASSWORD_QUESTION = "Change your password and sign out on every device? Your active support sessions will end.";
export const PASSWORD_CHANGED_ADDRESS = "/?passwordChanged=1";

// What an authenticator code field keeps of what is typed: its first six digits.
export const codeDigits = (typed: string) => typed.replace(/\D/g, "").slice(0, 6);

// The form's own refusal before anything is sent, or nothing.
export function passwordProblem(next: string, confirm: string): string | undefined {
  return next !== confirm ? "Passwords do not match" : undefined;
}

// API tokens.
export const TOKEN_SCOPES: readonly (readonly [string, string])[] = [
  ["inventory.read", "Read client and device inventory"],
  ["sessions.read", "Read support session history"],
  ["audit.read", "Read client audit events"],
  ["enrollments.create", "Create single-use Host enrollment tokens"],
];
export const ENROLLMENT_SCOPE = "enrollments.create";
export const DEFAULT_SCOPES: readonly string[] = ["inventory.read"];

export const HOST_PERMISSIONS: readonly (readonly [number, string])[] = [
  [1, "View"], [2, "Control"], [4, "Read clipboard"], [8, "Write clipboard"], [16, "Download files"], [32, "Upload files"],
  [64, "Elevated control"],
];
export const VIEW_PERMISSION = 1;
export const ALL_PERMISSIONS = 127;

export const TOKEN_DAYS = [7, 30, 90] as const;
export const DEFAULT_TOKEN_DAYS = 30;
export const TOKEN_NAME_MAX = 120;

// The mask with `bit` switched; View stays on whatever is asked.
export function togglePermission(mask: number, bit: number): number {
  return ((mask ^ bit) | VIEW_PERMISSION) & ALL_PERMISSIONS;
}

// Each of `values` once: `value` added when `on`, removed otherwise, in the order of `order`.
export function toggled(values: readonly string[], value: string, on: boolean, order: readonly string[] = []): string[] {
  const set = new Set(values);
  if (on) set.add(value); else set.delete(value);
  const rank = (v: string) => { const i = order.indexOf(v); return i < 0 ? order.length : i; };
  return [...set].sort((a, b) => rank(a) - rank(b));
}

export interface TokenForm {
  busy: boolean; name: string; scopes: readonly string[]; clientIds: readonly string[]; shown: boolean;
}
export function canCreateToken(f: TokenForm): boolean {
  return !f.busy && !f.shown && f.name.trim() !== "" && f.scopes.length > 0 && f.clientIds.length > 0;
}

export function tokenBody(name: string, scopes: readonly string[], clientIds: readonly string[], permissions: number, days: number) {
  return { name: name.trim(), scopes: [...scopes], clientIds: [...clientIds], permissions, days };
}

export interface ApiToken {
  id: string; name: string; scopes: string[]; clientIds: string[]; expires: string | number | null;
  lastUsed: string | number | null; createdByName: string | null; legacy: boolean; creatorValid: boolean;
}

const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const when = (v: unknown) => (typeof v === "string" || (typeof v === "number" && Number.isFinite(v)) ? v : null);

// The tokens as the server lists them: entries without a text id and name are left out, and
// anything else unreadable counts as absent (a creator not known to be valid is not).
export function readTokens(value: unknown): ApiToken[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((t) => {
    if (typeof t !== "object" || t === null) return [];
    const r = t as Record<string, unknown>;
    if (typeof r.id !== "string" || typeof r.name !== "string") return [];
    return [{
      id: r.id, name: r.name, scopes: texts(r.scopes), clientIds: texts(r.clientIds), expires: when(r.expires),
      lastUsed: when(r.lastUsed), createdByName: typeof r.createdByName === "string" && r.createdByName ? r.createdByName : null,
      legacy: r.legacy === true, creatorValid: r.creatorValid !== false,
    }];
  });
}

export const LEGACY_TOKEN = "Legacy token — replace with a scoped token";
export const CREATOR_INVALID = "Creator no longer valid — this token is rejected. Create a replacement and revoke it.";

export function tokenScopesText(t: ApiToken): string {
  return t.legacy ? LEGACY_TOKEN : t.scopes.map((s) => cleanText(s)).join(", ");
}

// The clients, expiry, last use and creator line of a token.
export function tokenDetails(t: ApiToken, clientName: (id: string) => string | undefined, date: (v: string | number) => string): string {
  const clients = t.clientIds.map((id) => { const n = clientName(id); return n ? cleanText(n) : "Removed client"; }).join(", ");
  let text = `${clients} · Expires ${t.expires === null ? "never" : date(t.expires)}`;
  if (t.lastUsed !== null) text += ` · Last used ${date(t.lastUsed)}`;
  if (t.createdByName) text += ` · Created by ${cleanText(t.createdByName)}`;
  return text;
}

export const revokeTokenQuestion = (name: string) =>
  `Revoke ${cleanText(name)}? Its next API request will be rejected. Existing enrolled Hosts keep their enrollment.`;

// Technician accounts.
export const TECHNICIAN_NAME_MAX = 120;
export const USERNAME_MIN = 3;
export const USERNAME_MAX = 120;
export const OWN_ACCESS_TITLE = "Ask another administrator to change your own access";
export const OWN_ROLE_TITLE = "Ask another administrator to change your own role";

export interface Technician {
  id: string; name: string; username: string; isAdmin: boolean; enabled: boolean; mfaConfirmed: boolean;
  lastSignin: string | number | null;
}

export function readTechnicians(value: unknown): Technician[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((t) => {
    if (typeof t !== "object" || t === null) return [];
    const r = t as Record<string, unknown>;
    if (typeof r.id !== "string" || typeof r.username !== "string") return [];
    return [{
      id: r.id, name: typeof r.name === "string" ? r.name : r.username, username: r.username, isAdmin: r.isAdmin === true,
      enabled: r.enabled !== false, mfaConfirmed: r.mfaConfirmed === true, lastSignin: when(r.lastSignin),
    }];
  });
}

export function inviteReady(busy: boolean, linkShown: boolean, name: string, username: string): boolean {
  const n = name.trim().length, u = username.trim().length;
  return !busy && !linkShown && n >= 1 && n <= TECHNICIAN_NAME_MAX && u >= USERNAME_MIN && u <= USERNAME_MAX;
}

export const roleText = (t: Technician) => (t.isAdmin ? "Administrator" : "Technician");
export const statusText = (t: Technician) => (!t.enabled ? "Disabled" : !t.mfaConfirmed ? "Setup required" : "Active");
export const lastSigninText = (t: Technician, date: (v: string | number) => string) => (t.lastSignin === null ? "Not yet" : date(t.lastSignin));

export const setupLink = (origin: string, token: string) => `${origin}/#activate=${token}`;
export const setupLinkHeading = (username: string) => `Setup link for ${cleanText(username)}`;
export const setupLinkText = (date: string) =>
  `Provide this link directly to the verified technician. It can be used once and expires ${date}. It is never shown again once you confirm you have saved it.`;

const ADMIN_LOSS = " Deployment keys and API tokens they created stop working, and need replacing.";
const REVOKED = "? Existing sign-ins will be revoked.";

// The question before a change of access, and the body and notice that follow it.
export function accessQuestion(t: Technician): string {
  return `${t.enabled ? "Disable" : "Enable"} ${cleanText(t.name)}${REVOKED}${t.enabled && t.isAdmin ? ADMIN_LOSS : ""}`;
}
export const accessBody = (t: Technician) => ({ isAdmin: t.isAdmin, enabled: !t.enabled });
export const ACCESS_UPDATED = "Account access updated.";

export function roleQuestion(t: Technician): string {
  return `Make ${cleanText(t.name)} ${t.isAdmin ? "a technician" : "an administrator"}${REVOKED}${t.isAdmin ? ADMIN_LOSS : ""}`;
}
export const roleBody = (t: Technician) => ({ isAdmin: !t.isAdmin, enabled: t.enabled });
export const ROLE_UPDATED = "Account role updated.";

export const recoverQuestion = (t: Technician) =>
  `Recover ${cleanText(t.name)}'s account? Their password and sign-ins will stop working. You must provide the new setup link directly to them.`;

// A new token and a setup link are shown until the person confirms saving them, even when the
// panel is closed and opened again within the page.
export interface ShownToken { token: string; expires: string | number | null }
export interface ShownSetupLink { username: string; link: string; expires: string | number | null }
export const kept: { token: ShownToken | null; setupLink: ShownSetupLink | null } = { token: null, setupLink: null };
