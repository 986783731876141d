#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/commands/session_commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/windows/routing.hpp"
#include "engine/json/json.hpp"
#include "engine/session/packets.hpp"
#include "engine/transport/path_segment.hpp"

namespace velmora::desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long an ended session's link is given to carry its end to the Host.
constexpr std::chrono::seconds kEndTellWait{3};

bool is_input(const session::Command& c) {
    const auto& v = c.variant();
    return std::holds_alternative<session::Command::Pointer>(v) || std::holds_alternative<session::Command::Key>(v) ||
           std::holds_alternative<session::Command::Wheel>(v) || std::holds_alternative<session::Command::Text>(v);
}

asio::awaitable<Reply> connect_viewer(runtime::SessionServices& s, Args a) {
    runtime::ConnectRequest request{a.text("grant"), a.text("issuer"), a.text("ticket")};
    auto connecting = runtime::connect_with_ticket(s, std::move(request));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return Reply::fail(connected.error().message());
    co_return Reply::ok(std::move(*connected));
}

asio::awaitable<Reply> send_command(runtime::SessionServices& s, Args a, std::string window) {
    runtime::Runtime& rt = *s.runtime;
    const std::string& id = a.text("id");
    if (auto checked = popout::check_session_window(rt, window, id); !checked)
        co_return Reply::fail(checked.error().message());
    auto command = session::parse_command(json::to_text(a.json("command")));
    if (!command) co_return Reply::fail(command.error().message());
    // One command the link cannot carry would end the whole session there: it ends here alone.
    auto written = session::serialize_command(*command);
    if (!written) co_return Reply::fail(written.error().message());
    if (written->size() > session::kPacketLimit) co_return Reply::fail(std::string(kCommandTooLarge));

    async::Sender<session::Command> commands;
    {
        auto control = rt.session_controls.lock()->find(id);
        if (!control) co_return Reply::fail(std::string(kSessionEnded));
        commands = control->commands;
    }
    session::HostFeatures features;
    {
        auto sessions = rt.viewer_sessions.lock();
        if (auto it = sessions->find(id); it != sessions->end()) features = it->second.features;
    }
    if (!features.supports(*command)) co_return Reply::fail(std::string(kUnsupportedAction));
    // A Host with per-screen views takes input on the screen it was told of last, and pauses
    // nothing for the page: a hidden window's screens are left out of its views instead.
    std::optional<session::Command> first;
    if (features.screens2) {
        auto screen = a.optional_number("screen");
        if (auto* config = std::get_if<session::Command::VideoConfig>(&command->variant())) {
            config->paused = false;
        } else if (screen && is_input(*command)) {
            const auto index = static_cast<std::uint8_t>(*screen);
            auto sessions = rt.viewer_sessions.lock();
            auto it = sessions->find(id);
            if (it == sessions->end()) co_return Reply::fail(std::string(kSessionEnded));
            const auto shown = screens::window_for_screen(it->second, index, it->second.window);
            if (shown != window) co_return Reply::fail(popout::shown_in_another_window().message());
            if (it->second.input_screen != index) {
                it->second.input_screen = index;
                first = session::Command::InputScreen{index};
            }
        }
    }
    if (first) {
        const bool told = co_await commands.send(std::move(*first));
        if (!told) co_return Reply::fail("channel closed");
    }
    const bool taken = co_await commands.send(std::move(*command));
    if (!taken) co_return Reply::fail("channel closed");
    co_return Reply::ok();
}

// The session's end told to the Host through its link before the link goes, so that the Host
// ends its side as ended and not as a dropped connection: the end goes after what is already
// queued, and the link closes once it is written. Within kEndTellWait; then the link is cut.
asio::awaitable<void> tell_host_the_end(const SessionControl& control) {
    asio::steady_timer limit(co_await asio::this_coro::executor, kEndTellWait);
    auto telling = [&]() -> asio::awaitable<void> {
        async::Sender<session::Command> commands = control.commands;
        if (co_await commands.send(session::Command{session::command::End{}})) co_await control.link_closed.wait();
    };
    (void)co_await (telling() || limit.async_wait(asio::use_awaitable));
}

asio::awaitable<Reply> end_session(runtime::SessionServices& s, Args a, std::string window) {
    runtime::Runtime& rt = *s.runtime;
    const std::string id = a.text("id");
    if (!popout::window_serves_session(window, id)) co_return Reply::fail(std::string(kOtherWindow));
    if (auto control = rt.session_controls.lock()->take(id)) {
        // A link that never reached the Host has nobody to tell.
        if (control->host_reached) co_await tell_host_the_end(*control);
        control->cancel.cancel();
    }
    if (s.close_windows) s.close_windows(id);
    // Also for a session that ended already: the server hears of it either way.
    auto segment = transport::path_segment(id);
    if (!segment) co_return Reply::fail(segment.error().message());
    const std::string path = "/v1/remote/sessions/" + *segment + "/end";
    auto call = [&rt, api = s.api, path] { return runtime::call_api(rt, api, "POST", path, json::Value(json::Object{})); };
    auto calling = async::run_blocking(s.blocking, std::move(call));
    auto reply = co_await std::move(calling);
    if (!reply) co_return Reply::fail(reply.error().message());
    co_return Reply::ok();
}

}  // namespace

void install_session_commands(Dispatcher& d, runtime::SessionServices& s) {
    d.set_async_handler(Command::connect_viewer, [&s](Args a, std::string) { return connect_viewer(s, std::move(a)); });
    d.set_async_handler(Command::send_command, [&s](Args a, std::string window) {
        return send_command(s, std::move(a), std::move(window));
    });
    d.set_async_handler(Command::end_session, [&s](Args a, std::string window) {
        return end_session(s, std::move(a), std::move(window));
    });
    d.set_handler(Command::session_restarting, [&s](Args& a, const std::string& window) {
        const std::string& id = a.text("id");
        auto screen = screens::parse_screen_label(window);
        const bool own = window == "session-" + id || (screen && screen->session_id == id);
        if (!own) return Reply::fail(std::string(kOtherWindow));
        if (s.emit_all)
            s.emit_all("session-restarting",
                       json::Object{{"reboot", a.optional_bool("reboot").value_or(false)}, {"sessionId", id}});
        return Reply::ok();
    });
}

}  // namespace velmora::desktop
