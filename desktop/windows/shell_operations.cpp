#include "desktop/windows/shell_operations.hpp"

#include <cmath>
#include <span>
#include <utility>

#include "desktop/app/app_context.hpp"
#include "desktop/commands/invoke.hpp"
#include "engine/json/parser.hpp"

namespace velmora::desktop {
namespace {

namespace wv = platform::webview;
using Answer = std::expected<json::Value, std::string>;

struct Context {
    wv::Shell& shell;
    const std::string& window;
    std::string_view key;
    const Args& args;
};

using Run = Answer (*)(const Context&);

struct Operation {
    std::string_view key;
    std::span<const CommandArg> args;
    Run run;
};

json::Value point(std::pair<int, int> p) { return json::object({{"x", p.first}, {"y", p.second}}); }
json::Value extent(int width, int height) { return json::object({{"width", width}, {"height", height}}); }

json::Value monitor(const wv::Monitor& m) {
    json::Value v = json::Object{};
    v["name"] = m.name ? json::Value(*m.name) : json::Value();
    v["position"] = point({m.x, m.y});
    v["size"] = extent(m.width, m.height);
    v["workArea"] = json::object({{"position", point({m.work_x, m.work_y})}, {"size", extent(m.work_width, m.work_height)}});
    v["scaleFactor"] = static_cast<double>(m.scale);
    return v;
}

json::Value monitor_or_null(const std::optional<wv::Monitor>& m) { return m ? monitor(*m) : json::Value(); }

// A read of the calling window that GTK cannot answer yet (it is not shown).
std::string not_shown(const std::string& window) { return "The window " + window + " is not shown"; }

template <class T>
Answer known(const std::optional<T>& value, const std::string& window) {
    if (!value) return std::unexpected(not_shown(window));
    return json::Value(*value);
}
Answer known_point(const std::optional<std::pair<int, int>>& p, const std::string& window) {
    if (!p) return std::unexpected(not_shown(window));
    return point(*p);
}
Answer known_extent(const std::optional<std::pair<int, int>>& s, const std::string& window) {
    if (!s) return std::unexpected(not_shown(window));
    return extent(s->first, s->second);
}

// A number argument read as the shell reads an f64: any JSON number.
std::expected<double, std::string> real(const Context& c, std::string_view key) {
    const json::Value& v = c.args.json(key);
    const json::Number* n = v.as_number();
    if (n == nullptr) return std::unexpected(invalid_args(key, c.key, json::invalid_type_text(describe_value(v), "f64")));
    switch (n->kind) {
        case json::Number::Kind::Unsigned: return static_cast<double>(n->u);
        case json::Number::Kind::Signed: return static_cast<double>(n->i);
        case json::Number::Kind::Float: return n->f;
    }
    return std::unexpected(invalid_args(key, c.key, "unreadable number"));
}

Answer done() { return json::Value(); }

constexpr CommandArg kValueFlag[] = {{"value", ArgKind::boolean}};
constexpr CommandArg kValueText[] = {{"value", ArgKind::text}};
constexpr CommandArg kValueNumber[] = {{"value", ArgKind::json}};
constexpr CommandArg kPoint[] = {{"x", ArgKind::json}, {"y", ArgKind::json}};

constexpr Operation kOperations[] = {
    // window queries
    {"window:get_all_windows", {},
     [](const Context& c) -> Answer {
         json::Array labels;
         for (std::string& label : c.shell.window_labels()) labels.emplace_back(std::move(label));
         return json::Value(std::move(labels));
     }},
    {"window:scale_factor", {},
     [](const Context& c) -> Answer {
         auto s = c.shell.scale_factor(c.window);
         if (!s) return std::unexpected(not_shown(c.window));
         return json::Value(static_cast<double>(*s));
     }},
    {"window:inner_position", {}, [](const Context& c) { return known_point(c.shell.inner_position(c.window), c.window); }},
    {"window:outer_position", {}, [](const Context& c) { return known_point(c.shell.outer_position(c.window), c.window); }},
    {"window:inner_size", {}, [](const Context& c) { return known_extent(c.shell.inner_size(c.window), c.window); }},
    {"window:outer_size", {}, [](const Context& c) { return known_extent(c.shell.outer_size(c.window), c.window); }},
    {"window:is_fullscreen", {}, [](const Context& c) { return known(c.shell.fullscreen(c.window), c.window); }},
    {"window:is_maximized", {}, [](const Context& c) { return known(c.shell.maximised(c.window), c.window); }},
    {"window:is_minimized", {}, [](const Context& c) { return known(c.shell.minimised(c.window), c.window); }},
    {"window:is_focused", {}, [](const Context& c) -> Answer { return json::Value(c.shell.has_focus(c.window)); }},
    {"window:is_decorated", {}, [](const Context& c) { return known(c.shell.decorated(c.window), c.window); }},
    {"window:is_resizable", {}, [](const Context& c) { return known(c.shell.resizable(c.window), c.window); }},
    // A window manager maximises only windows that may be resized; GTK offers no flag against
    // minimising a normal window.
    {"window:is_maximizable", {}, [](const Context& c) { return known(c.shell.resizable(c.window), c.window); }},
    {"window:is_minimizable", {}, [](const Context&) -> Answer { return json::Value(true); }},
    {"window:is_closable", {}, [](const Context& c) { return known(c.shell.closable(c.window), c.window); }},
    {"window:is_visible", {}, [](const Context& c) { return known(c.shell.visible(c.window), c.window); }},
    {"window:is_enabled", {}, [](const Context& c) { return known(c.shell.enabled(c.window), c.window); }},
    {"window:is_always_on_top", {}, [](const Context& c) { return known(c.shell.keep_above(c.window), c.window); }},
    {"window:title", {}, [](const Context& c) { return known(c.shell.title(c.window), c.window); }},
    {"window:theme", {}, [](const Context& c) { return known(c.shell.theme(c.window), c.window); }},
    {"window:current_monitor", {},
     [](const Context& c) -> Answer { return monitor_or_null(c.shell.current_monitor(c.window)); }},
    {"window:primary_monitor", {}, [](const Context& c) -> Answer { return monitor_or_null(c.shell.primary_monitor()); }},
    {"window:monitor_from_point", kPoint,
     [](const Context& c) -> Answer {
         auto x = real(c, "x");
         if (!x) return std::unexpected(x.error());
         auto y = real(c, "y");
         if (!y) return std::unexpected(y.error());
         if (!std::isfinite(*x) || !std::isfinite(*y)) return json::Value();
         // Monitors lie on whole pixels: a point inside one has its floor there.
         const double fx = std::floor(*x), fy = std::floor(*y);
         constexpr double kLimit = 1 << 30;
         if (std::fabs(fx) > kLimit || std::fabs(fy) > kLimit) return json::Value();
         return monitor_or_null(c.shell.monitor_at(static_cast<int>(fx), static_cast<int>(fy)));
     }},
    {"window:available_monitors", {},
     [](const Context& c) -> Answer {
         json::Array out;
         for (const wv::Monitor& m : c.shell.monitors()) out.push_back(monitor(m));
         return json::Value(std::move(out));
     }},
    {"window:cursor_position", {},
     [](const Context& c) -> Answer {
         auto p = c.shell.cursor_position();
         if (!p) return std::unexpected(std::string("There is no pointer on this display"));
         return point(*p);
     }},
    {"window:activity_name", {},
     [](const Context&) -> Answer { return std::unexpected(std::string("activity_name is only available on Android")); }},
    {"window:scene_identifier", {},
     [](const Context&) -> Answer { return std::unexpected(std::string("scene_identifier is only available on iOS")); }},
    // window changes
    {"window:close", {},
     [](const Context& c) {
         // As the close button does: the program's close handling decides.
         c.shell.request_close(c.window);
         return done();
     }},
    {"window:set_always_on_top", kValueFlag,
     [](const Context& c) {
         c.shell.set_keep_above(c.window, c.args.boolean("value"));
         return done();
     }},
    {"window:set_focus", {},
     [](const Context& c) {
         c.shell.present(c.window);
         return done();
     }},
    {"window:set_title", kValueText,
     [](const Context& c) {
         c.shell.set_title(c.window, c.args.text("value"));
         return done();
     }},
    {"window:start_dragging", {},
     [](const Context& c) -> Answer {
         if (auto started = c.shell.start_dragging(c.window); !started) return std::unexpected(started.error().message());
         return done();
     }},
    {"window:unminimize", {},
     [](const Context& c) {
         c.shell.unminimise(c.window);
         return done();
     }},
    {"window:internal_toggle_maximize", {},
     [](const Context& c) {
         // A window of fixed size (the session box) stays as it is.
         if (c.shell.resizable(c.window).value_or(false)) c.shell.toggle_maximise(c.window);
         return done();
     }},
    {"window:set_fullscreen", kValueFlag,
     [](const Context& c) {
         c.shell.set_fullscreen(c.window, c.args.boolean("value"));
         return done();
     }},
    // application
    {"app:name", {}, [](const Context&) -> Answer { return json::Value(std::string(kProductName)); }},
    {"app:version", {}, [](const Context&) -> Answer { return json::Value(std::string(kVersion)); }},
    {"app:identifier", {}, [](const Context&) -> Answer { return json::Value(std::string(kIdentifier)); }},
    // The program runs from its build or an unpacked copy, not from an installer bundle.
    {"app:bundle_type", {}, [](const Context&) -> Answer { return json::Value(); }},
    {"app:shell_version", {}, [](const Context&) -> Answer { return json::Value(wv::Shell::engine_version()); }},
    {"app:supports_multiple_windows", {}, [](const Context&) -> Answer { return json::Value(true); }},
    // The one application event pages may listen for is the Android back button.
    {"app:register_listener", {},
     [](const Context&) -> Answer {
         return std::unexpected(std::string("Application listeners are only available on Android"));
     }},
    {"app:remove_listener", {},
     [](const Context&) -> Answer {
         return std::unexpected(std::string("Application listeners are only available on Android"));
     }},
    // webview
    {"webview:set_webview_zoom", kValueNumber,
     [](const Context& c) -> Answer {
         auto factor = real(c, "value");
         if (!factor) return std::unexpected(factor.error());
         if (!std::isfinite(*factor) || *factor <= 0) {
             return std::unexpected(invalid_args("value", c.key, "the zoom factor must be a positive number"));
         }
         c.shell.set_zoom(c.window, *factor);
         return done();
     }},
};

}  // namespace

std::optional<std::expected<json::Value, std::string>> run_shell_operation(wv::Shell& shell, std::string_view key,
                                                                           const std::string& window,
                                                                           const json::Value& args) {
    for (const Operation& op : kOperations) {
        if (op.key != key) continue;
        // Read as the program's commands are, so faults have the same texts.
        const CommandSpec spec{op.key, 0, Runs::now, op.args};
        auto read = read_args(spec, Payload(args));
        if (!read) return std::unexpected(std::move(read.error()));
        if (key.starts_with("window:") && !shell.has_window(window)) {
            return std::unexpected("No window labelled " + window);
        }
        return op.run(Context{shell, window, key, *read});
    }
    return std::nullopt;
}

}  // namespace velmora::desktop
