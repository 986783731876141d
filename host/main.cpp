// Velmora-Service: the Host service program and its process roles.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/exit_report.hpp"
#include "engine/core/version.hpp"
#include "host/enrollment/staging.hpp"
#include "host/main/command_line.hpp"
#include "host/os/wallpaper.hpp"
#include "host/state/storage.hpp"
#include "platform/crash_signals/crash_reporting.hpp"
#include "platform/crash_signals/fatal_signals.hpp"
#include "platform/journal/journal_event_log.hpp"
#include "platform/secure_store/key_files.hpp"

namespace {

velmora::Status run(const velmora::main::Invocation& invocation) {
    using velmora::main::Role;
    if (invocation.role == Role::StageEnrollmentFile || invocation.role == Role::StageEnrollmentName) {
        velmora::platform::FileKeyStore keys;
        velmora::platform::JournalEventLog log;
        velmora::state::Services services;
        services.keys = &keys;
        services.log = &log;
        // The setup program's path carries the enrolment token: it is handed on, never shown.
        return invocation.role == Role::StageEnrollmentFile
                   ? velmora::enrollment::stage_enrollment_file(invocation.value, services)
                   : velmora::enrollment::stage_enrollment_from_setup_name(invocation.value, services);
    }
    if (invocation.role == Role::RestoreWallpaper) {
        // Run as the signed-in user in that user's session: the record is in the user's volatile keys.
        velmora::registry::Store store;
        const char* display = std::getenv("DISPLAY");
        velmora::os::WallpaperSystem system{&store, [display] {
                                                return velmora::os::open_gnome_wallpaper(display ? display : "");
                                            }};
        // Nothing saved is no failure.
        auto restored = velmora::os::restore_wallpaper_after_session(system);
        if (!restored) return std::unexpected(std::move(restored.error()));
        return {};
    }
    // No other role is built into this program yet; say so rather than pretend.
    return velmora::fail(std::string(velmora::main::switch_name(invocation.role)) +
                         " is not available in this build of Velmora-Service");
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, so that a fault of any role is reported: the service's reports go to a folder of its own.
    velmora::platform::install_crash_reporting({"host", "Velmora-Service", velmora::kProductVersion,
                                                velmora::state::crash_reports_dir(),
                                                velmora::platform::machine_report_queue()});
    // Xlib writes to its server with plain writev: a server that went away must show up as a
    // broken connection, not end the Host.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto invocation = velmora::main::parse_command_line(args);
    velmora::Status result = invocation ? run(*invocation) : velmora::Status(std::unexpected(invocation.error()));
    if (result) return 0;
    std::fputs(velmora::exit_report(result.error()).c_str(), stderr);
    return 1;
}
