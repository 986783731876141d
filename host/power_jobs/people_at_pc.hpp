#pragma once
// The people signed in at the PC, asked and told through message boxes in
// each of their sessions, one detached thread per box so that a box nobody
// closes holds up nobody.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "host/os/session_messages.hpp"
#include "host/os/windows_target.hpp"

namespace velmora::power_jobs {

// The active sessions in which somebody is signed in, in list order.
Result<std::vector<std::uint32_t>> signed_in_sessions(os::SessionProvider& sessions);

// Asks every signed-in session; true as soon as one answers Yes, else false at `timeout`
// seconds, never earlier, even when everybody answered No.
bool ask_people_at_pc(os::SessionProvider& sessions, std::shared_ptr<os::PromptBroker> broker,
                      const std::string& text, std::uint32_t timeout);

// Shows the notice in every signed-in session and returns once the boxes are started.
void tell_people_at_pc(os::SessionProvider& sessions, std::shared_ptr<os::PromptBroker> broker,
                       const std::string& text, std::uint32_t timeout);

}  // namespace velmora::power_jobs
