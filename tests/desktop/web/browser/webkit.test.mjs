// The same sign-in in WebKitGTK, the engine the desktop program runs on
// Linux, under Xvfb: the page from the program's scheme under its policy and
// command calls over the script message channel.
import { it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { DIST, ROOT, SHOTS, makeTestCa, startDevServer } from "./shell.mjs";

it("signs in with an approval code in WebKitGTK and shows the device list", async () => {
  const ca = makeTestCa();
  const server = await startDevServer(ca);
  const shell = spawn("xvfb-run", ["-a", "/usr/bin/python3", `${ROOT}tests/desktop/web/webkit/shell.py`, DIST, server.origin, SHOTS],
    { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, SSL_CERT_FILE: ca.ca } });
  const lines = [];
  let stderr = "";
  shell.stderr.on("data", (d) => { stderr += d; });
  const ended = new Promise((resolve) => shell.on("exit", (code) => resolve(code)));
  shell.stdout.on("data", (d) => {
    for (const line of String(d).split("\n").filter(Boolean)) {
      lines.push(line);
      const id = /^LOGIN (\S+)$/.exec(line)?.[1];
      // The technician approves this Viewer (the website side is tested in Chromium).
      if (id) server.hook(`/v1/test/logins/${id}/approve`).catch((e) => { stderr += `${e}\n`; });
    }
  });
  const timer = setTimeout(() => shell.kill("SIGTERM"), 90_000);
  try {
    const code = await ended;
    assert.equal(code, 0, `${lines.join("\n")}\n${stderr}`);
    assert.equal(lines.at(-1), "SIGNED-IN");
    // The console read the server's own device list, and every call it made was answered.
    assert.ok(server.lines.includes("GET /v1/remote/hosts 200"), server.lines.join("\n"));
    const refused = server.lines.filter((l) => !/ 200$/.test(l) && l !== "GET /v1/me 401");
    assert.deepEqual(refused, []);
  } finally {
    clearTimeout(timer);
    await server.close();
    ca.remove();
  }
});

it("gets a code, asks and turns into the session bar in WebKitGTK in the run-once mode", async () => {
  const shell = spawn("xvfb-run", ["-a", "/usr/bin/python3", `${ROOT}tests/desktop/web/webkit/pellwin.py`, DIST, SHOTS],
    { stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "", stderr = "";
  shell.stdout.on("data", (d) => { stdout += d; });
  shell.stderr.on("data", (d) => { stderr += d; });
  const timer = setTimeout(() => shell.kill("SIGTERM"), 90_000);
  try {
    const code = await new Promise((resolve) => shell.on("exit", resolve));
    const lines = stdout.split("\n").filter(Boolean);
    assert.equal(code, 0, `${stdout}\n${stderr}`);
    assert.equal(lines.at(-1), "DONE");
    const calls = JSON.parse(lines.find((l) => l.startsWith("CALLS ")).slice("CALLS ".length));
    const args = (name) => calls.filter(([c]) => c === name).map(([, a]) => a);
    assert.equal(args("start_pellwin").length, 1, "one code per window");
    assert.deepEqual(args("window:set_title"), [{ value: "Velmora — Pellwin" }]);
    // Asked for everything, the person left only the keyboard and mouse ticked.
    assert.deepEqual(args("consent"), [{ id: "s1", permissions: 3 }]);
    assert.deepEqual(args("session_box_title"), [{ title: "Ada is connected" }]);
  } finally {
    clearTimeout(timer);
  }
});

// The real program as the installed Host starts it while a session runs: Velmora-Viewer
// --installed-host --session-bar, whose starter is the Host's own status pipe server (run as root
// from the Viewer's folder, with a /run/velmora of its own) holding Ann Tech's session.
it("shows the installed Host's session bar in the real Velmora-Viewer, from the Host's status pipe", async (t) => {
  if (process.getuid() !== 0) return t.skip("the Host's status pipe server runs as root, in a mount namespace of its own");
  const shot = `${SHOTS}/webkitgtk-installed-session-bar.png`;
  const shell = spawn("xvfb-run", ["-a", "/usr/bin/python3", `${ROOT}tests/desktop/web/webkit/installed_bar.py`,
    `${ROOT}build/desktop/velmora-test-status-host`, `${ROOT}build/desktop/Velmora-Viewer`, shot],
  { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, NO_AT_BRIDGE: "1", VELMORA_SOFTWARE_RENDERING: "1" } });
  let stdout = "", stderr = "";
  shell.stdout.on("data", (d) => { stdout += d; });
  shell.stderr.on("data", (d) => { stderr += d; });
  const timer = setTimeout(() => shell.kill("SIGTERM"), 120_000);
  try {
    const code = await new Promise((resolve) => shell.on("exit", resolve));
    const lines = stdout.split("\n").filter(Boolean);
    assert.equal(code, 0, `${stdout}\n${stderr}`);
    assert.ok(lines.includes("DONE"), stdout);
    const bar = JSON.parse(lines.find((l) => l.startsWith("BAR ")).slice("BAR ".length));
    // The session the Host reported, in the session box's size, with the person's controls.
    assert.match(bar.text, /^Screen sharing is active\nAnn Tech is connected to this computer\./);
    assert.match(bar.text, /Technician\nAnn Tech\n/);
    assert.match(bar.text, /Reason\nPrinter\n/);
    assert.match(bar.text, /Sees your screen\nUses keyboard and mouse\n/);
    assert.deepEqual(bar.buttons, ["Make this a small bar", "End support", "Pause remote access", "Chat with your technician"]);
    assert.deepEqual([bar.width, bar.height], [400, 600]);
    assert.doesNotMatch(bar.text, /Connecting to the installed Host/, "the Host has answered");
    assert.ok(existsSync(shot), shot);
    // Made the small bar, the window is the bar's size, with the session's one line.
    const small = JSON.parse(lines.find((l) => l.startsWith("SMALL ")).slice("SMALL ".length));
    assert.deepEqual([small.width, small.height], [336, 44]);
    assert.deepEqual(small.buttons, ["End support", "Session details"]);
    assert.equal(small.text.trim(), "Ann Tech is connected\nEnd");
  } finally {
    clearTimeout(timer);
  }
});
