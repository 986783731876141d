#include "host/daemon/session_relays.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "engine/session/clock.hpp"
#include "host/daemon/live_upkeep.hpp"
#include "host/daemon/policy_clock.hpp"
#include "host/daemon/status.hpp"
#include "platform/os/account.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;

const std::string* type_of(const json::Value& event) {
    const json::Value* type = event.is_object() ? event.find("type") : nullptr;
    return type != nullptr ? type->as_string() : nullptr;
}

}  // namespace

asio::awaitable<void> relay_host_events(SessionEventPost post, std::string session_id,
                                        async::Receiver<json::Value> events,
                                        direct::OneShotSender<session::host::StartAck> started,
                                        std::string worker_start, std::shared_ptr<SessionControl> control) {
    std::optional<direct::OneShotSender<session::host::StartAck>> confirmation(std::move(started));
    for (;;) {
        std::optional<json::Value> event = co_await events.receive();
        if (!event) co_return;
        const std::string* type = type_of(*event);
        if (type == nullptr) continue;
        if (*type == "chat") {
            const json::Value* text = event->find("text");
            if (text != nullptr && text->as_string() != nullptr && control->chat)
                (void)control->chat->receive(session_id, *text->as_string());
        } else if (*type == "participants") {
            std::vector<Participant> list = read_participants(*event);
            *control->participants.lock() = std::move(list);
        } else if (*type == "active") {
            auto posted = co_await post("session.started", std::string(kStartedPrefix) + worker_start + ")");
            if (!posted) co_return;
            if (confirmation) {
                confirmation->send(session::host::StartAck{});
                confirmation.reset();
            }
        }
    }
}

asio::awaitable<void> relay_audit_events(SessionEventPost post, async::Receiver<session::host::AuditRequest> audits,
                                         std::shared_ptr<SessionControl> control, const Clock& clock) {
    for (;;) {
        std::optional<session::host::AuditRequest> request = co_await audits.receive();
        if (!request) co_return;
        const bool posted = static_cast<bool>(co_await post(request->name, request->detail));
        if (request->name == "session.watcher_left" || (request->name == "session.watcher_joined" && !posted))
            (void)lower_count(control->watcher_count);
        if (posted && is_reported_event(request->name)) {
            auto list = control->activity->lock();
            list->push_back({request->name, clean_prompt_text(request->detail, kActivityDetail), session::unix_now(clock)});
            while (list->size() > kMaxActivity) list->erase(list->begin());
        }
        request->reply.send(posted);
    }
}

WallpaperRestore machine_wallpaper_restore(os::SessionProvider& sessions, os::LaunchOptions options) {
    WallpaperRestore restore;
    restore.require_local_system = [] { return os::require_local_system(); };
    restore.program = []() -> Result<std::filesystem::path> {
        std::error_code ec;
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return fail(Error::platform("Could not find the Host's program", ec.value()));
        return self;
    };
    restore.launch = [&sessions, options = std::move(options)](std::uint32_t windows_session,
                                                               const std::filesystem::path& program,
                                                               std::string_view arguments) {
        return os::launch_in_session(sessions, windows_session, false, program, arguments, false, options);
    };
    return restore;
}

asio::awaitable<void> restore_wallpaper_task(WallpaperRestore restore, std::uint32_t windows_session) {
    if (!restore.require_local_system || !restore.require_local_system()) co_return;
    if (!restore.program || !restore.launch) co_return;
    auto program = restore.program();
    if (!program) co_return;
    auto launched = restore.launch(windows_session, *program, kRestoreWallpaperSwitch);
    if (!launched) co_return;
    // Dropping the launch at the end closes its job, which ends a program still running.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + restore.wait;
    while (std::chrono::steady_clock::now() < until) {
        auto ended = launched->process.try_wait();
        if (!ended || *ended) co_return;
        tick.expires_after(std::chrono::milliseconds(20));
        co_await tick.async_wait(asio::use_awaitable);
    }
}

}  // namespace velmora::daemon
