// The same sign-in in WebKitGTK, the engine the desktop program runs on
// Linux, under Xvfb: the page from the program's scheme under its policy and
// command calls over the script message channel.
import { it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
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
