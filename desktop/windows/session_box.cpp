#include "desktop/windows/session_box.hpp"

#include "desktop/app/app_context.hpp"

namespace velmora::desktop::session_box {

void apply_size_limits(platform::webview::Shell& shell, const std::string& label, bool compact) {
    if (compact) {
        shell.set_min_size(label, kCompactWidth, kCompactHeight);
        (void)shell.resize_window(label, kCompactWidth, kCompactHeight);
    } else {
        shell.set_min_size(label, kExpandedMinWidth, kExpandedMinHeight);
        (void)shell.resize_window(label, kExpandedWidth, kExpandedHeight);
    }
}

runtime::SavedWindowState compact_main_window(platform::webview::Shell& shell, Flags flags) {
    runtime::SavedWindowState saved{shell.window_size("main")};
    shell.set_decorated("main", false);
    shell.set_keep_above("main", true);
    apply_size_limits(shell, "main", true);
    flags.compact.store(true);
    flags.open.store(true);
    return saved;
}

void restore_main_window(platform::webview::Shell& shell, Flags flags, const runtime::SavedWindowState& saved) {
    const WindowDefinition& main = *window_definition("main");
    shell.set_title("main", std::string(main.title));
    shell.set_decorated("main", true);
    shell.set_resizable("main", true);
    shell.set_keep_above("main", false);
    shell.set_min_size("main", main.min_width, main.min_height);
    if (saved.size) (void)shell.resize_window("main", saved.size->first, saved.size->second);
    flags.open.store(false);
}

}  // namespace velmora::desktop::session_box
