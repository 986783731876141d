// The display-mode and resolution requests: the primary Viewer sees the sizes
// a screen offers and shows one of them for the time of the session. The PC
// side tests and applies the mode and puts the screen back when the session
// ends; here it is only decided whether to ask at all and what to record.

#include "engine/audit/event_names.hpp"
#include "engine/session/host/main_loop.hpp"
#include "engine/session/host/requests.hpp"
#include "engine/session/permissions.hpp"
#include "engine/session/screen_size.hpp"

namespace velmora::session::host {

namespace {

constexpr std::string_view kCannotShow = "That screen cannot show ";

const json::Value kNull;

const json::Value& member(const json::Value& answer, std::string_view key) {
    const json::Value* found = answer.find(key);
    return found != nullptr ? *found : kNull;
}

// The first offered mode of the asked size; elements that are no size are passed over.
std::optional<desktop::Size> offered_mode(const json::Value& answer, desktop::Size asked) {
    const json::Array* modes = member(answer, "modes").as_array();
    if (modes == nullptr) return std::nullopt;
    for (const json::Value& mode : *modes) {
        auto size = size_from_value(mode);
        if (size && *size == asked) return *size;
    }
    return std::nullopt;
}

// What the resolution request comes to: the display-mode answer unchanged
// when nothing is to be done, the PC side's answer after a change, or the
// first failure on the way.
asio::awaitable<DesktopResult> change_resolution(const Command::Resolution& request, RequestContext& context,
                                                 HostSession& s) {
    const std::uint8_t screen = request.screen;
    auto querying = query_display_modes(context.access, *s.desktop, screen, s.capabilities.resolution, *s.clock);
    DesktopResult modes = co_await std::move(querying);
    if (!modes) co_return modes;
    auto current = size_from_value(member(*modes, "current"));
    if (!current) co_return fail(std::move(current.error()));
    auto own = size_from_value(member(*modes, "own"));
    if (!own) co_return fail(std::move(own.error()));

    const desktop::Size asked{request.width, request.height};
    std::string detail;
    if (asked == desktop::Size{}) {
        // Only a screen this session changed has anything to come back to.
        if (member(*modes, "changed") != json::Value(true)) co_return modes;
        detail = desktop::resolution_restored_text(screen, own->width, own->height);
    } else {
        const std::optional<desktop::Size> match = offered_mode(*modes, asked);
        if (!match) co_return fail(std::string(kCannotShow) + desktop::size_text(asked.width, asked.height));
        if (*match == *current) co_return modes;
        detail = desktop::resolution_set_text(screen, current->width, current->height, asked.width, asked.height);
    }

    auto recording = audit(std::string(audit::kSessionResolution), std::move(detail), context.audit,
                           s.timeouts.audit_reply);
    Status recorded = co_await std::move(recording);
    if (!recorded) co_return fail(std::move(recorded.error()));
    auto changing = checked(s.desktop->request(Command{request}, screen));
    DesktopResult changed = co_await std::move(changing);
    co_return changed;
}

asio::awaitable<Status> reply_for_screen(ScreenReply kind, std::uint8_t screen, DesktopResult outcome,
                                         RequestContext& context) {
    auto reply = screen_result_message(kind, screen, std::move(outcome));
    if (!reply) co_return fail(std::move(reply.error()));
    auto sending = send_to_viewer(context, *reply);
    Status sent = co_await std::move(sending);
    co_return sent;
}

}  // namespace

asio::awaitable<DesktopResult> query_display_modes(const SessionAccess& access, HostDesktop& desktop,
                                                   std::uint8_t screen, bool capability, const Clock& clock) {
    if (auto allowed = access.check(kPermissionViewAndInput, clock); !allowed)
        co_return fail(std::move(allowed.error()));
    if (!capability) co_return fail(std::string(kNoResolution));
    auto asking = checked(desktop.request(Command{Command::DisplayModes{screen}}, screen));
    DesktopResult answer = co_await std::move(asking);
    co_return answer;
}

asio::awaitable<Status> display_modes_request(const Command::DisplayModes& request, RequestContext& context,
                                              HostSession& s) {
    const std::uint8_t screen = request.screen;
    auto querying = query_display_modes(context.access, *s.desktop, screen, s.capabilities.resolution, *s.clock);
    DesktopResult outcome = co_await std::move(querying);
    auto replying = reply_for_screen(ScreenReply::display_modes, screen, std::move(outcome), context);
    Status sent = co_await std::move(replying);
    co_return sent;
}

asio::awaitable<Status> resolution_request(const Command::Resolution& request, RequestContext& context,
                                           HostSession& s) {
    auto changing = change_resolution(request, context, s);
    DesktopResult outcome = co_await std::move(changing);
    auto replying = reply_for_screen(ScreenReply::resolution_result, request.screen, std::move(outcome), context);
    Status sent = co_await std::move(replying);
    co_return sent;
}

}  // namespace velmora::session::host
