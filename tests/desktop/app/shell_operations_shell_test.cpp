// The shell's window, application and zoom operations called from real pages in the webview, on
// Xvfb with openbox as the window manager: full screen, always-on-top, maximised and the title
// are read back from the X server, where the window manager carried them out.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/app_context.hpp"
#include "tests/desktop/app/webview_fixture.hpp"
#include "tests/desktop/app/openbox.hpp"
// Xlib last: its macros (None, Status) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace velmora::desktop {
namespace {

constexpr const char* kSession = "00112233445566778899aabbccddeeff";

class ShellOperationsShell : public testing::OnOpenbox<WebviewShell> {
protected:
    void SetUp() override {
        OnOpenbox::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(managed("main"));
    }

    // {ok: result} or {error: message} as JSON text with every object's keys in order: the
    // webview carries answers between its processes without keeping the order of members.
    std::string call(const std::string& label, const std::string& command, const std::string& args = "{}") {
        auto r = page(label, "const sorted = (v) => Array.isArray(v) ? v.map(sorted) : v && typeof v === 'object' ? "
                             "Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v;"
                             "try { return JSON.stringify({ ok: sorted(await window.__VELMORA__.invoke('" +
                                 command + "', " + args +
                                 ")) }); } catch (e) { return JSON.stringify({ error: String(e.message || e) }); }");
        if (!r) return "page failed: " + r.error().message();
        auto text = json::read<json::Value>(*r);
        return text && text->as_string() != nullptr ? *text->as_string() : "page answered " + *r;
    }
    Window xid(const std::string& label) { return static_cast<Window>(*shell->native_window(label)); }
    Window window_property(Window w, Atom property) { return testing::window_property(x_, w, property); }
    // The states the window manager set on the window, by name.
    std::vector<std::string> net_state(const std::string& label) {
        std::vector<std::string> out;
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x_, xid(label), XInternAtom(x_, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(x_, atoms[i]);
                out.emplace_back(name);
                XFree(name);
            }
        }
        if (data != nullptr) XFree(data);
        return out;
    }
    bool has_state(const std::string& label, const std::string& state) {
        const auto states = net_state(label);
        return std::find(states.begin(), states.end(), state) != states.end();
    }
    // The title as the window manager reads it.
    std::string x_title(const std::string& label) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(x_, xid(label), XInternAtom(x_, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(x_, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            out.assign(reinterpret_cast<const char*>(data), count);
        }
        if (data != nullptr) XFree(data);
        return out;
    }
    // The window manager took the window in: it framed it and put its state on it.
    bool managed(const std::string& label) {
        return shell->run_until(
            [&] {
                auto id = shell->native_window(label);
                return id && window_property(static_cast<Window>(*id), XInternAtom(x_, "WM_STATE", False)) != 0;
            },
            20);
    }
    bool eventually(const std::function<bool()>& condition) { return shell->run_until(condition, 20); }
    std::string session_window() {
        const std::string label = std::string("session-") + kSession;
        EXPECT_TRUE(app->open_window(label, std::string("popout=") + kSession, "Ada – Velmora"));
        EXPECT_TRUE(wait_loaded(label));
        EXPECT_TRUE(managed(label));
        return label;
    }
};

TEST_F(ShellOperationsShell, ASessionWindowFillsItsScreenAndComesBack) {
    const std::string label = session_window();
    EXPECT_EQ(call(label, "window:is_fullscreen"), R"({"ok":false})");
    EXPECT_EQ(call(label, "window:set_fullscreen", "{value: true}"), R"({"ok":null})");
    EXPECT_TRUE(eventually([&] { return has_state(label, "_NET_WM_STATE_FULLSCREEN"); }));
    EXPECT_TRUE(eventually([&] { return call(label, "window:is_fullscreen") == R"({"ok":true})"; }));
    // The whole of Xvfb's one screen, no frame.
    EXPECT_TRUE(eventually([&] { return call(label, "window:inner_size") == R"({"ok":{"height":480,"width":640}})"; }))
        << call(label, "window:inner_size");
    EXPECT_EQ(call(label, "window:outer_position"), R"({"ok":{"x":0,"y":0}})");

    EXPECT_EQ(call(label, "window:set_fullscreen", "{value: false}"), R"({"ok":null})");
    EXPECT_TRUE(eventually([&] { return !has_state(label, "_NET_WM_STATE_FULLSCREEN"); }));
    EXPECT_TRUE(eventually([&] { return call(label, "window:is_fullscreen") == R"({"ok":false})"; }));
    // The main window may not switch full screen.
    EXPECT_EQ(call("main", "window:set_fullscreen", "{value: true}"),
              R"({"error":"Command window:set_fullscreen not allowed by ACL"})");
}

TEST_F(ShellOperationsShell, TheMainWindowsTitleAndStayOnTopReachTheWindowManager) {
    EXPECT_EQ(call("main", "window:set_title", "{value: 'Velmora — Pellwin'}"), R"({"ok":null})");
    EXPECT_EQ(x_title("main"), "Velmora — Pellwin");
    EXPECT_EQ(call("main", "window:title"), R"({"ok":"Velmora — Pellwin"})");

    EXPECT_EQ(call("main", "window:is_always_on_top"), R"({"ok":false})");
    EXPECT_EQ(call("main", "window:set_always_on_top", "{value: true}"), R"({"ok":null})");
    EXPECT_TRUE(eventually([&] { return has_state("main", "_NET_WM_STATE_ABOVE"); }));
    EXPECT_EQ(call("main", "window:is_always_on_top"), R"({"ok":true})");
    EXPECT_EQ(call("main", "window:set_always_on_top", "{value: false}"), R"({"ok":null})");
    EXPECT_TRUE(eventually([&] { return !has_state("main", "_NET_WM_STATE_ABOVE"); }));
    EXPECT_EQ(call("main", "window:is_always_on_top"), R"({"ok":false})");
}

TEST_F(ShellOperationsShell, AMinimisedMainWindowIsRestoredAndGetsTheFocus) {
    const std::string other = session_window();
    shell->minimise("main");
    ASSERT_TRUE(eventually([&] { return call("main", "window:is_minimized") == R"({"ok":true})"; }));
    EXPECT_TRUE(has_state("main", "_NET_WM_STATE_HIDDEN"));
    EXPECT_EQ(call("main", "window:unminimize"), R"({"ok":null})");
    EXPECT_TRUE(eventually([&] { return call("main", "window:is_minimized") == R"({"ok":false})"; }));
    EXPECT_TRUE(eventually([&] { return !has_state("main", "_NET_WM_STATE_HIDDEN"); }));

    // The other window has the focus; main takes it.
    shell->present(other);
    ASSERT_TRUE(eventually([&] { return shell->has_focus(other); }));
    EXPECT_EQ(call("main", "window:is_focused"), R"({"ok":false})");
    EXPECT_EQ(call("main", "window:set_focus"), R"({"ok":null})");
    const Atom active = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
    EXPECT_TRUE(eventually([&] { return window_property(root_, active) == xid("main"); }));
    EXPECT_TRUE(eventually([&] { return call("main", "window:is_focused") == R"({"ok":true})"; }));
}

TEST_F(ShellOperationsShell, TheMaximiseToggleGoesBothWaysAndLeavesAFixedSizeWindowAlone) {
    EXPECT_EQ(call("main", "window:is_maximized"), R"({"ok":false})");
    EXPECT_EQ(call("main", "window:internal_toggle_maximize"), R"({"ok":null})");
    EXPECT_TRUE(eventually([&] { return has_state("main", "_NET_WM_STATE_MAXIMIZED_VERT"); }));
    EXPECT_TRUE(eventually([&] { return call("main", "window:is_maximized") == R"({"ok":true})"; }));
    EXPECT_EQ(call("main", "window:internal_toggle_maximize"), R"({"ok":null})");
    EXPECT_TRUE(eventually([&] { return call("main", "window:is_maximized") == R"({"ok":false})"; }));
    EXPECT_FALSE(has_state("main", "_NET_WM_STATE_MAXIMIZED_VERT"));

    shell->set_resizable("main", false);
    EXPECT_EQ(call("main", "window:is_resizable"), R"({"ok":false})");
    EXPECT_EQ(call("main", "window:is_maximizable"), R"({"ok":false})");
    EXPECT_EQ(call("main", "window:internal_toggle_maximize"), R"({"ok":null})");
    // Asked of the same window after the toggle: had it been maximised, GTK would say so by now.
    EXPECT_EQ(call("main", "window:set_title", "{value: 'after'}"), R"({"ok":null})");
    EXPECT_EQ(call("main", "window:is_maximized"), R"({"ok":false})");
}

TEST_F(ShellOperationsShell, PlaceAndSizeAnswerWhatTheXServerHolds) {
    const std::string label = session_window();
    Window child = 0;
    int x = 0, y = 0;
    ASSERT_TRUE(XTranslateCoordinates(x_, xid(label), root_, 0, 0, &x, &y, &child));
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(x_, xid(label), &a));
    EXPECT_EQ(call(label, "window:inner_size"),
              R"({"ok":{"height":)" + std::to_string(a.height) + R"(,"width":)" + std::to_string(a.width) + "}}");
    int mx = 0, my = 0;
    ASSERT_TRUE(XTranslateCoordinates(x_, xid("main"), root_, 0, 0, &mx, &my, &child));
    EXPECT_EQ(call("main", "window:inner_position"),
              R"({"ok":{"x":)" + std::to_string(mx) + R"(,"y":)" + std::to_string(my) + "}}");
    // The frame openbox drew sits above and left of the client area.
    const auto outer = shell->outer_position(label);
    ASSERT_TRUE(outer);
    EXPECT_LT(outer->second, y);
    EXPECT_EQ(call(label, "window:outer_position"),
              R"({"ok":{"x":)" + std::to_string(outer->first) + R"(,"y":)" + std::to_string(outer->second) + "}}");

    const std::string monitor =
        R"({"name":"screen","position":{"x":0,"y":0},"scaleFactor":1,"size":{"height":480,"width":640},)"
        R"("workArea":{"position":{"x":0,"y":0},"size":{"height":480,"width":640}}})";
    EXPECT_EQ(call("main", "window:available_monitors"), R"({"ok":[)" + monitor + "]}");
    EXPECT_EQ(call("main", "window:current_monitor"), R"({"ok":)" + monitor + "}");
    EXPECT_EQ(call("main", "window:monitor_from_point", "{x: 639.5, y: 0}"), R"({"ok":)" + monitor + "}");
    EXPECT_EQ(call("main", "window:monitor_from_point", "{x: 640, y: 10}"), R"({"ok":null})");
    EXPECT_EQ(call("main", "window:monitor_from_point", "{x: -1, y: 10}"), R"({"ok":null})");
    EXPECT_EQ(call("main", "window:scale_factor"), R"({"ok":1})");

    XWarpPointer(x_, 0, root_, 0, 0, 0, 0, 123, 45);
    XSync(x_, False);
    EXPECT_EQ(call("main", "window:cursor_position"), R"({"ok":{"x":123,"y":45}})");
    EXPECT_EQ(call("main", "window:get_all_windows"), R"({"ok":["main",")" + label + R"("]})");
}

TEST_F(ShellOperationsShell, DraggingMovesTheWindowWithThePointer) {
    // The page's press on its drag area: the pointer down inside main's client area.
    const auto start = shell->outer_position("main");
    ASSERT_TRUE(start);
    Window child = 0;
    int x = 0, y = 0;
    ASSERT_TRUE(XTranslateCoordinates(x_, xid("main"), root_, 20, 20, &x, &y, &child));
    ASSERT_TRUE(page("main", "window.__pressed = false; window.addEventListener('mousedown', () => { window.__pressed = "
                             "true; }, { once: true }); return true;"));
    XTestFakeMotionEvent(x_, -1, x, y, 0);
    XTestFakeButtonEvent(x_, 1, True, 0);
    XSync(x_, False);
    // A page calls this from its press handler, so the press has reached it by then. Called any
    // earlier, the window manager may still hold the press for its click-to-focus and lose the
    // move when it hands the press on.
    ASSERT_TRUE(eventually([&] {
        auto pressed = page("main", "return window.__pressed;");
        return pressed && *pressed == "true";
    })) << "the press never reached the page";
    EXPECT_EQ(call("main", "window:start_dragging"), R"({"ok":null})");
    // The move starts once whoever carries it out (the window manager, or the toolkit without
    // one) holds the pointer; on a loaded machine that comes later than the call's answer, and
    // motions before it move nothing. A grab of our own is refused while theirs holds.
    EXPECT_TRUE(eventually([&] {
        const int grabbed = XGrabPointer(x_, root_, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
        if (grabbed == GrabSuccess) XUngrabPointer(x_, CurrentTime);
        XSync(x_, False);
        return grabbed == AlreadyGrabbed;
    })) << "nobody took the pointer for the move";
    for (int step = 1; step <= 10; ++step) {
        XTestFakeMotionEvent(x_, -1, x + 6 * step, y + 4 * step, 0);
        XSync(x_, False);
        shell->run_until([] { return false; }, 0.02);
    }
    XTestFakeButtonEvent(x_, 1, False, 0);
    XSync(x_, False);
    EXPECT_TRUE(eventually([&] { return shell->outer_position("main") == std::pair{start->first + 60, start->second + 40}; }))
        << shell->outer_position("main")->first << "," << shell->outer_position("main")->second;
}

TEST_F(ShellOperationsShell, ClosingGoesThroughTheProgramsCloseHandling) {
    // With a session open the program asks first and the window stays.
    (*app->runtime().viewer_sessions.lock())[kSession] = ViewerSession{};
    EXPECT_EQ(invoke("main", "new Promise((resolve) => { window.__VELMORA__.listen('quit-requested', (e) => resolve(e.payload));"
                             " window.__VELMORA__.invoke('window:close'); })"),
              R"({"ok":{"sessions":1}})");
    EXPECT_TRUE(shell->has_window("main"));
    // Without one it closes: the window is gone from the X server too.
    app->runtime().viewer_sessions.lock()->clear();
    const Window gone = xid("main");
    // The page goes with its window, and its evaluation may be cut short with it ("Unsupported
    // result type" from a page being torn down): only the window's end is the answer here.
    (void)invoke("main", "(window.__VELMORA__.invoke('window:close').catch(() => {}), null)");
    EXPECT_TRUE(eventually([&] { return !shell->has_window("main"); }));
    // Openbox unframes it, so the client window is no longer any frame's child nor the root's. The
    // toolkit's own connection sends the destruction, so the server may take a moment to see it.
    const auto listed = [&] {
        XSync(x_, False);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x_, root_, &root, &parent, &children, &count)) return true;
        bool found = false;
        for (unsigned i = 0; i < count; ++i) {
            Window r = 0, p = 0, *grand = nullptr;
            unsigned n = 0;
            if (children[i] == gone) found = true;
            if (XQueryTree(x_, children[i], &r, &p, &grand, &n)) {
                for (unsigned j = 0; j < n; ++j) found = found || grand[j] == gone;
                if (grand != nullptr) XFree(grand);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    };
    EXPECT_TRUE(eventually([&] { return !listed(); }));
}

TEST_F(ShellOperationsShell, ArgumentsAreReadAsTheProgramsCommandsAre) {
    EXPECT_EQ(call("main", "window:set_title"),
              R"({"error":"invalid args `value` for command `window:set_title`: command window:set_title missing required key value"})");
    EXPECT_EQ(call("main", "window:set_always_on_top", "{value: 'yes'}"),
              R"({"error":"invalid args `value` for command `window:set_always_on_top`: invalid type: string \"yes\", expected a boolean"})");
    EXPECT_EQ(call("main", "window:monitor_from_point", "{x: '1', y: 2}"),
              R"({"error":"invalid args `x` for command `window:monitor_from_point`: invalid type: string \"1\", expected f64"})");
    EXPECT_EQ(call("main", "webview:set_webview_zoom", "{value: 0}"),
              R"({"error":"invalid args `value` for command `webview:set_webview_zoom`: the zoom factor must be a positive number"})");
    // Nothing changed on the way.
    EXPECT_EQ(x_title("main"), "Velmora");
}

TEST_F(ShellOperationsShell, TheApplicationSaysWhatItIs) {
    EXPECT_EQ(call("main", "app:name"), R"({"ok":"Velmora Host"})");
    EXPECT_EQ(call("main", "app:version"), R"({"ok":")" + std::string(kVersion) + R"("})");
    EXPECT_EQ(call("main", "app:identifier"), R"({"ok":")" + std::string(kIdentifier) + R"("})");
    EXPECT_EQ(call("main", "app:supports_multiple_windows"), R"({"ok":true})");
    EXPECT_EQ(call("main", "app:bundle_type"), R"({"ok":null})");
    EXPECT_EQ(call("main", "app:shell_version"), R"({"ok":")" + platform::webview::Shell::engine_version() + R"("})");
    EXPECT_EQ(call("main", "app:register_listener", "{event: 'back-button'}"),
              R"({"error":"Application listeners are only available on Android"})");
    // A session window reaches none of these.
    const std::string label = session_window();
    EXPECT_EQ(call(label, "app:version"), R"({"error":"Command app:version not allowed by ACL"})");
}

TEST_F(ShellOperationsShell, TheZoomScalesThePage) {
    const std::string width = "(async () => window.innerWidth)()";
    const auto before = invoke("main", width);
    ASSERT_TRUE(before.starts_with(R"({"ok":)")) << before;
    const int css_width = std::stoi(before.substr(6));
    EXPECT_EQ(call("main", "webview:set_webview_zoom", "{value: 1.3}"), R"({"ok":null})");
    // The same window, 1.3 times the CSS pixel: fewer of them across.
    EXPECT_TRUE(eventually([&] {
        const auto now = invoke("main", width);
        return now.starts_with(R"({"ok":)") && std::abs(std::stoi(now.substr(6)) * 1.3 - css_width) <= 2;
    })) << invoke("main", width);
}

}  // namespace
}  // namespace velmora::desktop
