#!/usr/bin/env python3
"""Plays the person at the PC in run-once support: drives the page of Velmora-Viewer --pellwin
through WebKitWebDriver, as someone who asked for help clicks in it.

usage: drive_pc.py VIEWER CODE_FILE [PC_PICTURE]

VIEWER is the desktop program, started by the driver with --pellwin --development-automation (a
development build only) and driven through a WebKitWebDriver of the driver's own; the program's
output goes where the driver's does. The driver ticks the box that shows the support code, writes the code's
nine digits to CODE_FILE (through a temporary file, so a reader never sees half of it) and allows
each support request that comes, leaving ticked all it asks for; while support runs it answers each
line the technician writes in the chat window the program opens, with "Read you: " and the line.
SIGUSR1 presses "End support"; SIGUSR2, once support finished, presses "Get help again" (the next
code then goes to CODE_FILE). A code that support ran with is spent: the driver shows only a new
one, the first the page got or one it got after its Host stopped. It holds the program until
SIGTERM, which ends the WebDriver session and the program. With PC_PICTURE, once support runs it
checks that the program's main window has become the session box and saves a still of the whole
display there (PNG). One line per step on standard output: "the support code is …", "the update check says: …" (what the page's
check for a newer copy of itself found), "allowed support …", "support is running" (again after
a resume), "the main window became the session box …", "answered the technician's chat line …",
"support dropped: …" (the page's status once it says the session dropped), "support ended" (End
support pressed, also on a dropped session's page), "support finished: …; the code is hidden; End
is offered" once the page says support is over (the code "shows" where the page shows it, and "no
End is offered" once its Host stopped), "asked for help again", "failed: …".
"""

import os
import signal
import sys
import time

from drive_viewer import Driver, command_line, read_window, write_png

# The session box the main window becomes while support runs, in pixels.
SESSION_BOX = (336, 44)

# The page's state, read in one go: the code once shown, the question's text while it asks, and
# whether support runs or failed to.
STATE = """
const text = document.body.innerText;
const code = document.querySelector("[aria-label='Your support code']");
const question = document.querySelector("[role=dialog][aria-label='Support request']");
const finished = document.querySelector("[aria-label='Support finished']");
const again = [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Get a new support code");
const reveal = [...document.querySelectorAll("label")].find((l) => l.textContent.includes("Show my code"));
const running = text.includes("Screen sharing is active") || text.includes(" is connected");
const failure = text.split("\\n").find((l) => /^Support could not start|^Couldn.t get a support code/.test(l.trim()));
const update = document.querySelector("[aria-label='Pellwin updates'] [role=status]");
const ends = [...document.querySelectorAll("button")].some((b) => /^End( support)?$/.test(b.textContent.trim()));
const line = document.querySelector(".host-status");
const status = line ? line.innerText.trim() : "";
// Run-once support's session dropped: its technician may still resume it.
const dropped = status.startsWith("The connection to your technician dropped");
return {
  update: update ? update.innerText.trim() : "",
  code: code ? code.textContent.replace(/\\s/g, "") : "",
  hidden: Boolean(reveal && !reveal.querySelector("input").checked),
  ends,
  question: question ? question.innerText : "",
  running,
  dropped,
  status,
  // What the page shows once support is over: its section, or the page without a Host, where it
  // went on to the Host's stop before a look caught the end.
  finished: finished ? finished.innerText : again ? "the page offers a new support code" : "",
  // The page has no Host (so no code) any more.
  hostless: again,
  failure: failure || "",
};
"""
CLICK = """const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0] && !b.disabled);
if (b) b.click();
return Boolean(b);"""
# The technician's lines in a chat window of the program; null in any other window.
CHAT = """const page = document.querySelector("main.chat-page");
if (!page) return null;
return [...page.querySelectorAll(".chat-bubble:not(.mine) p")].map((p) => p.innerText.trim());"""
REVEAL = """const l = [...document.querySelectorAll("label")].find((l) => l.textContent.includes("Show my code"));
const box = l && l.querySelector("input");
if (box && !box.checked) box.click();"""


def say(line):
    print(f"drive_pc: {line}", flush=True)


def one_line(text, until=None):
    parts = [part.strip() for part in text.splitlines() if part.strip()]
    if until is not None:
        parts = parts[:next((i for i, p in enumerate(parts) if p.startswith(until)), len(parts))]
    return " · ".join(parts)


# What the page shows that no retry mends.
class Failed(Exception):
    pass


# The chat windows the program opened beside its page: each line the technician wrote is answered
# once, with the line itself, so the Viewer's side sees both ways work.
def answer_chat(driver, page, answered):
    for handle in driver.call("GET", driver.s("/window/handles")):
        if handle == page:
            continue
        driver.call("POST", driver.s("/window"), {"handle": handle})
        try:
            for line in driver.script(CHAT) or []:
                if line in answered:
                    continue
                driver.type(driver.find("css selector", "main.chat-page textarea[aria-label='Chat message']", 10),
                            f"Read you: {line}")
                driver.click(driver.find("css selector", "main.chat-page button[type='submit']", 10))
                answered.add(line)
                say(f"answered the technician's chat line \"{line}\"")
        finally:
            driver.call("POST", driver.s("/window"), {"handle": page})


# While support runs the program's main window is the session box: its size, then a still of the
# display it is on.
def check_session_box(driver, picture):
    deadline = time.monotonic() + 10
    while True:
        rect = driver.call("GET", driver.s("/window/rect"))
        if (rect["width"], rect["height"]) == SESSION_BOX:
            break
        if time.monotonic() > deadline:
            raise Failed(f"the main window did not become the session box: it is {rect['width']}x{rect['height']}")
        time.sleep(0.2)
    rows, width, height, _ = read_window(os.environ["DISPLAY"], "root")
    write_png(picture, rows, width, height)
    say(f"the main window became the session box ({rect['width']}x{rect['height']} at {rect['x']},{rect['y']}); "
        f"saved {picture}")


# One look at the page and what the person does about it; (running, the code told) after it.
# `dropped` holds True while the page tells that the session dropped, `spent` from a start of
# support with the page's code until the page's Host stopped (after "Get help again", once the
# Support finished section is gone), `renewing` from "Get help again" until then.
def step(driver, page, answered, code_file, end, running, told, picture, checked, dropped, again, spent, renewing):
    if running:
        answer_chat(driver, page, answered)
    state = driver.script(STATE)
    if state["failure"]:
        raise Failed(f"the page says: {state['failure'].strip()}")
    # The page checks for a newer copy of itself as it opens: the first thing its person reads.
    if state["update"] and not checked:
        checked.append(state["update"])
        say(f"the update check says: {state['update']}")
    if state["hostless"] or (renewing and not state["finished"]):
        spent.clear()
        renewing.clear()
    # Only a new code is shown: once support ran with one, the page's box stays unticked.
    if state["hidden"] and not spent:
        driver.script(REVEAL)
    elif state["code"] and state["code"] != told:
        with open(code_file + ".tmp", "w", encoding="utf-8") as out:
            out.write(state["code"] + "\n")
        os.replace(code_file + ".tmp", code_file)
        told = state["code"]
        say(f"the support code is {told[0:3]} {told[3:6]} {told[6:9]}")
    if state["question"] and driver.script(CLICK, "Allow support"):
        say(f"allowed support: {one_line(state['question'], 'The technician is requesting')}")
    if state["running"] and not running:
        running = True
        spent[:] = [True]
        say("support is running")
        if picture:
            check_session_box(driver, picture)
    if running and state["dropped"]:
        running = False
        dropped[:] = [True]
        say(f"support dropped: {state['status']}")
    elif dropped and not state["dropped"]:
        dropped.clear()
    if running and state["finished"]:
        running = False
        say(f"support finished: {one_line(state['finished'])}; the code {'shows' if state['code'] else 'is hidden'}; "
            f"{'End is offered' if state['ends'] else 'no End is offered'}")
    if again and not running and driver.script(CLICK, "Get help again"):
        again.clear()
        renewing[:] = [True]
        say("asked for help again")
    # The session bar says "End support", or "End" once it has shrunk; a dropped session's page
    # offers "End support" too.
    if (running or dropped) and end and (driver.script(CLICK, "End support") or driver.script(CLICK, "End")):
        end.clear()
        dropped.clear()
        say("support ended")
    elif end and not running and not dropped:
        raise Failed("asked to end support while none runs")
    return running, told


def main():
    args = command_line(__doc__, lambda a: len(a) in (2, 3))
    viewer, code_file = args[0:2]
    picture = args[2] if len(args) > 2 else None
    stop, end, again = [], [], []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGUSR1, lambda *_: end.append(True))
    signal.signal(signal.SIGUSR2, lambda *_: again.append(True))
    driver = Driver()
    try:
        driver.start(viewer, ("--pellwin", "--development-automation"))
        say("the run-once support page is under WebDriver")
        page = driver.call("GET", driver.s("/window"))
        answered = set()
        checked = []
        told = ""
        running = False
        dropped = []
        spent = []
        renewing = []
        missed = 0
        while not stop:
            # The page may be between two states (its window turning into the session bar, or
            # back): a step that finds no page is tried again, for a while.
            try:
                running, told = step(driver, page, answered, code_file, end, running, told, picture, checked, dropped,
                                     again, spent, renewing)
                missed = 0
            except RuntimeError:
                missed += 1
                if missed > 40:
                    raise
            time.sleep(0.25)
        return 0
    finally:
        driver.end()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failed, RuntimeError, OSError) as error:
        say(f"failed: {error}")
        sys.exit(1)
