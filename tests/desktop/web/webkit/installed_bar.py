#!/usr/bin/python3
"""The real Velmora-Viewer as the installed Host starts it for a running session
(--installed-host --session-bar), on this display, driven through WebKitWebDriver: its
starter is the Host's own status pipe server (velmora-test-status-host, beside the Viewer,
run as root with /run/velmora of its own), which holds a session of "Ann Tech". The
session bar must show that session, read back from the page, and is saved as a screenshot;
then the person makes it the small bar, saved beside it (SCREENSHOT's name with "-small").

usage: installed_bar.py STATUS_HOST VIEWER SCREENSHOT
Lines on standard output: "BAR <json>" (what the bar shows), "SMALL <json>" (the same as the
small bar), then "DONE"; "FAILED <why>" otherwise."""
import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from drive_viewer import Driver  # noqa: E402

# What the page shows once the compact bar stands: its texts and the window's size.
READ_BAR = """
const bar = document.querySelector("main.session-running");
if (!bar) return null;
return { text: bar.innerText, width: window.innerWidth, height: window.innerHeight,
         buttons: [...bar.querySelectorAll("button")].map((b) => b.getAttribute("aria-label") || b.textContent.trim()) };
"""


def main():
    status_host, viewer, screenshot = sys.argv[1:4]
    driver = Driver()
    try:
        driver.start(status_host, ["--private-run", "--session", "--", viewer, "--installed-host", "--session-bar",
                                   "--development-automation"])
        end = time.monotonic() + 60
        while not (bar := driver.script(READ_BAR)):
            if time.monotonic() > end:
                shown = driver.script("return document.body.innerText")
                raise RuntimeError(f"no session bar within 60 s; the page shows:\n{shown}")
            time.sleep(0.25)
        # A moment for the compact window to take its size before the picture.
        time.sleep(1)
        bar = driver.script(READ_BAR)
        with open(screenshot, "wb") as out:
            out.write(base64.b64decode(driver.call("GET", driver.s("/screenshot"))))
        print("BAR " + json.dumps(bar), flush=True)
        # The person makes it the small bar: the window takes the bar's size.
        driver.click(driver.find("css selector", "button[aria-label='Make this a small bar']", 10))
        end = time.monotonic() + 20
        while (small := driver.script(READ_BAR)) is None or small["height"] >= bar["height"]:
            if time.monotonic() > end:
                raise RuntimeError(f"the window kept its size after \"Make this a small bar\": {small}")
            time.sleep(0.25)
        time.sleep(1)
        small = driver.script(READ_BAR)
        with open(os.path.splitext(screenshot)[0] + "-small.png", "wb") as out:
            out.write(base64.b64decode(driver.call("GET", driver.s("/screenshot"))))
        print("SMALL " + json.dumps(small), flush=True)
        print("DONE", flush=True)
        return 0
    finally:
        driver.end()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError) as error:
        print(f"FAILED {error}", flush=True)
        sys.exit(1)
