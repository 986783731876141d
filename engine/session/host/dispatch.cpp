#include <type_traits>

#include "engine/session/host/requests.hpp"

namespace velmora::session::host {

namespace {

// The file commands are the ones but management that carry a requestId.
template <class C>
constexpr bool is_file_command = requires(const C& c) { c.request_id; } && !std::is_same_v<C, Command::Manage>;

template <class C>
constexpr bool is_screen_command = std::is_same_v<C, Command::DisplayModes> || std::is_same_v<C, Command::Resolution>;

}  // namespace

std::optional<std::string_view> file_request_id(const Command& command) {
    return std::visit(
        [](const auto& c) -> std::optional<std::string_view> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (is_file_command<C>)
                return std::string_view(c.request_id);
            else
                return std::nullopt;
        },
        command.variant());
}

namespace {

// The arm a request goes to; none for a request that has none.
std::optional<asio::awaitable<Status>> arm_of(const Command& command, RequestContext& context, HostSession& s) {
    if (const auto* privacy = std::get_if<Command::Privacy>(&command.variant()))
        return privacy_request(*privacy, context, s);
    if (const auto* tool = std::get_if<Command::RunTool>(&command.variant())) return tool_request(*tool, context, s);
    if (std::holds_alternative<Command::Reboot>(command.variant())) return reboot_request(context, s);
    if (std::holds_alternative<Command::RebootSafeMode>(command.variant())) return safe_mode_reboot_request(context, s);
    if (std::holds_alternative<Command::UserRestart>(command.variant())) return user_restart_request(context, s);
    if (const auto* modes = std::get_if<Command::DisplayModes>(&command.variant()))
        return display_modes_request(*modes, context, s);
    if (const auto* size = std::get_if<Command::Resolution>(&command.variant()))
        return resolution_request(*size, context, s);
    if (const auto* chat = std::get_if<Command::Chat>(&command.variant())) return chat_request(*chat, context, s);
    if (std::holds_alternative<Command::InstallHost>(command.variant())) return install_host_request(context, s);
    if (const auto* a = std::get_if<Command::Audio>(&command.variant())) return audio_request(*a, context, s);
    if (const auto* r = std::get_if<Command::Recording>(&command.variant())) return recording_request(*r, context, s);
    if (const auto* p = std::get_if<Command::RecordingProgress>(&command.variant()))
        return recording_progress_request(*p, context, s);
    if (auto clipboard = clipboard_arm(command, context, s)) return clipboard;
    return std::nullopt;
}

}  // namespace

asio::awaitable<Status> dispatch_request(Command command, RequestContext& context, HostSession& s,
                                         FileAuditMemories& file_audit) {
    // The screens of the PC are the primary Viewer's to query and change.
    const bool screen_command = std::visit(
        [](const auto& c) { return is_screen_command<std::decay_t<decltype(c)>>; }, command.variant());
    if (screen_command && context.from_watcher) co_return fail(std::string(kUnexpectedOperation));

    std::optional<asio::awaitable<Status>> arm = arm_of(command, context, s);
    if (arm) {
        Status done = co_await std::move(*arm);
        co_return done;
    }
    const std::optional<std::string_view> request_id = file_request_id(command);
    if (request_id && request_id->size() > kRequestIdLimit) co_return fail(std::string(kInvalidRequestId));
    if (request_id) {
        auto handling = file_request(std::move(command), context, s, file_audit);
        Status done = co_await std::move(handling);
        co_return done;
    }
    // Everything else the receive loops handle themselves.
    co_return fail(std::string(kUnexpectedOperation));
}

}  // namespace velmora::session::host
