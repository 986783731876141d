// Messages from a Host, one JSON value a line, through what they change in a session's records:
// no crash, the permissions never wider than the grant's, at most 64 cursor shapes kept, and
// every saved message one of its own kind.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/session/host_events.hpp"
#include "engine/json/json.hpp"

namespace {

// An empty optional passes, since no such message may have arrived yet. A saved value must have a
// readable type equal to one of `kinds`, or the run aborts.
void check_saved(const std::optional<velmora::json::Value>& saved, std::initializer_list<std::string_view> kinds) {
    if (!saved) return;
    const auto type = velmora::desktop::host_events::message_type(*saved);
    if (!type) std::abort();
    for (std::string_view kind : kinds)
        if (*type == kind) return;
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    using namespace velmora::desktop;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    SessionControl control;
    // Both masks start equal, so the subset check below already holds before the first message.
    control.permission_ceiling = 0x1FF;
    control.current_permissions = 0x1FF;
    ViewerSession session;
    while (!input.empty()) {
        const auto end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        // Without a final newline `end` is npos: `line` takes all that is left and `input` becomes
        // empty, which ends the loop.
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        auto message = json::from_text<json::Value>(line);
        // A line that does not parse is skipped, but `control` and `session` carry over, so later
        // lines act on what earlier ones left.
        if (!message) continue;
        // Copied before the message is applied, so the ceiling may lose bits but never regain
        // them: going from 0x0FF to 0x1FF leaves 0x100 and aborts.
        const std::uint32_t ceiling = control.permission_ceiling;
        host_events::apply_to_control(control, *message);
        host_events::apply_to_session(session, *message);
        if ((control.permission_ceiling & ~ceiling) != 0) std::abort();
        if ((control.current_permissions & ~control.permission_ceiling) != 0) std::abort();
        if (session.cursor_shapes.size() > host_events::kMaxCursorShapes) std::abort();
        check_saved(session.last_ready, {"ready"});
        check_saved(session.last_control_state, {"controlState"});
        check_saved(session.last_transport, {"transport"});
        check_saved(session.last_screens, {"screens"});
        check_saved(session.last_cursor, {"cursor"});
        check_saved(session.last_desktop, {"desktopAvailable", "desktopUnavailable"});
        for (const auto& [id, shape] : session.cursor_shapes) {
            const json::Value* own = shape.find("id");
            // The map key must equal the shape's own "id"; the string test comes first because
            // `as_string()` is dereferenced.
            if (own == nullptr || !own->is_string() || *own->as_string() != id) std::abort();
        }
    }
    return 0;
}
