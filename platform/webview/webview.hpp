#pragma once
// The webview shell: top-level windows that each show one WebKitGTK webview,
// the program's own URI schemes, the page's command channel (script messages
// with replies), the script that runs before every page, and the navigation
// guard. Everything here runs on the GTK thread; `post` reaches it from others.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::platform::webview {

struct SchemeRequest {
    std::string window;  // label of the window whose page made the request
    std::string uri;
    std::string path;    // the URI's path, "/" when it has none
    std::string method;  // "GET" when the request carries none
    std::vector<std::uint8_t> body;
    std::map<std::string, std::string> headers;  // names lower-case
};

struct SchemeResponse {
    int status = 200;
    std::string content_type = "application/octet-stream";
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Serves one request; `respond` may be called later, from any thread, exactly once.
using SchemeHandler = std::function<void(SchemeRequest, std::function<void(SchemeResponse)> respond)>;

// One message of a page on the command channel. The label and the origin come from the
// webview that sent it, never from the message.
struct ScriptMessage {
    std::string window;
    std::string page_origin;  // scheme "://" host [":" port] of the page's current address
    std::string json;         // the message as JSON text
};

// Answers a message: a JSON result text, or an error text. From any thread, exactly once.
struct ScriptReply {
    std::function<void(std::string json)> ok;
    std::function<void(std::string error)> fail;
};
using MessageHandler = std::function<void(ScriptMessage, ScriptReply)>;

struct WindowOptions {
    std::string label;
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    std::string url;
    bool focus = true;  // whether the window takes the focus when it appears
};

// What a window reports to the program: a request to close it (the close-button, the window
// manager, `request_close`), its destruction, or files dropped on its page.
struct WindowEvent {
    enum class Kind { close_requested, destroyed, files_dropped };
    Kind kind = Kind::close_requested;
    std::vector<std::filesystem::path> paths;  // files_dropped: in the order the drop listed them
    double x = 0, y = 0;                       // files_dropped: the drop's position, physical pixels
};
// Called on the GTK thread for every window. For a close request, true keeps the window open.
using WindowEventHandler = std::function<bool(const std::string& label, const WindowEvent& event)>;

// The local files of a "text/uri-list" drop, in order: file URIs percent-decoded; comment lines,
// other schemes and files of other hosts are left out.
std::vector<std::filesystem::path> file_paths_of_uri_list(std::string_view text);

// A monitor as GDK reports it, in physical pixels: its extent, the part panels leave free, and
// its scale factor. Without a window manager the work area is the whole monitor.
struct Monitor {
    int x = 0, y = 0, width = 0, height = 0;
    int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
    int scale = 1;
    std::optional<std::string> name;  // the model GDK reports, when it reports one
};

// "scheme://host[:port]" of an absolute address, or nothing when it has no host.
std::optional<std::string> origin_of(const std::string& uri);

class Shell {
public:
    // Starts GTK on this thread. Fails with "Failed to create window: …" when no display can
    // be opened.
    static Result<std::unique_ptr<Shell>> create();
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Before the first window: a scheme of the program's own (secure, and open to CORS
    // requests when `cors`), the channel's handler, the script run before every page, the
    // check of every navigation (true lets it through).
    void register_scheme(const std::string& scheme, SchemeHandler handler, bool cors);
    void set_message_handler(std::string channel, MessageHandler handler);
    void set_init_script(std::string source);
    void set_navigation_guard(std::function<bool(const std::string& uri)> allowed);
    void set_window_event_handler(WindowEventHandler handler);
    // Drawing without GL: when asked, and always on a machine whose only GL is a software
    // renderer (compositing on it costs far more than drawing on the CPU).
    void set_software_rendering(bool on) { software_ = on; }
    bool software_rendering() const { return software_ || !hardware_gl_; }
    // Whether this build lets WebDriver drive it (a development build only).
    static bool automation_built();
    // Before the first window, in a development build only: a WebDriver session
    // (WebKitWebDriver) may drive the first window's page, and every window is marked as
    // controlled by automation. Other builds fail, saying which build does.
    Status allow_automation();

    Status open_window(const WindowOptions& options);
    bool has_window(const std::string& label) const;
    // The labels of the open windows, in label order.
    std::vector<std::string> window_labels() const;
    // Whether the window has the keyboard focus; false when there is no such window.
    bool has_focus(const std::string& label) const;
    std::optional<std::string> window_uri(const std::string& label) const;
    // The window's native handle (its X window id).
    Result<std::int64_t> native_window(const std::string& label) const;
    void present(const std::string& label);
    // The window's allocated size in logical pixels.
    std::optional<std::pair<int, int>> window_size(const std::string& label) const;
    Status resize_window(const std::string& label, int width, int height);
    // Asks the window to close, as its close button does, from the main loop's next turn: the
    // event handler may keep it open.
    void request_close(const std::string& label);
    // Closes the window outright; the handler sees it destroyed.
    void destroy_window(const std::string& label);
    void minimise(const std::string& label);
    void set_title(const std::string& label, const std::string& title);
    // The window's frame, always-on-top, resizing and smallest size (logical pixels).
    void set_decorated(const std::string& label, bool on);
    void set_keep_above(const std::string& label, bool on);
    void set_resizable(const std::string& label, bool on);
    void set_min_size(const std::string& label, int width, int height);

    // Placement in physical pixels (the window's logical sizes times its scale factor); a
    // window that does not exist answers nothing.
    std::vector<Monitor> monitors() const;
    std::optional<Monitor> current_monitor(const std::string& label) const;
    std::optional<int> scale_factor(const std::string& label) const;
    // The frame's top-left corner and size, the window manager's decorations included.
    std::optional<std::pair<int, int>> outer_position(const std::string& label) const;
    std::optional<std::pair<int, int>> outer_size(const std::string& label) const;
    std::optional<std::pair<int, int>> inner_size(const std::string& label) const;
    void move_window(const std::string& label, int x, int y);
    void resize_physical(const std::string& label, int width, int height);
    void maximise(const std::string& label);
    void unminimise(const std::string& label);
    void show(const std::string& label);
    std::optional<bool> minimised(const std::string& label) const;
    std::optional<bool> visible(const std::string& label) const;
    // Shows the window without giving it the focus, above the others.
    void show_topmost(const std::string& label);
    // The name of the display the windows are on (":0").
    std::string display_name() const;

    // Full screen and maximised as the window manager reports them (the window's GDK state);
    // the changes are requests to it, seen in the state once it carried them out.
    std::optional<bool> fullscreen(const std::string& label) const;
    void set_fullscreen(const std::string& label, bool on);
    std::optional<bool> maximised(const std::string& label) const;
    // Maximises a window that is not maximised, and restores one that is.
    void toggle_maximise(const std::string& label);
    // The flags the program gave the window: GTK keeps them, except always-on-top, which the
    // shell remembers as last asked.
    std::optional<bool> keep_above(const std::string& label) const;
    std::optional<std::string> title(const std::string& label) const;
    std::optional<bool> decorated(const std::string& label) const;
    std::optional<bool> resizable(const std::string& label) const;
    std::optional<bool> closable(const std::string& label) const;
    std::optional<bool> enabled(const std::string& label) const;
    // "dark" when the GTK theme in use is a dark one, else "light".
    std::optional<std::string> theme(const std::string& label) const;
    // The top-left corner of the window's client area, physical pixels.
    std::optional<std::pair<int, int>> inner_position(const std::string& label) const;
    // Where the pointer is on the screen, physical pixels.
    std::optional<std::pair<int, int>> cursor_position() const;
    std::optional<Monitor> primary_monitor() const;
    // The monitor that holds the point (physical pixels), if any does.
    std::optional<Monitor> monitor_at(int x, int y) const;
    // Lets the window manager move the window with the pointer from where it is now, as a press
    // on a title bar does; fails when the window is not shown or there is no pointer.
    Status start_dragging(const std::string& label);
    // The page's zoom factor (1 is 100 %).
    void set_zoom(const std::string& label, double factor);
    // The version of the web engine under the shell, "major.minor.micro".
    static std::string engine_version();

    // Runs `fn` on the GTK thread.
    void post(std::function<void()> fn);
    // Runs the GTK main loop until `quit`; answers the exit code given to it.
    int run();
    void quit(int code);
    // Runs the main loop until `done` holds or `seconds` pass; true when it held.
    bool run_until(const std::function<bool()>& done, double seconds);

    // Calls an async function body in the window's page and answers its result as JSON text
    // (errors as the page's exception message): for tests and diagnostics.
    void call_page_function(const std::string& label, const std::string& body,
                            std::function<void(Result<std::string>)> done);
    // Writes a PNG of the window's visible page.
    void snapshot(const std::string& label, const std::filesystem::path& png, std::function<void(Status)> done);

    struct Impl;

private:
    Shell();
    std::unique_ptr<Impl> impl_;
    bool software_ = false;
    bool hardware_gl_ = false;
};

}  // namespace velmora::platform::webview
