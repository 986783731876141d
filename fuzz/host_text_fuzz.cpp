// The texts the Host builds from outside data, on arbitrary bytes: audit
// cleaning, transfer paths, chat relay lines, clipboard details and the
// clipboard replies. Every result must be UTF-8 within its limits, and every
// reply a Host message packet whose JSON reads back.
//
// Input: one selector byte, then the text (split at the first NUL into two
// texts where a builder takes two).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/utf8.hpp"
#include "engine/json/json.hpp"
#include "engine/session/audit_text.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/participants.hpp"

namespace {

using namespace velmora;

void require(bool ok) {
    if (!ok) std::abort();
}

std::size_t chars_of(std::string_view text) {
    std::size_t n = 0;
    require(utf8::count(text, n));
    return n;
}

void require_audit_text(std::string_view text) {
    require(chars_of(text) <= session::kAuditTextLimit);
    for (std::size_t at = 0; at < text.size();) require(!utf8::is_control(utf8::next(text, at)));
}

void require_message(const Result<session::Packet>& packet) {
    require(packet.has_value() && !packet->empty() && (*packet)[0] == session::kMessagePacket);
    const std::string_view text(reinterpret_cast<const char*>(packet->data()) + 1, packet->size() - 1);
    require(json::from_text<json::Value>(text).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t nul = input.find('\0');
    const std::string_view first = input.substr(0, nul);
    const std::string_view second = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    switch (data[0] % 4) {
        case 0:
            require_audit_text(session::clean_audit_text(input));
            break;
        case 1:
            require_audit_text(session::describe_transfer_folder(first, second));
            break;
        case 2: {
            // Chat names are participant names, cleaned on entry.
            const std::string name = session::clean_participant_name(first);
            const std::string line = session::chat_line(name, second);
            require(line.size() <= 8000 && chars_of(line) <= 2000);
            require(line.starts_with(name + ": "));
            require_message(session::json_packet(session::chat_notice(line)));
            break;
        }
        case 3: {
            auto answer = json::from_text<json::Value>(input);
            if (!answer) break;
            require_audit_text(session::clean_audit_text(session::clipboard_read_audit_text(*answer)));
            require_message(session::clipboard_read_message(*answer, data[0] & 4));
            session::withhold_clipboard_files(*answer, data[0] & 8);
            require_message(session::clipboard_formats_message(*answer));
            require_message(session::screen_result_message(session::ScreenReply::display_modes, 1, *answer));
            require_message(session::manage_result_message("m", *answer));
            break;
        }
    }
    return 0;
}
