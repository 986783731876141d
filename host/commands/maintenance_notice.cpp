#include "host/commands/maintenance_notice.hpp"

#include <ctime>

namespace velmora::commands {

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return std::string(kRecentTime);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%H:%M", &local);
    if (n < 2) return std::string(kRecentTime);
    return std::string(text, n);
}

void notify_maintenance_task(os::SessionProvider& sessions, os::PromptBroker& prompts, std::string_view time_text) {
    auto console = os::console_session_id(sessions);
    if (!console || !*console) return;
    // Nobody signed in at the console: nobody to tell.
    if (!os::session_user_token(sessions, **console)) return;
    os::show_session_notice(prompts, **console, "Velmora",
                            "Your IT team ran a maintenance task on this PC at " + std::string(time_text) + ".", 0);
}

}  // namespace velmora::commands
