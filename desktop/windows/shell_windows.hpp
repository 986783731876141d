#pragma once
// The window-thread operations of the window code, done on the webview shell's GTK windows.
// The program's own backend derives from this and adds the events, waits and posted operations.

#include "desktop/windows/session_windows.hpp"
#include "platform/webview/webview.hpp"

namespace velmora::desktop {

class ShellWindowOperations : public WindowActions {
public:
    explicit ShellWindowOperations(platform::webview::Shell& shell) : shell_(shell) {}

    bool has_window(const std::string& label) override;
    Status open_window(const std::string& label, const std::string& query, const std::string& title,
                       popout::LogicalSize size, popout::LogicalSize min_size, bool focus) override;
    std::vector<MonitorInfo> monitors() override;
    std::optional<MonitorInfo> current_monitor(const std::string& label) override;
    std::optional<Position> outer_position(const std::string& label) override;
    std::optional<std::pair<int, int>> outer_size(const std::string& label) override;
    std::optional<std::pair<int, int>> inner_size(const std::string& label) override;
    std::optional<bool> minimised(const std::string& label) override;
    std::optional<bool> visible(const std::string& label) override;
    void set_position(const std::string& label, Position p) override;
    void set_size(const std::string& label, int width, int height) override;
    void set_logical_size(const std::string& label, int width, int height) override;
    void set_min_size(const std::string& label, int width, int height) override;
    void maximise(const std::string& label) override;
    void unminimise(const std::string& label) override;
    void show(const std::string& label) override;
    void show_topmost(const std::string& label) override;
    void set_title(const std::string& label, const std::string& title) override;
    void set_decorated(const std::string& label, bool on) override;
    void set_resizable(const std::string& label, bool on) override;
    void set_keep_above(const std::string& label, bool on) override;
    bool shows_minimised_windows() override;

protected:
    platform::webview::Shell& shell_;
};

}  // namespace velmora::desktop
