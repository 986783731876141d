// The desktop program's side for browser tests: the app origin served from the
// built assets under the program's content-security policy, the shell's
// initialisation script, and command calls relayed to a dispatcher that checks
// the calling window's label (set here, out of band, never by the page)
// against the permission table before it answers.
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { mkdirSync } from "node:fs";
import { readAsset } from "./org-server.mjs";

const require = createRequire(new URL("../../../../desktop/web/package.json", import.meta.url));
export const { chromium } = require("playwright-core");

export const ROOT = fileURLToPath(new URL("../../../../", import.meta.url));
export const DIST = `${ROOT}desktop/web/dist`;
export const SHOTS = process.env.VELMORA_SCREENSHOTS ?? `${ROOT}build/web-screenshots`;
mkdirSync(SHOTS, { recursive: true });

export const APP = "http://velmora.localhost";
export const IPC = "http://ipc.localhost";

// The program's policy, as the asset provider sends it with every HTML page.
export const DESKTOP_POLICY = [
  "default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'", "img-src 'self' data: blob:",
  "media-src 'self' recording: http://recording.localhost", "connect-src ipc: http://ipc.localhost",
  "object-src 'none'", "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'",
].join("; ");

// What the shell injects before any page script runs.
const INIT = `
Object.freeze(Object.prototype);
(() => {
  const listeners = new Map();
  const invoke = async (cmd, args) => {
    const reply = await fetch(${JSON.stringify(IPC)} + "/" + encodeURIComponent(cmd), {
      method: "POST", headers: { "Content-Type": "text/plain" }, body: JSON.stringify(args === undefined ? {} : args),
    });
    const text = await reply.text();
    if (!reply.ok) throw new Error(text);
    return text === "" ? null : JSON.parse(text);
  };
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  };
  const deliver = (event, payload) => {
    for (const handler of listeners.get(event) || []) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__VELMORA__", {
    value: Object.freeze({ invoke, listen, deliver }), writable: false, configurable: false,
  });
})();
`;

// Which window may call which command: "main" all of them; session windows
// the calls about their own session; chat windows only the chat's.
const SESSION_COMMANDS = new Set(["configuration", "api_request", "end_session", "dock_session", "send_command", "webview:set_webview_zoom"]);
const CHAT_COMMANDS = new Set(["configuration", "chat_send", "chat_poll", "webview:set_webview_zoom"]);

export function permitted(label, command) {
  if (label === "main") return true;
  if (/^session-./.test(label)) return SESSION_COMMANDS.has(command);
  if (/^chat-./.test(label)) return CHAT_COMMANDS.has(command);
  return false;
}

// The native side of the commands the console uses, against the organisation's server.
export function nativeSide(org) {
  const native = {
    server: "", token: null, calls: [], launches: [], connectLink: null, connected: [], opened: [], zoom: [],
    config: { mode: "viewer", development: false, sessionBar: false, shareScreen: true },
  };
  const serverCall = async (path, method, body) => {
    const r = await fetch(native.server + path, {
      method, headers: { "Content-Type": "application/json", "X-Tarnis": "1", ...(native.token ? { Authorization: `Bearer ${native.token}` } : {}) },
      body: body === null || body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    const value = text ? JSON.parse(text) : null;
    if (r.status === 401) { native.token = null; throw "AUTH_REQUIRED: This Viewer was signed out or its approval expired. Sign in again."; }
    if (!r.ok) throw `API_ERROR:${r.status}:${value?.message ?? `Request failed (${r.status})`}`;
    return value;
  };
  const commands = {
    configuration: () => ({ server: native.server, ...native.config }),
    set_server: ({ server }) => {
      if (typeof server !== "string") throw "invalid args `server` for command `set_server`: expected a string";
      const url = new URL(server.replace(/\/+$/, ""));
      if (url.origin !== org.origin) throw "That is not a Velmora server";
      native.server = url.origin;
      return null;
    },
    begin_login: () => serverCall("/v1/desktop/login", "POST", {}),
    begin_microsoft_login: async () => {
      const { approvalCode: _, ...pending } = await serverCall("/v1/desktop/login/microsoft", "POST", {});
      return pending;
    },
    quit_app: () => { native.quit = true; return null; },
    "webview:set_webview_zoom": ({ value }) => { native.zoom.push(value); return null; },
    api_request: async ({ path, method, body }) => {
      if (typeof path !== "string" || path.includes("..") || path.includes("\\")) throw "Invalid API path";
      const reply = await serverCall(path, method ?? "GET", body);
      // The native side keeps the sign-in token; the page only sees the actor.
      if (/^\/v1\/desktop\/login\/[^/]+\/poll$/.test(path) && reply?.token) {
        native.token = reply.token;
        return { actor: reply.actor };
      }
      return reply;
    },
    identity_key: () => "viewer-public-key",
    seal_pc_password: ({ phrase }) => (phrase ? "sealed-password" : null),
    connect_viewer: ({ grant, issuer, ticket }) => {
      if (typeof grant !== "string" || typeof issuer !== "string" || typeof ticket !== "string") throw "invalid args for command `connect_viewer`";
      native.connected.push({ grant, issuer, ticket });
      return `local-${native.connected.length}`;
    },
    end_session: () => null,
    pop_out_session: ({ id, details, placement }) => {
      if (typeof id !== "string" || typeof details?.name !== "string" || typeof placement?.width !== "number") throw "invalid args for command `pop_out_session`";
      return null;
    },
    dock_session: () => null,
    next_connect: () => { const l = native.connectLink; native.connectLink = null; return l; },
    open_launch: () => native.launches.shift() ?? null,
    confirm_launch: ({ id, accept }) => { if (typeof id !== "string" || typeof accept !== "boolean") throw "invalid args"; return null; },
    check_update: () => native.update ?? null,
    automatic_updates: () => ({ available: false }),
    download_update: () => { native.downloads = (native.downloads ?? 0) + 1; throw "The download was refused: signature does not match"; },
    sign_out: () => { native.token = null; return { stored: native.signOutStored ?? "removed" }; },
    open_website: () => null,
    open_step_up: ({ url }) => { native.opened.push(url); return null; },
    open_approvals: () => null,
  };
  native.dispatch = async (label, command, args) => {
    native.calls.push({ label, command, args });
    if (!permitted(label, command)) throw `Command ${command} not allowed by ACL`;
    const handler = commands[command];
    if (!handler) throw `Command ${command} not found`;
    return handler(args ?? {});
  };
  return native;
}

// The desktop program's windows: each page gets the program's origin, policy
// and bridge; the label of a page is the harness's, never the page's.
export async function desktopContext(browser, native) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 860 } });
  const labels = new Map();
  await context.addInitScript(INIT);
  await context.route(`${APP}/**`, async (route) => {
    const url = new URL(route.request().url());
    const asset = await readAsset(DIST, url.pathname);
    if (!asset) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({
      status: 200, body: asset.body, contentType: asset.type,
      headers: asset.html ? { "Content-Security-Policy": DESKTOP_POLICY } : {},
    });
  });
  await context.route(`${IPC}/**`, async (route) => {
    const req = route.request();
    const cors = { "Access-Control-Allow-Origin": APP, "Access-Control-Allow-Headers": "Content-Type" };
    if (req.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
    const command = decodeURIComponent(new URL(req.url()).pathname.slice(1));
    const label = labels.get(req.frame().page()) ?? "";
    try {
      const value = await native.dispatch(label, command, JSON.parse(req.postData() || "{}"));
      return route.fulfill({ status: 200, headers: cors, contentType: "application/json", body: value === undefined || value === null ? "" : JSON.stringify(value) });
    } catch (error) {
      return route.fulfill({ status: 400, headers: cors, contentType: "text/plain", body: String(error) });
    }
  });
  const open = async (label = "main", query = "") => {
    const page = await context.newPage();
    labels.set(page, label);
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    await page.goto(`${APP}/${query}`);
    const deliver = (event, payload) => page.evaluate(([e, p]) => window.__VELMORA__.deliver(e, p), [event, payload]);
    return { page, deliver, problems };
  };
  return { context, open };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VELMORA_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}
