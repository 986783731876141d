// The desktop program's side for browser tests. The app's address is routed to
// velmora-web-bridge, the program's own command plane without its webview: it
// serves the pages from the asset provider under the program's policy, hands
// out the program's initialisation script, and runs every command call through
// the channel check, the permission table, the argument reader and the
// dispatcher. The calling window's label is set here, out of band, never by the
// page. Calls the C++ side has no handler for yet are answered by the stand-ins
// below, after the C++ side allowed them and read their arguments.
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { createHmac, randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(new URL("../../../../desktop/web/package.json", import.meta.url));
export const { chromium } = require("playwright-core");

export const ROOT = fileURLToPath(new URL("../../../../", import.meta.url));
// The built front-end the pages come from (VELMORA_WEB_DIST names a bundle built elsewhere).
export const DIST = process.env.VELMORA_WEB_DIST ?? `${ROOT}desktop/web/dist`;
export const SHOTS = process.env.VELMORA_SCREENSHOTS ?? `${ROOT}build/web-screenshots`;
export const BRIDGE = process.env.VELMORA_WEB_BRIDGE ?? `${ROOT}build/tools/webbridge/velmora-web-bridge`;
export const DEVSERVER = process.env.VELMORA_DEVSERVER ?? `${ROOT}build/tools/devserver/velmora-devserver`;
// The installed Host's status pipe server of the tests, beside the bridge it starts.
export const STATUS_HOST = `${BRIDGE.slice(0, BRIDGE.lastIndexOf("/") + 1)}velmora-test-status-host`;
// The tests' setup program, which only records how it was started (VELMORA_TEST_SETUP_RECORD).
export const TEST_SETUP = process.env.VELMORA_TEST_SETUP ?? `${BRIDGE.slice(0, BRIDGE.lastIndexOf("/"))}/../../tests/velmora-test-setup`;
mkdirSync(SHOTS, { recursive: true });

export const APP = "http://velmora.localhost";

// A certification authority for this run: the organisation's server speaks
// HTTPS with its certificate, and the C++ side trusts it as its only extra root.
export function makeTestCa() {
  const dir = mkdtempSync(join(tmpdir(), "velmora-web-ca-"));
  execFileSync("bash", [`${ROOT}tools/devserver/make-test-ca.sh`, dir]);
  return {
    dir, ca: `${dir}/ca.pem`,
    tls: { cert: readFileSync(`${dir}/server.pem`), key: readFileSync(`${dir}/server.key`) },
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

// The website's technician on the development server: username, password and the authenticator
// code of this moment (RFC 6238: HMAC-SHA-1 of the 30-second step, six digits).
export const WEBSITE_USER = { username: "ada", password: "correct horse battery staple" };
export function authenticatorCode(key, at = Date.now()) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 30_000)));
  const mac = createHmac("sha1", key).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}

// The development server with its test hooks and the built front-end as its website, on a free
// loopback port with the run's certificate (and, with `trustFolder`, its development-trust.json there;
// with `viewerRelease`, a signed setup program, published as its Viewer release with the run's own
// release key, which that file then names), with Host accounts `hostId` and `moreHosts` (the PCs
// the console lists) and the website's technician. `otherHosts` are Host accounts of other
// organisations ({tenantId, hostId}), which only launch links reach. `lines` keeps the request
// lines it prints ("GET /v1/remote/hosts 200"); `hook` posts to a test route; `heartbeat` and
// `inventory` report as a Host, which shows it online and under its machine name.
export async function startDevServer(ca, { hostId = "host-1", moreHosts = [], otherHosts = [], trustFolder, viewerRelease, pellwinRelease } = {}) {
  const accounts = join(ca.dir, `accounts-${randomBytes(4).toString("hex")}.json`);
  const tenants = new Map([...[hostId, ...moreHosts].map((id) => [id, "tenant-1"]), ...otherHosts.map((h) => [h.hostId, h.tenantId])]);
  const secrets = new Map([...tenants.keys()].map((id) => [id, randomBytes(32).toString("hex")]));
  const authenticatorKey = randomBytes(20);
  writeFileSync(accounts, JSON.stringify({
    hosts: [...secrets].map(([id, secret]) => ({ tenantId: tenants.get(id), hostId: id, secret })),
    technicians: [{ ...WEBSITE_USER, authenticatorKey: authenticatorKey.toString("hex") }],
  }));
  const child = spawn(DEVSERVER, ["--listen", "127.0.0.1:0", "--certificate", `${ca.dir}/server.pem`, "--key",
    `${ca.dir}/server.key`, "--accounts", accounts, "--website", DIST, "--test-hooks",
    ...(trustFolder ? ["--trust-folder", trustFolder] : []), ...(viewerRelease ? ["--viewer-release", viewerRelease] : []),
    ...(pellwinRelease ? ["--pellwin-release", pellwinRelease] : [])],
  { stdio: ["ignore", "pipe", "inherit"] });
  const lines = [];
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const origin = await new Promise((resolve, reject) => {
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`velmora-devserver ended (${code})`)));
    createInterface({ input: child.stdout }).on("line", (line) => {
      const started = /^Velmora development server on (https:\/\/\S+?)\/$/.exec(line);
      if (started) resolve(started[1]);
      else lines.push(line);
    });
  });
  const call = (method, path, body, headers = {}) => new Promise((resolve, reject) => {
    const text = body === undefined ? "" : JSON.stringify(body);
    const req = httpsRequest(`${origin}${path}`, { method, ca: readFileSync(ca.ca),
      headers: { ...(text ? { "Content-Type": "application/json" } : {}), ...headers } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString("utf8") }));
    });
    req.on("error", reject);
    req.end(text);
  });
  const hook = async (path, body = {}) => {
    const reply = await call("POST", path, body);
    if (reply.status !== 200) throw new Error(`${path}: ${reply.status} ${reply.body}`);
    return JSON.parse(reply.body);
  };
  const asHost = async (id, tail, body) => {
    const reply = await call("POST", `/v1/remote/hosts/${id}/${tail}`, body, { "X-Tenant-Id": tenants.get(id), "X-Host-Secret": secrets.get(id) });
    if (reply.status !== 200) throw new Error(`${tail} of ${id}: ${reply.status} ${reply.body}`);
    return reply.body ? JSON.parse(reply.body) : undefined;
  };
  // Gives the heartbeat's answer, with what the server had for the Host.
  const heartbeat = (id = hostId, { capabilities = ["resume"], windowsSessions = [] } = {}) => asHost(id, "heartbeat", {
    screens: ["Windows desktop"], encoder: "x264", windowsSessions, hostVersion: "0.49.4", hostLayout: "new",
    updateRing: null, capabilities, vitals: {},
  });
  // The server keeps only a whole record whose members are in name order at every depth.
  const inventory = (id, machineName, more = {}) => {
    const record = {
      antivirus: { products: [], status: "unavailable" }, collectedAt: Math.floor(Date.now() / 1000), cpu: null,
      defaultPrinter: null, disks: [], firewall: { profiles: [], status: "unavailable" }, machineName,
      manufacturer: null, memory: { totalBytes: 8, usedBytes: 4 }, model: null, os: null, privateIps: [],
      safeMode: true, updates: { checkedAt: null, missing: null, status: "pending", titles: [] }, uptimeSeconds: 60,
      user: null, version: 1, wake: [], ...more,
    };
    return asHost(id, "inventory", Object.fromEntries(Object.keys(record).sort().map((k) => [k, record[k]])));
  };
  // The Host's session key, as a Host posts it at start: sessions to it are granted from then on.
  const sessionKey = (id) => asHost(id, "session-key", { publicKey: randomBytes(32).toString("base64") });
  // A launch of the Host filed for the technician, and its link.
  const launchLink = async (id) => {
    const tenant = tenants.get(id);
    const { reference } = await hook("/v1/test/launches", { tenantId: tenant, hostId: id });
    return `velmora://launch?server=${origin}&tenant=${tenant}&ref=${reference}`;
  };
  // The next answers of METHOD path, whatever the request; and the request targets the server saw.
  const answers = (method, path, list) => hook("/v1/test/answers", { method, path, answers: list });
  const requests = async () => {
    const reply = await call("GET", "/v1/test/requests");
    return JSON.parse(reply.body).requests;
  };
  const close = async () => { child.kill("SIGTERM"); await exited; };
  return { origin, lines, call, hook, asHost, heartbeat, inventory, sessionKey, launchLink, answers, requests,
    authenticatorCode: (at) => authenticatorCode(authenticatorKey, at), close };
}

// The development server's website in a plain browser context.
export async function openWebsite(browser, server, path = "/") {
  // The test CA is the C++ side's to trust; the browser is told to accept it.
  const context = await browser.newContext({ viewport: { width: 1360, height: 860 }, ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(`${server.origin}${path}`);
  return { context, page };
}

// The website's sign-in: password, then the authenticator's code, typed with a stray letter the field drops.
export async function passwordAndCode(page, server) {
  await page.getByLabel("Username").fill(WEBSITE_USER.username);
  await page.getByLabel("Password").fill(WEBSITE_USER.password);
  await page.getByRole("button", { name: "Continue" }).click();
  const code = server.authenticatorCode();
  await page.getByLabel("Authenticator code").fill(`${code.slice(0, 2)}x${code.slice(2)}`);
  await page.getByRole("button", { name: "Verify and sign in" }).click();
}

// Starts the C++ side for one desktop Viewer: its own runtime, sign-in folder and dispatcher.
// `mode` is the launch mode it runs in ("viewer", "pellwin", "host" or "installed-host"). Its HOME
// is a folder of its own, removed when it ends, or `home`, kept for the next start of the program.
// With `statusHost` (the status host's options), the installed Host's status pipe server starts it,
// as the Host starts its status window: `control` then sends the server a line and
// `hostSaid(line)` waits for one of its reports (see
// tests/desktop/installed_host/status_host_program.cpp).
// With `wrap` (a command and its arguments), that command starts the bridge, in a process group
// of their own that ends with the bridge; `env` adds to its environment (DISPLAY, for the desktop
// side of an in-process Host).
export function startBridge(ca, onEvent, { mode = "viewer", home: kept, statusHost, wrap, env: more = {} } = {}) {
  const home = kept ?? mkdtempSync(join(tmpdir(), "velmora-web-viewer-"));
  const env = { ...process.env, HOME: home, ...(ca ? { SSL_CERT_FILE: ca.ca } : {}), ...more };
  delete env.XDG_DATA_HOME;
  delete env.SSL_CERT_DIR;
  const args = ["--front-end", DIST, "--app-address", APP, "--mode", mode];
  const child = statusHost
    ? spawn(STATUS_HOST, [...statusHost, "--", BRIDGE, ...args], { env, stdio: ["pipe", "pipe", "inherit", "pipe"] })
    : wrap
      ? spawn(wrap[0], [...wrap.slice(1), BRIDGE, ...args], { env, stdio: ["pipe", "pipe", "inherit"], detached: true })
      : spawn(BRIDGE, args, { env, stdio: ["pipe", "pipe", "inherit"] });
  const hostLines = [];
  const hostWaits = new Set();
  if (statusHost) {
    createInterface({ input: child.stdio[3] }).on("line", (line) => {
      hostLines.push(line);
      for (const w of hostWaits) if (w.line === line) { hostWaits.delete(w); w.resolve(); }
    });
  }
  const control = (line) => child.stdio[3].write(`${line}\n`);
  const hostSaid = (line) => hostLines.includes(line) ? Promise.resolve()
    : new Promise((resolve) => hostWaits.add({ line, resolve }));
  const waiting = new Map();
  let next = 1;
  let ended;
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => {
    ended = `velmora-web-bridge ended (${signal ?? code})`;
    for (const { reject } of waiting.values()) reject(new Error(ended));
    waiting.clear();
    resolve();
  }));
  child.on("error", (e) => { ended = `velmora-web-bridge could not start: ${e.message}`; });
  createInterface({ input: child.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    if (message.id === undefined) return onEvent(message);
    waiting.get(message.id)?.resolve(message);
    waiting.delete(message.id);
  });
  const request = (body) => new Promise((resolve, reject) => {
    if (ended) return reject(new Error(ended));
    const id = next++;
    waiting.set(id, { resolve, reject });
    child.stdin.write(`${JSON.stringify({ id, ...body })}\n`);
  });
  // A call as a window of the program would make it; the reply as the page's channel gives it.
  const call = async (window, cmd, args = {}, url = `${APP}/`) => request({ window, url, message: JSON.stringify({ cmd, args }) });
  // Ends it once, however often asked: the next start on a kept home waits for this one's end.
  let closing;
  const close = () => (closing ??= (async () => {
    child.stdin.end();
    await exited;
    // What the wrapper started beside the bridge (a journal of its own) ends with it.
    if (wrap) try { process.kill(-child.pid, "SIGTERM"); } catch { /* the group has ended */ }
    if (!kept) rmSync(home, { recursive: true, force: true });
  })());
  return { request, call, close, control, hostSaid, hostLines };
}

// The program's side of the desktop windows, set to the organisation's server `server`. The
// sign-in, session and launch commands are the program's own against that server; the stand-ins
// below answer the commands whose handlers the C++ side does not have yet, each only after the
// C++ side allowed the call from its window and read its arguments.
export async function nativeSide(org, ca, { server = org.origin, mode = "viewer", home, statusHost, wrap, env } = {}) {
  const native = {
    calls: [], opened: [], zoom: [], pages: new Map(), windowActions: [],
  };
  // The program opens a link for the page, and its event about it may come after the click that
  // asked for it resolved: the first link opened after the first `count`, once its event is in.
  native.openedAfter = async (count, seconds = 30) => {
    for (const end = Date.now() + seconds * 1000; native.opened.length <= count;) {
      if (Date.now() > end) throw new Error(`the program opened no link in ${seconds} s (it had opened ${count})`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return native.opened[count];
  };
  native.bridge = startBridge(ca, (event) => {
    if (event.event === "browser") native.opened.push(event.url);
    if (event.event === "quit") native.quit = true;
    if (event.event === "dialog") native.dialogs = [...(native.dialogs ?? []), event];
    if (event.event === "elevate") native.elevated = [...(native.elevated ?? []), [event.program, event.argument]];
    // The program's events go to the page of the window they are for, or to every page.
    if (event.event === "emit") {
      for (const [label, page] of native.pages) {
        if (event.window === undefined || event.window === label) page.deliver(event.name, event.payload).catch(() => {});
      }
    }
    // What the program does to its windows; closing one closes its page.
    if (["destroy", "minimise", "focus"].includes(event.event)) native.windowActions.push(`${event.event} ${event.window}`);
    if (event.event === "destroy") native.pages.get(event.window)?.page.close().catch(() => {});
    // A window the program creates: the harness's context opens its page with its label.
    if (event.event === "open") native.opening?.(event);
    // The titles and the staying on top the program gives its windows (the session box).
    if (event.event === "title") native.windowActions.push(`title ${event.window} ${event.title}`);
    if (event.event === "keepAbove") native.windowActions.push(`${event.on ? "above" : "not above"} ${event.window}`);
  }, { mode, home, statusHost, wrap, env });
  // What the program's configuration says now (the server lives on the C++ side).
  native.configuration = async () => {
    const reply = await native.bridge.call("main", "configuration");
    if (reply.error !== undefined) throw new Error(reply.error);
    return JSON.parse(reply.ok);
  };
  if (server !== null) {
    const reply = await native.bridge.call("main", "set_server", { server });
    if (reply.error !== undefined) throw new Error(reply.error);
  }
  const commands = {
    "webview:set_webview_zoom": ({ value }) => { native.zoom.push(value); return null; },
  };
  // A link handed to the running program, filed as its inbox watcher files one.
  native.fileLink = async (link) => {
    const reply = await native.bridge.request({ link });
    if (reply.filed !== true) throw new Error(`The link was not filed: ${JSON.stringify(reply)}`);
  };
  native.standIn = async (label, command, args) => {
    const handler = commands[command];
    if (!handler) throw `The harness has no stand-in for ${command}`;
    return handler(args ?? {});
  };
  return native;
}

// The native side of one call: the C++ side checks and answers it, or hands it to a stand-in.
async function relay(native, label, url, body) {
  let message;
  try { message = JSON.parse(body); } catch { message = {}; }
  const entry = { label, command: message.cmd, args: message.args ?? {} };
  native.calls.push(entry);
  const reply = await native.bridge.request({ window: label, url, message: body });
  if (reply.standIn) {
    entry.by = "stand-in";
    const value = await native.standIn(label, message.cmd, message.args);
    return (entry.reply = JSON.stringify(value === undefined ? null : value));
  }
  entry.by = "C++";
  if (reply.error !== undefined) throw (entry.error = reply.error);
  return (entry.reply = reply.ok);
}

// WebKit's script message channel, as the program's initialisation script expects it, carried
// by a binding of the harness: like WebKit's channel, and unlike an address, no page policy governs it.
const CHANNEL = `
(() => {
  const send = window.__velmoraChannel;
  const velmora = Object.freeze({
    postMessage: async (message) => {
      const reply = await send(JSON.stringify(message));
      if (reply.error !== undefined) throw new Error(reply.error);
      return JSON.parse(reply.ok);
    },
  });
  Object.defineProperty(window, "webkit", { value: Object.freeze({ messageHandlers: Object.freeze({ velmora }) }) });
  // The program's ipc scheme, which Chromium cannot load: its requests go to the C++ side by a
  // binding too, bytes in and out, and come back as the scheme's answer.
  const ipc = window.__velmoraIpc;
  const load = window.fetch.bind(window);
  const bytesOf = async (body) => new Uint8Array(await new Response(body ?? "").arrayBuffer());
  const recording = window.__velmoraRecording;
  window.fetch = async (input, init = {}) => {
    const url = typeof input === "string" ? input : input.url;
    // The program's recording scheme, fetched by the player, reaches its C++ handler the same way.
    if (url.startsWith("recording://localhost/")) {
      const headers = Object.fromEntries(Object.entries(init.headers ?? {}).map(([k, v]) => [k.toLowerCase(), String(v)]));
      const reply = await recording(url.slice("recording://localhost".length), headers);
      // As WebKit's CORS check: an answer without the program's origin is no answer to the page.
      if (!Object.keys(reply.headers ?? {}).some((k) => k.toLowerCase() === "access-control-allow-origin")) throw new TypeError("Load failed");
      const body = Uint8Array.from(atob(reply.body), (c) => c.charCodeAt(0));
      return new Response(body, { status: reply.status, headers: reply.headers });
    }
    if (!url.startsWith("ipc://localhost/")) return load(input, init);
    let binary = "";
    for (const b of await bytesOf(init.body)) binary += String.fromCharCode(b);
    const headers = Object.fromEntries(Object.entries(init.headers ?? {}).map(([k, v]) => [k.toLowerCase(), String(v)]));
    const reply = await ipc(decodeURIComponent(url.slice("ipc://localhost/".length)), btoa(binary), headers);
    const body = Uint8Array.from(atob(reply.body), (c) => c.charCodeAt(0));
    return new Response(body, { status: reply.status, headers: reply.type ? { "content-type": reply.type } : {} });
  };
  // The program's recording scheme, which Chromium cannot load either: a video element given a
  // recording: address asks the app's own origin instead, and the harness hands each request, its
  // byte range with it, to the C++ side's scheme handler.
  const media = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "src");
  Object.defineProperty(HTMLMediaElement.prototype, "src", {
    configurable: true, enumerable: media.enumerable, get() { return media.get.call(this); },
    set(value) {
      const text = String(value);
      const scheme = "recording://localhost/";
      media.set.call(this, text.startsWith(scheme) ? "/__recording/" + text.slice(scheme.length) : text);
    },
  });
})();
`;

// The desktop program's windows: each page gets the program's pages, policy and
// initialisation script from the C++ side; the label of a page is the harness's, never the page's.
export async function desktopContext(browser, native) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 860 } });
  context.on("close", () => { native.bridge.close(); });
  const labels = new Map();
  const { script } = await native.bridge.request({ init: true });
  await context.addInitScript(CHANNEL + script);
  await context.route(`${APP}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path.startsWith("/__recording/")) {
      const range = route.request().headers().range;
      const reply = await native.bridge.request({ window: labels.get(route.request().frame().page()) ?? "",
        recording: `/${path.slice("/__recording/".length)}`, headers: range ? { range } : {} });
      return route.fulfill({ status: reply.status, contentType: reply.type, headers: reply.headers, body: Buffer.from(reply.body, "base64") });
    }
    const reply = await native.bridge.request({ page: new URL(route.request().url()).pathname });
    return route.fulfill({ status: reply.status, contentType: reply.type, headers: reply.headers, body: Buffer.from(reply.body, "base64") });
  });
  await context.exposeBinding("__velmoraChannel", async (source, body) => {
    const label = labels.get(source.page) ?? "";
    try {
      return { ok: await relay(native, label, source.frame.url(), body ?? "") };
    } catch (error) {
      return { error: String(error) };
    }
  });
  await context.exposeBinding("__velmoraRecording", async (source, path, headers) =>
    native.bridge.request({ window: labels.get(source.page) ?? "", recording: path, headers }));
  await context.exposeBinding("__velmoraIpc", async (source, ipc, body, headers) =>
    native.bridge.request({ window: labels.get(source.page) ?? "", url: source.frame.url(), ipc, body, headers }));
  // Pages of the windows the program creates (pop-out and screen windows), by label, as they open.
  const made = new Map();
  const windowPage = (label) => {
    if (!made.has(label)) {
      let resolve;
      made.set(label, { promise: new Promise((r) => { resolve = r; }), resolve });
    }
    return made.get(label);
  };
  native.opening = (event) => {
    native.windowActions.push(`open ${event.window}${event.focus === false ? " without focus" : ""}`);
    open(event.window, `?${event.query}`).then((p) => {
      const entry = windowPage(event.window);
      entry.page = p.page;
      entry.resolve(p);
    }, () => {});
  };
  const open = async (label = "main", query = "") => {
    const page = await context.newPage();
    labels.set(page, label);
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    await page.goto(`${APP}/${query}`);
    const deliver = (event, payload) => page.evaluate(([e, p]) => window.__VELMORA__.deliver(e, p), [event, payload]);
    native.pages.set(label, { page, deliver });
    await native.bridge.request({ opened: label });
    page.on("close", () => {
      native.pages.delete(label);
      if (made.get(label)?.page === page) made.delete(label);
      native.bridge.request({ destroyed: label }).catch(() => {});
    });
    return { page, deliver, problems };
  };
  // The user closing a window: the program may keep it open (and tell its page), else it closes.
  const requestClose = async (label) => {
    const { keptOpen } = await native.bridge.request({ closeRequested: label });
    if (!keptOpen) await native.pages.get(label)?.page.close();
    return keptOpen;
  };
  // The page of a window the program created; waits for it to open.
  const opened = (label) => windowPage(label).promise;
  return { context, open, opened, requestClose };
}

// Wraps a command as a PC that trusts this run's development server (trusted-pc.sh, as root).
export const TRUSTED_PC = `${ROOT}tests/desktop/web/browser/trusted-pc.sh`;

// What `test` gives once it gives something, asked every 100 ms for at most `limitMs`.
export async function until(what, test, limitMs = 30_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const got = await test();
    if (got) return got;
    if (Date.now() > end) throw new Error(`Timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Shows the page again, as a user coming back to its tab does, until `seen` holds: a poll whose
// ask is still on its way when the page shows asks no second time, so one showing may answer
// with what was true before the change the test made.
export async function showAgainUntil(page, what, seen) {
  await until(what, async () => {
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    return seen();
  });
}

// What reaches out of where it is drawn: an element beyond its card (the nearest `cards`) that no
// scrolling or clipping part of the card (or the card itself) holds, anything beyond the window's right edge, and a page
// wider than the window. Each as a line naming the element and the edges; none when all fits.
export function layoutFaults(page, cards = ".panel") {
  return page.evaluate((cards) => {
    const faults = [];
    const width = document.documentElement.clientWidth;
    const pageWidth = document.scrollingElement.scrollWidth;
    if (pageWidth > width) faults.push(`the page is ${pageWidth} px wide in a window of ${width} px`);
    const clips = (e) => getComputedStyle(e).overflowX !== "visible";
    const named = (e) => `${e.tagName.toLowerCase()}${e.className && typeof e.className === "string" ? `.${e.className.trim().replace(/\s+/g, ".")}` : ""} "${e.textContent.trim().slice(0, 40)}"`;
    for (const e of document.querySelectorAll("body *")) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(e).position === "fixed") continue;
      let card = null, held = false;
      for (let a = e.parentElement; a && !card && !held; a = a.parentElement) {
        if (clips(a)) held = true;
        else if (a.matches(cards)) card = a;
      }
      if (held) continue;
      if (card) {
        const c = card.getBoundingClientRect();
        if (r.left < c.left - 0.5 || r.right > c.right + 0.5 || r.bottom > c.bottom + 0.5) {
          faults.push(`${named(e)} at ${Math.round(r.left)}–${Math.round(r.right)} × ${Math.round(r.top)}–${Math.round(r.bottom)} ` +
            `reaches out of ${named(card)} at ${Math.round(c.left)}–${Math.round(c.right)} × ${Math.round(c.top)}–${Math.round(c.bottom)}`);
        }
      }
      if (r.right > width + 0.5) faults.push(`${named(e)} ends at ${Math.round(r.right)}, beyond the window's ${width} px`);
    }
    return faults;
  }, cards);
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VELMORA_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}
