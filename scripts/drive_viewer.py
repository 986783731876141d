#!/usr/bin/env python3
"""Drives Velmora-Viewer's page through WebKitWebDriver, as a user clicks and types in it.

usage: drive_viewer.py VIEWER ORIGIN sign-in
       drive_viewer.py VIEWER ORIGIN connect CODE_FILE
       drive_viewer.py VIEWER ORIGIN check CODE_FILE PC_DISPLAY PC_WINDOW SCREENSHOT WORK PC_FILES

VIEWER is the Viewer program, started by the driver with --development-automation (a
development build only) and driven through a WebKitWebDriver of the driver's own; the Viewer's
output goes where the driver's does. "sign-in" types ORIGIN as the server address, signs in with an approval
code and waits for the devices page. "connect" does the same, then types the PC's support code
(the nine digits in CODE_FILE, once it is there) into "Join with code", asks for the connection
in its connect dialog and waits for the live desktop. "check" connects too, then fills
the PC's X display PC_DISPLAY with a colour (its root window) and reads the Viewer's X display
($DISPLAY) back until that colour shows in the Viewer's window (saved as the PNG SCREENSHOT), then
records the session (the organisation records every session: REC shows by itself, and the status
line says "Recording to …") while the PC's
display turns two more colours, each until the Viewer shows it, then takes control and clicks,
through the canvas, on the middle of the PC's X window PC_WINDOW (whose own log tells whether the
click arrived). It then moves text both ways between the two X clipboards
(copied with xclip on the PC, found on the Viewer's clipboard; copied on the Viewer's display and
sent with the toolbar's "Send clipboard"). The files panel lists PC_FILES (with 120 files put there:
the page must stay within its window), goes to the PC's home typed into its address on the
Viewer's display, and lists the drive chosen in its drive menu clicked there (no tooltip of its
button comes up over the open menu). Then files both ways:
one saved in the PC's transfer folder PC_FILES, listed in the panel and downloaded through its "Download" and
the Viewer's save dialog into WORK/received; one made in the folder WORK and sent into PC_FILES
through the panel's "Send a file" and the Viewer's open dialog; one made in WORK, copied on the
Viewer's display as a file manager copies it, sent with "Send clipboard" and pasted on the PC from
the file list on its clipboard; a file and a folder saved in PC_FILES, copied on PC_DISPLAY as a
file manager copies them and brought to this PC with "Get clipboard" and the offer strip's "Copy
to this PC"; each compared byte for byte. It sends a line in the session
view's chat and waits for the person at the PC to answer with it (drive_pc.py does), and for that
answer to open the chat window "Velmora — Support chat" without taking the focus. Last it opens
Task Manager and the Command Prompt from the session's Tools menu: each must say it opened on the
remote computer, and its window (the system monitor, a terminal) must show on PC_DISPLAY, where it
is closed again ("Task Manager opened on the PC: …"). It then presses "End session" and waits (60 s
at most) for the view's end ("the session ended: …") and for the session report's rating, which a
server that takes feedback offers ("the session report offers its rating: …"); the end ends the
recording too (REC goes, and the console's details of the session say "Recording: Recorded" and
keep within the window).
The recording is then opened in the Viewer's "Recordings on this PC" with the
server's key: its WebM video, read frame by frame with ffmpeg, must show the two colours in their
order, and it plays to its end in the main window ("played the recording …"). Then it joins the
PC again with the next code in CODE_FILE ("joined again" once its picture shows) and waits for
that session's end, which the PC brings about: shown as ended, with nothing offered to reconnect
("the second session ended: …", "no reconnect is offered: …"). Each then holds the Viewer until
SIGTERM, which ends the WebDriver session and the Viewer. One line per step on standard output.
"""

import ctypes
import ctypes.util
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


# The command line checked against the script's docstring `doc`: --help prints its usage lines
# first, then the rest; an option, or arguments that `fits` does not take, exit 2 with the usage.
def command_line(doc, fits):
    name = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    start = doc.index("usage:")
    end = doc.find("\n\n", start)
    usage = doc[start:end if end >= 0 else len(doc)].strip()
    rest = (doc[:start] + doc[end if end >= 0 else len(doc):]).strip()
    if args[:1] in (["--help"], ["-h"]):
        print(f"{usage}\n\n{rest}")
        sys.exit(0)
    option = next((a for a in args if a.startswith("-")), None)
    if option is not None:
        print(f"{name}: unknown option {option}\n{usage}", file=sys.stderr)
        sys.exit(2)
    if not fits(args):
        print(f"{name}: wrong arguments\n{usage}", file=sys.stderr)
        sys.exit(2)
    return args


# Ports for a program's automation below the range the kernel hands out for port 0, so that no
# other program's bind(0) or connect takes one between the look that found it free and the
# program's listen: WebKitWebDriver's own choice for a browser it starts has that race, and a
# program that lost it has its page driven by nobody (or another test's WebDriver on its port).
def automation_port():
    with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as limits:
        low, high = (int(n) for n in limits.read().split())
    if low > 2048:
        first, last = max(1025, low - 12000), low - 1
    elif high < 60000:
        first, last = high + 1, 65535
    else:
        first, last = 1025, 65535  # the kernel's range covers them all: one is as good as another
    for _ in range(200):
        port = first + int.from_bytes(os.urandom(2), "big") % (last - first + 1)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError(f"no free loopback port in {first}-{last}")


# The processes that listen on TCP `port` (of any address), by the inodes of its listening
# sockets; empty while nothing listens.
def listeners(port):
    inodes = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name, encoding="ascii") as table:
                next(table)
                for line in table:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(f"socket:[{fields[9]}]")
        except FileNotFoundError:
            continue  # no IPv6
    owners = set()
    if not inodes:
        return owners
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                    owners.add(int(pid))
                    break
        except OSError:
            continue  # gone, or not ours to look at
    return owners


# `pid` and the processes below it.
def process_tree(pid):
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def signal_tree(pids, number):
    for pid in pids:
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


class Driver:
    def __init__(self):
        self.base = None
        self.session = None
        self.program = None
        self.webdriver = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as reply:
                return json.loads(reply.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.code} {error.read().decode(errors='replace')}") from None

    # Starts `program` with `args`, after the command `through` (which runs what follows it in
    # other namespaces or as another user), its automation listening on a port the driver chose,
    # and a WebKitWebDriver of the driver's own attached to it; then drives the program's first
    # window. The program's and WebKitWebDriver's output go to the driver's standard error, so that
    # its own lines stay whole.
    def start(self, program, args=("--development-automation",), through=()):
        for _ in range(5):
            port = automation_port()
            address = f"127.0.0.1:{port}"
            self.program = subprocess.Popen(
                [*through, "/usr/bin/env", f"WEBKIT_INSPECTOR_SERVER={address}", program, *args],
                stdin=subprocess.DEVNULL, stdout=sys.stderr)
            if self._listens(port):
                break
            # Something else took the port first: another try on another one.
            self._stop_program()
        else:
            raise RuntimeError("the program's automation port was taken five times over")
        self._attach(address)
        self.session = self.call("POST", "/session", {"capabilities": {}})["sessionId"]
        # The session may start before the program opens its window: drive that window once it is there.
        end = time.monotonic() + 60
        while not (handles := self.call("GET", self.s("/window/handles"))):
            if time.monotonic() > end:
                raise RuntimeError("the program opened no window")
            time.sleep(0.2)
        self.call("POST", self.s("/window"), {"handle": handles[0]})

    # Whether the program (or one below it) listens on `port` for its automation; false when
    # another process does. Fails when the program ends or does not listen in time.
    def _listens(self, port):
        end = time.monotonic() + 120
        while True:
            if (code := self.program.poll()) is not None:
                raise RuntimeError(f"the program ended (exit code {code}) before its page could be driven")
            if owners := listeners(port):
                return bool(owners & set(process_tree(self.program.pid)))
            if time.monotonic() > end:
                raise RuntimeError(f"the program did not listen on 127.0.0.1:{port} for its automation within 120 s")
            time.sleep(0.1)

    # WebKitWebDriver on a port of its own, attached to the program's automation at `address`.
    def _attach(self, address):
        for _ in range(5):
            port = automation_port()
            self.base = f"http://127.0.0.1:{port}"
            self.webdriver = subprocess.Popen(["WebKitWebDriver", f"--port={port}", f"--target={address}"],
                                              stdin=subprocess.DEVNULL, stdout=sys.stderr)
            end = time.monotonic() + 30
            while self.webdriver.poll() is None and time.monotonic() < end:
                if self.webdriver.pid in listeners(port):
                    return
                time.sleep(0.1)
            self.webdriver.kill()
            self.webdriver.wait()
        raise RuntimeError("WebKitWebDriver did not start")

    def _stop_program(self):
        if self.program is None:
            return
        tree = process_tree(self.program.pid)
        signal_tree(tree, signal.SIGTERM)
        try:
            self.program.wait(20)
            tree = tree[1:]  # reaped: its number is not ours any more
        except subprocess.TimeoutExpired:
            tree = process_tree(self.program.pid) + tree[1:]
        # What is left of it once the program ended, or all of it when it would not.
        signal_tree(tree, signal.SIGKILL)
        self.program.wait()
        self.program = None

    # Ends the WebDriver session, WebKitWebDriver and the program.
    def end(self):
        if self.session is not None:
            session, self.session = self.session, None
            try:
                self.call("DELETE", f"/session/{session}")
            except (RuntimeError, OSError) as error:
                say(f"ending the WebDriver session: {error}")
        if self.webdriver is not None:
            self.webdriver.terminate()
            self.webdriver.wait()
            self.webdriver = None
        self._stop_program()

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

    def script(self, body, *args, asynchronous=False):
        kind = "async" if asynchronous else "sync"
        return self.call("POST", self.s(f"/execute/{kind}"), {"script": body, "args": list(args)})

    # A press and release of the left button at (x, y) from the element's middle (or from the
    # window's top left corner, with `eid` None), as a mouse does.
    def click_at(self, eid, x, y):
        origin = "viewport" if eid is None else {ELEMENT: eid}
        self.call("POST", self.s("/actions"), {"actions": [{"type": "pointer", "id": "mouse",
            "parameters": {"pointerType": "mouse"}, "actions": [
                {"type": "pointerMove", "origin": origin, "x": x, "y": y, "duration": 0},
                {"type": "pointerDown", "button": 0},
                {"type": "pause", "duration": 100},
                {"type": "pointerUp", "button": 0}]}]})
        self.call("DELETE", self.s("/actions"))


# The colour the check fills the PC's display with: no part of the Viewer's own page uses it.
MARK = (0x20, 0xD0, 0x90)
MARK_TOLERANCE = 40  # per channel, for what the video coding makes of a flat colour


def x_output(display, *command):
    return subprocess.run(command, env={**os.environ, "DISPLAY": display}, check=True,
                          capture_output=True, text=True).stdout


def window_geometry(display, window):
    shell = dict(line.split("=", 1) for line in x_output(
        display, "xdotool", "getwindowgeometry", "--shell", window).split())
    return int(shell["X"]), int(shell["Y"]), int(shell["WIDTH"]), int(shell["HEIGHT"])


# The Viewer's window: the largest shown window of the program's class (GTK adds tiny ones of its own).
def viewer_window(display):
    found = x_output(display, "xdotool", "search", "--onlyvisible", "--classname", "^Velmora-Viewer$").split()
    sized = [(w * h, window) for window in found for _, _, w, h in [window_geometry(display, window)]]
    if not sized:
        raise RuntimeError(f"no window of the Viewer is shown on {display}")
    return max(sized)[1]


# The window's pixels as xwd reads them ("root": the whole display): (its rows as RGB, width,
# height, rgb of (x, y)).
def read_window(display, window):
    which = ["-root"] if window == "root" else ["-id", window]
    raw = subprocess.run(["xwd", "-silent", *which], env={**os.environ, "DISPLAY": display},
                         check=True, capture_output=True).stdout
    head = struct.unpack(">25I", raw[:100])
    header_size, pixmap_format, width, height = head[0], head[2], head[4], head[5]
    byte_order, bits_per_pixel, bytes_per_line = head[7], head[11], head[12]
    masks, ncolors = head[14:17], head[19]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise RuntimeError(f"xwd gave a picture of format {pixmap_format} at {bits_per_pixel} bits a pixel")
    pixels = raw[header_size + 12 * ncolors:]
    order = "little" if byte_order == 0 else "big"
    size = bits_per_pixel // 8
    shifts = [(mask, (mask & -mask).bit_length() - 1) for mask in masks]

    def rgb(x, y):
        at = y * bytes_per_line + size * x
        value = int.from_bytes(pixels[at:at + size], order)
        return tuple((value & mask) >> shift for mask, shift in shifts)

    # The rows as 8-bit RGB, each channel's byte picked out by its mask.
    def rows():
        places = [shift // 8 if order == "little" else size - 1 - shift // 8 for _, shift in shifts]
        for y in range(height):
            row = pixels[y * bytes_per_line:y * bytes_per_line + size * width]
            out = bytearray(3 * width)
            for channel, place in enumerate(places):
                out[channel::3] = row[place::size]
            yield bytes(out)
    return rows, width, height, rgb


def write_png(path, rows, width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    picture = zlib.compress(b"".join(b"\0" + row for row in rows()), 6)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", picture) + chunk(b"IEND", b""))


# The colours the PC's display turns while the session is recorded, in this order.
RECORDED = [(0xD0, 0x30, 0x30), (0x30, 0x40, 0xD0)]


# The share of the window's pixels (every fourth in each direction) that show `colour`.
def mark_share(rgb, width, height, colour=MARK):
    seen = marked = 0
    for y in range(0, height, 4):
        for x in range(0, width, 4):
            seen += 1
            marked += all(abs(c - m) <= MARK_TOLERANCE for c, m in zip(rgb(x, y), colour))
    return marked / max(seen, 1)


# The PC's display filled with `colour`, read back from the Viewer's window until it shows it: the
# window's rows, size and the colour's share of it. A failure saves the window in `screenshot`.
def show_on_pc(pc_display, window, colour, screenshot):
    x_output(pc_display, "xsetroot", "-solid", "#%02x%02x%02x" % colour)
    end = time.monotonic() + 30
    while True:
        rows, width, height, rgb = read_window(os.environ["DISPLAY"], window)
        share = mark_share(rgb, width, height, colour)
        if share >= 0.05:
            return rows, width, height, share
        if time.monotonic() > end:
            write_png(screenshot, rows, width, height)
            raise RuntimeError(f"the PC's colour {colour} did not reach the Viewer's window ({share:.1%} of it; saved {screenshot})")
        time.sleep(0.5)


# The decoding the page's renderer takes: H.264 when the webview's WebCodecs decodes it, else JPEG stills.
DECODING_PROBE = """
const done = arguments[arguments.length - 1];
if (typeof VideoDecoder === "undefined") { done("JPEG fallback (the webview has no WebCodecs VideoDecoder)"); return; }
VideoDecoder.isConfigSupported({ codec: "avc1.42002a", optimizeForLatency: true })
  .then((a) => done(a.supported ? "H.264 through WebCodecs" : "JPEG fallback (WebCodecs decodes no H.264 here)"),
        (e) => done("JPEG fallback (WebCodecs: " + e + ")"));
"""


def say(line):
    print(f"drive_viewer: {line}", flush=True)


# The live desktop's canvas once the session shows it, after saying which decoding the page takes.
def live_desktop(driver, screenshot=None):
    name = "canvas[aria-label^='Live desktop of ']"
    try:
        canvas = driver.find("css selector", name, 90)
    except RuntimeError:
        if screenshot is not None:
            source = os.path.splitext(screenshot)[0] + "-page.html"
            with open(source, "w", encoding="utf-8") as out:
                out.write(driver.call("GET", driver.s("/source")))
            say(f"the page's source after connecting: {source}")
        raise
    rect = driver.call("GET", driver.s(f"/element/{canvas}/rect"))
    say(f"the live desktop is shown at {rect['width']:.0f}x{rect['height']:.0f}; "
        f"decoding: {driver.script(DECODING_PROBE, asynchronous=True)}")
    return canvas


# The Viewer's recordings folder, in the Documents folder of the home it runs in.
def recordings_folder():
    documents = os.environ.get("XDG_DOCUMENTS_DIR") or os.path.join(os.path.expanduser("~"), "Documents")
    return os.path.join(documents, "Velmora Recordings")


# The recording being written (the newest in the recordings folder), or None before there is one.
def newest_recording():
    try:
        names = [entry for entry in os.scandir(recordings_folder()) if entry.name.endswith(".kz4wrec")]
    except FileNotFoundError:
        return None
    return max(names, key=lambda entry: entry.stat().st_mtime_ns).path if names else None


# Holds the PC's colour until the recording file has grown twice since the Viewer showed it. The
# page saves a part of the recording each time the encoder has the key frame that starts the next
# part; the second of those key frames was taken after the colour showed (the encoder keeps at most
# a few frames queued and drops the rest), and a key frame is never dropped, only delayed, so the
# recording holds the colour however many frames a loaded machine dropped.
def hold_until_recorded(recording, colour):
    sizes = [os.stat(recording).st_size]
    def grown():
        size = os.stat(recording).st_size
        if size != sizes[-1]:
            sizes.append(size)
        return len(sizes) > 2
    wait_until(60, f"the recording did not save two parts while the PC showed {colour} (sizes {sizes})", grown)


def check_session(driver, pc_display, pc_window, screenshot):
    canvas = live_desktop(driver, screenshot)

    # The picture: the PC's display turns MARK, which the Viewer's window must then show, and not before.
    window = viewer_window(os.environ["DISPLAY"])
    _, width, height, rgb = read_window(os.environ["DISPLAY"], window)
    if (share := mark_share(rgb, width, height)) >= 0.05:
        raise RuntimeError(f"the Viewer's window shows the check's colour before the PC does ({share:.1%} of it)")
    rows, width, height, share = show_on_pc(pc_display, window, MARK, screenshot)
    write_png(screenshot, rows, width, height)
    say(f"the PC's colour {MARK} fills {share:.0%} of the Viewer's window ({width}x{height}); saved {screenshot}")

    # The recording: the development server's organisation records every session, so REC shows by
    # itself, and the status line says where it records to; the PC's display then turns each colour
    # of RECORDED, held once the Viewer shows it until the recording has surely taken a frame of it.
    state = wait_until(60, "the session is not being recorded: REC did not show",
                       lambda: (shown := driver.script(RECORDING_STATE))["rec"] and shown)
    if not state["status"].startswith("Recording to "):
        raise RuntimeError(f"REC shows, but the status line says {state['status']!r}")
    recording = wait_until(60, "no recording file was started in the Viewer's recordings folder", newest_recording)
    for colour in RECORDED:
        show_on_pc(pc_display, window, colour, screenshot)
        hold_until_recorded(recording, colour)
    say(f"recording: REC shows, the status line says \"{state['status']}\", and the PC's display turned "
        f"{' then '.join(map(str, RECORDED))} while it recorded")

    # The click: control first, then the middle of PC_WINDOW, placed on the canvas by the PC's screen size.
    toggle = driver.find("xpath", "//button[normalize-space()='Take control' or normalize-space()='View only']", 30)
    if driver.call("GET", driver.s(f"/element/{toggle}/text")).strip() == "Take control":
        driver.click(toggle)
    driver.find("xpath", "//span[contains(@class, 'pill') and normalize-space()='Control enabled']", 30)
    x, y, w, h = window_geometry(pc_display, pc_window)
    screen_w, screen_h = map(int, x_output(pc_display, "xdotool", "getdisplaygeometry").split())
    rect = driver.call("GET", driver.s(f"/element/{canvas}/rect"))
    dx = round(((x + w / 2) / screen_w - 0.5) * rect["width"])
    dy = round(((y + h / 2) / screen_h - 0.5) * rect["height"])
    driver.click_at(canvas, dx, dy)
    say(f"clicked the PC's window {pc_window} at its middle ({x + w // 2}, {y + h // 2}) through the canvas")


# ---- the clipboard and files of the check, each way

# What a paste on the display gets (as TARGET), or None while no program holds the clipboard.
def paste_on(display, target="UTF8_STRING"):
    got = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target], env={**os.environ, "DISPLAY": display},
                         capture_output=True, timeout=60)
    return got.stdout.decode(errors="replace") if got.returncode == 0 else None


# Copies as another program does: xclip holds the display's clipboard from its own process until a
# program takes the clipboard from it.
def copy_on(display, text, target="UTF8_STRING"):
    subprocess.run(["xclip", "-i", "-selection", "clipboard", "-t", target], input=text.encode(), check=True,
                   env={**os.environ, "DISPLAY": display}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_until(seconds, what, ready):
    end = time.monotonic() + seconds
    while not (got := ready()):
        if time.monotonic() > end:
            raise RuntimeError(f"{what} within {seconds} s")
        time.sleep(0.25)
    return got


# A command of the session's toolbar: on the bar (in the OPENER's menu when given) while the bar
# holds it, else in the "More" menu.
def toolbar_command(driver, label, opener=None):
    on_bar = driver.call("POST", driver.s("/elements"), {
        "using": "xpath", "value": f"//button[not(@role) and normalize-space()='{opener or label}']"})
    shown = [item[ELEMENT] for item in on_bar if driver.call("GET", driver.s(f"/element/{item[ELEMENT]}/displayed"))]
    if shown:
        driver.click(shown[0])
        if opener is None:
            return
    else:
        driver.click(driver.button("More", 10))
    driver.click(driver.find("xpath", f"//button[starts-with(@role, 'menuitem') and normalize-space()='{label}']", 10))


# The Viewer's file dialog with this title, answered as a user does: the path put into its name
# field (a save dialog's) or its location field (an open dialog's, shown with Ctrl+L), then Enter.
# The path is pasted from the Viewer's display's clipboard, not typed: the field completes names
# by itself while a folder is read, and a path typed at xdotool's speed comes out mangled
# ("/tmp/m-p/...") when a completion lands between the keys.
def answer_file_dialog(title, path, opening=False):
    display = os.environ["DISPLAY"]
    shown = lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                   env={**os.environ, "DISPLAY": display}, capture_output=True, text=True).stdout.split()
    dialog = wait_until(30, f"the Viewer showed no dialog \"{title}\"", shown)[0]
    copy_on(display, path)
    keys = ["ctrl+l", "ctrl+a", "ctrl+v"] if opening else ["ctrl+a", "ctrl+v"]
    x_output(display, "xdotool", "windowfocus", "--sync", dialog, "key", "--clearmodifiers", "--delay", "200", *keys)
    # Enter goes to the field's completion while it still looks the path up: pressed again until the dialog closes.
    for _ in range(20):
        time.sleep(0.5)
        if dialog not in shown():
            return
        x_output(display, "xdotool", "key", "Return")
    raise RuntimeError(f"the dialog \"{title}\" did not take the path {path}")


# The files panel's answer to its last action: its notice, or the failure it shows.
def panel_result(driver, notice, seconds=60):
    end = time.monotonic() + seconds
    while True:
        shown = driver.script("""
            const panel = document.querySelector("aside[aria-label='Remote files']");
            const error = panel && panel.querySelector("[role=alert]");
            const notice = panel && panel.querySelector("[role=status]");
            return error ? "failed: " + error.innerText : notice ? notice.innerText : "";""")
        if shown.startswith("failed: "):
            raise RuntimeError(f"the files panel says: {shown[8:]}")
        if shown == notice:
            return
        if time.monotonic() > end:
            raise RuntimeError(f"the files panel did not say \"{notice}\" within {seconds} s")
        time.sleep(0.25)


def same_bytes(path, expected):
    try:
        with open(path, "rb") as got:
            return got.read() == expected
    except FileNotFoundError:
        return False


def check_clipboard(driver, pc_display):
    viewer_display = os.environ["DISPLAY"]
    # From the PC: what a program copies there reaches this PC's clipboard by itself (Ctrl+C/V synced).
    from_pc = f"copied on the PC {os.urandom(6).hex()}"
    copy_on(pc_display, from_pc)
    wait_until(30, "the text copied on the PC did not reach the Viewer's clipboard (is \"Ctrl+C/V synced\" on?)",
               lambda: paste_on(viewer_display) == from_pc)
    say(f"the text copied on the PC ({len(from_pc)} characters) is on the Viewer's clipboard")
    # To the PC: copied here, then the toolbar's "Send clipboard".
    from_viewer = f"copied on the Viewer {os.urandom(6).hex()}"
    copy_on(viewer_display, from_viewer)
    toolbar_command(driver, "Send clipboard", "Clipboard")
    wait_until(30, "the text sent from the Viewer did not reach the PC's clipboard",
               lambda: paste_on(pc_display) == from_viewer)
    say(f"the text copied on the Viewer ({len(from_viewer)} characters) is on the PC's clipboard")


# What the files panel shows: the folder in its address field, the names it lists, and whether
# the page still fits its window (the status line and the chat's text box in sight).
PANEL = """
const panel = document.querySelector("aside[aria-label='Remote files']");
if (!panel) return null;
const address = panel.querySelector("input[aria-label='Remote folder path']");
const inside = (e) => !e || e.getBoundingClientRect().bottom <= innerHeight;
return {folder: address ? address.value : "", names: [...panel.querySelectorAll(".file-list li > span:first-of-type")].map((s) => s.innerText),
  busy: Boolean(address && address.disabled),
  fits: document.scrollingElement.scrollHeight <= innerHeight && inside(document.querySelector(".live-status"))
    && inside(document.querySelector("textarea[aria-label='Chat message']"))};
"""


# A real press of the left button on the page's element `css` (xdotool on the Viewer's display):
# what a person's click does, native pop-ups included.
def x_click(driver, css):
    display = os.environ["DISPLAY"]
    x, y = driver.script("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                         "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];", css)
    wx, wy, _, _ = window_geometry(display, viewer_window(display))
    x_output(display, "xdotool", "mousemove", "--sync", str(wx + x), str(wy + y), "click", "1")


# The address field holds what was typed before the listing is asked for, and the names are the
# former folder's until it comes: a folder is listed once the names hold one of its own, HOLDING.
def panel_lists(driver, folder, holding, seconds=30):
    seen = {}

    def listed():
        state = driver.script(PANEL)
        if state:
            seen.update(state)
        return state if state and state["folder"] == folder and not state["busy"] and holding in state["names"] else None

    try:
        return wait_until(seconds, f"the files panel did not list {folder} with its {holding}", listed)
    except RuntimeError as error:
        raise RuntimeError(f"{error}; it shows {seen.get('folder')!r} with {len(seen.get('names', []))} names "
                           f"({', '.join(seen.get('names', [])[:5])})") from None


# The Viewer's tooltips shown on its display: GTK's windows of the tooltip type.
def viewer_tooltips(display):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^Velmora-Viewer$"],
                           env={**os.environ, "DISPLAY": display}, capture_output=True, text=True).stdout.split()
    return [w for w in found if "_NET_WM_WINDOW_TYPE_TOOLTIP" in subprocess.run(
        ["xprop", "-id", w, "_NET_WM_WINDOW_TYPE"], env={**os.environ, "DISPLAY": display}, capture_output=True, text=True).stdout]


# A menu just opened by a click under a still pointer: its button has no title, and no tooltip
# comes up over the menu (one would within half a second of the pointer's arrival).
def no_tooltip_over_menu(driver, button):
    title = driver.script("const b = document.querySelector(arguments[0]); return b.getAttribute('title') || '';", button)
    if title:
        raise RuntimeError(f"the open menu's button still has its tooltip \"{title}\"")
    end = time.monotonic() + 2
    while time.monotonic() < end:
        if shown := viewer_tooltips(os.environ["DISPLAY"]):
            raise RuntimeError(f"a tooltip (window {shown[0]}) came up over the open menu")
        time.sleep(0.2)


def check_files(driver, pc_display, work, pc_files):
    # A folder longer than the window: the panel scrolls, the page stays the window's size.
    many = [f"listed-{i:03}.txt" for i in range(120)]
    for name in many:
        with open(os.path.join(pc_files, name), "w", encoding="utf-8") as out:
            out.write(name)
    toolbar_command(driver, "Files")
    # The panel lists the PC's transfer folder first.
    folder = wait_until(30, "the files panel listed no remote folder", lambda: (driver.script(PANEL) or {}).get("folder"))
    state = wait_until(30, "the files panel did not list the transfer folder's files", lambda: (
        state if (state := driver.script(PANEL)) and len(state["names"]) >= 80 else None))
    if not state["fits"]:
        raise RuntimeError("with the files panel open the page grew past the Viewer's window")
    say(f"the files panel lists the PC's folder {folder} ({len(state['names'])} names shown), the page within its window")
    # Go on a path typed in: the PC's home, above Downloads\Velmora.
    home = folder.rsplit("\\", 2)[0]
    # Typed as a person types, on the Viewer's display, and Enter: the keys reach the field, not
    # the remote PC, also while the session holds the keyboard.
    address = "aside[aria-label='Remote files'] input[aria-label='Remote folder path']"
    x_click(driver, address)
    display = os.environ["DISPLAY"]
    x_output(display, "xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace")
    x_output(display, "xdotool", "type", "--delay", "30", home)
    x_output(display, "xdotool", "key", "Return")
    panel_lists(driver, home, "Downloads")
    # The drive drop-down opens as a person clicks it, and its drive lists that drive.
    x_click(driver, "aside[aria-label='Remote files'] .files-location button")
    items = wait_until(10, "the drive drop-down did not open", lambda: driver.script(
        "const m = document.querySelector(\"[role=menu][aria-label='Remote drives']\");"
        "return m && m.getBoundingClientRect().height > 0 ? [...m.querySelectorAll('[role=menuitem]')].map((i) => i.innerText) : null;"))
    if "C:\\" not in items or "Transfer folder" not in items:
        raise RuntimeError(f"the drive drop-down offers {items}")
    # Clicked at once, as the pointer came: its button's tooltip, which the Viewer took as the
    # pointer arrived, does not come up over the open list.
    no_tooltip_over_menu(driver, "aside[aria-label='Remote files'] .files-location button")
    x_click(driver, "[role=menu][aria-label='Remote drives'] [role=menuitem][title='C:\\\\']")
    panel_lists(driver, "C:\\", "tmp")
    x_click(driver, "aside[aria-label='Remote files'] .files-location button")
    wait_until(10, "the drive drop-down did not open again", lambda: driver.script(
        "return Boolean(document.querySelector(\"[role=menu][aria-label='Remote drives']\"));"))
    x_click(driver, "[role=menu][aria-label='Remote drives'] [role=menuitem]:first-child")
    panel_lists(driver, folder, many[0])
    say(f"Go listed the PC's home {home}; the drive drop-down offers {', '.join(items)} without its button's tooltip "
        "over it, and lists the drive chosen")
    for name in many:
        os.remove(os.path.join(pc_files, name))
    # Down: a file saved on the PC, listed after a refresh, saved here through "Download" and its save dialog.
    down = os.urandom(200_000)
    with open(os.path.join(pc_files, "check-from-pc.bin"), "wb") as out:
        out.write(down)
    driver.click(driver.find("css selector", "button[aria-label='Refresh remote files']", 30))
    driver.click(driver.find("css selector", "button[aria-label='Download check-from-pc.bin']", 30))
    received = os.path.join(work, "received", "check-from-pc.bin")
    os.makedirs(os.path.dirname(received), exist_ok=True)
    answer_file_dialog("Save remote file", received)
    panel_result(driver, "File saved and SHA-256 verified.")
    if not same_bytes(received, down):
        raise RuntimeError(f"the file downloaded from the PC is not at {received} with the same bytes")
    say(f"the PC's file ({len(down)} bytes) is saved on the Viewer with the same bytes")
    # Up through the panel: "Send a file" and its open dialog, into the folder the panel shows.
    up_panel = os.urandom(250_000)
    chosen = os.path.join(work, "check-sent-from-panel.bin")
    with open(chosen, "wb") as out:
        out.write(up_panel)
    driver.click(driver.button("Send a file", 30))
    answer_file_dialog("Send a file to the remote computer", chosen, opening=True)
    panel_result(driver, "File sent and SHA-256 verified.")
    arrived = os.path.join(pc_files, os.path.basename(chosen))
    if not same_bytes(arrived, up_panel):
        raise RuntimeError(f"the file sent from the files panel is not at {arrived} with the same bytes")
    say(f"the file chosen in the Viewer's open dialog ({len(up_panel)} bytes) is on the PC with the same bytes")
    # Up: a file copied on this PC as a file manager copies it, sent with "Send clipboard", and
    # pasted on the PC from the file list the Host put on its clipboard.
    up = os.urandom(300_000)
    sent = os.path.join(work, "check-from-viewer.bin")
    with open(sent, "wb") as out:
        out.write(up)
    copy_on(os.environ["DISPLAY"], urllib.parse.urljoin("file:", urllib.request.pathname2url(sent)) + "\r\n", "text/uri-list")
    toolbar_command(driver, "Send clipboard", "Clipboard")
    def pasted():
        listed = paste_on(pc_display, "text/uri-list") or ""
        paths = [urllib.request.url2pathname(urllib.parse.urlparse(line).path) for line in listed.split() if line.startswith("file:")]
        return next((p for p in paths if os.path.basename(p) == "check-from-viewer.bin"), None)
    pasted_at = wait_until(60, "the file sent from the Viewer's clipboard was not on the PC's clipboard", pasted)
    if not same_bytes(pasted_at, up):
        raise RuntimeError(f"the file pasted on the PC ({pasted_at}) does not have the bytes sent")
    say(f"the file copied on the Viewer ({len(up)} bytes) pastes on the PC from {pasted_at} with the same bytes")
    # Down through the clipboard: a file and a folder copied on the PC as a file manager copies
    # them, asked for with "Get clipboard" and brought here with the offer strip's "Copy to this PC".
    down_clip = {"check copied on the PC.bin": os.urandom(150_000), os.path.join("check-folder", "inside it.bin"): os.urandom(90_000)}
    for name, data in down_clip.items():
        os.makedirs(os.path.dirname(os.path.join(pc_files, name)), exist_ok=True)
        with open(os.path.join(pc_files, name), "wb") as out:
            out.write(data)
    copied = [os.path.join(pc_files, "check copied on the PC.bin"), os.path.join(pc_files, "check-folder")]
    copy_on(pc_display, "".join(urllib.parse.urljoin("file:", urllib.request.pathname2url(p)) + "\r\n" for p in copied), "text/uri-list")
    toolbar_command(driver, "Get clipboard", "Clipboard")
    driver.click(driver.button("Copy to this PC", 30))
    status_line = lambda: driver.script("const s = document.querySelector('.live-status'); return s ? s.innerText : '';")
    def copied_here():
        line = status_line()
        return line if "are on this PC's clipboard" in line else None
    try:
        status = wait_until(60, "Copy to this PC did not finish", copied_here)
    except RuntimeError:
        raise RuntimeError(f"Copy to this PC of the files copied on the PC says: {status_line()}") from None
    kept = re.search(r"[^\n]*are on this PC's clipboard \(kept in (.*)\)", status)
    if not kept:
        raise RuntimeError(f"Copy to this PC names no folder: {status}")
    for name, data in down_clip.items():
        if not same_bytes(os.path.join(kept.group(1), name), data):
            raise RuntimeError(f"{name}, copied on the PC, is not in {kept.group(1)} with the same bytes")
    say(f"a file and a folder copied on the PC came to this PC's clipboard with Copy to this PC, with the same bytes: {kept.group(0)}")


# The X input focus of `display`: a window, or PointerRoot (1) or None (0) where no window holds it
# (a display without a window manager); xdotool's getwindowfocus fails on those two.
def input_focus(display):
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError(f"could not open the X display {display}")
    try:
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        x11.XGetInputFocus(connection, ctypes.byref(window), ctypes.byref(revert))
        return window.value
    finally:
        x11.XCloseDisplay(connection)


# The title of the program's chat window, which a text from the PC opens.
CHAT_WINDOW = "Velmora — Support chat"
# The session view's chat pane: its messages, each with whether this side sent it; null without the pane.
CHAT_PANE = "aside[aria-label='Chat with the person at the PC']"
CHAT_LOG = """
const pane = document.querySelector(arguments[0]);
if (!pane) return null;
const box = pane.querySelector("textarea[aria-label='Chat message']");
return {open: Boolean(box && !box.disabled), messages: [...pane.querySelectorAll(".chat-bubble")].map((b) => ({
  mine: b.classList.contains("mine"), text: b.querySelector("p").innerText.trim()}))};
"""


# A line sent in the session view's chat, answered by the person at the PC in their chat window.
def check_chat(driver):
    if driver.script(CHAT_LOG, CHAT_PANE) is None:
        toolbar_command(driver, "Chat")
    wait_until(30, "the session view's chat did not open", lambda: (driver.script(CHAT_LOG, CHAT_PANE) or {}).get("open"))
    # Where the focus is before the PC can say anything.
    display = os.environ["DISPLAY"]
    focused = input_focus(display)
    line = f"Hello from run.sh --check ({os.getpid()})"
    driver.type(driver.find("css selector", f"{CHAT_PANE} textarea[aria-label='Chat message']", 10), line)
    driver.click(driver.find("css selector", f"{CHAT_PANE} button[type='submit']", 10))
    messages = lambda: driver.script(CHAT_LOG, CHAT_PANE)["messages"]
    wait_until(30, "the chat did not show the line as sent", lambda: any(m["mine"] and m["text"] == line for m in messages()))
    answer = wait_until(60, "the person at the PC did not answer in the chat", lambda: next(
        (m["text"] for m in messages() if not m["mine"] and line in m["text"]), None))
    # The PC's text opens the session's chat window here too, and leaves the focus where it was.
    shown = lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"{CHAT_WINDOW}$"],
                                   env={**os.environ, "DISPLAY": display}, capture_output=True, text=True).stdout.split()
    chat = wait_until(30, f"the PC's answer opened no \"{CHAT_WINDOW}\" window", shown)
    if input_focus(display) != focused:
        raise RuntimeError(f"the chat window {chat[0]} took the focus (it was on {focused:#x}, now on {input_focus(display):#x})")
    say(f"chat both ways: sent \"{line}\", the PC answered \"{answer}\", which opened the chat window without the focus")


# The technician's tools the check opens, each with the resource name of the window it shows on the PC.
TOOLS = (("Task Manager", "lxtask"), ("Command Prompt", "xterm"))
# The session's status line, where a tool's answer shows.
TOOL_STATUS = "const s = document.querySelector('footer.live-status [aria-live=polite]'); return s ? s.innerText.trim() : '';"


def windows_named(display, name):
    found = subprocess.run(["xdotool", "search", "--classname", f"^{name}$"], env={**os.environ, "DISPLAY": display},
                           capture_output=True, text=True)
    return found.stdout.split()


def check_tools(driver, pc_display):
    for label, name in TOOLS:
        # The answer to this tool: the status line names it once the Host answered.
        def answered():
            shown = driver.script(TOOL_STATUS)
            return shown if shown.startswith(label) else None
        before = set(windows_named(pc_display, name))
        toolbar_command(driver, label, "Tools")
        status = wait_until(60, f"the Viewer did not say how {label} went", answered)
        if status != f"{label} opened on the remote computer":
            raise RuntimeError(f"the Viewer says: {status}")
        opened = wait_until(60, f"{label}'s window ({name}) did not show on the PC's display",
                            lambda: [w for w in windows_named(pc_display, name) if w not in before])
        for window in opened:
            subprocess.run(["xdotool", "windowkill", window], env={**os.environ, "DISPLAY": pc_display},
                           capture_output=True)
        say(f"{label} opened on the PC: \"{status}\", its window ({name}) showed on the PC's display and was closed")


# The session's end as its view (the session tab in front) shows it: the panel over the stage
# says "Session ended" (not a reconnect), and "End session" is no longer offered.
SESSION_END = """
const pane = [...document.querySelectorAll("section.session-pane")].find((p) => !p.hidden) || document;
const panel = pane.querySelector(".session-wait");
const heading = panel && panel.querySelector("h2");
const end = [...pane.querySelectorAll("button")].find((b) => b.textContent.trim() === "End session");
const shown = panel ? [...panel.querySelectorAll("h2, p")].map((e) => e.innerText.trim()).filter(Boolean).join(" · ") : "";
return {ended: Boolean(heading && heading.innerText.trim() === "Session ended" && end && end.disabled), shown};
"""


def session_end(driver, seconds=60, line="the session ended"):
    end = time.monotonic() + seconds
    while not (state := driver.script(SESSION_END))["ended"]:
        if time.monotonic() > end:
            raise RuntimeError(f"the Viewer did not show the session's end; it shows: {state['shown'] or 'the live picture'}")
        time.sleep(0.25)
    say(f"{line}: {state['shown']}")
    return state["shown"]


# The session tab's notices and whether it offers to reconnect (or keeps reconnecting).
RECONNECT_OFFERS = """
const pane = [...document.querySelectorAll("section.session-pane")].find((p) => !p.hidden);
const notices = pane ? [...pane.querySelectorAll(".session-notices .notice")].map((n) => n.innerText.trim()) : [];
const reconnect = pane ? [...pane.querySelectorAll("button")].some((b) => /^Reconnect$|^Cancel reconnect$/.test(b.textContent.trim())) : false;
return {notices, reconnect};
"""


# The session's end once the PC ended support: shown as ended (the panel saying why), with
# nothing offered to reconnect for a few seconds on (the PC takes nothing more without a new code).
def ended_without_reconnect(driver, seconds=90, line="the session ended"):
    shown = session_end(driver, seconds, line)
    calm = time.monotonic() + 5
    while time.monotonic() < calm:
        offers = driver.script(RECONNECT_OFFERS)
        if offers["reconnect"]:
            raise RuntimeError(f"the Viewer offers to reconnect to a PC whose support ended: {offers['notices']}")
        time.sleep(0.25)
    say(f"no reconnect is offered: {shown}")


# Signs in through the page with an approval code, ORIGIN typed as the server; the Join box.
def sign_in(driver, origin):
    driver.type(driver.find("css selector", "input[type=url]"), origin)
    driver.click(driver.button("Sign in with an approval code"))
    join = driver.find("css selector", "input[aria-label='Pellwin code']", 90)
    say("signed in; the devices page offers Join with code")
    return join


# The code in CODE_FILE once it is there (and is not `spent`), within `seconds`.
def support_code(code_file, spent=None, seconds=120):
    def fresh():
        if not os.path.exists(code_file):
            return None
        code = open(code_file, encoding="utf-8").read().strip()
        return code if code and code != spent else None
    return wait_until(seconds, f"no new support code came in {code_file}", fresh)


# Joins the PC with its code through the devices page (the Workspace tab and its Devices page,
# when a session's tab or another page is in front) and the connect dialog.
def join_with_code(driver, code, reason):
    driver.script("""const t = [...document.querySelectorAll("[role=tab]")].find((b) => b.textContent.trim() === "Workspace");
        if (t) t.click();
        const devices = document.querySelector("nav[aria-label='Pages'] button.nav-item[aria-label^='Devices']");
        if (devices && !document.querySelector("input[aria-label='Pellwin code']")) devices.click();
        return true;""")
    driver.type(driver.find("css selector", "input[aria-label='Pellwin code']", 90), code)
    driver.click(driver.button("Join with code"))
    driver.type(driver.find("css selector", "input[required][maxlength='500']"), reason)
    driver.click(driver.button("Request connection"))
    say(f"connection requested with the code {code[0:3]} {code[3:6]} {code[6:9]}")


# The ended session's report as the technician sees it: its rating is offered when the server
# takes feedback, as run.sh's does.
SESSION_RATING = """
const report = document.querySelector("section[aria-label='Session report']");
const rating = report && report.querySelector("[role=group][aria-label='How was this session?']");
const answers = rating ? [...rating.querySelectorAll("button")].map((b) => b.textContent.trim()) : [];
return {report: Boolean(report), answers};
"""


def session_rating(driver, seconds=30):
    state = wait_until(seconds, "the session report did not offer its rating", lambda: (
        s := driver.script(SESSION_RATING))["answers"] and s)
    say(f"the session report offers its rating: {' / '.join(state['answers'])}")


# The page's video timeline so far (glass_bench's breakdown; the renderer records it while
# __velmoraVideoTimeline is an array) into page.tsv in the timeline's folder, whole or not at all.
def write_page_timeline(driver, folder):
    entries = driver.script("const t = window.__velmoraVideoTimeline || []; return t.splice(0, t.length);")
    path = os.path.join(folder, "page.tsv")
    with open(path + ".part", "w", encoding="utf-8") as out:
        for stage, key, at in entries:
            out.write(f"{stage}\t{key}\t{at}\n")
    os.replace(path + ".part", path)
    say(f"the page's video timeline: {len(entries)} entries in {path}")


# The arguments each step takes after WEBDRIVER_PORT VIEWER ORIGIN STEP.
STEP_ARGUMENTS = {"sign-in": 0, "connect": 1, "check": 6}


# The frames of a WebM video, each as the share of its pixels (at 64x36) near each colour of RECORDED.
def recorded_shares(video):
    raw = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", video, "-vf", "scale=64:36",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    size = 64 * 36 * 3
    for at in range(0, len(raw) - size + 1, size):
        frame = raw[at:at + size]
        yield [sum(all(abs(frame[i + k] - colour[k]) <= MARK_TOLERANCE for k in range(3))
                   for i in range(0, size, 3)) / (64 * 36) for colour in RECORDED]


PLAYER = "document.querySelector('.recording-player video')"

# The session view's recording as it shows it: REC on its toolbar, and its status line.
RECORDING_STATE = """
const rec = [...document.querySelectorAll('.pill')].some((p) => p.textContent.trim() === 'REC');
const status = document.querySelector('.live-status [aria-live]');
return { rec, status: status ? status.textContent.trim() : '' };
"""

# The "Recording" line of the console's session details, once they are loaded.
DETAILS_RECORDING = """
const details = document.querySelector("aside[aria-label='Session details']");
const line = details && [...details.querySelectorAll('.facts dt')].find((dt) => dt.textContent.trim() === 'Recording');
return line ? line.nextElementSibling.textContent.trim() : '';
"""


# The session's recording, opened in "Recordings on this PC" with the server's key once the
# session ended: its video shows the colours of RECORDED in their order and plays in the main window.
def check_recording(driver):
    # The session's end stopped the recording: REC goes; the server's report of the session says
    # it was recorded.
    wait_until(30, "REC still shows after the session ended", lambda: not driver.script(RECORDING_STATE)["rec"])
    driver.click(driver.button("Sessions", 30))
    details = ".sessions-table button[aria-label^='Details of the session with ']"

    # The details open with their button pressed (a press that the page's first render of the list
    # took is pressed again); they say "Recording: …" once the report is in.
    def details_recording():
        pressed = driver.script("const b = document.querySelector(arguments[0]); return b && b.getAttribute('aria-pressed');", details)
        if pressed != "true":
            # Brought to the middle of the window and pressed there, as a person does: a click of
            # WebDriver's own scrolls it to the window's bottom edge, under the floating feedback
            # button of a server that takes feedback. The press goes to the point the page reads
            # for the button's middle: WebKit's driver, given the button itself as the origin,
            # can take it for out of view right after the scroll ("move target out of bounds").
            button = driver.find("css selector", details, 30)
            where = driver.script("""
                const b = arguments[0];
                b.scrollIntoView({block: 'center'});
                const r = b.getBoundingClientRect();
                const x = Math.round(r.x + r.width / 2), y = Math.round(r.y + r.height / 2);
                const over = document.elementFromPoint(x, y);
                return {x, y, width: innerWidth, height: innerHeight, over: over ? over.outerHTML.slice(0, 200) : "nothing"};""",
                {ELEMENT: button})
            try:
                driver.click_at(None, where["x"], where["y"])
            except RuntimeError as error:
                raise RuntimeError(f"{error}; the button's middle was at {where}") from None
            return ""
        return driver.script(DETAILS_RECORDING)
    try:
        recorded = wait_until(30, "the session's details did not show its recording", details_recording)
    except RuntimeError as error:
        raise RuntimeError(f"{error}; the page shows:\n{driver.script('return document.body.innerText.slice(-1500)')}") from None
    if recorded != "Recorded":
        raise RuntimeError(f"the session's details say \"Recording: {recorded}\" for the recorded session")
    # They keep within the window, beside the list of sessions.
    fits = driver.script("""
        const aside = document.querySelector("aside[aria-label='Session details']").getBoundingClientRect();
        const width = document.documentElement.clientWidth;
        return document.scrollingElement.scrollWidth <= width && aside.right <= width ? "" : `the details end at ${Math.round(aside.right)} px, the page is ${document.scrollingElement.scrollWidth} px wide, in a window of ${width} px`;""")
    if fits:
        raise RuntimeError(f"the session's details do not keep within the window: {fits}")
    say(f"recording stopped with the session: REC went, and the session's details say \"Recording: {recorded}\"")
    driver.click(driver.button("Settings", 30))
    panel = "document.querySelector(\"[aria-label='Recordings on this PC']\")"
    # The newest recording; the list is read when the page opens, once the recording is closed.
    wait_until(30, "no recording is listed in Recordings on this PC", lambda: driver.script(f"""
        const s = {panel}?.querySelector("select");
        const option = s && [...s.options].find((o) => o.value);
        if (!option) return false;
        s.value = option.value;
        s.dispatchEvent(new Event("change", {{ bubbles: true }}));
        return true;"""))
    driver.click(driver.button("Open as video", 30))
    saved = wait_until(60, "the recording was not opened as video", lambda: driver.script(f"""
        const p = {panel};
        const alert = p && p.querySelector("[role=alert]");
        if (alert && alert.innerText.trim()) return "failed: " + alert.innerText.trim();
        const m = p && /^Saved (.+\\.webm) \\(/m.exec(p.innerText);
        return m ? m[1] : "";"""))
    if saved.startswith("failed: "):
        raise RuntimeError(f"opening the recording: {saved[8:]}")
    if "Closed properly: every part is there, in order." not in driver.script(f"return {panel}.innerText"):
        raise RuntimeError(f"the recording was not closed properly: {driver.script(f'return {panel}.innerText')}")
    shares = list(recorded_shares(saved))
    firsts = [next((n for n, frame in enumerate(shares) if frame[c] >= 0.3), None) for c in range(len(RECORDED))]
    if None in firsts or firsts != sorted(firsts):
        raise RuntimeError(f"the recording's {len(shares)} frames do not show {RECORDED} in order (first frames {firsts})")
    say(f"the recording {saved} opened: {len(shares)} frames, showing {' then '.join(map(str, RECORDED))} from frames "
        f"{' and '.join(map(str, firsts))}")
    driver.click(driver.button("Play with its events", 30))
    wait_until(30, "the recording's video did not load in the main window", lambda: driver.script(
        f"const v = {PLAYER}; return Boolean(v && v.readyState >= 2 && v.duration > 0);"))
    # Played through to its end, at four times its rate.
    driver.script(f"const v = {PLAYER}; v.muted = true; v.playbackRate = 4; v.play();")
    state = f"const v = {PLAYER}; return v.currentTime.toFixed(1) + ' of ' + v.duration.toFixed(1) + ' s';"
    try:
        wait_until(60, "the recording's video did not play to its end", lambda: driver.script(f"return {PLAYER}.ended;"))
    except RuntimeError as error:
        raise RuntimeError(f"{error} (it is at {driver.script(state)})") from None
    if driver.script("return document.body.innerText.includes('The opened copy could not be played here')"):
        raise RuntimeError("the player says the opened copy could not be played here")
    say(f"played the recording to its end in the main window: {driver.script(state)}")


def main():
    args = command_line(__doc__, lambda a: len(a) >= 3 and STEP_ARGUMENTS.get(a[2]) == len(a) - 3)
    viewer, origin, steps = args[0:3]
    driver = Driver()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    # glass_bench's breakdown of a change: the page records its part of the video timeline, and
    # SIGUSR1 writes it out.
    timeline = os.environ.get("VELMORA_VIDEO_TIMELINE") if steps == "connect" else None
    dump = []
    if timeline:
        signal.signal(signal.SIGUSR1, lambda *_: dump.append(True))
    try:
        driver.start(viewer)
        say("the Viewer's page is under WebDriver")
        sign_in(driver, origin)
        if steps in ("check", "connect"):
            code = support_code(args[3])
            join_with_code(driver, code, f"scripts/run.sh --{steps}")
        if steps == "check":
            pc_display, pc_window, screenshot, work, pc_files = args[4:9]
            check_session(driver, pc_display, pc_window, screenshot)
            check_clipboard(driver, pc_display)
            check_files(driver, pc_display, work, pc_files)
            check_chat(driver)
            check_tools(driver, pc_display)
            say("checked")
            # The technician ends this session; the PC's page says that support finished.
            driver.click(driver.button("End session", 30))
            say("pressed End session")
            session_end(driver)
            session_rating(driver)
            check_recording(driver)
            # A second session with the PC's next code, which the person at the PC ends.
            join_with_code(driver, support_code(args[3], spent=code, seconds=180), "scripts/run.sh --check, again")
            live_desktop(driver)
            say("joined again")
            ended_without_reconnect(driver, 90, "the second session ended")
        elif steps == "connect":
            live_desktop(driver)
            if timeline:
                driver.script("window.__velmoraVideoTimeline = []; return true;")
            say("connected")
        while not stop:
            if dump:
                dump.clear()
                write_page_timeline(driver, timeline)
            time.sleep(0.2)
        return 0
    finally:
        driver.end()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
        say(f"failed: {error}")
        sys.exit(1)
