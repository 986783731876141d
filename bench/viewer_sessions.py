#!/usr/bin/env python3
"""Plays one technician and one person at a PC through session after session, for
bench/session_memory_bench: the Viewer and the run-once support program, each driven through its
page by WebKitWebDriver (scripts/drive_viewer.py's Driver).

usage: viewer_sessions.py VIEWER ORIGIN WORK PC_DISPLAY VIEWER_DISPLAY STEP

VIEWER is the desktop program: it runs once with --pellwin on PC_DISPLAY (the PC) and once as the
Viewer on VIEWER_DISPLAY, signed in to ORIGIN with an approval code; each has a home in WORK. Each
session goes as a person's does: the PC's page shows its support code, the technician joins with
it, the person allows the request, the live desktop shows, the technician presses "End session",
the PC's page says support finished, the technician closes the ended session's tab and goes back
to Devices, and the person asks for a new code. After every STEP sessions it
says "viewer_sessions: N sessions ended; the Viewer is process P" and waits for SIGUSR1 before the
next STEP (the bench reads the Viewer's memory in between); SIGTERM ends both programs. One line
per step on standard output; "viewer_sessions: failed: …" and exit status 1 when a step failed.
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from drive_pc import CLICK, REVEAL, STATE, one_line  # noqa: E402
from drive_viewer import SESSION_END, Driver, command_line  # noqa: E402

# The ended session's tab closed, as a person closes it, and back to Devices; true once there.
CLOSE_TAB = """
for (const b of document.querySelectorAll("button.icon-button[aria-label^='Close ']")) b.click();
const devices = document.querySelector("button.nav-item[aria-label='Devices']");
if (devices) devices.click();
return Boolean(document.querySelector("input[aria-label='Pellwin code']"));"""
JOIN = "input[aria-label='Pellwin code']"
LIVE = "canvas[aria-label^='Live desktop of ']"


def say(line):
    print(f"viewer_sessions: {line}", flush=True)


# What `ready` answers once it answers something, within `seconds`; a failure says what `page`
# (a driver) shows then.
def until(seconds, what, ready, page=None, pause=0.25):
    end = time.monotonic() + seconds
    while not (got := ready()):
        if time.monotonic() > end:
            shown = f"; the page shows: {one_line(page.script('return document.body.innerText'))}" if page else ""
            raise RuntimeError(f"{what} within {seconds} s{shown}")
        time.sleep(pause)
    return got


# A program of its own home and display: the environment Driver.start passes on.
def start(program, args, home, display):
    os.makedirs(os.path.join(home, "run"), mode=0o700, exist_ok=True)
    for key in [k for k in os.environ if k.startswith("XDG_")]:
        del os.environ[key]
    os.environ.update({"HOME": home, "DISPLAY": display, "XDG_RUNTIME_DIR": os.path.join(home, "run")})
    driver = Driver()
    driver.start(program, args)
    return driver


# The PC's page until it shows a support code other than `previous`, revealing it when hidden. The
# person gets a new code as the page offers it: "Get help again" once support finished, "Get a new
# support code" once the page let its code go, or "End support" first where the page keeps the old
# code for the technician to come back with.
def new_code(pc, previous):
    def shown():
        state = pc.script(STATE)
        if state["failure"]:
            raise RuntimeError(f"the PC's page says: {state['failure'].strip()}")
        if state["hidden"]:
            pc.script(REVEAL)
        elif state["code"] and state["code"] != previous:
            return state["code"]
        elif not (pc.script(CLICK, "Get help again") or pc.script(CLICK, "Get a new support code")) and previous:
            pc.script(CLICK, "End support")
        return None
    return until(120, "the PC's page showed no new support code", shown, pc)


# Support finished on the PC's page, or it says the session dropped, to be resumed or ended there.
def support_over(pc):
    state = pc.script(STATE)
    return state["finished"] or state.get("dropped")


def session(pc, viewer, code):
    viewer.type(viewer.find("css selector", JOIN, 60), code)
    viewer.click(viewer.button("Join with code"))
    viewer.type(viewer.find("css selector", "input[required][maxlength='500']"), "bench/session_memory_bench")
    viewer.click(viewer.button("Request connection"))
    until(90, "the PC's page asked nothing", lambda: pc.script(STATE)["question"] and pc.script(CLICK, "Allow support"), pc)
    viewer.find("css selector", LIVE, 90)
    viewer.click(viewer.button("End session", 30))
    until(60, "the Viewer did not show the session's end", lambda: viewer.script(SESSION_END)["ended"], viewer)
    until(60, "the PC's page did not say support is over", lambda: support_over(pc), pc)
    until(30, "the Viewer did not go back to Devices", lambda: viewer.script(CLOSE_TAB), viewer, 0.5)


def main():
    args = command_line(__doc__, lambda a: len(a) == 6 and a[5].isdigit() and int(a[5]) > 0)
    program, origin, work, pc_display, viewer_display = args[:5]
    step = int(args[5])
    go = []
    signal.signal(signal.SIGUSR1, lambda *_: go.append(True))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    pc = viewer = None
    try:
        pc = start(program, ("--pellwin", "--development-automation"), os.path.join(work, "pc-home"), pc_display)
        viewer = start(program, ("--development-automation",), os.path.join(work, "viewer-home"), viewer_display)
        viewer.type(viewer.find("css selector", "input[type=url]"), origin)
        viewer.click(viewer.button("Sign in with an approval code"))
        viewer.find("css selector", JOIN, 90)
        say("signed in")
        code = ""
        done = 0
        while True:
            code = new_code(pc, code)
            session(pc, viewer, code)
            done += 1
            if done % step == 0:
                say(f"{done} sessions ended; the Viewer is process {viewer.program.pid}")
                while not go:
                    time.sleep(0.1)
                go.clear()
        return 0
    finally:
        for driver in (viewer, pc):
            if driver is not None:
                driver.end()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError) as error:
        print(f"viewer_sessions: failed: {error}", flush=True)
        sys.exit(1)
