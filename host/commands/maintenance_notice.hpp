#pragma once
// The notice that tells the person at the console that the IT team ran a
// maintenance task on their PC, and the time of day it names.

#include <string>
#include <string_view>

#include "host/os/session_messages.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::commands {

inline constexpr std::string_view kRecentTime = "a recent time";

// The local time of day without seconds; "a recent time" when it cannot be told.
std::string local_time_text();

// Blocking. Shown in the console session without waiting; with nobody signed in there nothing is
// shown, and no failure is reported.
void notify_maintenance_task(os::SessionProvider& sessions, os::PromptBroker& prompts, std::string_view time_text);

}  // namespace velmora::commands
