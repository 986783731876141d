#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// A Host as the desktop program runs it, on a thread of its own: the real
// desktop side on an X display and run_host_session over the development
// server's relay, with the caller's side answering the start acknowledgement
// and the audit sink and keeping what it was told. The development Host runs
// each granted session with it, and the session tests run it as their Host.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/desktop/desktop.hpp"
#include "engine/session/host/start.hpp"
#include "engine/transport/relay_origin.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/x11/desktop_platform.hpp"

namespace velmora::devhost {

namespace asio = boost::asio;

class SessionHost {
public:
    struct Setup {
        std::string origin;
        std::string display;
        std::filesystem::path desktop_file;  // names the input desktop; written here
        security::Grant grant;
        std::uint32_t permissions = 0;
        transport::StaticKeyPair host_keys;
        transport::Resolver resolver = {};  // empty: the system's
        std::uint32_t tools = 0;            // the desktop side's tool mask
        // Where the PC side hands management requests; empty: no management.
        std::function<Result<json::Value>(const manage::Request&)> manage = {};
        SecretBytes host_secret = {};       // the Host's credential on the relay
        // A desktop of the caller's in place of the in-process one (the installed Host's
        // workers), opened on the Host's thread before the session and closed after it.
        std::function<asio::awaitable<Result<std::shared_ptr<session::HostDesktop>>>()> open_desktop = {};
        std::function<asio::awaitable<void>()> close_desktop = {};
    };

    explicit SessionHost(Setup setup) : setup_(std::move(setup)) {
        thread_ = std::thread([this] { run(); });
        // Named so that measurements can tell the Host's time from the rest.
        ::pthread_setname_np(thread_.native_handle(), "velmora-host");
    }
    ~SessionHost() {
        stop();
        if (thread_.joinable()) thread_.join();
    }
    SessionHost(const SessionHost&) = delete;
    SessionHost& operator=(const SessionHost&) = delete;

    // The caller stops the session.
    void stop() {
        asio::post(io_, [this] {
            if (cancel_) cancel_->cancel();
        });
    }
    // Hands the running session a colleague's watcher grant, as the server's notice would.
    void watch(security::Grant grant) {
        asio::post(io_, [this, g = std::move(grant)]() mutable {
            if (watcher_grants_) watcher_grants_->try_send(std::move(g));
        });
    }
    // The person at the PC says something in the session's chat.
    void say(std::string text) {
        asio::post(io_, [this, t = std::move(text)]() mutable {
            if (local_chat_) local_chat_->try_send(std::move(t));
        });
    }
    // Waits for the session and its desktop side to end; its result.
    Status wait() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    std::vector<std::string> audits() const {
        std::lock_guard lock(mutex_);
        return audits_;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Whether the session and its desktop side have ended (wait() then returns at once).
    bool finished() const { return finished_; }

private:
    void run() {
        using namespace asio::experimental::awaitable_operators;
        const auto ex = io_.get_executor();
        if (auto written = platform::FileDesktopSwitch::write(setup_.desktop_file, {"Default", setup_.display});
            !written) {
            result_ = written;
            finished_ = true;
            return;
        }
        auto desktops = std::make_shared<platform::FileDesktopSwitch>(setup_.desktop_file,
                                                                      desktop::InputDesktop{"Default", setup_.display});
        auto opened = open_desktop(std::move(desktops));
        if (!opened) {
            result_ = std::unexpected(opened.error());
            finished_ = true;
            return;
        }
        std::shared_ptr<session::HostDesktop> desk = std::move(*opened);
        auto [ack_tx, ack_rx] = direct::one_shot<session::host::StartAck>(ex);
        auto [events_tx, events_rx] = async::channel<json::Value>(32);
        auto [audit_tx, audit_rx] = async::channel<session::host::AuditRequest>(16);
        cancel_.emplace(ex);
        auto [grants_tx, grants_rx] = async::channel<security::Grant>(4);
        watcher_grants_.emplace(std::move(grants_tx));
        auto [chat_tx, chat_rx] = async::channel<std::string>(16);
        local_chat_.emplace(std::move(chat_tx));
        session::host::HostSessionArgs a;
        a.watcher_grants.emplace(std::move(grants_rx));
        a.local_chat.emplace(std::move(chat_rx));
        a.desktop = desk;
        a.server = setup_.origin;
        a.tenant_id = setup_.grant.tenant_id;
        a.host_id = setup_.grant.host_id;
        a.host_secret = setup_.host_secret;
        a.host_key = std::make_shared<const transport::StaticKeyPair>(setup_.host_keys);
        a.grant = &setup_.grant;
        a.permissions = setup_.permissions;
        a.pause = std::make_shared<session::host::PauseState>(ex, false);
        a.events = std::move(events_tx);
        a.audit = std::move(audit_tx);
        a.cancel = *cancel_;
        a.start_ack = std::move(ack_rx);
        session::host::HostRunOptions options;
        options.env.relay_cache = &cache_;
        options.env.resolver = setup_.resolver;
        auto events = std::move(events_rx);
        auto audits = std::move(audit_rx);
        std::optional<direct::OneShotSender<session::host::StartAck>> ack(std::move(ack_tx));
        auto handle_events = [&]() -> asio::awaitable<void> {
            for (;;) {
                auto event = co_await events.receive();
                if (!event) co_return;
                {
                    std::lock_guard lock(mutex_);
                    events_.push_back(json::to_text(*event));
                }
                const json::Value* type = event->find("type");
                if (type != nullptr && *type->as_string() == "active" && ack) {
                    ack->send(session::host::StartAck{});
                    ack.reset();
                }
            }
        };
        auto answer_audits = [&]() -> asio::awaitable<void> {
            for (;;) {
                auto request = co_await audits.receive();
                if (!request) co_return;
                {
                    std::lock_guard lock(mutex_);
                    audits_.push_back(request->name + ": " + request->detail);
                }
                request->reply.send(true);
            }
        };
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                auto running = session::host::run_host_session(std::move(a), options);
                auto eventing = handle_events();
                auto answering = answer_audits();
                result_ = co_await (std::move(running) && std::move(eventing) && std::move(answering));
                if (setup_.close_desktop) co_await setup_.close_desktop();
            },
            [&](std::exception_ptr e) {
                if (e) result_ = fail(std::string("the Host's run threw"));
            });
        io_.run();
        watcher_grants_.reset();
        local_chat_.reset();
        // The desktop side's threads end with it, before wait() returns: a capture still in
        // flight answers on a channel of io_, which must outlive it.
        desk.reset();
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             desktop_threads() > 0 && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        finished_ = true;
    }
    // The caller's desktop, opened on io_ (which runs until it is), or the in-process one.
    Result<std::shared_ptr<session::HostDesktop>> open_desktop(std::shared_ptr<desktop::DesktopSwitch> desktops) {
        if (!setup_.open_desktop) {
            desktop::DesktopPlatform platform = platform::x11::desktop_platform(std::move(desktops));
            platform.operations.manage = setup_.manage;
            auto started = desktop::start(setup_.permissions, setup_.tools, {}, std::move(platform));
            if (!started) return std::unexpected(started.error());
            return std::shared_ptr<session::HostDesktop>(std::move(*started));
        }
        std::optional<Result<std::shared_ptr<session::HostDesktop>>> opened;
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { opened.emplace(co_await setup_.open_desktop()); },
            [&](std::exception_ptr e) {
                if (e) opened.emplace(fail(std::string("opening the Host's desktop threw")));
            });
        while (!opened) io_.run_one();
        return std::move(*opened);
    }
    // The desktop side's threads of this process, by the name they carry.
    static int desktop_threads() {
        int n = 0;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name.starts_with("tarnis-")) ++n;
        }
        return n;
    }

    Setup setup_;
    asio::io_context io_{1};
    transport::RelayOriginCache cache_;
    std::optional<session::host::CancelToken> cancel_;  // touched on the Host's thread only
    std::optional<async::Sender<security::Grant>> watcher_grants_;  // likewise
    std::optional<async::Sender<std::string>> local_chat_;          // likewise
    Status result_ = fail(std::string("the Host did not run"));
    mutable std::mutex mutex_;
    std::vector<std::string> audits_, events_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace velmora::devhost
