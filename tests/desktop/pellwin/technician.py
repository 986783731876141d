#!/usr/bin/python3
"""The technician in the real Viewer, driven through WebKitWebDriver as scripts/run.sh --check
drives it (scripts/drive_viewer.py): signs in with an approval code, joins the PC with the code
that CODE_FILE holds once it is there, waits for the live desktop, then tells how the session's
view stands each time that changes, until SIGTERM. The file STEPS/end makes it press "End session".

usage: technician.py VIEWER ORIGIN CODE_FILE STEPS
Lines on standard output: "LIVE" once the PC's picture shows, "STATE <json>" at every change of
{"live", "reconnecting", "ended", "offer", "text"}: the picture shows with nothing over it; a drop
notice ("Reconnecting") is up; the view says "Session ended"; the tab offers to reconnect
("Reconnect" or "Cancel reconnect"); the waiting panel's and notices' texts. "PRESSED END" after
End session; "FAILED <why>" otherwise. With STEPS/no-wait there at the start, the driver does not
wait for the live desktop (a session the PC turns away never shows one) and tells the view's
states from the join on."""
import json
import os
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts"))
from drive_viewer import Driver, join_with_code, live_desktop, sign_in, support_code  # noqa: E402

VIEW = """
const pane = [...document.querySelectorAll("section.session-pane")].find((p) => !p.hidden);
if (!pane) return null;
const panel = pane.querySelector(".session-wait");
const heading = panel && panel.querySelector("h2") ? panel.querySelector("h2").innerText.trim() : "";
const notices = [...pane.querySelectorAll(".session-notices .notice")].map((n) => n.innerText.trim());
const texts = panel ? [...panel.querySelectorAll("h2, p")].map((e) => e.innerText.trim()).filter(Boolean) : [];
const canvas = Boolean(pane.querySelector("canvas[aria-label^='Live desktop of ']"));
return {
  live: canvas && !panel,
  reconnecting: heading.startsWith("Reconnecting") || notices.some((n) => n.startsWith("Reconnecting")),
  ended: heading === "Session ended",
  offer: [...pane.querySelectorAll("button")].some((b) => /^Reconnect$|^Cancel reconnect$/.test(b.textContent.trim())),
  text: [...texts, ...notices].join(" · "),
};
"""


def say(line):
    print(line, flush=True)


def main():
    viewer, origin, code_file, steps = sys.argv[1:5]
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    driver = Driver()
    try:
        driver.start(viewer)
        sign_in(driver, origin)
        join_with_code(driver, support_code(code_file), "The session end tests")
        if not os.path.exists(os.path.join(steps, "no-wait")):
            live_desktop(driver)
            say("LIVE")
        shown = None
        while not stop:
            if os.path.exists(os.path.join(steps, "end")):
                os.remove(os.path.join(steps, "end"))
                driver.click(driver.button("End session", 30))
                say("PRESSED END")
            try:
                view = driver.script(VIEW)
            except RuntimeError:
                view = None  # the page is between two views (a resumed session's tab replaces the old)
            if view is not None and view != shown:
                shown = view
                say("STATE " + json.dumps(view, sort_keys=True))
            time.sleep(0.25)
        return 0
    finally:
        driver.end()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # noqa: BLE001 (the test reads why)
        say(f"FAILED {error}")
        traceback.print_exc()
        sys.exit(1)
