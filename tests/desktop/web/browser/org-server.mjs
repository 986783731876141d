// A stand-in for the organisation's server for the console views whose workspace the development
// server cannot make yet (five PCs of two clients with inventories, a Mac, a pending enrolment)
// and for launches and sessions without real Hosts: the console's API with the paths, methods and
// bodies the front-end uses, strict about their shapes. Loopback only, port 0, HTTPS with the
// certificate it is given, as the desktop program talks to nothing else. The website, its
// sign-in, approvals, step-up, renames and revokes are the development server's.
import { createServer as createTlsServer } from "node:https";
import { randomBytes } from "node:crypto";

const now = () => Math.floor(Date.now() / 1000);

function approvalCode() {
  const letters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  const bytes = randomBytes(10);
  const head = [...bytes.subarray(0, 5)].map((b) => letters[b % letters.length]).join("");
  const tail = [...bytes.subarray(5)].map((b) => String(b % 10)).join("");
  return `${head}-${tail}`;
}

function workspace() {
  const t = now();
  return {
    clients: [
      { id: "c-acme", name: "Acme Dental", mode: "Unattended" },
      { id: "c-birch", name: "Birch Legal", mode: "AskFirst" },
    ],
    hosts: [
      { id: "h-0000front", name: "FRONT-DESK", clientId: "c-acme", online: true, installed: true, lastSeen: t, hostVersion: "0.49.4",
        publicKey: "host-key-front", capabilities: ["rename"], screens: [{}, {}], encoder: "x264",
        windowsSessions: [{ id: "2", epoch: "e2", name: "ACME\\jsmith (session 2)" }],
        inventory: { updatedAt: t, data: { collectedAt: t, uptimeSeconds: 7200, os: { edition: "Windows 11 Pro", version: "23H2" }, rebootPending: true } } },
      { id: "h-00000lab1", name: "LAB-01", clientId: "c-acme", online: false, installed: true, lastSeen: t - 9 * 86400, hostVersion: "0.12.3", behind: true },
      { id: "0000000000000000000000000000beef", name: "RECEPTION", displayName: "Reception", clientId: "c-birch", online: true, installed: true, lastSeen: t, capabilities: ["rename"],
        windowsSessions: [{ id: "1", epoch: "e1", name: "amy" }] },
      { id: "h-macstudio1", name: "=MAC-STUDIO", platform: "mac", clientId: "c-birch", online: true, installed: true, lastSeen: t, hostVersion: "0.49.4",
        inventory: { updatedAt: t, data: { os: { version: "14.5" }, permissions: { screenRecording: "denied", accessibility: "granted" } } } },
      { id: "h-pending001", name: "NEW-PC", pendingEnrollment: true, installed: true, online: true, lastSeen: t,
        replaces: { name: "OLD-PC", reason: "tpm" } },
    ],
    sessions: [{ id: "s-old", hostId: "h-0000front", technicianName: "Ada", created: t - 3600, state: "ended", reconnectable: true }],
  };
}

export async function startOrgServer({ tls }) {
  const state = {
    actor: { id: "t-ada", name: "Ada Lovelace", tenantId: "acme", isAdmin: true },
    tokens: new Set(),
    logins: new Map(), // id → { secret, code, approved }
    ws: workspace(),
    alerts: { alerts: [{ id: "a1", kind: "approval", title: "A Viewer waits for approval", detail: "LAPTOP-ADA", read: false, lastFiredAt: now(), link: { type: "approvals" } }], unread: 1, more: 0 },
    favourites: new Set(),
    requests: [], // every API call: { method, path, body }
    connects: [], // bodies of POST /v1/remote/sessions
    failHosts: 0, // answer this many host list requests with a malformed record
    failClients: 0, // answer this many client list requests with a server error
  };

  const json = (res, status, value, headers = {}) => {
    res.writeHead(status, { "Content-Type": "application/json", ...headers });
    res.end(value === undefined ? "" : JSON.stringify(value));
  };
  const refuse = (res, status, message) => json(res, status, { message });

  const signedIn = (req) => {
    const auth = req.headers.authorization ?? "";
    return auth.startsWith("Bearer ") && state.tokens.has(auth.slice(7));
  };

  const exact = (body, keys) =>
    body && typeof body === "object" && !Array.isArray(body) && Object.keys(body).sort().join() === [...keys].sort().join();

  async function api(req, res, path, body) {
    const m = req.method;
    const route = `${m} ${path.split("?")[0]}`;
    const q = new URL(path, "http://x").searchParams;

    if (route === "GET /auth/config") return json(res, 200, { development: false, localAuth: true, oidc: false, microsoft: true });
    // The desktop program's own sign-in start and poll.
    if (route === "POST /v1/desktop/login") {
      const id = randomBytes(32).toString("hex");
      const login = { secret: randomBytes(8).toString("hex"), code: approvalCode(), approved: false };
      state.logins.set(id, login);
      return json(res, 200, { id, secret: login.secret, expires: now() + 600, approvalCode: login.code });
    }
    let mm = /^POST \/v1\/desktop\/login\/([0-9a-f]+)\/poll$/.exec(route);
    if (mm) {
      const login = state.logins.get(mm[1]);
      if (!login || !exact(body, ["secret"]) || body.secret !== login.secret) return refuse(res, 404, "No such sign-in");
      if (!login.approved) return json(res, 200, {});
      const token = randomBytes(32).toString("hex");
      state.tokens.add(token);
      return json(res, 200, { actor: state.actor, token });
    }
    if (!signedIn(req)) return refuse(res, 401, "Sign in to continue");
    if (route === "GET /v1/me") return json(res, 200, state.actor);
    if (route === "POST /v1/identity/logout") { state.loggedOut = (state.loggedOut ?? 0) + 1; return json(res, 200, {}); }
    if (route === "GET /v1/clients") {
      if (state.failClients > 0) { state.failClients--; return refuse(res, 500, "The server had a problem"); }
      return json(res, 200, state.ws.clients);
    }
    if (route === "GET /v1/remote/hosts") {
      if (state.failHosts > 0) { state.failHosts--; return json(res, 200, [{ id: "bad", name: "BAD", windowsSessions: "broken" }]); }
      if (q.has("sort")) return json(res, 200, [...state.ws.hosts].reverse()); // the server's own order
      if (q.get("recent") === "online") return json(res, 200, state.ws.hosts.filter((h) => h.online));
      return json(res, 200, state.ws.hosts);
    }
    if (route === "GET /v1/remote/sessions") return json(res, 200, state.ws.sessions);
    if (route === "GET /v1/remote/favourites") return json(res, 200, [...state.favourites]);
    mm = /^(PUT|DELETE) \/v1\/remote\/favourites\/([^/]+)$/.exec(route);
    if (mm) { if (mm[1] === "PUT") state.favourites.add(decodeURIComponent(mm[2])); else state.favourites.delete(decodeURIComponent(mm[2])); return json(res, 200, {}); }
    if (route === "GET /v1/remote/recent") return json(res, 200, ["h-0000front"]);
    if (route === "GET /v1/remote/alerts") return json(res, 200, state.alerts);
    if (route === "GET /v1/remote/search/users") {
      const text = (q.get("q") ?? "").toLowerCase();
      return json(res, 200, text === "jsmith" ? [{ hostId: "h-0000front", rank: 1, match: "Exact", user: "jsmith", loggedIn: true }] : []);
    }
    if (route === "POST /v1/remote/sessions") {
      const keys = ["hostId", "code", "pcPassword", "reason", "permissions", "viewerKey", "windowsTarget"];
      if (!exact(body, keys) || typeof body.reason !== "string" || !body.reason || typeof body.viewerKey !== "string") {
        return refuse(res, 400, "Malformed session request");
      }
      if ((body.hostId === null) === (body.code === null)) return refuse(res, 400, "Give a host or a code");
      state.connects.push(body);
      const id = `srv-${state.connects.length}`;
      return json(res, 200, { session: { id, hostId: body.hostId, grant: `grant-for-${body.hostId ?? body.code}`, permissions: "View,Input" },
        issuerKey: "issuer-key", ticket: `ticket-${id}` });
    }
    mm = /^POST \/v1\/remote\/sessions\/([^/]+)\/end$/.exec(route);
    if (mm) return json(res, 200, {});
    return refuse(res, 404, "No such API endpoint");
  }

  const handler = async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString("utf8");
    const path = req.url ?? "/";
    if (req.headers["x-tarnis"] !== "1") return refuse(res, 400, "Missing X-Tarnis header");
    let body;
    try { body = text ? JSON.parse(text) : undefined; } catch { return refuse(res, 400, "Body is not JSON"); }
    state.requests.push({ method: req.method, path, body });
    return api(req, res, path, body);
  };
  const server = createTlsServer(tls, handler);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const origin = `https://127.0.0.1:${server.address().port}`;
  return { origin, state, close: () => new Promise((r) => { server.close(r); server.closeAllConnections(); }) };
}
