// Client policies and the organisation's settings: the permission bits, the policy form and which
// of its two updates a save sends, and the readers and checks of the settings panels. The server
// stores and enforces all of it; these only decide what to show and what to send.

export const VIEW = 1;
export const SIGNIN_SCREEN = 128;
// A sign-in screen session that may restart the PC.
export const SIGNIN_RESTART = 256;
export const DEFAULT_ALLOWED = 127;

export const PERMISSIONS = [
  { bit: 1, name: "View", phrase: "screen viewing" },
  { bit: 2, name: "Input", phrase: "keyboard and mouse control" },
  { bit: 4, name: "ClipboardRead", phrase: "clipboard from the remote PC" },
  { bit: 8, name: "ClipboardWrite", phrase: "clipboard to the remote PC" },
  { bit: 16, name: "FilesRead", phrase: "file downloads from the remote PC" },
  { bit: 32, name: "FilesWrite", phrase: "file uploads to the remote PC" },
  { bit: 64, name: "Elevate", phrase: "elevated applications and secure desktop" },
  { bit: 128, name: "SigninScreen", phrase: "the Windows sign-in screen" },
] as const;

// The server's text form (comma-separated names) as a mask; no names at all means View alone.
export function permissionMask(names: unknown): number {
  if (typeof names !== "string") return VIEW;
  const present = new Set(names.split(",").map((n) => n.trim()).filter(Boolean));
  if (present.size === 0) return VIEW;
  return PERMISSIONS.reduce((mask, p) => (present.has(p.name) ? mask | p.bit : mask), 0);
}

// One box changed: View stays set whatever else is ticked.
export function pickPermission(value: number, bit: number, on: boolean): number {
  return ((on ? value | bit : value & ~bit) | VIEW) >>> 0;
}

export interface PermissionBox { bit: number; label: string; checked: boolean; disabled: boolean }

export function permissionBoxes(value: number, allowed = DEFAULT_ALLOWED, verb = "Request"): PermissionBox[] {
  return PERMISSIONS.filter((p) => p.bit !== VIEW && (p.bit !== SIGNIN_SCREEN || (allowed & SIGNIN_SCREEN) !== 0)).map((p) => {
    const inside = (allowed & p.bit) !== 0;
    return {
      bit: p.bit,
      label: `${verb} ${p.phrase}${inside ? "" : " — unavailable for this Host"}`,
      checked: inside && (value & p.bit) !== 0,
      disabled: !inside,
    };
  });
}

export type Mode = "AskFirst" | "Unattended" | "Off";
export type CommandNotice = "auto" | "always" | "never";
export const MODES: Mode[] = ["AskFirst", "Unattended", "Off"];

export interface PolicyForm {
  mode: Mode;
  permissions: number;
  relayOnly: boolean;
  passwordOff: boolean;
  restart: boolean;
  commandsAllowed: boolean;
  commandNotice: CommandNotice;
  shellHistoryAllowed: boolean | null;  // null: the server does not offer it
}

const obj = (v: unknown): Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const text = (v: unknown): string => (typeof v === "string" ? v : "");

export function readMode(v: unknown, fallback: Mode = "AskFirst"): Mode {
  return v === "AskFirst" || v === "Unattended" || v === "Off" ? v : fallback;
}

export function readNotice(v: unknown): CommandNotice {
  return v === "always" || v === "never" ? v : "auto";
}

// The form of an existing client, with the defaults of each member it lacks.
export function policyForm(client: unknown): PolicyForm {
  const c = obj(client);
  return {
    mode: readMode(c.mode),
    permissions: permissionMask(c.permissions),
    relayOnly: c.relayOnly === true,
    passwordOff: c.passwordOff === true,
    restart: c.restartOff !== true,
    commandsAllowed: c.commandsAllowed !== false,
    commandNotice: readNotice(c.commandNotice),
    shellHistoryAllowed: typeof c.shellHistoryAllowed === "boolean" ? c.shellHistoryAllowed : null,
  };
}

// Anything but unattended access takes the sign-in screen away.
export function withMode(form: PolicyForm, mode: Mode): PolicyForm {
  return { ...form, mode, permissions: mode === "Unattended" ? form.permissions : form.permissions & ~SIGNIN_SCREEN };
}

export interface PolicyPc { clientId?: string | null; installed?: boolean; pendingEnrollment?: boolean; pellwin?: boolean; platform?: string | null }

const isMac = (pc: PolicyPc) => /mac/i.test(pc.platform ?? "");

// Offered when the organisation allows it, the client is unattended and it has an installed,
// enrolled Windows PC that is not a run-once one.
export function signinScreenOffered(orgFlag: boolean, mode: Mode, clientId: string, pcs: PolicyPc[]): boolean {
  return orgFlag && mode === "Unattended" &&
    pcs.some((pc) => pc.clientId === clientId && pc.installed === true && !pc.pendingEnrollment && !pc.pellwin && !isMac(pc));
}

export interface Snapshot {
  access: { mode: Mode; permissions: number; relayOnly: boolean; passwordOff: boolean; restart: boolean };
  command: { allowed: boolean; notice: CommandNotice; shellHistory: boolean | null };
}

export function snapshotOf(form: PolicyForm): Snapshot {
  return {
    access: { mode: form.mode, permissions: form.permissions, relayOnly: form.relayOnly, passwordOff: form.passwordOff, restart: form.restart },
    command: { allowed: form.commandsAllowed, notice: form.commandNotice, shellHistory: form.shellHistoryAllowed },
  };
}

export interface CommandBody {
  allowed?: boolean; notice?: CommandNotice; shellHistory?: boolean;
  expected?: { allowed: boolean; notice: CommandNotice; shellHistory?: boolean };
}

export interface SavePlan {
  accessChanged: boolean;
  commandChanged: boolean;
  // The one request a save sends, or none when nothing changed.
  request?: { method: "PUT"; path: string; body: Record<string, unknown> };
  commandBody?: CommandBody;
}

// Which update a save sends: the capabilities (with the command settings inside when they changed
// too) when the access part changed, else the command settings alone.
export function savePlan(clientId: string, form: PolicyForm, snapshot: Snapshot | null,
  { commandsEnabled, signinOffered }: { commandsEnabled: boolean; signinOffered: boolean }): SavePlan {
  const now = snapshotOf(form);
  const accessChanged = !snapshot || JSON.stringify(snapshot.access) !== JSON.stringify(now.access);
  const historyOffered = form.shellHistoryAllowed !== null;
  const historyChanged = historyOffered && (!snapshot || snapshot.command.shellHistory !== form.shellHistoryAllowed);
  const commandChanged = commandsEnabled && (!snapshot || snapshot.command.allowed !== form.commandsAllowed ||
    snapshot.command.notice !== form.commandNotice || historyChanged);
  let commandBody: CommandBody | undefined;
  if (commandChanged) {
    commandBody = {};
    if (!snapshot || snapshot.command.allowed !== form.commandsAllowed) commandBody.allowed = form.commandsAllowed;
    if (!snapshot || snapshot.command.notice !== form.commandNotice) commandBody.notice = form.commandNotice;
    if (historyChanged) commandBody.shellHistory = form.shellHistoryAllowed === true;
    if (snapshot) {
      commandBody.expected = { allowed: snapshot.command.allowed, notice: snapshot.command.notice };
      if (snapshot.command.shellHistory !== null) commandBody.expected.shellHistory = snapshot.command.shellHistory;
    }
  }
  const id = encodeURIComponent(clientId);
  if (accessChanged) {
    const body: Record<string, unknown> = {
      mode: form.mode, permissions: form.permissions | VIEW, relayOnly: form.relayOnly, passwordOff: form.passwordOff, restart: form.restart,
    };
    if (signinOffered) body.signinScreen = (form.permissions & SIGNIN_SCREEN) !== 0;
    if (commandBody) body.commands = commandBody;
    return { accessChanged, commandChanged, commandBody, request: { method: "PUT", path: `/v1/clients/${id}/capabilities`, body } };
  }
  if (commandBody) {
    return { accessChanged, commandChanged, commandBody, request: { method: "PUT", path: `/v1/clients/${id}/commands`, body: { ...commandBody } } };
  }
  return { accessChanged, commandChanged };
}

// The command values a client record carries now.
export function commandValues(client: unknown): Snapshot["command"] {
  const f = policyForm(client);
  return { allowed: f.commandsAllowed, notice: f.commandNotice, shellHistory: f.shellHistoryAllowed };
}

// Whether another administrator changed the command settings since the snapshot.
export function commandsMoved(current: Snapshot["command"], snapshot: Snapshot["command"]): boolean {
  return current.allowed !== snapshot.allowed || current.notice !== snapshot.notice || current.shellHistory !== snapshot.shellHistory;
}

// Whether a returned client carries the command values that were sent.
export function commandsTaken(returned: unknown, sent: CommandBody): boolean {
  const now = commandValues(returned);
  return (sent.allowed === undefined || now.allowed === sent.allowed) &&
    (sent.notice === undefined || now.notice === sent.notice) &&
    (sent.shellHistory === undefined || now.shellHistory === sent.shellHistory);
}

export const COMMANDS_CHANGED_MEANWHILE = "Another administrator changed the command settings meanwhile; check them and save again";
export const ACCESS_ONLY_SAVED = "The access settings were saved. The command settings were not: this server did not take them. Try again.";

export function saveFailureText(error: string, onlyCommands: boolean): string {
  const e = error.replace(/[.\s]+$/, "");
  return onlyCommands ? `The command settings were not saved: ${e}. Try again.` : `The settings were not saved: ${e}. Try again.`;
}

export function isCommandSettingsChanged(error: unknown): boolean {
  const e = error as { code?: unknown; message?: unknown } | null;
  return e?.code === "command_settings_changed" || (typeof e?.message === "string" && /command_settings_changed/.test(e.message));
}

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function notEnrolledHint(n: number): string {
  return n > 0 ? ` ${n} ${n === 1 ? "PC here is" : "PCs here are"} not enrolled yet.` : "";
}

export const MODE_LABEL: Record<Mode, string> = { AskFirst: "Ask first", Unattended: "Unattended", Off: "Remote access off" };

// Emergency stop and removing a client.
export function stopNotice(target: "all" | { name?: string }): string {
  const who = target === "all" ? "all clients" : target.name || "the selected client";
  return `Remote access stopped for ${who}. Resume it from the client's policy when ready.`;
}

export function removeAlert(client: string, pcs: number): string {
  return `${client} and its access policy will be removed.` +
    (pcs > 0 ? ` Its ${plural(pcs, "PC", "PCs")} will be disconnected now and revoked.` : " It has no PCs.") + " This cannot be undone.";
}

export function removedNotice(client: string, revoked: unknown): string {
  const n = typeof revoked === "number" && Number.isInteger(revoked) && revoked > 0 ? revoked : 0;
  if (n === 0) return `${client} was removed.`;
  return `${client} was removed and ${n === 1 ? "1 PC was" : `${n} PCs were`} revoked.`;
}

export const CLIENT_NAME_LIMIT = 120;

// Sign-in screen access.
export interface SigninScreenSettings { enabled: boolean; eligibleClients: number }

const count = (v: unknown) => (typeof v === "number" && Number.isInteger(v) && v > 0 ? v : 0);

export function readSigninScreen(v: unknown): SigninScreenSettings {
  const o = obj(v);
  return { enabled: o.enabled === true, eligibleClients: count(o.eligibleClients) };
}

export function signinScreenStatus(enabled: boolean): string {
  return enabled ? "Sign-in screen access is on. Each session still needs a fresh multi-factor sign-in."
    : "Sign-in screen access is off. It was removed from every client and any open sign-in screen sessions ended.";
}

export const turnBackOnLabel = (n: number) => `Turn back on for the ${plural(n, "client", "clients")} switched off one by one`;
export const turnedBackOnText = (v: unknown) => `Turned on sign-in screen access for ${plural(count(obj(v).count), "client", "clients")}.`;

// An answer that is not an object is not settings at all.
export const UNREADABLE = "The server's answer could not be read.";
export const isObject = (v: unknown) => typeof v === "object" && v !== null && !Array.isArray(v);

// Sign in with Microsoft.
export interface MicrosoftSettings {
  enabled: boolean; source: string; directoryId: string; clientId: string; secretSet: boolean; secretHint: string;
  updatedAt: string; updatedBy: string; redirectUris: string[];
}

export function readMicrosoft(v: unknown): MicrosoftSettings | undefined {
  if (!isObject(v)) return undefined;
  const o = obj(v);
  return {
    enabled: o.enabled === true, source: text(o.source) || "none", directoryId: text(o.directoryId), clientId: text(o.clientId),
    secretSet: o.secretSet === true, secretHint: text(o.secretHint), updatedAt: text(o.updatedAt), updatedBy: text(o.updatedBy),
    redirectUris: Array.isArray(o.redirectUris) ? o.redirectUris.filter((u): u is string => typeof u === "string") : [],
  };
}

export const GUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const GUID_PROBLEM = "The directory (tenant) ID and the application (client) ID are GUIDs, shown on the app registration's Overview.";

export function microsoftProblem(directoryId: string, clientId: string): string | undefined {
  return GUID.test(directoryId.trim()) && GUID.test(clientId.trim()) ? undefined : GUID_PROBLEM;
}

export function microsoftBody(f: { enabled: boolean; directoryId: string; clientId: string; clientSecret: string }) {
  const secret = f.clientSecret.trim();
  return { enabled: f.enabled, directoryId: f.directoryId.trim(), clientId: f.clientId.trim(), clientSecret: secret === "" ? null : secret };
}

export function secretText(set: boolean, hint: string): string {
  return set ? (hint ? `Saved, encrypted (ends ${hint})` : "Saved, encrypted") : "Not set";
}

export function lastChanged(at: string, by: string): string {
  const t = Date.parse(at);
  if (!at || Number.isNaN(t)) return "Not changed yet";
  return `${new Date(t).toLocaleString()}${by ? ` by ${by}` : ""}`;
}

// The AI assistant.
export type Provider = "anthropic" | "openai";
export const PROVIDERS: Record<Provider, { label: string; endpoint: string; model: string }> = {
  anthropic: { label: "Anthropic", endpoint: "https://api.anthropic.com", model: "claude-sonnet-4-5" },
  openai: { label: "OpenAI-compatible", endpoint: "https://api.openai.com/v1", model: "" },
};

export interface AiSettings {
  enabled: boolean; provider: Provider; model: string; endpoint: string; includeChat: boolean; keySet: boolean; keyHint: string;
  updatedAt: string; updatedBy: string;
}

export function readAi(v: unknown): AiSettings | undefined {
  if (!isObject(v)) return undefined;
  const o = obj(v);
  return {
    enabled: o.enabled === true, provider: o.provider === "openai" ? "openai" : "anthropic", model: text(o.model), endpoint: text(o.endpoint),
    includeChat: o.includeChat === true, keySet: o.keySet === true, keyHint: text(o.keyHint), updatedAt: text(o.updatedAt), updatedBy: text(o.updatedBy),
  };
}

export interface AiForm { enabled: boolean; provider: Provider; model: string; endpoint: string; includeChat: boolean; apiKey: string }

// The edit form: the endpoint is left empty when it is the provider's own.
export function aiForm(s: AiSettings): AiForm {
  const endpoint = trimSlashes(s.endpoint) === trimSlashes(PROVIDERS[s.provider].endpoint) ? "" : s.endpoint;
  return { enabled: s.enabled || !s.keySet, provider: s.provider, model: s.model, endpoint, includeChat: s.includeChat, apiKey: "" };
}

// A model that was the old provider's default becomes the new provider's.
export function switchProvider(f: AiForm, provider: Provider): AiForm {
  const model = f.model === PROVIDERS[f.provider].model ? PROVIDERS[provider].model : f.model;
  return { ...f, provider, model };
}

const trimSlashes = (s: string) => s.trim().replace(/\/+$/, "");
const effectiveEndpoint = (provider: Provider, endpoint: string) => trimSlashes(endpoint) || trimSlashes(PROVIDERS[provider].endpoint);

// Whether the saved key still goes with the form: the provider and the endpoint are as saved.
export function keyStillFits(f: AiForm, saved: AiSettings): boolean {
  return f.provider === saved.provider && effectiveEndpoint(f.provider, f.endpoint) === effectiveEndpoint(saved.provider, saved.endpoint);
}

export const MODEL = /^[A-Za-z0-9._:/-]{1,100}$/;

export function aiProblem(f: AiForm, saved: AiSettings, saving: boolean): string | undefined {
  const model = f.model.trim();
  if (f.provider === "openai" && model === "") return "Name the model the OpenAI-compatible provider should use.";
  if (model !== "" && !MODEL.test(model)) return "The model name is 1 to 100 letters, digits and . _ : / -";
  const endpoint = f.endpoint.trim();
  if (endpoint !== "") {
    let url: URL;
    try { url = new URL(endpoint); } catch { return "The endpoint is an https:// address."; }
    if (url.protocol !== "https:" || url.username || url.password || url.search || url.hash || /[?#]/.test(endpoint))
      return "The endpoint is an https:// address with no user name, password, query or fragment.";
  }
  if (saving && f.apiKey.trim() === "" && saved.keySet && !keyStillFits(f, saved))
    return "Enter the API key again when you change the provider or the endpoint.";
  return undefined;
}

export function aiBody(f: AiForm) {
  const endpoint = f.endpoint.trim(), key = f.apiKey.trim();
  return { enabled: f.enabled, provider: f.provider, model: f.model.trim(), endpoint: endpoint === "" ? null : endpoint, includeChat: f.includeChat, apiKey: key === "" ? null : key };
}

export function aiKeyPlaceholder(f: AiForm, saved: AiSettings): string {
  return saved.keySet && keyStillFits(f, saved) && f.provider === saved.provider ? "Leave empty to keep the saved key" : "Paste the API key";
}

// PCs out of contact.
export interface OutOfContactPc { id: string; name: string; client: string; integrated: boolean; lastSeen: string }
export interface HostCleanup {
  enabled: boolean; days: number; minDays: number; maxDays: number; alertDays: number | null; unattendedAlertDays: number; maxAlertDays: number;
  outOfContact: OutOfContactPc[];
}

const whole = (v: unknown, fallback: number) => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : fallback);

export function readHostCleanup(v: unknown): HostCleanup | undefined {
  if (!isObject(v)) return undefined;
  const o = obj(v);
  const minDays = whole(o.minDays, 7);
  const maxDays = Math.max(minDays, whole(o.maxDays, 365));
  const pcs = Array.isArray(o.outOfContact) ? o.outOfContact : [];
  return {
    enabled: o.enabled === true, days: whole(o.days, minDays), minDays, maxDays,
    alertDays: typeof o.alertDays === "number" && Number.isInteger(o.alertDays) && o.alertDays >= 0 ? o.alertDays : null,
    unattendedAlertDays: whole(o.unattendedAlertDays, 0), maxAlertDays: whole(o.maxAlertDays, 365),
    outOfContact: pcs.filter((p) => isObject(p) && typeof obj(p).id === "string" && obj(p).id !== "").map((p) => {
      const x = obj(p);
      return { id: text(x.id), name: text(x.name) || text(x.id), client: text(x.client), integrated: x.integrated === true, lastSeen: text(x.lastSeen) };
    }),
  };
}

// A count typed into a field: digits only, within its bounds.
export function daysValue(typed: string, min: number, max: number): number | undefined {
  if (!/^\d{1,6}$/.test(typed.trim())) return undefined;
  const n = Number(typed.trim());
  return n >= min && n <= max ? n : undefined;
}

export interface CleanupForm { enabled: boolean; days: string; unattendedAlertDays: string; alertDays: string }

// The body a save sends, or nothing while a value is not valid.
export function cleanupBody(f: CleanupForm, s: HostCleanup): Record<string, unknown> | undefined {
  const days = daysValue(f.days, s.minDays, s.maxDays);
  if (f.enabled && days === undefined) return undefined;
  const body: Record<string, unknown> = { enabled: f.enabled, days: days ?? s.days };
  if (s.alertDays !== null) {
    const unattended = daysValue(f.unattendedAlertDays, 0, s.maxAlertDays), every = daysValue(f.alertDays, 0, s.maxAlertDays);
    if (unattended === undefined || every === undefined) return undefined;
    body.unattendedAlertDays = unattended; body.alertDays = every;
  }
  return body;
}

export function cleanupStatus(enabled: boolean, days: number): string {
  return enabled ? `PCs out of contact for ${days} days now leave All devices.` : "PCs out of contact now stay in All devices.";
}

export const revokedText = (name: string) => `${name} is revoked. It must be reinstalled or re-enrolled to be supported again.`;

// A sign-in screen session from the device details.
export type SigninScreenPlace = "hidden" | "off" | "offered";

export function signinScreenPlace(pc: { signinScreenAllowed?: unknown; capabilities?: unknown }): SigninScreenPlace {
  if (Array.isArray(pc.capabilities) && pc.capabilities.includes("signinScreenOff")) return "off";
  return pc.signinScreenAllowed === true ? "offered" : "hidden";
}

// View, Input and the sign-in screen, and the restart a PC that allows it may take.
export function signinScreenPermissions(restartAllowed: unknown): number {
  return 1 | 2 | SIGNIN_SCREEN | (restartAllowed === true ? SIGNIN_RESTART : 0);
}

export function signinScreenBody(hostId: string, restartAllowed: unknown, viewerKey: string) {
  return { hostId, code: null, reason: "Sign-in screen", permissions: signinScreenPermissions(restartAllowed), viewerKey, windowsTarget: null };
}

export function signinScreenFailure(error: unknown, text: string): string {
  const status = (error as { status?: unknown } | null)?.status;
  if (status === 429) return "Too many sign-in screen sessions with this PC in the last hour. Wait, then try again.";
  if (status === 409) return "Sign-in screen access works on unattended clients only in this version.";
  return text;
}
