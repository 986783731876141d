#include "desktop/chat/chat_window.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/commands/installed_host_commands.hpp"
#include "desktop/commands/invoke.hpp"
#include "engine/json/json.hpp"

namespace velmora::desktop::chat {

std::string chat_window_label(std::string_view session_id) { return "chat-" + std::string(session_id); }

Status check_conversation_window(std::string_view window, std::string_view session_id) {
    if (!is_session_id(session_id)) return fail(std::string(kOtherWindow));
    if (popout::window_serves_session(window, session_id)) return {};
    if (window == chat_window_label(session_id)) return {};
    return fail(std::string(kOtherWindow));
}

Position chat_window_position(const ScreenRect& work_area, int w, int h) {
    // In 64 bits: the sums of a monitor's extent and a window's cannot overflow here.
    const auto along = [](int start, int length, int size) {
        const long long free = static_cast<long long>(length) - (static_cast<long long>(size) + kMargin);
        return free < 0 ? start : static_cast<int>(start + free);
    };
    return {along(work_area.x, work_area.width, w), along(work_area.y, work_area.height, h)};
}

Result<velmora::chat::Snapshot> conversation_snapshot(const ChatServices& services, std::string_view window,
                                                      std::string_view session_id) {
    if (auto allowed = check_conversation_window(window, session_id); !allowed) return fail(allowed.error());
    if (services.mode != runtime::LaunchMode::installed_host) return services.hub->snapshot(session_id);
    if (!services.status_pipe) return fail(unavailable_text("chat_snapshot"));
    auto reply = ask_installed_host(status::ChatSnapshot{std::string(session_id)}, services.status_pipe());
    if (!reply) return fail(std::move(reply.error()));
    return snapshot_of_reply(*reply);
}

Result<velmora::chat::Snapshot> snapshot_of_reply(const json::Value& reply) {
    auto chat = host_reply_member(reply, "chat");
    if (!chat) return fail(std::move(chat.error()));
    return json::read<velmora::chat::Snapshot>(json::to_text(*chat));
}

Status send_chat_message(const ChatServices& services, const std::string& session_id, const std::string& text) {
    if (services.mode != runtime::LaunchMode::installed_host) return services.hub->send(session_id, text);
    if (!services.status_pipe) return fail(unavailable_text("chat_send"));
    // The Host service judges the text.
    auto reply = ask_installed_host(status::ChatSend{session_id, text}, services.status_pipe());
    if (!reply) return fail(std::move(reply.error()));
    if (auto refused = host_reply_member(*reply, "sent"); !refused) return fail(std::move(refused.error()));
    return {};
}

namespace {

using FrameSize = std::pair<int, int>;

// The window's corner for its size now, or for the size it was asked to have while its frame is
// smaller: a window manager frames a new window only as it maps it, and until then GTK reports
// a placeholder (1 × 1) or the size asked without the decorations. Answers the size it was
// placed for; none (left where the window system put it) when the monitor or the size cannot be
// read.
std::optional<FrameSize> place_chat_window(WindowActions& actions, const std::string& label) {
    const auto monitor = actions.current_monitor(label);
    const auto outer = actions.outer_size(label);
    if (!monitor || !outer) return std::nullopt;
    const FrameSize size{std::max(outer->first, static_cast<int>(std::lround(kSize.width * monitor->scale))),
                         std::max(outer->second, static_cast<int>(std::lround(kSize.height * monitor->scale)))};
    actions.set_position(label, chat_window_position(monitor->work_area, size.first, size.second));
    return size;
}

// Places the window again once its frame has grown past the size it was placed for, its
// decorations included: looked at every tick for a while, as nothing tells when (or whether) a
// window manager frames it. Without one the frame never grows and the looks change nothing.
void place_once_framed(WindowActions& actions, std::string label, FrameSize placed_for, int ticks_left) {
    if (ticks_left <= 0) return;
    actions.after(kFrameRecheck, [&actions, label = std::move(label), placed_for, ticks_left]() mutable {
        actions.on_window_thread([&actions, label = std::move(label), placed_for, ticks_left]() mutable {
            if (!actions.has_window(label)) return;
            if (const auto outer = actions.outer_size(label);
                outer && (outer->first > placed_for.first || outer->second > placed_for.second)) {
                place_chat_window(actions, label);
                return;
            }
            place_once_framed(actions, std::move(label), placed_for, ticks_left - 1);
        });
    });
}

}  // namespace

Status open_chat_window(WindowActions& actions, const std::string& session_id, bool focus) {
    if (!is_session_id(session_id)) return fail("Invalid session");
    const std::string label = chat_window_label(session_id);
    if (!actions.has_window(label)) {
        if (auto built = actions.open_window(label, "chat=" + session_id, std::string(kTitle), kSize, kMinSize, focus);
            !built)
            return built;
        if (const auto placed_for = place_chat_window(actions, label))
            place_once_framed(actions, label, *placed_for, kFrameRechecks);
    }
    actions.show(label);
    if (focus) actions.focus(label);
    return {};
}

std::function<void(const std::string& session_id)> chat_window_opener(WindowActions& actions) {
    return [&actions](const std::string& session_id) {
        actions.on_window_thread([&actions, session_id] { (void)open_chat_window(actions, session_id, false); });
    };
}

}  // namespace velmora::desktop::chat
