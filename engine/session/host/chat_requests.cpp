// The chat and Host installation requests: both hand something to the
// program that runs the session, through its host events, and answer nothing
// on success.

#include "engine/chat/message.hpp"
#include "engine/session/host/requests.hpp"
#include "engine/session/host/start.hpp"
#include "engine/session/permissions.hpp"

namespace velmora::session::host {

namespace {

// Waits for room among the host events.
asio::awaitable<Status> tell_program(HostSession& s, json::Value event) {
    auto sending = s.events.send(std::move(event));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return fail(std::string(kEventsClosed));
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> chat_request(const Command::Chat& request, RequestContext& context, HostSession& s) {
    if (auto allowed = context.access.check(kPermissionView, *s.clock); !allowed)
        co_return fail(std::move(allowed.error()));
    if (auto valid = chat::check_message(request.text); !valid) co_return fail(std::move(valid.error()));
    const std::string line = chat_line(context.name, request.text);
    auto packet = json_packet(chat_notice(line));
    if (!packet) co_return fail(std::move(packet.error()));

    // The program knows the primary technician's name; a watcher's it learns from the line.
    json::Value event = chat_notice(context.from_watcher ? std::string_view(line) : request.text);
    auto telling = tell_program(s, std::move(event));
    Status told = co_await std::move(telling);
    if (!told) co_return told;

    // Everyone else in the session reads the line; the writer gets no echo.
    std::optional<LinkId> writer;
    if (context.from_watcher) {
        writer = context.link;
        s.viewer_queue.try_send(Packet(*packet));
    }
    s.watchers.broadcast(*packet, writer);
    co_return Status{};
}

asio::awaitable<Status> install_host_request(RequestContext& context, HostSession& s) {
    if (auto allowed = context.access.check(kPermissionViewAndInput, *s.clock); !allowed)
        co_return fail(std::move(allowed.error()));
    if (!has_install_host(s.desktop->host_actions())) co_return fail(std::string(kHostInstalled));
    json::Value event = host_message("hostInstallRequested");
    auto telling = tell_program(s, std::move(event));
    Status told = co_await std::move(telling);
    co_return told;
}

}  // namespace velmora::session::host
