#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/commands/launch_commands.hpp"

#include "desktop/launch/redemption.hpp"
#include "desktop/runtime/host_requests.hpp"

namespace velmora::desktop {

namespace asio = boost::asio;

namespace {

Reply launch_error(std::string text) { return Reply::ok(json::Object{{"error", std::move(text)}}); }

// The token of a redeem answer is wiped where the answer holds it, once it has been read.
void wipe_token(json::Value& answer) {
    json::Object* object = answer.as_object();
    const auto token = object != nullptr ? object->find("token") : json::Object::iterator{};
    if (object == nullptr || token == object->end() || !token->second.is_string()) return;
    auto& text = const_cast<std::string&>(*token->second.as_string());
    secure_wipe(text.data(), text.size());
}

asio::awaitable<Reply> open_launch(runtime::SessionServices& s, Args a) {
    runtime::Runtime& rt = *s.runtime;
    const std::optional<std::string> tenant = a.optional_text("tenant");
    std::optional<launch::QueuedLaunch> entry;
    {
        auto queue = rt.launches.lock();
        if (queue->empty()) co_return Reply::ok();
        entry = std::move(queue->front());
        queue->pop_front();
    }
    if (const auto* invalid = std::get_if<std::string>(&*entry)) co_return launch_error(*invalid);
    const launch::LaunchLink link = std::get<launch::LaunchLink>(std::move(*entry));

    const std::string server = *rt.server_url.lock();
    if (auto other = launch::other_server_text(link.server, server)) co_return launch_error(std::move(*other));
    auto key = rt.viewer_public_key();
    if (!key) co_return launch_error(key.error().message());

    // No token of any kind goes with it: the link alone stands for the session.
    auto send = [&rt, api = s.api, body = launch::redeem_request_body(link, *key)] {
        return runtime::send_api_request(runtime::NoAuth{}, rt, api, "POST", launch::kRedeemPath, body);
    };
    auto sending = runtime::run_blocking(s.blocking, std::move(send));
    auto answer = co_await std::move(sending);
    if (!answer) co_return launch_error(launch::redeem_error_text(answer.error().message()));
    auto redeemed = launch::read_launch_redeem(*answer);
    wipe_token(*answer);
    if (!redeemed) co_return launch_error(redeemed.error().message());

    const std::string id = redeemed->session_id;
    {
        // The connection's own requests for this session are authorised with it.
        auto tokens = rt.session_tokens.lock();
        auto [it, inserted] = tokens->try_emplace(id);
        if (!inserted) it->second.wipe();
        it->second = std::move(redeemed->token);
    }
    const bool confirm = launch::needs_confirmation(tenant, link.tenant);
    runtime::ConnectRequest request{redeemed->grant, redeemed->issuer_key, redeemed->ticket};
    if (confirm) {
        (*rt.pending_launches.lock())[id] =
            runtime::PendingLaunch{std::move(request.grant), std::move(request.issuer), std::move(request.ticket)};
    } else {
        auto connecting = runtime::connect_or_end_session(s, id, std::move(request));
        auto connected = co_await std::move(connecting);
        if (!connected) co_return launch_error(connected.error().message());
    }
    co_return Reply::ok(launch::launch_object(*redeemed, link.tenant, confirm));
}

asio::awaitable<Reply> confirm_launch(runtime::SessionServices& s, Args a, std::string window) {
    runtime::Runtime& rt = *s.runtime;
    if (window != "main") co_return Reply::fail("Use the main Velmora window for this");
    const std::string id = a.text("id");
    std::optional<runtime::PendingLaunch> waiting;
    {
        auto pending = rt.pending_launches.lock();
        if (auto it = pending->find(id); it != pending->end()) {
            waiting = std::move(it->second);
            pending->erase(it);
        }
    }
    if (!waiting) co_return Reply::fail(std::string(kNoLongerWaiting));
    if (a.boolean("accept")) {
        runtime::ConnectRequest request{std::move(waiting->grant), std::move(waiting->issuer_key),
                                        std::move(waiting->ticket)};
        auto connecting = runtime::connect_or_end_session(s, id, std::move(request));
        auto connected = co_await std::move(connecting);
        if (!connected) co_return Reply::fail(connected.error().message());
        co_return Reply::ok();
    }
    // Declined: the server hears of it, whatever it answers.
    auto end = [&rt, api = s.api, id] {
        runtime::end_server_session(rt, api, id);
        return true;
    };
    auto ending = runtime::run_blocking(s.blocking, std::move(end));
    co_await std::move(ending);
    co_return Reply::ok();
}

}  // namespace

void install_launch_commands(Dispatcher& d, ShellServices& s) {
    d.set_handler(Command::next_connect, [&s](Args&, const std::string&) {
        std::optional<std::string> host = std::exchange(*s.runtime->connects.lock(), std::nullopt);
        if (!host) return Reply::ok();
        return Reply::ok(std::move(*host));
    });
}

void install_redemption_commands(Dispatcher& d, runtime::SessionServices& s) {
    d.set_async_handler(Command::open_launch, [&s](Args a, std::string) { return open_launch(s, std::move(a)); });
    d.set_async_handler(Command::confirm_launch, [&s](Args a, std::string window) {
        return confirm_launch(s, std::move(a), std::move(window));
    });
}

}  // namespace velmora::desktop
