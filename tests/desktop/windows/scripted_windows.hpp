/*
 * Lets window code run in a test without a desktop. Calls that change something are written to
 * lists in call order, and many also update the stored window, so later questions get answers that
 * fit. Questions are answered from that stored state, which a test fills with add, open_window or
 * by setting fields. Timed tasks wait until run_waits is called, while window-thread tasks run at
 * once, so everything happens on the calling thread in a fixed order.
 */
#pragma once
// A scripted window backend: it records what the window code asks of the windows and the pages,
// keeps the timers for the test to run, and answers window questions from a table the test sets.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/windows/session_windows.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop::scripted {

struct Sent {
    std::string window, event;
    json::Value payload;
};

// What the scripted backend knows of one window.
struct ScriptedWindow {
    std::string query, title;
    popout::LogicalSize size, min_size;
    std::optional<Position> position;
    // Left empty until a test or set_logical_size fills them; an empty value plays a window that
    // cannot tell its size.
    std::optional<std::pair<int, int>> outer, inner;
    // Optional so that a test can also play a window whose state cannot be read, which differs
    // from a plain no.
    std::optional<bool> minimised = false, visible = true;
    bool maximised = false, keep_above = false, decorated = true, resizable = true;
    bool focus_at_creation = false;
    int monitor = 0;  // index into `monitors`
};

class ScriptedWindows final : public WindowActions {
public:
    void emit(const std::string& label, const std::string& event, const json::Value& payload) override {
        sent.push_back({label, event, payload});
    }
    // An event for every window is kept under the label "*".
    void emit_all(const std::string& event, const json::Value& payload) override {
        sent.push_back({"*", event, payload});
    }
    // The label is recorded even if no such window exists, so a test can see needless calls. The
    // window leaves both the table and the open list, but its logged operations stay readable.
    void destroy(const std::string& label) override {
        destroyed.push_back(label);
        windows.erase(label);
        std::erase(open, label);
    }
    void minimise(const std::string& label) override {
        // Kept in its own list and not in the operations log, so done_to does not show it.
        minimised_labels.push_back(label);
        if (auto* w = find(label)) w->minimised = true;
    }
    // Only records the request. has_focus goes on answering from focus_on, which the test sets
    // itself.
    void focus(const std::string& label) override { focused.push_back(label); }
    void exit(int code) override { exits.push_back(code); }
    // Nothing runs here; the delay is kept so that a test can check it.
    void after(std::chrono::milliseconds delay, std::function<void()> task) override {
        waits.push_back({delay, std::move(task)});
    }
    // Runs before the call returns, so a caller that holds a lock which the task also takes would
    // deadlock here.
    void on_window_thread(std::function<void()> task) override { task(); }
    std::vector<std::string> window_labels() override { return open; }
    bool has_focus(const std::string& label) override { return label == focus_on; }

    bool has_window(const std::string& label) override { return windows.contains(label); }
    Status open_window(const std::string& label, const std::string& query, const std::string& title,
                       popout::LogicalSize size, popout::LogicalSize min_size, bool focus) override {
        // Fails before anything is stored, so a refused window leaves no trace in the table or the
        // open list.
        if (!open_fails.empty()) return fail(open_fails);
        ScriptedWindow w;
        w.query = query;
        w.title = title;
        w.size = size;
        w.min_size = min_size;
        w.focus_at_creation = focus;
        // New windows start with this outer size, while the inner size stays empty until it is
        // set.
        w.outer = new_outer;
        windows[label] = w;
        open.push_back(label);
        return {};
    }
    std::vector<MonitorInfo> monitors() override { return monitor_list; }
    std::optional<MonitorInfo> current_monitor(const std::string& label) override {
        auto* w = find(label);
        // An index outside the list means no monitor, so a test can set -1 to play a window that
        // is on none. The index does not follow set_position; moving a window leaves its monitor
        // as it was.
        if (w == nullptr || w->monitor < 0 || w->monitor >= static_cast<int>(monitor_list.size())) return std::nullopt;
        return monitor_list[static_cast<std::size_t>(w->monitor)];
    }
    std::optional<Position> outer_position(const std::string& label) override {
        auto* w = find(label);
        // Empty both for an unknown window and for one whose position was never set.
        return w ? w->position : std::nullopt;
    }
    std::optional<std::pair<int, int>> outer_size(const std::string& label) override {
        auto* w = find(label);
        return w ? w->outer : std::nullopt;
    }
    std::optional<std::pair<int, int>> inner_size(const std::string& label) override {
        auto* w = find(label);
        return w ? w->inner : std::nullopt;
    }
    std::optional<bool> minimised(const std::string& label) override {
        auto* w = find(label);
        return w ? w->minimised : std::nullopt;
    }
    std::optional<bool> visible(const std::string& label) override {
        auto* w = find(label);
        return w ? w->visible : std::nullopt;
    }
    void set_position(const std::string& label, Position p) override {
        // Logged before the lookup, so calls on a label with no window are seen as well.
        log(label, "position " + std::to_string(p.x) + "," + std::to_string(p.y));
        if (auto* w = find(label)) w->position = p;
    }
    void set_size(const std::string& label, int width, int height) override {
        // Only logged: the stored inner and outer sizes stay as they were, unlike after
        // set_logical_size.
        log(label, "size " + std::to_string(width) + "x" + std::to_string(height));
    }
    void set_logical_size(const std::string& label, int width, int height) override {
        log(label, "logical size " + std::to_string(width) + "x" + std::to_string(height));
        // The window takes the size it is given, at the scale of its monitor.
        if (auto* w = find(label)) {
            const double scale = current_monitor(label) ? current_monitor(label)->scale : 1;
            // The cast drops any fraction: 333 wide at scale 1.25 is 416.25 and becomes 416.
            // Without a known monitor the scale is 1.
            w->inner = std::pair{static_cast<int>(width * scale), static_cast<int>(height * scale)};
            // No frame is added, so the outer size equals the inner one.
            w->outer = w->inner;
        }
    }
    void set_min_size(const std::string& label, int width, int height) override {
        // Only logged; min_size in the table stays the one given when the window was opened.
        log(label, "min size " + std::to_string(width) + "x" + std::to_string(height));
    }
    void maximise(const std::string& label) override {
        log(label, "maximise");
        if (auto* w = find(label)) w->maximised = true;
    }
    void unminimise(const std::string& label) override {
        log(label, "unminimise");
        if (auto* w = find(label)) w->minimised = false;
    }
    // Leaves the stored visibility alone; show_topmost is the call that marks a window visible.
    void show(const std::string& label) override { log(label, "show"); }
    void show_topmost(const std::string& label) override {
        log(label, "show topmost");
        if (auto* w = find(label)) w->visible = true;
    }
    void set_title(const std::string& label, const std::string& title) override {
        log(label, "title " + title);
        if (auto* w = find(label)) w->title = title;
    }
    void set_decorated(const std::string& label, bool on) override {
        log(label, std::string("decorated ") + (on ? "on" : "off"));
        if (auto* w = find(label)) w->decorated = on;
    }
    void set_resizable(const std::string& label, bool on) override {
        log(label, std::string("resizable ") + (on ? "on" : "off"));
        if (auto* w = find(label)) w->resizable = on;
    }
    void set_keep_above(const std::string& label, bool on) override {
        log(label, std::string("keep above ") + (on ? "on" : "off"));
        if (auto* w = find(label)) w->keep_above = on;
    }
    bool shows_minimised_windows() override { return dock_shown; }

    // Runs the waits started so far, oldest first, as their timers would.
    void run_waits() {
        // The list is swapped out before any task runs. A task that starts another wait then adds
        // to the fresh list, which neither disturbs this loop nor runs until the next call.
        auto due = std::exchange(waits, {});
        // Delays are ignored: tasks run in the order they were started, even if a later one had
        // the shorter delay.
        for (auto& w : due) w.second();
    }
    std::vector<std::string> events_to(const std::string& window) const {
        std::vector<std::string> out;
        for (const Sent& s : sent) {
            // Each entry is the event name, a space and the payload as JSON text. Events sent to
            // every window are found only by asking for "*".
            if (s.window == window) out.push_back(s.event + " " + json::to_text(s.payload));
        }
        return out;
    }
    // The operations done on one window, in order.
    std::vector<std::string> done_to(const std::string& label) const {
        // Looks up without inserting, so a label nothing was done to gives an empty list and the
        // log is not changed.
        auto it = operations.find(label);
        return it == operations.end() ? std::vector<std::string>{} : it->second;
    }
    // The pointer stays good while other windows come and go, since std::map does not move its
    // entries, but ends when this window is destroyed.
    ScriptedWindow* find(const std::string& label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }
    // A window that is there from the start.
    ScriptedWindow& add(const std::string& label) {
        open.push_back(label);
        // The window starts with the default fields and logs nothing. The reference lets the test
        // set position, size or monitor before the code under test runs.
        return windows[label];
    }

    std::vector<Sent> sent;
    std::vector<std::string> destroyed, minimised_labels, focused;
    std::vector<int> exits;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> waits;
    // Kept apart from the table because it holds the order of opening, which the map, sorted by
    // label, would lose.
    std::vector<std::string> open;  // the windows the shell has
    std::string focus_on;
    std::map<std::string, ScriptedWindow> windows;
    // One log per label, so the order between operations on different windows is not kept.
    std::map<std::string, std::vector<std::string>> operations;
    std::vector<MonitorInfo> monitor_list;
    bool dock_shown = true;                     // a taskbar shows minimised windows
    std::string open_fails;                     // a new window fails with this text when set
    std::optional<std::pair<int, int>> new_outer;  // the outer size new windows report

private:
    void log(const std::string& label, std::string what) { operations[label].push_back(std::move(what)); }
};

}  // namespace velmora::desktop::scripted
