#include "desktop/windows/shell_windows.hpp"

#include <cmath>

#include "desktop/app/app_context.hpp"
#include "platform/x11/dock_windows.hpp"

namespace velmora::desktop {
namespace {

MonitorInfo info(const platform::webview::Monitor& m) {
    return MonitorInfo{{m.x, m.y, m.width, m.height}, {m.work_x, m.work_y, m.work_width, m.work_height},
                       static_cast<double>(m.scale)};
}

}  // namespace

bool ShellWindowOperations::has_window(const std::string& label) { return shell_.has_window(label); }

Status ShellWindowOperations::open_window(const std::string& label, const std::string& query, const std::string& title,
                                          popout::LogicalSize size, popout::LogicalSize min_size, bool focus) {
    platform::webview::WindowOptions o;
    o.label = label;
    o.title = title;
    // GTK sizes windows in whole logical pixels.
    o.width = static_cast<int>(std::lround(size.width));
    o.height = static_cast<int>(std::lround(size.height));
    o.min_width = static_cast<int>(std::lround(min_size.width));
    o.min_height = static_cast<int>(std::lround(min_size.height));
    o.url = std::string(kAppOrigin) + "/index.html" + (query.empty() ? "" : "?" + query);
    o.focus = focus;
    return shell_.open_window(o);
}

std::vector<MonitorInfo> ShellWindowOperations::monitors() {
    std::vector<MonitorInfo> out;
    for (const auto& m : shell_.monitors()) out.push_back(info(m));
    return out;
}

std::optional<MonitorInfo> ShellWindowOperations::current_monitor(const std::string& label) {
    auto m = shell_.current_monitor(label);
    if (!m) return std::nullopt;
    return info(*m);
}

std::optional<Position> ShellWindowOperations::outer_position(const std::string& label) {
    auto p = shell_.outer_position(label);
    if (!p) return std::nullopt;
    return Position{p->first, p->second};
}

std::optional<std::pair<int, int>> ShellWindowOperations::outer_size(const std::string& label) {
    return shell_.outer_size(label);
}
std::optional<std::pair<int, int>> ShellWindowOperations::inner_size(const std::string& label) {
    return shell_.inner_size(label);
}
std::optional<bool> ShellWindowOperations::minimised(const std::string& label) { return shell_.minimised(label); }
std::optional<bool> ShellWindowOperations::visible(const std::string& label) { return shell_.visible(label); }
void ShellWindowOperations::set_position(const std::string& label, Position p) { shell_.move_window(label, p.x, p.y); }
void ShellWindowOperations::set_size(const std::string& label, int width, int height) {
    shell_.resize_physical(label, width, height);
}
void ShellWindowOperations::set_logical_size(const std::string& label, int width, int height) {
    (void)shell_.resize_window(label, width, height);
}
void ShellWindowOperations::set_min_size(const std::string& label, int width, int height) {
    shell_.set_min_size(label, width, height);
}
void ShellWindowOperations::maximise(const std::string& label) { shell_.maximise(label); }
void ShellWindowOperations::unminimise(const std::string& label) { shell_.unminimise(label); }
void ShellWindowOperations::show(const std::string& label) { shell_.show(label); }
void ShellWindowOperations::show_topmost(const std::string& label) { shell_.show_topmost(label); }
void ShellWindowOperations::set_title(const std::string& label, const std::string& title) {
    shell_.set_title(label, title);
}
void ShellWindowOperations::set_decorated(const std::string& label, bool on) { shell_.set_decorated(label, on); }
void ShellWindowOperations::set_resizable(const std::string& label, bool on) { shell_.set_resizable(label, on); }
void ShellWindowOperations::set_keep_above(const std::string& label, bool on) { shell_.set_keep_above(label, on); }
// A display that cannot be asked shows no dock that we know of.
bool ShellWindowOperations::shows_minimised_windows() {
    const auto shown = platform::x11::dock_window_shown(shell_.display_name());
    return shown && *shown;
}

}  // namespace velmora::desktop
