#!/usr/bin/python3
"""A WebKitGTK window that carries the built front-end the way the desktop
program does: the page from the program's own scheme under its policy, the
shell's initialisation script first, and command calls over the script message
channel (answered through its reply) to a small dispatcher that relays server calls to the organisation's server.

`app_view` is that window; pellwin.py uses it too. Run as a program, this drives one
sign-in with an approval code. Lines on standard output:
"CODE <approval code>" and "LOGIN <id>" once the sign-in began, "SIGNED-IN" once the device
list shows (after a snapshot was written), "FAILED <why>" otherwise."""
import json
import mimetypes
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Soup", "3.0")
gi.require_version("JavaScriptCore", "4.1")
from gi.repository import Gio, GLib, Gtk, JavaScriptCore, Soup, WebKit2  # noqa: E402

POLICY = "; ".join([
    "default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'", "img-src 'self' data: blob:",
    "media-src 'self' recording: blob:", "connect-src ipc: recording:", "object-src 'none'", "base-uri 'none'",
    "form-action 'none'", "frame-ancestors 'none'",
])

INIT = """
Object.freeze(Object.prototype);
(() => {
  const channel = window.webkit.messageHandlers.velmora;
  const listeners = new Map();
  const invoke = (cmd, args) => channel.postMessage({ cmd, args: args === undefined ? {} : args });
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  };
  const deliver = (event, payload) => {
    for (const handler of listeners.get(event) || []) handler({ event, payload });
  };
  Object.defineProperty(window, "__VELMORA__", { value: Object.freeze({ invoke, listen, deliver }) });
})();
"""


class Native:
    def __init__(self, server):
        self.server = server
        self.token = None

    def call(self, path, method, body):
        headers = {"Content-Type": "application/json", "X-Tarnis": "1"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.server + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                text = r.read().decode()
        except urllib.error.HTTPError as e:
            text = e.read().decode()
            if e.code == 401:
                raise RuntimeError("AUTH_REQUIRED: This Viewer was signed out or its approval expired. Sign in again.")
            message = (json.loads(text) if text else {}).get("message", "Request failed (%d)" % e.code)
            raise RuntimeError("API_ERROR:%d:%s" % (e.code, message))
        return json.loads(text) if text else None

    def dispatch(self, command, args):
        if command == "configuration":
            return {"server": self.server, "mode": "viewer", "development": False, "sessionBar": False, "shareScreen": True}
        if command == "set_server":
            if args.get("server", "").rstrip("/") != self.server:
                raise RuntimeError("That is not a Velmora server")
            return None
        if command == "begin_login":
            reply = self.call("/v1/desktop/login", "POST", {"deviceName": "WEBKIT-TEST", "clientVersion": "0.0.0"})
            print("CODE " + reply["approvalCode"], flush=True)
            print("LOGIN " + reply["id"], flush=True)
            return reply
        if command == "api_request":
            path = args.get("path", "")
            if ".." in path or "\\" in path:
                raise RuntimeError("Invalid API path")
            reply = self.call(path, args.get("method") or "GET", args.get("body"))
            if path.endswith("/poll") and isinstance(reply, dict) and reply.get("token"):
                self.token = reply.pop("token")
            return reply
        if command in ("next_connect", "open_launch", "check_update"):
            return None
        if command == "automatic_updates":
            return {"available": False}
        raise RuntimeError("Command %s not found" % command)


def respond(request, status, body, content_type, headers=None):
    data = body if isinstance(body, bytes) else body.encode()
    stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
    response = WebKit2.URISchemeResponse.new(stream, len(data))
    response.set_status(status, None)
    response.set_content_type(content_type)
    if headers:
        mh = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
        for k, v in headers.items():
            mh.append(k, v)
        response.set_http_headers(mh)
    request.finish_with_response(response)


def script_value(view, result):
    """The text a script evaluated in `view` answered, or "error <message>"."""
    try:
        return view.evaluate_javascript_finish(result).to_string()
    except GLib.Error as e:
        return "error " + e.message


def app_view(dist, dispatch, size=(1360, 860)):
    """The program's window on the built front-end: its scheme, policy, initialisation script
    and script message channel, each call answered by `dispatch(command, args)`."""
    context = WebKit2.WebContext.get_default()

    def serve_app(request):
        path = request.get_path() or "/"
        for candidate in (path, path + ".html", os.path.join(path, "index.html"), "/index.html"):
            full = os.path.normpath(os.path.join(dist, candidate.lstrip("/")))
            if full.startswith(os.path.normpath(dist)) and os.path.isfile(full):
                with open(full, "rb") as f:
                    body = f.read()
                kind = mimetypes.guess_type(full)[0] or "application/octet-stream"
                if full.endswith(".js"):
                    kind = "text/javascript"
                headers = {"Content-Security-Policy": POLICY} if full.endswith(".html") else None
                return respond(request, 200, body, kind, headers)
        respond(request, 404, b"", "text/plain")

    context.register_uri_scheme("velmora", serve_app)
    security = context.get_security_manager()
    security.register_uri_scheme_as_secure("velmora")

    manager = WebKit2.UserContentManager()

    # Commands arrive on the script message channel and are answered through its reply.
    def on_message(_manager, value, reply):
        try:
            message = json.loads(value.to_json(0))
            result = dispatch(message.get("cmd"), message.get("args") or {})
            reply.return_value(JavaScriptCore.Value.new_from_json(value.get_context(), json.dumps(result)))
        except Exception as e:  # every failure answers one text, as the program does
            reply.return_error_message(str(e))
        return True

    manager.register_script_message_handler_with_reply("velmora", None)
    manager.connect("script-message-with-reply-received::velmora", on_message)
    manager.add_script(WebKit2.UserScript.new(
        INIT, WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    window = Gtk.Window(title="Velmora")
    window.set_default_size(*size)
    window.add(view)
    window.show_all()
    return view


def main():
    dist, server, out = sys.argv[1], sys.argv[2], sys.argv[3]
    native = Native(server)
    view = app_view(dist, native.dispatch)

    state = {"clicked": False, "ticks": 0}

    def finish(line, code):
        print(line, flush=True)
        Gtk.main_quit()
        state["exit"] = code

    def check():
        state["ticks"] += 1
        if state["ticks"] > 240:
            finish("FAILED the device list did not show", 1)
            return False
        script = """(() => {
          const b = [...document.querySelectorAll("button")].find((x) => x.textContent === "Sign in with an approval code");
          if (b && !b.disabled && !window.__clicked) { window.__clicked = true; b.click(); return "clicked"; }
          return document.querySelector(".device-table") ? "devices" : "waiting";
        })()"""

        def done(v, result):
            value = script_value(v, result)
            if value == "devices":
                def shot(v2, r2):
                    surface = v2.get_snapshot_finish(r2)
                    surface.write_to_png(os.path.join(out, "webkitgtk-devices.png"))
                    finish("SIGNED-IN", 0)
                GLib.timeout_add(500, lambda: view.get_snapshot(
                    WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, shot) and False)
            else:
                GLib.timeout_add(250, check)
        view.evaluate_javascript(script, -1, None, None, None, done)
        return False

    view.connect("load-changed", lambda v, e: e == WebKit2.LoadEvent.FINISHED and GLib.timeout_add(250, check))
    view.load_uri("velmora://localhost/")
    Gtk.main()
    sys.exit(state.get("exit", 1))


if __name__ == "__main__":
    main()
