// The same sign-in in WebKitGTK, the engine the desktop program runs on
// Linux, under Xvfb: the page from the program's scheme under its policy and
// command calls over the script message channel.
import { it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { startOrgServer } from "./org-server.mjs";
import { DIST, ROOT, SHOTS } from "./shell.mjs";

it("signs in with an approval code in WebKitGTK and shows the device list", async () => {
  const org = await startOrgServer({});
  const shell = spawn("xvfb-run", ["-a", "/usr/bin/python3", `${ROOT}tests/desktop/web/webkit/shell.py`, DIST, org.origin, SHOTS],
    { stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  let stderr = "";
  shell.stderr.on("data", (d) => { stderr += d; });
  const ended = new Promise((resolve) => shell.on("exit", (code) => resolve(code)));
  shell.stdout.on("data", (d) => {
    for (const line of String(d).split("\n").filter(Boolean)) {
      lines.push(line);
      const code = /^CODE (\S+)$/.exec(line)?.[1];
      // The technician approves this Viewer (the website side is tested in Chromium).
      for (const [, login] of org.state.logins) if (login.code === code) login.approved = true;
    }
  });
  const timer = setTimeout(() => shell.kill("SIGTERM"), 90_000);
  try {
    const code = await ended;
    assert.equal(code, 0, `${lines.join("\n")}\n${stderr}`);
    assert.equal(lines.at(-1), "SIGNED-IN");
    const paths = org.state.requests.map((r) => r.path);
    assert.ok(paths.includes("/v1/remote/hosts"), paths.join(" "));
  } finally {
    clearTimeout(timer);
    await org.close();
  }
});
