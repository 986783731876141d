#!/usr/bin/python3
"""The run-once support view in WebKitGTK, in the program's window form (shell.py): the
main window in the `pellwin` launch mode gets a support code, shows it once the person
ticks the box, asks when a technician connects, sends the mask the person left ticked, and
turns into the session bar. The in-process Host is played here: its `host-event`s are
delivered through the page's bridge.

usage: pellwin.py DIST SCREENSHOTS
Lines on standard output: "STEP <name>" as each step passes, then "CALLS <json>" (the
commands the page made, in order) and "DONE"; "FAILED <why>" otherwise."""
import json
import os
import sys
import time

from shell import app_view, script_value  # first: it asks for the GTK and WebKit versions
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

CODE = {"code": "123456789", "expiresAt": int(time.time()) + 1800, "reconnect": False}


class Native:
    def __init__(self):
        self.calls = []

    def dispatch(self, command, args):
        self.calls.append([command, args])
        if command == "configuration":
            return {"server": "https://support.acme.example", "mode": "pellwin", "development": False,
                    "sessionBar": False, "shareScreen": True, "platform": ""}
        if command == "start_pellwin":
            return CODE
        if command == "check_pellwin_update":
            return {"available": False, "version": "", "currentVersion": "0.49.4"}
        if command in ("consent", "open_chat", "stop_host") or command.startswith("session_box_"):
            return None
        raise RuntimeError("Command %s not found" % command)


def host_event(payload):
    return "window.__VELMORA__.deliver('host-event', %s)" % json.dumps(payload)


FIND = """const button = (t) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === t);
const label = (t) => [...document.querySelectorAll("label")].find((l) => l.textContent.trim() === t);
const text = () => document.body.innerText;"""

# Each step's script answers "ok" once it passed (acting on the page on the way), else "waiting".
STEPS = [
    ("code", """if (!text().includes("Waiting for your technician")) return "waiting";
      label("I asked Caldrith for help. Show my code.").querySelector("input").click();
      return "ok";"""),
    ("shown", """const code = document.querySelector("[aria-label='Your support code']");
      return code && code.textContent === "123 456 789" ? "ok" : "waiting";"""),
    ("asked", host_event({"type": "consent", "sessionId": "s1", "technician": "Ada", "organisation": "Acme IT",
                          "reason": "Printer", "permissions": 63, "expiresAt": int(time.time()) + 90}) + """;
      return "ok";"""),
    ("consent", """if (!button("Allow support")) return "waiting";
      if (document.activeElement !== button("Decline")) return "waiting";
      for (const t of ["Share text clipboard in both directions", "Browse, download and upload files your account on this PC can access"]) {
        label(t).querySelector("input").click();
      }
      return "ok";"""),
    ("screenshot consent", None),
    ("allowed", """button("Allow support").click(); return "ok";"""),
    ("running", host_event({"type": "granted", "sessionId": "s1", "technician": "Ada", "organisation": "Acme IT",
                            "reason": "Printer", "permissions": 3, "resumed": False}) + ";" +
     host_event({"type": "active", "sessionId": "s1"}) + ";" +
     host_event({"type": "activity", "sessionId": "s1", "kind": "clipboard.read", "detail": ""}) + """;
      return "ok";"""),
    ("bar", """return text().includes("Screen sharing is active") && text().includes("Your technician copied the text on your clipboard")
      ? "ok" : "waiting";"""),
    ("screenshot session-bar", None),
]


def main():
    dist, out = sys.argv[1], sys.argv[2]
    native = Native()
    view = app_view(dist, native.dispatch, size=(520, 760))
    state = {"step": 0, "ticks": 0, "exit": 1}

    def finish(line, code):
        print("CALLS " + json.dumps(native.calls), flush=True)
        print(line, flush=True)
        state["exit"] = code
        Gtk.main_quit()

    def passed(name):
        print("STEP " + name, flush=True)
        state["step"] += 1
        GLib.timeout_add(100, run)

    def run():
        if state["step"] == len(STEPS):
            finish("DONE", 0)
            return False
        state["ticks"] += 1
        name, script = STEPS[state["step"]]
        if state["ticks"] > 200:
            finish("FAILED at step " + name, 1)
            return False
        if script is None:
            def shot(v, r):
                v.get_snapshot_finish(r).write_to_png(os.path.join(out, "webkitgtk-pellwin-%s.png" % name.split(" ", 1)[1]))
                passed(name)
            view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, shot)
            return False

        def done(v, result):
            value = script_value(v, result)
            if value == "ok":
                passed(name)
            elif value.startswith("error"):
                finish("FAILED at step %s: %s" % (name, value), 1)
            else:
                GLib.timeout_add(100, run)
        view.evaluate_javascript("(() => { %s\n%s })()" % (FIND, script), -1, None, None, None, done)
        return False

    view.connect("load-changed", lambda v, e: e == WebKit2.LoadEvent.FINISHED and GLib.timeout_add(250, run))
    view.load_uri("velmora://localhost/")
    Gtk.main()
    sys.exit(state["exit"])


if __name__ == "__main__":
    main()
