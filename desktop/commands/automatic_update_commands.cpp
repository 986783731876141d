#include "desktop/commands/automatic_update_commands.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "desktop/automatic/linux_system.hpp"
#include "desktop/updates/manual.hpp"
#include "engine/session/clock.hpp"

namespace velmora::desktop {

namespace automatic {

bool updates_available(runtime::LaunchMode mode, UpdateSystem& system) {
    if (mode != runtime::LaunchMode::viewer || !system.is_installed_viewer()) return false;
    // Why the task does not open is of no use here: without it there is nothing to start.
    return static_cast<bool>(system.open_update_task());
}

}  // namespace automatic

namespace {

namespace asio = boost::asio;
using automatic::State;

// The record as it is stored; nothing when one of its paths cannot be written as text.
std::optional<std::string> record_text(const State& record) {
    auto text = automatic::state_text(record);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// A record of this start, or one the run of an earlier start left behind.
bool of_this_start(const State& record, std::uint64_t started) {
    return started <= kStartAllowance || record.changed >= started - kStartAllowance;
}

struct Verdict {
    enum class Kind { watch, ready, reject } kind = Kind::watch;
    std::string text;  // the rejection's
};

Verdict decide(const State& record, std::string_view version, std::uint64_t started, std::uint64_t now) {
    using Kind = Verdict::Kind;
    if (record.state == "ready") {
        // A clock that went back makes a record from the future; it counts as new.
        const std::uint64_t age = now > record.changed ? now - record.changed : 0;
        if (record.version && *record.version == version && age < kReadyMaxAge) return {Kind::ready, {}};
        return {};
    }
    if (!of_this_start(record, started)) return {};
    if (record.state == "failed") {
        return {Kind::reject, record.detail ? *record.detail : std::string(kAutomaticUpdateFailed)};
    }
    if (record.state == "waiting") return {Kind::reject, std::string(kOtherViewerOpen)};
    if (record.state == "current") return {Kind::reject, std::string(kNoNewerViewer)};
    return {};
}

}  // namespace

asio::awaitable<json::Value> automatic_updates(const AutomaticUpdateServices& s) {
    auto job = async::spawn_blocking(s.blocking, [system = s.system, mode = s.launch_mode] {
        json::Object answer;
        answer.emplace("available", automatic::updates_available(mode(), *system));
        json::Value task;  // null: no record
        if (const auto record = system->read_state())
            if (const auto text = record_text(*record))
                if (auto value = json::read<json::Value>(*text)) task = std::move(*value);
        answer.emplace("task", std::move(task));
        return json::Value(std::move(answer));
    });
    auto joined = co_await job.join();
    if (!joined) {
        json::Object unavailable;
        unavailable.emplace("available", false);
        co_return json::Value(std::move(unavailable));
    }
    co_return std::move(*joined);
}

asio::awaitable<Result<json::Value>> automatic_update_flow(const AutomaticUpdateServices& s, std::string version) {
    auto checking = async::spawn_blocking(s.blocking, [system = s.system, mode = s.launch_mode] {
        return automatic::updates_available(mode(), *system);
    });
    const auto available = co_await checking.join();
    if (!available) co_return fail(available.error().text);
    if (!*available) co_return fail(std::string(kNotSetUpForAutomaticUpdates));
    if (!s.no_sessions_open()) co_return fail(std::string(updates::kCloseSessions));

    const std::uint64_t started = session::unix_now(*s.clock);
    auto starting = async::spawn_blocking(s.blocking, [system = s.system] { return system->run_update_task(); });
    const auto ran = co_await starting.join();
    if (!ran) co_return fail(ran.error().text);
    if (!*ran) co_return fail(ran->error().message());
    const auto deadline = s.clock->steady_now() + kReadyLimit;

    for (;;) {
        if (s.clock->steady_now() >= deadline) co_return fail(std::string(kUpdateNotReady));
        auto wait = s.sleep(kReadInterval);
        co_await std::move(wait);
        auto reading = async::spawn_blocking(s.blocking, [system = s.system] { return system->read_state(); });
        const auto record = co_await reading.join();
        if (!record) co_return fail(record.error().text);
        if (!*record) continue;
        // The front-end follows the run through these; one it cannot take changes nothing here.
        if (const auto text = record_text(**record)) s.emit_all(std::string(kAutomaticUpdateEvent), *text);
        const Verdict verdict = decide(**record, version, started, session::unix_now(*s.clock));
        if (verdict.kind == Verdict::Kind::reject) co_return fail(verdict.text);
        if (verdict.kind != Verdict::Kind::ready) continue;
        // The run waits for this program to close; a session opened meanwhile keeps it open.
        if (!s.no_sessions_open()) co_return fail(std::string(kSessionStartedMeanwhile));
        s.exit(0);
        co_return json::Value(nullptr);
    }
}

AutomaticUpdateServices program_automatic_update_services(runtime::Runtime& rt, async::BlockingPool blocking,
                                                          EmitAllText emit_all, std::function<void(int code)> exit) {
    AutomaticUpdateServices s;
    s.system = std::make_shared<automatic::LinuxUpdateSystem>(automatic::LinuxLayout::of_this_machine());
    s.launch_mode = [] { return runtime::detect_launch_mode(); };
    s.no_sessions_open = [&rt] { return runtime::no_sessions_open(rt); };
    s.blocking = std::move(blocking);
    // The runtime's timer: the program's end cancels the wait with the flow.
    s.sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    };
    s.emit_all = std::move(emit_all);
    s.exit = std::move(exit);
    return s;
}

void install_automatic_update_commands(Dispatcher& d, AutomaticUpdateServices services) {
    auto shared = std::make_shared<const AutomaticUpdateServices>(std::move(services));
    d.set_async_handler(Command::automatic_updates, [shared](Args, std::string) -> asio::awaitable<Reply> {
        const auto keep = shared;
        // An answer reaches the page as a value, whose members come out in name order.
        auto answering = automatic_updates(*keep);
        co_return Reply::ok(co_await std::move(answering));
    });
    d.set_async_handler(Command::start_automatic_update, [shared](Args args, std::string) -> asio::awaitable<Reply> {
        const auto keep = shared;
        std::string version = args.text("version");
        auto r = co_await automatic_update_flow(*keep, std::move(version));
        co_return r ? Reply::ok(std::move(*r)) : Reply::fail(r.error().message());
    });
}

}  // namespace velmora::desktop
