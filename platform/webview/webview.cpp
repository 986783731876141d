/*
 * Runs GTK windows that each hold one WebKit view and gives the program a label-based interface to
 * them. Shell keeps its state in Impl, whose map ties each label to a Window; GTK and WebKit
 * callbacks carry an Impl pointer, most with a label too, and look the window up again when they
 * fire. Page requests and script messages go out to the program's handlers, and the answers come
 * back through the GTK main loop. Channel, init script and automation are read when a window is
 * opened, so they have to be set before open_window.
 */
#include "platform/webview/webview.hpp"

#include "platform/webview/gl_devices.hpp"
#include "platform/webview/option_menu.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

// Xlib last: its Status macro would rename the shell's results.
#include <gdk/gdkx.h>
#undef Status

namespace velmora::platform::webview {
namespace {

// Drops one GObject reference, so a GPtr must hold a reference of its own and not a borrowed
// pointer.
template <class T>
struct GObjectUnref {
    void operator()(T* p) const noexcept {
        if (p != nullptr) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

// Strings that GLib and JavaScriptCore hand out are allocated by GLib and have to go back through
// g_free, not delete.
struct GFreeString {
    void operator()(char* p) const noexcept { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeString>;

// Changes ASCII letters only and ignores the locale, which is enough for schemes, hosts, header
// names and theme names. Bytes outside A-Z, UTF-8 sequences included, pass through untouched.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Runs a posted function once on the GTK thread.
gboolean run_posted(gpointer data) {
    // Takes back ownership of the heap copy made by post_to_gtk, so the function and all it
    // captured are freed once it has run.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    // Removes the idle source after this one call; if it stayed, the next round would call a
    // function that is already deleted.
    return G_SOURCE_REMOVE;
}

// Queues the function and returns at once, even when the caller is already on the GTK thread. GLib
// lets any thread add a source, which is how answers from worker threads reach GTK. The default
// priority puts the function level with ordinary events instead of behind them, as the usual idle
// priority would.
void post_to_gtk(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

}  // namespace

// State of one open window. The GTK toplevel owns the view as its child, so `window` and `view`
// are plain pointers that hold good until the widget is destroyed. `content` is a reference of its
// own, which on_destroy or the Shell destructor gives back.
struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool keep_above = false;  // GTK has no getter for it
    // The size limits asked for. A window that may not be resized keeps GTK's resizable flag and
    // gets its last asked size as both its least and its largest size: GTK would give a window
    // that is not resizable its default size (or the page's guessed size), not the size asked for.
    int min_width = 0, min_height = 0;
    // Logical pixels from the last ask_size; -1 means that no size was asked for yet, and
    // apply_size_hints then uses the window's current size.
    int asked_width = -1, asked_height = -1;
    bool fixed = false;
    // A drop of files whose list was asked for and has not arrived yet, and where it landed.
    bool awaiting_drop = false;
    // Physical pixels, kept from on_drag_drop until on_drag_data reports them, because the data
    // arrives in a later signal.
    double drop_x = 0, drop_y = 0;
};

// Shared by all the callbacks as a raw pointer. It lives behind Shell's unique_ptr, so its address
// stays the same as long as the Shell exists.
struct Shell::Impl {
    WebKitWebContext* context = nullptr;
    // Looked up anew at each request, so replacing an entry changes who answers the requests that
    // follow.
    std::map<std::string, SchemeHandler> schemes;
    // Name of the script message channel. While it is empty, open_window registers no channel and
    // pages have no way to send messages.
    std::string channel;
    MessageHandler message_handler;
    std::string init_script;
    // Decides by URI whether a page may navigate. While it is unset, on_decide_policy refuses
    // every navigation.
    std::function<bool(const std::string&)> guard;
    WindowEventHandler window_events;
    // Ordered by label, which is also the order window_labels returns. The unique_ptr keeps a
    // Window at one address while others are added or removed.
    std::map<std::string, std::unique_ptr<Window>> windows;
    GMainLoop* loop = nullptr;
    int exit_code = 0;
    bool quit_requested = false;  // a quit before the loop ran still ends it
    bool automation = false;
    // Label of the first window opened, kept after that window is gone. An automation session is
    // given this window's view.
    std::string first_window;

    // Finds the window by its view, for callbacks that get the view and no label. Returns null for
    // a view that is not in the map, such as one whose window has been destroyed.
    const Window* window_of(WebKitWebView* view) const {
        for (const auto& [label, w] : windows) {
            if (w->view == view) return w.get();
        }
        return nullptr;
    }
    Window* find(const std::string& label) const {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    WebKitWebView* view_of(const std::string& label) const {
        const Window* w = find(label);
        return w == nullptr ? nullptr : w->view;
    }
    // The common entry of the label-based methods: an unknown label gives null, which they turn
    // into a no-op, an empty optional or a failure.
    GtkWindow* gtk_window_of(const std::string& label) const {
        const Window* w = find(label);
        return w == nullptr ? nullptr : GTK_WINDOW(w->window);
    }
    // Returns the handler's own answer, or false when there is no handler. on_delete takes true as
    // "keep the window open", so without a handler a close request goes through.
    bool report(const std::string& label, const WindowEvent& event) const {
        // A copy, so a handler that is replaced or cleared while it runs lives until it returns.
        const WindowEventHandler handler = window_events;
        return handler ? handler(label, event) : false;
    }
};

std::vector<std::filesystem::path> file_paths_of_uri_list(std::string_view text) {
    std::vector<std::filesystem::path> out;
    while (!text.empty()) {
        // Without a newline `end` is npos: the line is then all the remaining text, and `text`
        // becomes empty, which ends the loop.
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        // g_filename_from_uri needs a terminated string, and a string_view into the list has no
        // terminator at the end of the line.
        const std::string uri(line);
        char* host = nullptr;
        char* name = g_filename_from_uri(uri.c_str(), &host, nullptr);
        // A file of another machine is no file here.
        const bool local = host == nullptr || std::strcmp(host, "localhost") == 0;
        if (name != nullptr && local) out.emplace_back(name);
        // Both are freed whether or not the path was taken; g_free accepts null, which is what a
        // refused URI or a missing host leaves.
        g_free(name);
        g_free(host);
    }
    return out;
}

std::optional<std::string> origin_of(const std::string& uri) {
    GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return std::nullopt;
    std::optional<std::string> out;
    const char* host = g_uri_get_host(parsed);
    if (host != nullptr && *host != '\0') {
        std::string o = lower(g_uri_get_scheme(parsed)) + "://" + lower(host);
        if (const int port = g_uri_get_port(parsed); port >= 0) o += ":" + std::to_string(port);
        out = std::move(o);
    }
    g_uri_unref(parsed);
    return out;
}

namespace {

// Belongs to the scheme's registration in the web context, which deletes it through the destroy
// function given in register_scheme.
struct SchemeData {
    Shell::Impl* impl;
    std::string scheme;
};

// Reads the whole stream into memory, blocking until it ends. A null stream gives an empty body.
std::vector<std::uint8_t> read_stream(GInputStream* stream) {
    std::vector<std::uint8_t> out;
    if (stream == nullptr) return out;
    std::uint8_t buffer[16384];
    for (;;) {
        const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        // 0 is the end of the stream and -1 an error; both stop the loop, and the bytes read
        // before are returned.
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

// Builds WebKit's response from the handler's and completes the request. It has to run on the GTK
// thread, so on_scheme_request reaches it through post_to_gtk.
void finish_scheme(WebKitURISchemeRequest* request, SchemeResponse response) {
    const gsize size = response.body.size();
    // g_bytes_new copies the body. WebKit reads the stream after this function has returned, when
    // `response` no longer exists.
    GBytes* bytes = g_bytes_new(response.body.data(), size);
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference to the bytes, so ours can go at once.
    g_bytes_unref(bytes);
    GPtr<WebKitURISchemeResponse> r(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(r.get(), static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(r.get(), response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header list replaces the response's headers, so it carries the content type too.
    soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(r.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, r.get());
}

// Turns WebKit's request into a SchemeRequest and passes it to the handler of the scheme. The
// handler may answer now or later and from another thread, since the answer is posted back to GTK.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* d = static_cast<SchemeData*>(data);
    SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A missing or empty path becomes "/", so the handler has a path to match in either case.
    req.path = path != nullptr && *path != '\0' ? path : "/";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method != nullptr ? method : "GET";
    // `req.window` stays at its default when the view belongs to no window in the map.
    if (const Window* w = d->impl->window_of(webkit_uri_scheme_request_get_web_view(request))) req.window = w->label;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        // Names are stored in lower case so that a handler can look them up without caring how
        // they were written. A header that occurs twice keeps its last value.
        soup_message_headers_foreach(
            h,
            [](const char* name, const char* value, gpointer out) {
                (*static_cast<std::map<std::string, std::string>*>(out))[lower(name)] = value;
            },
            &req.headers);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        req.body = read_stream(body);
        // The body stream is handed over with its reference, unlike the URI, path and headers,
        // which still belong to the request.
        g_object_unref(body);
    }
    auto it = d->impl->schemes.find(d->scheme);
    if (it == d->impl->schemes.end()) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    // WebKit's own reference may be gone once this callback returns, so the request is held until
    // the posted answer has finished it. The handler has to answer exactly once: each answer
    // finishes the request and gives up this one reference.
    g_object_ref(request);
    it->second(std::move(req), [request](SchemeResponse response) {
        post_to_gtk([request, response = std::move(response)]() mutable {
            finish_scheme(request, std::move(response));
            g_object_unref(request);
        });
    });
}

// One per window and channel, deleted with the signal connection. It holds the label and not the
// Window, so a message that arrives after the window is gone finds nothing instead of a stale
// pointer.
struct ChannelData {
    Shell::Impl* impl;
    std::string label;
};

// Passes a message from the page to the program as JSON and gives it two ways to answer, ok and
// fail. Returning TRUE tells WebKit that the reply comes later; FALSE, when there is no handler,
// leaves the message unhandled.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* d = static_cast<ChannelData*>(data);
    Shell::Impl* impl = d->impl;
    if (!impl->message_handler) return FALSE;
    ScriptMessage msg;
    msg.window = d->label;
    if (WebKitWebView* view = impl->view_of(d->label)) {
        // The origin comes from the view's address and not from the message, so a page cannot
        // choose it. It is empty for addresses without a host.
        if (const char* uri = webkit_web_view_get_uri(view)) msg.page_origin = origin_of(uri).value_or("");
    }
    GString_ json(jsc_value_to_json(value, 0));
    // A value JSON cannot express, such as undefined, gives no string and is passed on as "null".
    msg.json = json ? json.get() : "null";
    JSCContext* context = jsc_value_get_context(value);
    // Context and reply are used after this callback has returned, so each gets a reference. They
    // are released in the posted part of an answer, so the handler has to call ok or fail
    // sometime.
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    // Either answer releases both references; the other becomes a no-op.
    auto once = std::make_shared<std::atomic<bool>>(false);
    ScriptReply answer;
    answer.ok = [reply, context, once](std::string result) {
        // exchange returns the earlier value: the first caller sees false and goes on, and later
        // ones see true and leave. Being atomic, this also holds when ok and fail are called from
        // different threads.
        if (once->exchange(true)) return;
        // The JavaScript value is made in the posted function because the context may be used on
        // the GTK thread only.
        post_to_gtk([reply, context, result = std::move(result)] {
            JSCValue* v = jsc_value_new_from_json(context, result.c_str());
            if (v == nullptr) v = jsc_value_new_null(context);
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
    answer.fail = [reply, context, once](std::string error) {
        if (once->exchange(true)) return;
        post_to_gtk([reply, context, error = std::move(error)] {
            webkit_script_message_reply_return_error_message(reply, error.c_str());
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
    impl->message_handler(std::move(msg), std::move(answer));
    return TRUE;
}

// Refuses navigations the guard does not allow. TRUE means the decision was made here; FALSE
// leaves it to WebKit, whose default lets an allowed navigation go on.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    // The remaining decision type concerns a response that has already arrived, not where to go,
    // and is left to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new window is never opened from a page; other navigations pass the guard or stay put.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !impl->guard || uri == nullptr || !impl->guard(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

struct WindowData {
    Shell::Impl* impl;
    std::string label;
};

// Runs when the user or request_close asks for a close. TRUE stops GTK from destroying the window,
// and FALSE lets it go on to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* d = static_cast<WindowData*>(data);
    if (d->impl->find(d->label) == nullptr) return FALSE;
    return d->impl->report(d->label, WindowEvent{WindowEvent::Kind::close_requested, {}, 0, 0}) ? TRUE : FALSE;
}

// Removes the window from the map and then tells the program. A handler for the destroyed event
// therefore finds the label free already and may open a new window under it.
void on_destroy(GtkWidget*, gpointer data) {
    auto* d = static_cast<WindowData*>(data);
    Shell::Impl* impl = d->impl;
    auto it = impl->windows.find(d->label);
    // The shell's own teardown takes its windows out first: nobody is told then.
    if (it == impl->windows.end()) return;
    // Moved out before the erase, so the Window outlives its map entry and its `content` can still
    // be released.
    std::unique_ptr<Window> gone = std::move(it->second);
    impl->windows.erase(it);
    if (gone->content != nullptr) g_object_unref(gone->content);
    const std::string label = d->label;  // `d` goes with the widget's handlers
    impl->report(label, WindowEvent{WindowEvent::Kind::destroyed, {}, 0, 0});
}

// Compares atoms, which are interned: equal names give the same atom, so comparing pointers is
// enough.
bool offers_uri_list(GdkDragContext* context) {
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
}

// A drop of files from another program is the program's, not the page's: ask for the list here.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* d = static_cast<WindowData*>(data);
    Window* w = d->impl->find(d->label);
    // A drag that began in a widget of this program has a source widget and belongs to the page,
    // as does one that offers no files. FALSE passes both on to WebKit's own handling.
    if (w == nullptr || gtk_drag_get_source_widget(context) != nullptr || !offers_uri_list(context)) return FALSE;
    const int scale = gtk_widget_get_scale_factor(widget);
    w->awaiting_drop = true;
    // GTK gives logical pixels and the event carries physical ones: a drop at (120, 40) with scale
    // 2 is reported at (240, 80).
    w->drop_x = static_cast<double>(x) * scale;
    w->drop_y = static_cast<double>(y) * scale;
    // Only asks for the list; it arrives in on_drag_data. `awaiting_drop` is set before this,
    // since that is how on_drag_data knows the data is meant for the shell.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

// Second half of a file drop: takes the list asked for in on_drag_drop, ends the drag and reports
// the paths with the place stored earlier.
void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
                  gpointer data) {
    auto* d = static_cast<WindowData*>(data);
    Window* w = d->impl->find(d->label);
    // Data the page's own drag handling asked for goes on to it.
    if (w == nullptr || !w->awaiting_drop) return;
    w->awaiting_drop = false;
    // Handlers connected to the signal run before the view's own, so stopping the emission here
    // keeps WebKit from treating the list as data for the page.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    WindowEvent event{WindowEvent::Kind::files_dropped, {}, w->drop_x, w->drop_y};
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    if (bytes != nullptr && length > 0) {
        // The length is passed along because the selection is a counted block of bytes. An empty
        // selection still ends the drag and is reported with no paths.
        event.paths = file_paths_of_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    }
    // Tells the source that the drop succeeded and, with FALSE, that it must not delete its files
    // as it would after a move.
    gtk_drag_finish(context, TRUE, FALSE, time);
    // Copied because the handler may destroy the window, and `d` is deleted along with the signal
    // handlers.
    const std::string label = d->label;
    d->impl->report(label, event);
}

// Rebuilds all the size limits from the Window, since each call to GTK replaces the former hints.
// A resizable window gets a minimum only. A fixed one last asked to be 800 by 600 gets 800 by 600
// as both minimum and maximum.
void apply_size_hints(Window& w) {
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    auto flags = GDK_HINT_MIN_SIZE;
    if (w.fixed) {
        int width = w.asked_width, height = w.asked_height;
        // No size was asked for yet, so the window is fixed at the size it has now. The size is
        // not stored, so a later call reads it again.
        if (width < 0 || height < 0) gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        hints.min_width = hints.max_width = width;
        hints.min_height = hints.max_height = height;
        flags = GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, flags);
}

// The minimum is stored even while the window is fixed. The fixed size overrides it then, and it
// takes effect once the window may be resized again.
void set_min_geometry(Window& w, int width, int height) {
    w.min_width = width;
    w.min_height = height;
    apply_size_hints(w);
}

// Both resize paths go through here so that the size is remembered for a fixed window.
void ask_size(Window& w, int width, int height) {
    w.asked_width = width;
    w.asked_height = height;
    // The limits of a fixed window have to move with the size; otherwise GTK would hold the window
    // to the old one.
    if (w.fixed) apply_size_hints(w);
    gtk_window_resize(GTK_WINDOW(w.window), width, height);
}

// Connects a callback with a WindowData of its own, which GLib deletes when the connection ends.
// The callback therefore never shares its data with another and needs no cleanup elsewhere.
void connect_window(GtkWidget* widget, const char* signal, GCallback callback, Shell::Impl* impl, const std::string& label) {
    g_signal_connect_data(widget, signal, callback, new WindowData{impl, label},
                          [](gpointer p, GClosure*) { delete static_cast<WindowData*>(p); }, GConnectFlags(0));
}

}  // namespace

Shell::Shell() : impl_(std::make_unique<Impl>()) {}

// Empties the map before destroying the widgets, so on_destroy finds no entry and returns early.
// That is why the `content` references are released here and not there.
Shell::~Shell() {
    // Taken out first, so the destroyed windows are nobody's news.
    auto windows = std::move(impl_->windows);
    impl_->windows.clear();
    impl_->window_events = nullptr;
    for (auto& [label, w] : windows) {
        if (w->window != nullptr) gtk_widget_destroy(w->window);
        if (w->content != nullptr) g_object_unref(w->content);
    }
    windows.clear();
    // `loop` and `context` are null if create did not get as far as making them.
    if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
    if (impl_->context != nullptr) g_object_unref(impl_->context);
    // Let the destroyed widgets finish before the process goes on.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Prepares GTK, which needs a display, and then the web context and main loop. Without a display
// it returns a failure, whereas gtk_init would end the process.
Result<std::unique_ptr<Shell>> Shell::create() {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || display[0] == '\0') return fail("Failed to create window: cannot open display: DISPLAY is not set");
        return fail("Failed to create window: cannot open display " + std::string(display));
    }
    std::unique_ptr<Shell> shell(new Shell());
    // A context of its own, so the schemes of one shell never reach another.
    shell->impl_->context = webkit_web_context_new();
    shell->impl_->loop = g_main_loop_new(nullptr, FALSE);
    shell->hardware_gl_ = hardware_gl_available();
    return shell;
}

// Makes pages able to load URIs of the scheme through the handler. Marking it secure keeps such
// content from counting as mixed content in a secure page; `cors` also lets pages of other origins
// send it CORS requests.
void Shell::register_scheme(const std::string& scheme, SchemeHandler handler, bool cors) {
    impl_->schemes[scheme] = std::move(handler);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    if (cors) webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(), on_scheme_request,
                                           new SchemeData{impl_.get(), scheme},
                                           [](gpointer p) { delete static_cast<SchemeData*>(p); });
}

// The channel name is read when a window opens, so it has to be set before open_window. The
// handler is read at each message, so replacing it affects windows already open.
void Shell::set_message_handler(std::string channel, MessageHandler handler) {
    impl_->channel = std::move(channel);
    impl_->message_handler = std::move(handler);
}

// Reaches windows opened after this call; those already open keep the script they were made with.
void Shell::set_init_script(std::string source) { impl_->init_script = std::move(source); }

void Shell::set_window_event_handler(WindowEventHandler handler) { impl_->window_events = std::move(handler); }

#ifdef VELMORA_DEVELOPMENT
namespace {
// A WebDriver session drives the first window's page rather than a page of its own.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    // Null once the first window has been destroyed, even if other windows are still open.
    Window* w = impl->find(impl->first_window);
    return w != nullptr ? w->view : nullptr;
}
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}
}  // namespace
#endif

bool Shell::automation_built() {
#ifdef VELMORA_DEVELOPMENT
    return true;
#else
    return false;
#endif
}

// Has to come before open_window, because a view is marked as controlled by automation when it is
// constructed and cannot be changed later.
Status Shell::allow_automation() {
#ifdef VELMORA_DEVELOPMENT
    impl_->automation = true;
    webkit_web_context_set_automation_allowed(impl_->context, TRUE);
    g_signal_connect(impl_->context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
    return {};
#else
    return fail("This build does not allow automation (--development-automation): only a build configured with "
                "-DVELMORA_DEVELOPMENT=ON, as scripts/run.sh makes, lets WebDriver drive the Viewer");
#endif
}

void Shell::set_navigation_guard(std::function<bool(const std::string&)> allowed) { impl_->guard = std::move(allowed); }

// Builds the content manager, then the view, then the toplevel, and enters the window in the map
// last. The order matters: script and channel have to be in place before the view loads its page.
// A label already in use is refused, since it is the key by which callbacks find their window.
Status Shell::open_window(const WindowOptions& o) {
    if (impl_->windows.contains(o.label)) return fail("A window labelled " + o.label + " already exists");
    auto w = std::make_unique<Window>();
    w->label = o.label;
    w->content = webkit_user_content_manager_new();
    if (!impl_->init_script.empty()) {
        WebKitUserScript* script =
            webkit_user_script_new(impl_->init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, script);
        webkit_user_script_unref(script);
    }
    if (!impl_->channel.empty()) {
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, impl_->channel.c_str(),
                                                                                     nullptr)) {
            return fail("Failed to create webview: the command channel could not be registered");
        }
        // The detail after "::" limits the connection to messages of this channel.
        const std::string signal = "script-message-with-reply-received::" + impl_->channel;
        g_signal_connect_data(w->content, signal.c_str(), G_CALLBACK(on_script_message),
                              new ChannelData{impl_.get(), o.label},
                              [](gpointer p, GClosure*) { delete static_cast<ChannelData*>(p); }, GConnectFlags(0));
    }
    // Context, content manager and automation flag can be given at construction only, hence
    // g_object_new with properties instead of setters afterwards.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                              "user-content-manager", w->content, "is-controlled-by-automation",
                                              impl_->automation ? TRUE : FALSE, nullptr));
    if (view == nullptr) return fail("Failed to create webview");
    w->view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Set before anything is loaded, so the view does not start out with accelerated drawing.
    if (software_rendering()) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());
    g_signal_connect(view, "show-option-menu", G_CALLBACK(show_option_menu), nullptr);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (w->window == nullptr) return fail("Failed to create window");
    gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), o.width, o.height);
    // With neither minimum given no hints are set at all, and GTK's own minimum holds.
    if (o.min_width > 0 || o.min_height > 0) set_min_geometry(*w, o.min_width, o.min_height);
    // The new view has a floating reference, which the container takes over; from here on it is
    // destroyed with the window.
    gtk_container_add(GTK_CONTAINER(w->window), view);
    connect_window(w->window, "delete-event", G_CALLBACK(on_delete), impl_.get(), o.label);
    connect_window(w->window, "destroy", G_CALLBACK(on_destroy), impl_.get(), o.label);
    connect_window(view, "drag-drop", G_CALLBACK(on_drag_drop), impl_.get(), o.label);
    connect_window(view, "drag-data-received", G_CALLBACK(on_drag_data), impl_.get(), o.label);
    // This load passes on_decide_policy as well, so the guard has to be set and has to allow the
    // window's own first URL.
    webkit_web_view_load_uri(w->view, o.url.c_str());
    // A window that appears without the focus leaves it, and the keyboard, where it was.
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), o.focus ? TRUE : FALSE);
    gtk_widget_show_all(w->window);
    // Chosen once: after the first window has closed, `first_window` is no longer empty and a
    // later window does not take its place.
    if (impl_->windows.empty() && impl_->first_window.empty()) impl_->first_window = o.label;
    // Until this line, callbacks that look the label up find no window and do nothing.
    impl_->windows.emplace(o.label, std::move(w));
    return {};
}

bool Shell::has_window(const std::string& label) const { return impl_->windows.contains(label); }

std::vector<std::string> Shell::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& entry : impl_->windows) labels.push_back(entry.first);
    return labels;
}

// An unknown label counts as having no focus.
bool Shell::has_focus(const std::string& label) const {
    auto it = impl_->windows.find(label);
    return it != impl_->windows.end() && gtk_window_has_toplevel_focus(GTK_WINDOW(it->second->window)) != FALSE;
}

// Returns the X11 window id. It fails before the window is realised and on other GDK backends such
// as Wayland, where there is no such id.
Result<std::int64_t> Shell::native_window(const std::string& label) const {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return fail("No window labelled " + label);
    GdkWindow* gdk = gtk_widget_get_window(it->second->window);
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return fail("The window " + label + " has no X window");
    return static_cast<std::int64_t>(gdk_x11_window_get_xid(gdk));
}

// Empty both for an unknown label and for a view that has no address yet.
std::optional<std::string> Shell::window_uri(const std::string& label) const {
    WebKitWebView* view = impl_->view_of(label);
    if (view == nullptr) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
}

void Shell::present(const std::string& label) {
    if (auto it = impl_->windows.find(label); it != impl_->windows.end()) gtk_window_present(GTK_WINDOW(it->second->window));
}

// Logical pixels without the window manager's frame; inner_size gives the same area in physical
// pixels.
std::optional<std::pair<int, int>> Shell::window_size(const std::string& label) const {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(it->second->window), &width, &height);
    return std::pair{width, height};
}

Status Shell::resize_window(const std::string& label, int width, int height) {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return fail("No window labelled " + label);
    ask_size(*it->second, width, height);
    return {};
}

// Goes the way of the user's close button: GTK sends delete-event, and on_delete lets the program
// refuse.
void Shell::request_close(const std::string& label) {
    if (GtkWindow* w = impl_->gtk_window_of(label)) gtk_window_close(w);
}

// Skips delete-event, so the program cannot refuse. on_destroy still removes the entry and reports
// the destroyed event.
void Shell::destroy_window(const std::string& label) {
    if (GtkWindow* w = impl_->gtk_window_of(label)) gtk_widget_destroy(GTK_WIDGET(w));
}

void Shell::minimise(const std::string& label) {
    if (GtkWindow* w = impl_->gtk_window_of(label)) gtk_window_iconify(w);
}

void Shell::set_title(const std::string& label, const std::string& title) {
    if (GtkWindow* w = impl_->gtk_window_of(label)) gtk_window_set_title(w, title.c_str());
}

void Shell::set_decorated(const std::string& label, bool on) {
    if (GtkWindow* w = impl_->gtk_window_of(label)) gtk_window_set_decorated(w, on ? TRUE : FALSE);
}

// The request and the stored flag change together, as keep_above answers from the flag alone.
void Shell::set_keep_above(const std::string& label, bool on) {
    if (Window* w = impl_->find(label)) {
        gtk_window_set_keep_above(GTK_WINDOW(w->window), on ? TRUE : FALSE);
        w->keep_above = on;
    }
}

// Leaves GTK's own resizable flag as it is and works through the size limits, so resizable has to
// answer from `fixed` as well.
void Shell::set_resizable(const std::string& label, bool on) {
    if (Window* w = impl_->find(label)) {
        w->fixed = !on;
        apply_size_hints(*w);
    }
}

void Shell::set_min_size(const std::string& label, int width, int height) {
    if (Window* w = impl_->find(label)) set_min_geometry(*w, width, height);
}

namespace {

// GDK measures in logical pixels and Monitor holds physical ones, so position and size are both
// multiplied: 1920 by 1080 with scale 2 becomes 3840 by 2160. The work area is the part left free
// by panels.
Monitor monitor_info(GdkMonitor* m) {
    GdkRectangle g{}, w{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    const int s = std::max(1, gdk_monitor_get_scale_factor(m));
    Monitor out{g.x * s, g.y * s, g.width * s, g.height * s, w.x * s, w.y * s, w.width * s, w.height * s, s, std::nullopt};
    if (const char* model = gdk_monitor_get_model(m); model != nullptr && *model != '\0') out.name = model;
    return out;
}

}  // namespace

std::vector<Monitor> Shell::monitors() const {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_info(m));
    }
    return out;
}

// Empty until the window is realised, because GDK finds the monitor from the window's place on the
// display.
std::optional<Monitor> Shell::current_monitor(const std::string& label) const {
    GtkWindow* w = impl_->gtk_window_of(label);
    if (w == nullptr) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    GdkDisplay* display = gdk_display_get_default();
    if (gdk == nullptr || display == nullptr) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk);
    if (m == nullptr) return std::nullopt;
    return monitor_info(m);
}

// At least 1 for a known window, so callers can divide by it.
std::optional<int> Shell::scale_factor(const std::string& label) const {
    GtkWindow* w = impl_->gtk_window_of(label);
    if (w == nullptr) return std::nullopt;
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
}

namespace {

// The window's frame in physical pixels; nothing before the window is realised.
std::optional<GdkRectangle> frame_of(GtkWindow* w) {
    GdkWindow* gdk = w == nullptr ? nullptr : gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk == nullptr) return std::nullopt;
    GdkRectangle r{};
    // The extents include the title bar and borders that the window manager adds, measured from
    // the root window's corner.
    gdk_window_get_frame_extents(gdk, &r);
    const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    return GdkRectangle{r.x * s, r.y * s, r.width * s, r.height * s};
}

}  // namespace

std::optional<std::pair<int, int>> Shell::outer_position(const std::string& label) const {
    auto r = frame_of(impl_->gtk_window_of(label));
    if (!r) return std::nullopt;
    return std::pair{r->x, r->y};
}

std::optional<std::pair<int, int>> Shell::outer_size(const std::string& label) const {
    auto r = frame_of(impl_->gtk_window_of(label));
    if (!r) return std::nullopt;
    return std::pair{r->width, r->height};
}

std::optional<std::pair<int, int>> Shell::inner_size(const std::string& label) const {
    auto logical = window_size(label);
    if (!logical) return std::nullopt;
    // Has a value here, as window_size has just found the same label.
    const int s = *scale_factor(label);
    return std::pair{logical->first * s, logical->second * s};
}

// Takes physical pixels, as outer_position returns them. The division drops the remainder: with
// scale 2, x = 101 asks for the logical 50, which reads back as 100.
void Shell::move_window(const std::string& label, int x, int y) {
    if (GtkWindow* w = impl_->gtk_window_of(label)) {
        const int s = *scale_factor(label);
        // With the default gravity the frame's corner goes to (x, y), as outer_position reads it.
        gtk_window_move(w, x / s, y / s);
    }
}

void Shell::resize_physical(const std::string& label, int width, int height) {
    if (Window* w = impl_->find(label)) {
        const int s = *scale_factor(label);
        // GTK refuses a size of zero, which a small number can give after the division: 1 / 2 is 0
        // and becomes 1, while 801 / 2 becomes 400.
        ask_size(*w, std::max(1, width / s), std::max(1, height / s));
    }
}

void Shell::maximise(const std::string& label) {
    if (GtkWindow* w = impl_->gtk_window_of(label)) gtk_window_maximize(w);
}

void Shell::unminimise(const std::string& label) {
    if (GtkWindow* w = impl_->gtk_window_of(label)) gtk_window_deiconify(w);
}

void Shell::show(const std::string& label) {
    if (GtkWindow* w = impl_->gtk_window_of(label)) gtk_widget_show(GTK_WIDGET(w));
}

// Reads the state GDK last heard from the window manager, so a request just made by minimise may
// not show yet. Empty for a window that is not realised.
std::optional<bool> Shell::minimised(const std::string& label) const {
    GtkWindow* w = impl_->gtk_window_of(label);
    GdkWindow* gdk = w == nullptr ? nullptr : gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk == nullptr) return std::nullopt;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::optional<bool> Shell::visible(const std::string& label) const {
    GtkWindow* w = impl_->gtk_window_of(label);
    if (w == nullptr) return std::nullopt;
    return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE;
}

std::string Shell::display_name() const {
    GdkDisplay* display = gdk_display_get_default();
    const char* name = display == nullptr ? nullptr : gdk_display_get_name(display);
    return name == nullptr ? std::string() : std::string(name);
}

// Brings the window up above others without taking the keyboard from the window in use.
void Shell::show_topmost(const std::string& label) {
    if (Window* found = impl_->find(label)) {
        GtkWindow* w = GTK_WINDOW(found->window);
        // Has to be off before the window is shown, since GTK reads it when the window is mapped.
        // It is turned on again below so that later mappings may take the focus.
        gtk_window_set_focus_on_map(w, FALSE);
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_set_keep_above(w, TRUE);
        found->keep_above = true;
        gtk_window_set_focus_on_map(w, TRUE);
    }
}

namespace {

// Empty when there is no window or it is not realised yet; its caller passes that on as "not
// known" rather than "no".
std::optional<GdkWindowState> state_of(GtkWindow* w) {
    GdkWindow* gdk = w == nullptr ? nullptr : gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk == nullptr) return std::nullopt;
    return gdk_window_get_state(gdk);
}

}  // namespace

std::optional<bool> Shell::fullscreen(const std::string& label) const {
    auto state = state_of(impl_->gtk_window_of(label));
    if (!state) return std::nullopt;
    return (*state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// Only a request to the window manager; fullscreen shows the change once it has been carried out.
void Shell::set_fullscreen(const std::string& label, bool on) {
    if (GtkWindow* w = impl_->gtk_window_of(label)) {
        if (on) gtk_window_fullscreen(w);
        else gtk_window_unfullscreen(w);
    }
}

namespace {

// One of GTK's flags of the window, when there is the window.
std::optional<bool> flag_of(GtkWindow* w, gboolean (*get)(GtkWindow*)) {
    if (w == nullptr) return std::nullopt;
    return get(w) != FALSE;
}

}  // namespace

std::optional<bool> Shell::maximised(const std::string& label) const {
    return flag_of(impl_->gtk_window_of(label), gtk_window_is_maximized);
}

// Chooses by the state GTK knows at this moment, which follows the window manager's report and not
// the last request.
void Shell::toggle_maximise(const std::string& label) {
    if (GtkWindow* w = impl_->gtk_window_of(label)) {
        if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
        else gtk_window_maximize(w);
    }
}

std::optional<bool> Shell::keep_above(const std::string& label) const {
    const Window* w = impl_->find(label);
    if (w == nullptr) return std::nullopt;
    return w->keep_above;
}

// An empty string is a known window without a title; an empty optional is an unknown label.
std::optional<std::string> Shell::title(const std::string& label) const {
    GtkWindow* w = impl_->gtk_window_of(label);
    if (w == nullptr) return std::nullopt;
    const char* t = gtk_window_get_title(w);
    return std::string(t != nullptr ? t : "");
}

std::optional<bool> Shell::decorated(const std::string& label) const {
    return flag_of(impl_->gtk_window_of(label), gtk_window_get_decorated);
}

// Answers from `fixed` because set_resizable does not touch GTK's flag, which would still say the
// window can be resized.
std::optional<bool> Shell::resizable(const std::string& label) const {
    const Window* w = impl_->find(label);
    if (w == nullptr) return std::nullopt;
    return !w->fixed;
}

std::optional<bool> Shell::closable(const std::string& label) const {
    return flag_of(impl_->gtk_window_of(label), gtk_window_get_deletable);
}

std::optional<bool> Shell::enabled(const std::string& label) const {
    // The lambda adapts the type: flag_of wants a function of GtkWindow, and GTK defines this one
    // for widgets.
    return flag_of(impl_->gtk_window_of(label), [](GtkWindow* w) { return gtk_widget_is_sensitive(GTK_WIDGET(w)); });
}

// Dark when the settings prefer a dark variant or the theme's name says so. "Adwaita-dark" and
// "Adwaita:dark" both count, whatever their case, and anything else is light.
std::optional<std::string> Shell::theme(const std::string& label) const {
    GtkWindow* w = impl_->gtk_window_of(label);
    if (w == nullptr) return std::nullopt;
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    const std::string theme = name != nullptr ? lower(name) : "";
    g_free(name);
    const bool dark = prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark");
    return std::string(dark ? "dark" : "light");
}

// Corner of the content area in physical pixels, whereas outer_position gives the corner of the
// frame around it.
std::optional<std::pair<int, int>> Shell::inner_position(const std::string& label) const {
    GtkWindow* w = impl_->gtk_window_of(label);
    GdkWindow* gdk = w == nullptr ? nullptr : gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk == nullptr) return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    const int s = *scale_factor(label);
    return std::pair{x * s, y * s};
}

namespace {

// Null when there is no display, no seat or no pointer, so callers have one case to check.
GdkDevice* pointer_device() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display == nullptr ? nullptr : gdk_display_get_default_seat(display);
    return seat == nullptr ? nullptr : gdk_seat_get_pointer(seat);
}

}  // namespace

std::optional<std::pair<int, int>> Shell::cursor_position() const {
    GdkDevice* pointer = pointer_device();
    if (pointer == nullptr) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = display == nullptr ? nullptr : gdk_display_get_monitor_at_point(display, x, y);
    // Uses the scale of the monitor under the pointer, as no window is involved; 1 if no monitor
    // is found.
    const int s = m == nullptr ? 1 : std::max(1, gdk_monitor_get_scale_factor(m));
    return std::pair{x * s, y * s};
}

// A display need not have a primary monitor; the result is then empty and not some other monitor.
std::optional<Monitor> Shell::primary_monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = display == nullptr ? nullptr : gdk_display_get_primary_monitor(display);
    if (m == nullptr) return std::nullopt;
    return monitor_info(m);
}

// Physical pixels, with the right and bottom edges left out so that a point on a shared border
// belongs to one monitor. With x = 1920 and width 1920, 3839 is inside and 3840 is not.
std::optional<Monitor> Shell::monitor_at(int x, int y) const {
    for (const Monitor& m : monitors()) {
        if (x >= m.x && y >= m.y && x - m.x < m.width && y - m.y < m.height) return m;
    }
    return std::nullopt;
}

// Hands the move over to the window manager, which follows the pointer until the button is
// released. That needs a realised window and a pointer.
Status Shell::start_dragging(const std::string& label) {
    GtkWindow* w = impl_->gtk_window_of(label);
    if (w == nullptr || gtk_widget_get_window(GTK_WIDGET(w)) == nullptr) {
        return fail("The window " + label + " is not shown");
    }
    GdkDevice* pointer = pointer_device();
    if (pointer == nullptr) return fail("There is no pointer to drag the window with");
    int x = 0, y = 0;
    // The position is relative to the root window, as gtk_window_begin_move_drag expects, so it is
    // not scaled to physical pixels.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The press that started the drag is the page's, already delivered: the primary button's.
    gtk_window_begin_move_drag(w, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return {};
}

// 1.0 is the page's normal size.
void Shell::set_zoom(const std::string& label, double factor) {
    if (WebKitWebView* view = impl_->view_of(label)) webkit_web_view_set_zoom_level(view, factor);
}

// Asks the library loaded at run time, which can be newer than the headers the program was built
// with.
std::string Shell::engine_version() {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
}

void Shell::post(std::function<void()> fn) { post_to_gtk(std::move(fn)); }

// Blocks until quit. A quit that came earlier makes it return at once with that code, and exchange
// clears the flag so that the next run blocks again.
int Shell::run() {
    if (!std::exchange(impl_->quit_requested, false)) g_main_loop_run(impl_->loop);
    return impl_->exit_code;
}

void Shell::quit(int code) {
    impl_->exit_code = code;
    if (g_main_loop_is_running(impl_->loop)) {
        g_main_loop_quit(impl_->loop);
    } else {
        impl_->quit_requested = true;
    }
}

// Keeps GTK working while it waits for a condition, without the main loop. The condition is tested
// before the time, so one that already holds returns true even with 0 seconds.
bool Shell::run_until(const std::function<bool()>& done, double seconds) {
    // The monotonic clock counts microseconds and does not jump when the system time is set: 1.5
    // seconds adds 1500000.
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    while (!done()) {
        if (g_get_monotonic_time() >= end) return false;
        // Does not block when there is nothing to do, so the deadline is still checked; the sleep
        // of one millisecond keeps the wait from using a whole processor.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

namespace {
// Carries the callback through WebKit's untyped data pointer; the completion function takes it
// back and frees it.
struct PageCall {
    std::function<void(Result<std::string>)> done;
};
struct SnapshotCall {
    std::filesystem::path png;
    std::function<void(Status)> done;
};
}  // namespace

// Runs `body` as the body of an async function in the page and gives the result as JSON: "return 1
// + 1" gives "2", and a returned promise is awaited first. With an unknown label `done` is called
// before this returns, otherwise later from the main loop.
void Shell::call_page_function(const std::string& label, const std::string& body,
                               std::function<void(Result<std::string>)> done) {
    WebKitWebView* view = impl_->view_of(label);
    if (view == nullptr) {
        done(fail("No window labelled " + label));
        return;
    }
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PageCall> call(static_cast<PageCall*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // No value means the call failed, for instance because the script threw. The error
            // text is copied before the error is freed.
            if (value == nullptr) {
                std::string message = error != nullptr ? error->message : "the page function failed";
                if (error != nullptr) g_error_free(error);
                call->done(fail(std::move(message)));
                return;
            }
            // A function that returns nothing gives undefined, which has no JSON form and is
            // reported as "null".
            GString_ json(jsc_value_to_json(value, 0));
            g_object_unref(value);
            call->done(std::string(json ? json.get() : "null"));
        },
        new PageCall{std::move(done)});
}

// Writes the visible part of the page to a PNG file, without what would have to be scrolled to. As
// in call_page_function, an unknown label is reported before this returns and any other outcome
// from the main loop.
void Shell::snapshot(const std::string& label, const std::filesystem::path& png, std::function<void(Status)> done) {
    WebKitWebView* view = impl_->view_of(label);
    if (view == nullptr) {
        done(fail("No window labelled " + label));
        return;
    }
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface == nullptr) {
                std::string message = error != nullptr ? error->message : "no snapshot";
                if (error != nullptr) g_error_free(error);
                call->done(fail(std::move(message)));
                return;
            }
            const cairo_status_t st = cairo_surface_write_to_png(surface, call->png.c_str());
            // The status is kept first, so the surface can be released on success and failure
            // alike.
            cairo_surface_destroy(surface);
            if (st != CAIRO_STATUS_SUCCESS) {
                call->done(fail(std::string("Could not write the snapshot: ") + cairo_status_to_string(st)));
                return;
            }
            call->done({});
        },
        new SnapshotCall{png, std::move(done)});
}

}  // namespace velmora::platform::webview
