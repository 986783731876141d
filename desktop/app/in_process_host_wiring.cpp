#include "desktop/app/in_process_host_wiring.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop/chat/chat_window.hpp"
#include "desktop/commands/host_commands.hpp"
#include "engine/paths/paths.hpp"
#include "engine/trust/server_config.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/os/computer_name.hpp"
#include "platform/system_folder/desktop_programs.hpp"

namespace velmora::desktop {
namespace {

// The in-process Host's events go to every window; its moves of the main window run on the
// window thread, which alone may touch windows.
class WindowsHostApp final : public pellwin::HostApp {
public:
    WindowsHostApp(WindowActions& windows, session_box::BoxState& box) : windows_(windows), box_(box) {}
    void emit_all(const std::string& event, const json::Value& payload) override { windows_.emit_all(event, payload); }
    void bring_main_forward() override {
        windows_.on_window_thread([&w = windows_] {
            w.unminimise("main");
            w.show("main");
            w.set_keep_above("main", true);
            w.focus("main");
        });
    }
    void release_main_above() override {
        windows_.on_window_thread([&w = windows_] { w.set_keep_above("main", false); });
    }
    void show_main_topmost() override {
        windows_.on_window_thread([&w = windows_] { w.show_topmost("main"); });
    }
    runtime::SavedWindowState compact_main_window() override {
        // An ending program gives the window's form up: there is nothing to restore then.
        return on_window_thread_wait<runtime::SavedWindowState>(
                   windows_, [&w = windows_, &b = box_] { return session_box::compact_main_window(w, b); })
            .value_or(runtime::SavedWindowState{});
    }
    void restore_main_window(const runtime::SavedWindowState& saved) override {
        windows_.on_window_thread([&w = windows_, &b = box_, saved] { session_box::restore_main_window(w, b, saved); });
    }
    void open_chat_window(const std::string& session_id) override { chat::chat_window_opener(windows_)(session_id); }

private:
    WindowActions& windows_;
    session_box::BoxState& box_;
};

}  // namespace

InProcessHostWiring::InProcessHostWiring(const InProcessHostInputs& in) {
    host_.runtime = in.runtime;
    host_.app = std::make_shared<WindowsHostApp>(*in.windows, *in.box);
    host_.executor = in.executor;
    host_.api = in.api;
    host_.blocking = in.blocking;
    host_.keys = in.keys;
    host_.data_folder = [] { return paths::local_app_data(); };
    host_.server_config_text = [] { return std::string(trust::built_in_server_config_text()); };
    host_.restart = &restart_place_;
    host_.pc_name = [] { return os::computer_name(pellwin::kDefaultPcName); };
    host_.diagnostic = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    pellwin::ProgramHostParts parts;
    parts.log = &event_log_;
    parts.hub = in.hub;
    parts.power = &power_;
    parts.desktops = std::make_shared<platform::OwnSessionDesktopSwitch>();
    parts.program_path = []() -> Result<std::filesystem::path> {
        std::error_code ec;
        auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return fail(Error::platform("The program's path is unknown: " + ec.message(), ec.value()));
        return path;
    };
    // Nothing is installed for run-once support: its tools start the System folder's programs
    // shipped beside it, and answer that they are not installed where none are.
    if (auto program = parts.program_path())
        parts.system_folder = system_folder::shipped_system_folder(*program).value_or(std::filesystem::path());
    parts.restart = [this](std::string_view host_id, std::string_view session_id, std::string_view program,
                           std::span<const std::uint8_t> config_json) {
        return pellwin_restart::restart_with_consent(restart_place_, host_id, session_id, program, config_json);
    };
    // Each Host start reports this PC's inventory and uploads the stored crash reports as this Host.
    parts.side = pellwin::program_side_tasks(host_, *in.keys, in.mode);
    program_host_.emplace(host_, std::move(parts));
}

void InProcessHostWiring::install(Dispatcher& dispatcher) { install_host_commands(dispatcher, host_); }

}  // namespace velmora::desktop
