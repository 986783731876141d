#!/usr/bin/env python3
"""Drives Velmora-Viewer's page through WebKitWebDriver, as a user clicks and types in it.

usage: drive_viewer.py WEBDRIVER_PORT VIEWER ORIGIN STEPS

VIEWER is the Viewer program, started by the driver with --development-automation (a
development build only). STEPS is "sign-in" (types ORIGIN as the server address, signs in with
an approval code and waits for the device list to offer the PC) or "connect" (the same, then
asks for a connection to the PC in its connect dialog). Either then holds the Viewer until SIGTERM,
which ends the WebDriver session and so the Viewer. One line per step on standard output.
"""

import json
import signal
import sys
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as reply:
                return json.loads(reply.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.code} {error.read().decode(errors='replace')}") from None

    def wait_ready(self, seconds):
        end = time.monotonic() + seconds
        while True:
            try:
                if self.call("GET", "/status").get("ready"):
                    return
            except (OSError, RuntimeError):
                pass
            if time.monotonic() > end:
                raise RuntimeError("WebKitWebDriver did not answer")
            time.sleep(0.2)

    def start(self, viewer):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": viewer, "args": ["--development-automation"]}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]
        # The session may start before the Viewer opens its window: drive that window once it is there.
        end = time.monotonic() + 60
        while not (handles := self.call("GET", self.s("/window/handles"))):
            if time.monotonic() > end:
                raise RuntimeError("the Viewer opened no window")
            time.sleep(0.2)
        self.call("POST", self.s("/window"), {"handle": handles[0]})

    def end(self):
        if self.session is not None:
            session, self.session = self.session, None
            try:
                self.call("DELETE", f"/session/{session}")
            except RuntimeError as error:
                say(f"ending the WebDriver session: {error}")

    def s(self, path):
        return f"/session/{self.session}{path}"

    # The first element the selector finds once it is shown and enabled, within `seconds`.
    def find(self, using, value, seconds=60):
        end = time.monotonic() + seconds
        while True:
            try:
                found = self.call("POST", self.s("/elements"), {"using": using, "value": value})
                for item in found:
                    eid = item[ELEMENT]
                    if self.call("GET", self.s(f"/element/{eid}/displayed")) and \
                            self.call("GET", self.s(f"/element/{eid}/enabled")):
                        return eid
            except RuntimeError:
                pass  # the page is still loading or changing
            if time.monotonic() > end:
                shown = self.call("POST", self.s("/execute/sync"), {"script": "return document.body.innerText", "args": []})
                raise RuntimeError(f"nothing shown matches {value!r}; the page shows:\n{shown}")
            time.sleep(0.25)

    def button(self, text, seconds=60):
        return self.find("xpath", f"//button[normalize-space()='{text}']", seconds)

    def click(self, eid):
        self.call("POST", self.s(f"/element/{eid}/click"), {})

    def type(self, eid, text):
        self.call("POST", self.s(f"/element/{eid}/clear"), {})
        self.call("POST", self.s(f"/element/{eid}/value"), {"text": text})


def say(line):
    print(f"drive_viewer: {line}", flush=True)


def main():
    port, viewer, origin, steps = sys.argv[1:5]
    driver = Driver(port)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    driver.wait_ready(30)
    driver.start(viewer)
    try:
        say("the Viewer's page is under WebDriver")
        driver.type(driver.find("css selector", "input[type=url]"), origin)
        driver.click(driver.button("Sign in with an approval code"))
        connect = driver.find("css selector", "button[aria-label^='Connect to ']", 90)
        name = driver.call("GET", driver.s(f"/element/{connect}/attribute/aria-label"))
        say(f"signed in; the device list offers: {name}")
        if steps == "connect":
            driver.click(connect)
            driver.type(driver.find("css selector", "input[required][maxlength='500']"), "scripts/run.sh --check")
            driver.click(driver.button("Request connection"))
            say("connection requested")
        while not stop:
            time.sleep(0.2)
        return 0
    finally:
        driver.end()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as error:
        say(f"failed: {error}")
        sys.exit(1)
