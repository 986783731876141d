// Page-wide error reports, the forwarding of the program's stored crash
// reports and the technicians' feedback. Nothing leaves the page unredacted,
// nothing is sent unless the server asks for it, and reporting never fails.

import { API_FAILED, apiRequest } from "./api";
import { invoke, isDesktop } from "./bridge";
import { FRONTEND_VERSION } from "./release";

export type Severity = "error" | "warning";
export type ReportSource = "window_error" | "unhandled_rejection" | "api" | "csp" | "render";

export interface Switches { feedbackLoop: boolean; feedback: boolean }

export interface ReportRecord {
  severity: Severity; message: string; stack: string; name: string; source: ReportSource; route: string;
  version: string; channel: "viewer" | "web"; os: string; breadcrumbs: string[];
}

// What the reporter needs of the page; the page's own parts by default.
export interface ReportDeps {
  post: (path: string, body: unknown) => Promise<unknown>;
  config: () => Promise<unknown>;
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  desktop: () => boolean;
  route: () => string;
  userAgent: () => string;
  random: (bytes: Uint8Array<ArrayBuffer>) => Uint8Array;
}

// Applied in order, each to every match; later rules see the markers of
// earlier ones. The server's access keys begin "vl", a kind letter and "_".
const RULES: [RegExp, string][] = [
  [/\bvl[kst]_[A-Za-z0-9_-]+/gi, "<key>"],
  [/\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*/g, "<jwt>"],
  [/\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+/gi, "$1 <token>"],
  [/(?:\b|(?<=[A-Za-z0-9]_)|(?<=\p{Ll})(?=\p{Lu}))(password|passwd|pwd|secret|token|credential|api[_-]?key|authorization|x-host-secret|enrol(?:l)?ment[_-]?token)\b["']?\s*[:=]\s*(?!<redacted>)("[^"]*"|'[^']*'|[^\s,;&]+)/giu, "$1=<redacted>"],
  [/\b([a-z][a-z0-9+.-]{1,20}:\/\/)[^/\s:@]+:[^@\s/]+@/gi, "$1<user>:<redacted>@"],
  [/(?<![A-Za-z0-9._%+'-])[A-Za-z0-9._%+'-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, "<email>"],
  [/\b([A-Za-z]):\\(Users|Documents and Settings)\\[^\\\s/'"]+(?: [^\\\s/'"]+)+\\/gi, "$1:\\$2\\<user>\\"],
  [/\b([A-Za-z]):\\(Users|Documents and Settings)\\[^\\\s/'"]+/gi, "$1:\\$2\\<user>"],
  [/\\\\(?!<unc>)[^\\\s]+\\[^\\\s]+/g, "\\\\<unc>"],
  [/\/(Users|home)\/[^/\s'"]+(?: [^/\s'"]+)+\//g, "/$1/<user>/"],
  [/\/(Users|home)\/[^/\s'"]+/g, "/$1/<user>"],
  [/\/var\/folders\/[^\s'"]+/g, "/var/folders/<tmp>"],
  [/\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b/g, "<id>"],
  [/\b(?:\d{1,3}\.){3}\d{1,3}\b/g, "<ip>"],
  [/\b(?:[0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b/gi, "<ip>"],
  [/(^|[^0-9a-z:])(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}::(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})?|::[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})(?=$|[^0-9a-z:])/gi, "$1<ip>"],
  [/\b\d{3}[ -]?\d{3}[ -]?\d{3}\b/g, "<code>"],
  [/\b[A-Za-z0-9+_-]{32,}={0,2}/g, "<token>"],
  [/\b[a-z0-9-]+\.(local|lan|corp|internal|home|localdomain)\b/gi, "<host>"],
  [/\?[^\s)'"]*/g, ""],
];

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/g;

function textOf(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

export function redact(value: unknown): string {
  let text = textOf(value).slice(0, 20000).replace(CONTROL, "");
  for (const [pattern, replacement] of RULES) text = text.replace(pattern, replacement);
  return text;
}

const BUILT_IN = new Set(["TypeError", "ReferenceError", "RangeError", "SyntaxError", "URIError", "EvalError"]);

// What a report may say of a failure: a request's status, the first line of a
// built-in error's message (the script's own wording), and nothing else.
export function withheld(error: unknown): string {
  const status = typeof error === "object" && error !== null ? (error as { status?: unknown }).status : undefined;
  if (typeof status === "number") return `request failed with status ${status}`;
  if (error instanceof Error && BUILT_IN.has(error.name)) {
    const line = error.message.split("\n")[0];
    return line.length > 200 ? `${line.slice(0, 199)}…` : line;
  }
  return "(message withheld)";
}

const IDENTIFIER = /^[A-Za-z][A-Za-z0-9]{0,50}$/;
export function plainName(error: unknown, fallback = "Error"): string {
  const name = error instanceof Error ? error.name : "";
  return IDENTIFIER.test(name) ? name : fallback;
}

export function osOf(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes("windows")) return "windows";
  if (/mac os|macintosh/.test(ua) && !/iphone|ipad/.test(ua)) return "macos";
  if (ua.includes("android")) return "android";
  if (/iphone|ipad|ipod/.test(ua)) return "ios";
  if (ua.includes("linux")) return "linux";
  return "unknown";
}

export function reportRoute(path: string): string {
  return /^\/[A-Za-z0-9/_.-]{0,199}$/.test(path) ? redact(path) : "/";
}

// A failing server path without its query, redacted, with its ids masked:
// ids are masked before the redaction would turn a long one into a token.
export function maskedPath(path: string): string {
  const mask = (segments: string[], id: (s: string) => boolean) => segments.map((s, i) => (i > 0 && id(s) ? "[id]" : s));
  const raw = mask(path.split(/[?#]/)[0].split("/"), (s) => /^[0-9a-fA-F]{12,}$/.test(s) || /^\d+$/.test(s));
  return mask(redact(raw.join("/")).split("/"), (s) => s === "<id>").join("/");
}

export function apiFailureMessage(method: string, path: string, status: number): string {
  return `${method} ${maskedPath(path)} answered ${status}`;
}

export function cspMessage(directive: string, blocked: string): string {
  let target = "inline";
  if (/^[a-z][a-z0-9+.-]*:/i.test(blocked)) {
    try {
      const url = new URL(blocked);
      target = url.protocol === "http:" || url.protocol === "https:" || url.protocol === "ws:" || url.protocol === "wss:"
        ? `${url.protocol}//${redact(url.host)}` : redact(blocked.split(/[?#]/)[0]);
    } catch {
      target = redact(blocked.split(/[?#]/)[0]);
    }
  } else if (blocked) {
    target = redact(blocked);
  }
  return `${directive} blocked ${target}`;
}

export const MAX_REPORTS = 10;
export const MAX_BREADCRUMBS = 20;
export const MAX_CRASHES = 20;
const FEEDBACK_LOOP = "/v1/feedback-loop/";

export class Reporter {
  private breadcrumbs: string[] = [];
  private seen = new Set<string>();
  private queued = 0;
  private switches?: Promise<Switches>;

  constructor(private deps: ReportDeps) {}

  feedbackSwitches(): Promise<Switches> {
    this.switches ??= this.deps.config().then((c) => {
      const rec = typeof c === "object" && c !== null ? (c as Record<string, unknown>) : {};
      return { feedbackLoop: rec.feedbackLoop === true, feedback: rec.feedback === true };
    }, () => ({ feedbackLoop: false, feedback: false }));
    return this.switches;
  }

  addBreadcrumb(name: string): void {
    if (!/^[A-Za-z0-9._+-]{1,60}$/.test(name)) return;
    this.breadcrumbs.push(name);
    if (this.breadcrumbs.length > MAX_BREADCRUMBS) this.breadcrumbs.shift();
  }

  // Queues one report; the returned promise settles when it was sent or
  // dropped, and never rejects.
  async reportError(severity: Severity, message: unknown, stack?: unknown, options: { name?: string; source?: ReportSource } = {}): Promise<void> {
    try {
      if (this.queued >= MAX_REPORTS) return;
      const text = redact(message ?? "Unknown error").trim().slice(0, 2000);
      if (!text) return;
      const key = `${severity}\n${text}`;
      if (this.seen.has(key)) return;
      this.seen.add(key);
      this.queued += 1;
      const name = options.name && IDENTIFIER.test(options.name) ? options.name : "Error";
      const record: ReportRecord = {
        severity, message: text, stack: stack == null ? "" : redact(stack).slice(0, 8000), name, source: options.source ?? "window_error",
        route: reportRoute(this.deps.route()), version: FRONTEND_VERSION, channel: this.deps.desktop() ? "viewer" : "web",
        os: osOf(this.deps.userAgent()), breadcrumbs: [...this.breadcrumbs],
      };
      if (!(await this.feedbackSwitches()).feedbackLoop) return;
      await this.deps.post(`${FEEDBACK_LOOP}errors`, record);
    } catch { /* a report that cannot be sent is dropped */ }
  }

  apiFailed(detail: unknown): Promise<void> {
    const d = typeof detail === "object" && detail !== null ? (detail as Record<string, unknown>) : {};
    const status = typeof d.status === "number" ? d.status : 0;
    const path = typeof d.path === "string" ? d.path : "";
    if (status < 500 || path.startsWith(FEEDBACK_LOOP)) return Promise.resolve();
    const method = typeof d.method === "string" && /^[A-Z]{1,10}$/.test(d.method) ? d.method : "GET";
    return this.reportError("warning", apiFailureMessage(method, path, status), undefined, { name: "ApiError", source: "api" });
  }

  async forwardCrashReports(): Promise<void> {
    try {
      if (!this.deps.desktop() || !(await this.feedbackSwitches()).feedbackLoop) return;
      const pending = await this.deps.invoke("crash_reports_pending", {});
      if (!Array.isArray(pending)) return;
      const sent: string[] = [];
      for (const entry of pending.slice(0, MAX_CRASHES)) {
        const rec = typeof entry === "object" && entry !== null ? (entry as Record<string, unknown>) : {};
        if (typeof rec.id !== "string") continue;
        try {
          await this.deps.post(`${FEEDBACK_LOOP}errors`, { crash: rec.summary });
          sent.push(rec.id);
        } catch (e) {
          // The server never takes a report it refused as malformed.
          if (statusOf(e) === 400) { sent.push(rec.id); continue; }
          break;
        }
      }
      if (sent.length > 0) await this.deps.invoke("crash_reports_sent", { ids: sent });
    } catch { /* crash reports stay pending for the next time */ }
  }

  reportId(): string {
    return [...this.deps.random(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, "0")).join("");
  }

  async sendFeedback(category: string, message: string, reportId: string, urgent: boolean): Promise<string | undefined> {
    // The technician's own words leave the page redacted, as every other text does.
    const reply = await this.deps.post(`${FEEDBACK_LOOP}feedback`, {
      category, message: redact(message), route: reportRoute(this.deps.route()), version: FRONTEND_VERSION, reportId,
      severity: urgent && category === "bug" ? "p1" : "normal",
    });
    const ref = typeof reply === "object" && reply !== null ? (reply as { reference?: unknown }).reference : undefined;
    return typeof ref === "string" ? ref : undefined;
  }
}

function statusOf(e: unknown): number | undefined {
  const s = typeof e === "object" && e !== null ? (e as { status?: unknown }).status : undefined;
  return typeof s === "number" ? s : undefined;
}

let page: Reporter | undefined;
let installed = false;

// The page's reporter, made on first use.
function reporter(): Reporter {
  page ??= new Reporter({
    post: (path, body) => apiRequest(path, "POST", body),
    config: () => apiRequest("/auth/config"),
    invoke: (command, args) => invoke(command, args),
    desktop: isDesktop,
    route: () => (typeof window === "undefined" ? "/" : window.location.pathname),
    userAgent: () => (typeof navigator === "undefined" ? "" : navigator.userAgent),
    random: (bytes) => crypto.getRandomValues(bytes),
  });
  return page;
}

export function reportError(severity: Severity, message: unknown, stack?: unknown, options?: { name?: string; source?: ReportSource }): void {
  void reporter().reportError(severity, message, stack, options);
}
export const addBreadcrumb = (name: string) => reporter().addBreadcrumb(name);
export const forwardCrashReports = () => reporter().forwardCrashReports();
export const feedbackSwitches = () => reporter().feedbackSwitches();
export const sendFeedback = (category: string, message: string, reportId: string, urgent: boolean) =>
  reporter().sendFeedback(category, message, reportId, urgent);
export const newReportId = () => reporter().reportId();

export function installErrorReporting(): void {
  if (installed) return;
  installed = true;
  const r = reporter();
  window.addEventListener("error", (e) => {
    if (!e.message && !e.error) return;
    void r.reportError("error", e.error ? withheld(e.error) : e.message, e.error?.stack, { name: plainName(e.error), source: "window_error" });
  });
  window.addEventListener("unhandledrejection", (e) => {
    const reason = e.reason;
    const name = typeof reason === "object" && reason !== null && typeof (reason as { status?: unknown }).status === "number" ? "ApiError"
      : plainName(reason, "UnhandledRejection");
    void r.reportError("error", withheld(reason), reason?.stack, { name, source: "unhandled_rejection" });
  });
  window.addEventListener(API_FAILED, (e) => { void r.apiFailed((e as CustomEvent).detail); });
  document.addEventListener("securitypolicyviolation", (e) => {
    void r.reportError("warning", cspMessage(e.violatedDirective, e.blockedURI), undefined, { name: "CspViolation", source: "csp" });
  });
}
