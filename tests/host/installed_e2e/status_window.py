#!/usr/bin/python3
"""The installed Host's status window as its user opens it, driven through WebKitWebDriver: the
real status program of an installation (Velmora-Host, started by the driver with --installed-host
through THROUGH, as a user starts it, and driven through a WebKitWebDriver of the driver's own),
whose Host is the installed service. It reads the support
code the window shows and saves the window as a picture, pauses and resumes remote access with the
window's buttons, asks for a new code, then waits for the conversation that a technician's message opens by itself,
answers it there and saves that window too (SCREENSHOT's name with "-chat"), then the status
window while the technician is connected ("-session"), after the session's end, and once the Host's
service is removed ("-removed").

usage: status_window.py PROGRAM SCREENSHOT STEPS MESSAGE ANSWER THROUGH...
PROGRAM is the status program's path as THROUGH, the command that starts it in the user's session
(and gives it the environment it needs), sees it. The test paces the run through
files in the folder STEPS: after "PAUSED" the window stays paused until the file "resume" is there;
after "SESSION" it waits for "ended" (the session is over), then for "removed" (the service is gone).
Lines on standard output: "CODE <json>" (the code as shown, with the page's text), "PAUSED <json>",
"RESUMED <json>", "RENEWED <json>" (after "Get a new code"), "CHAT <json>" (the conversation's window: its title and text), "ANSWERED",
"SESSION <json>" (the status window during the session), "ENDED <json>" (after it), "REMOVED <json>"
(the Host's service removed), then "DONE"; "FAILED <why>" otherwise."""
import base64
import json
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts"))
from drive_viewer import Driver, wait_until  # noqa: E402

# The code the window shows (none when it shows none) and the whole page's text.
READ_WINDOW = """
const code = document.querySelector("[aria-label='Support code']");
return { code: code ? code.textContent : null, text: document.body.innerText, title: document.title };
"""


def save_picture(driver, path):
    picture = base64.b64decode(driver.call("GET", driver.s("/screenshot")))
    with open(path, "wb") as out:
        out.write(picture)


def say(line):
    print(line, flush=True)


# What `call` gives, or None when the driver's request timed out.
def patiently(call):
    try:
        return call()
    except TimeoutError:
        return None


def main():
    program, screenshot, steps, message, answer = sys.argv[1:6]
    driver = Driver()
    try:
        driver.start(program, ["--installed-host", "--development-automation"], through=sys.argv[6:])
        main_window = driver.call("GET", driver.s("/window"))

        shown = wait_until(90, "no support code shown", lambda: (w := driver.script(READ_WINDOW))["code"] and w)
        # A moment for the page to settle before the picture.
        time.sleep(1)
        shown = driver.script(READ_WINDOW)
        save_picture(driver, screenshot)
        say("CODE " + json.dumps(shown))

        driver.click(driver.button("Pause remote access"))
        driver.button("Resume remote access", 30)
        say("PAUSED " + json.dumps(driver.script(READ_WINDOW)))
        wait_until(120, "the test never let the window resume", lambda: os.path.exists(os.path.join(steps, "resume")))

        driver.click(driver.button("Resume remote access"))
        driver.button("Pause remote access", 30)
        resumed = wait_until(30, "no support code after resuming", lambda: (w := driver.script(READ_WINDOW))["code"] and w)
        say("RESUMED " + json.dumps(resumed))
        # A new code replaces the one shown.
        driver.click(driver.button("Get a new code"))
        renewed = wait_until(30, "no new code", lambda: (w := driver.script(READ_WINDOW))["code"] not in
                             (None, resumed["code"]) and w)
        say("RENEWED " + json.dumps(renewed))

        # The technician's message opens the conversation in a window of its own. A call about a
        # window that is still opening can outlast the driver's own limit on a loaded machine: it
        # is asked again within the wait.
        chat_window = wait_until(180, "no conversation opened", lambda: patiently(lambda: next(
            (h for h in driver.call("GET", driver.s("/window/handles")) if h != main_window), None)))
        wait_until(60, "the conversation's window could not be chosen",
                   lambda: patiently(lambda: driver.call("POST", driver.s("/window"), {"handle": chat_window}) or True))
        chat = wait_until(60, f"the conversation never showed {message!r}",
                        lambda: patiently(lambda: message in (w := driver.script(READ_WINDOW))["text"] and w))
        save_picture(driver, os.path.splitext(screenshot)[0] + "-chat.png")
        say("CHAT " + json.dumps(chat))
        driver.type(driver.find("css selector", "textarea[aria-label='Chat message']", 30), answer)
        driver.click(driver.button("Send", 30))
        wait_until(30, f"the conversation never showed the answer {answer!r}",
                 lambda: answer in driver.script(READ_WINDOW)["text"])
        say("ANSWERED")
        # The status window meanwhile, while the technician is connected.
        driver.call("POST", driver.s("/window"), {"handle": main_window})
        save_picture(driver, os.path.splitext(screenshot)[0] + "-session.png")
        say("SESSION " + json.dumps(driver.script(READ_WINDOW)))
        # Once the technician has ended it, the session shows as over, not as connected.
        wait_until(180, "the test never ended the session", lambda: os.path.exists(os.path.join(steps, "ended")))
        ended = wait_until(60, "the window still shows the session as connected", lambda: (w := patiently(
            lambda: driver.script(READ_WINDOW))) and not any(connected in w["text"] for connected in (
                "Support is connected.", "is connected to this PC", "is connected to this computer", "End support")) and w)
        say("ENDED " + json.dumps(ended))
        # With the Host's service removed, the window says so and shares nothing.
        wait_until(120, "the test never removed the Host", lambda: os.path.exists(os.path.join(steps, "removed")))
        gone = wait_until(60, "the window never said that the Host is not installed", lambda: (w := patiently(
            lambda: driver.script(READ_WINDOW))) and "The Velmora Host is not installed." in w["text"] and w)
        # The window's picture is for a person to look at; a slow one does not fail the run.
        patiently(lambda: save_picture(driver, os.path.splitext(screenshot)[0] + "-removed.png"))
        say("REMOVED " + json.dumps(gone))
        say("DONE")
    except TimeoutError:
        # Which request outlasted the driver's limit, for the test's report.
        step = [f for f in traceback.extract_tb(sys.exc_info()[2]) if f.filename == os.path.abspath(__file__)][-1]
        say(f"FAILED a request to WebKitWebDriver timed out, at line {step.lineno}: {step.line}")
        return 1
    except (RuntimeError, OSError) as error:
        say(f"FAILED {error}")
        return 1
    finally:
        driver.end()
    return 0


if __name__ == "__main__":
    sys.exit(main())
