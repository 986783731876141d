#include "engine/session/host/main_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <vector>

#include "engine/chat/message.hpp"
#include "engine/session/host/clipboard_watch.hpp"
#include "engine/session/host/manage_worker.hpp"
#include "engine/session/host/media_pump.hpp"
#include "engine/session/host/primary_viewer.hpp"
#include "engine/session/host/recording_watch.hpp"
#include "engine/session/host/requests.hpp"
#include "engine/session/host/sound_pump.hpp"
#include "engine/session/host/watcher_admission.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/session_errors.hpp"

namespace velmora::session::host {

asio::awaitable<Status> wait_for_end(HostSession& s) {
    asio::steady_timer never(s.executor, asio::steady_timer::time_point::max());
    for (;;) {
        co_await never.async_wait(transport::use_tuple);
        co_await async::throw_if_cancelled();
    }
}

namespace {

asio::awaitable<Status> stop_signal(HostSession& s) {
    co_await s.cancel->wait();
    co_return Status{};
}

}  // namespace

MainLoopBranches default_branches() {
    MainLoopBranches b;
    b[BranchIndex::stop] = stop_signal;
    b[BranchIndex::primary_viewer] = run_primary_viewer;
    b[BranchIndex::media_pump] = run_media_pump;
    b[BranchIndex::requests] = serve_requests;
    b[BranchIndex::management] = serve_manage_requests;
    b[BranchIndex::local_chat] = forward_local_chat;
    b[BranchIndex::recording_start] = run_recording_start_deadline;
    b[BranchIndex::recording_progress] = run_recording_watchdog;
    b[BranchIndex::watcher_admission] = admit_watchers;
    b[BranchIndex::sound_pump] = run_sound_pump;
    b[BranchIndex::clipboard_watch] = run_clipboard_watch;
    return b;
}

asio::awaitable<Status> run_main_loop(HostSession& s, const MainLoopBranches& branches) {
    using Op = decltype(asio::co_spawn(s.executor, std::declval<asio::awaitable<Status>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(kBranches);
    for (const Branch& branch : branches.branches) {
        asio::awaitable<Status> body = branch ? branch(s) : wait_for_end(s);
        ops.push_back(asio::co_spawn(s.executor, std::move(body), asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, exceptions, results] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t first = order.front();
    if (exceptions[first]) std::rethrow_exception(exceptions[first]);
    co_return std::move(results[first]);
}

asio::awaitable<Status> send_to_viewer(const RequestContext& context, Packet& packet) {
    async::Sender<Packet> reply = context.reply;
    if (context.from_watcher) {
        reply.try_send(std::move(packet));
        co_return Status{};
    }
    auto sending = reply.send(std::move(packet));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return fail(viewer_disconnected_error());
    co_return Status{};
}

Result<Packet> send_audio_status(bool available, std::string_view message) {
    return json_packet(audio_status_notice(available, message));
}

asio::awaitable<Status> forward_local_chat(HostSession& s) {
    if (!s.local_chat) co_return co_await wait_for_end(s);
    for (;;) {
        std::optional<std::string> text = co_await s.local_chat->receive();
        if (!text) {
            s.local_chat.reset();
            co_return co_await wait_for_end(s);
        }
        if (auto allowed = s.access.check(kPermissionView, *s.clock); !allowed)
            co_return fail(std::move(allowed.error()));
        if (auto valid = chat::check_message(*text); !valid) {
            std::fprintf(stderr, "Local chat text dropped: %s\n", valid.error().message().c_str());
            continue;
        }
        auto packet = json_packet(chat_notice(*text));
        if (!packet) co_return fail(std::move(packet.error()));
        s.watchers.broadcast(*packet);
        auto sending = s.viewer_queue.send(std::move(*packet));
        const bool sent = co_await std::move(sending);
        if (!sent) co_return fail(viewer_disconnected_error());
    }
}

}  // namespace velmora::session::host
