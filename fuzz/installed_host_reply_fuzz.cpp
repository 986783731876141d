// The installed Host's replies as the desktop commands take them apart, on arbitrary reply
// bytes (the framing is the pipe client's own target): the "error" text or the "status" value,
// and the conversation a "chatSnapshot" reply carries. No crash, nothing held beyond a small
// multiple of the input, and a refusal always says why.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/chat/chat_window.hpp"
#include "desktop/commands/installed_host_commands.hpp"
#include "engine/json/json.hpp"
#include "fuzz/held_memory.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzzing::HeldMemory held;
    auto reply = json::read<json::Value>(text);
    if (!reply) {
        if (reply.error().message().empty()) std::abort();
        return 0;
    }
    const json::Value* error = reply->find("error");
    const bool refused = error != nullptr && error->is_string();
    for (std::string_view member : {"status", "sent"}) {
        auto taken = desktop::host_reply_member(*reply, member);
        // Refused exactly when the Host wrote an error text, and then with that text.
        if (taken.has_value() == refused) std::abort();
        if (!taken && taken.error().message() != *error->as_string()) std::abort();
        if (taken && reply->find(member) == nullptr && !taken->is_null()) std::abort();
    }
    auto snapshot = desktop::chat::snapshot_of_reply(*reply);
    if (refused && snapshot) std::abort();
    if (!snapshot && !refused && snapshot.error().message().empty()) std::abort();
    fuzzing::check_held(held, size, 48);
    return 0;
}
