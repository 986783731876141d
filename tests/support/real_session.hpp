/*
 * Joins a Viewer to a real Host for one test: start() wires the command services to one shared
 * Runtime, connect() asks the development server for a session, starts the Host from the opened
 * grant and sends connect_viewer, and call() then sends commands under that session's id. Replies
 * return to the calling test, while progress events come through emit_all and collect in Progress.
 * The checks are gtest's fatal ones, which leave only the helper they stand in, so a test that
 * must not go on after a failed connect() has to look for the failure itself.
 */
#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// A real session between this program's Viewer side and the real Host session engine over the
// development server's relay, for the desktop tests that move files and clipboard contents.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <mutex>

#include "desktop/commands/call_and_wait.hpp"
#include "desktop/commands/file_commands.hpp"
#include "desktop/commands/session_commands.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "desktop/session/real_host.hpp"
#include "desktop/transfers/scripted_dialogs.hpp"
#include "engine/json/json.hpp"
#include "engine/security/envelope.hpp"
#include "engine/transport/relay_origin.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "tests/engine/transport/static_keys.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::desktop::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The sum is 51. Its bits 16 and 32, together 48, are the ones connect() waits for.
inline constexpr std::uint32_t kFilesBothWays = 1 | 2 | 16 | 32;

// The file-progress events, and a hook that sees each as it comes.
class Progress {
public:
    void add(const json::Value& p) {
        std::function<void(const json::Value&)> hook;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(p);
            // Copied under the lock and called after it is released, so a hook may itself call
            // take() or on_each(); with the mutex still held that would deadlock. A hook replaced
            // meanwhile can therefore still run once more.
            hook = hook_;
        }
        if (hook) hook(p);
    }
    // Events that came earlier are not replayed to the new hook; they stay in seen_ for take().
    void on_each(std::function<void(const json::Value&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    // Hands over what has gathered and leaves the list empty, so a second call returns only events
    // added since the first.
    std::vector<json::Value> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mutex_;
    std::vector<json::Value> seen_;
    std::function<void(const json::Value&)> hook_;
};

// A Viewer with its dispatcher, session and file commands, the development server, and a real
// Host on an Xvfb display whose HOME (and so its file area) is a folder of the test's own. A
// test fixture derives from it, calls start() in its SetUp and stop() in its TearDown.
class RealSession {
protected:
    void start() {
        auto x = testing::start_xvfb(dir_.path(), display_, {"-br"}, "640x480x24");
        ASSERT_TRUE(x) << x.error().chain();
        xvfb_.emplace(std::move(*x));
        fs::create_directories(area());
        fs::create_directories(local());
        // The server is given the public half of host_keys_, and connect() passes the same pair to
        // RealHost, so the key the server knows is the one the Host holds.
        ASSERT_TRUE(server_->set_host_noise(std::string(testing::kTenantId), std::string(testing::kHostId),
                                            devserver::HostNoise{host_keys_.public_key, "client-1", 7}));
        *rt_.server_url.lock() = server_->origin();
        *rt_.sign_in_token.lock() = SecretBytes(testing::kViewerToken);
        sessions_.runtime = &rt_;
        sessions_.blocking = [this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); };
        sessions_.api = runtime::https_transport();
        // Other events are dropped here. The callback runs on whichever thread emits, which is why
        // Progress locks.
        sessions_.emit_all = [this](const std::string& e, const json::Value& p) {
            if (e == "file-progress") progress_.add(p);
        };
        sessions_.env.relay_cache = &cache_;
        install_session_commands(dispatcher_, sessions_);
        // Built from sessions_.blocking and sessions_.emit_all, so both have to be assigned before
        // this line.
        files_.transfers = transfers::TransferServices{&rt_, sessions_.blocking, sessions_.emit_all,
                                                       transfers::local_folders()};
        files_.dialogs = dialogs_;
        files_.dropped = &dropped_;
        install_file_commands(dispatcher_, files_);
    }
    // The Host goes first, then the runtime thread, and join() waits for the work already posted
    // to the pool. That work may use members declared after pool_, which are destroyed before it,
    // so it has to finish here and not in the destructor.
    void stop() {
        host_.reset();
        thread_.stop();
        pool_.join();
    }

    fs::path area() const { return dir_.path() / "home" / "Downloads" / "Velmora"; }
    fs::path local() const { return dir_.path() / "local"; }

    // Overwrites any "id" in args with the latest session's, which is empty until connect() has
    // opened a grant.
    Reply call(std::string command, json::Value args) {
        args["id"] = session_id_;
        return test::call_and_wait(dispatcher_, std::move(command), std::move(args), "main");
    }

    // A session the server made for this Viewer with these permissions, its Host started and ready.
    void connect(std::uint32_t permissions = kFilesBothWays) {
        json::Value body = json::Object{{"hostId", std::string(testing::kHostId)},
                                        {"permissions", permissions},
                                        {"viewerKey", *rt_.viewer_public_key()}};
        auto answer = runtime::call_api(rt_, sessions_.api, "POST", "/v1/remote/sessions", body);
        ASSERT_TRUE(answer) << answer.error().message();
        const std::string grant = *answer->find("session")->find("grant")->as_string();
        const std::string issuer = *answer->find("issuerKey")->as_string();
        auto opened = security::open_signed_grant(grant, issuer);
        ASSERT_TRUE(opened);
        session_id_ = opened->session_id;
        // The counter gives each Host its own folder, "desktop-1" and then "desktop-2" when a test
        // connects again. The new Host is built before the assignment destroys the previous one.
        host_ = std::make_unique<testing::RealHost>(server_->origin(), display_,
                                                   dir_.path() / ("desktop-" + std::to_string(++hosts_)), *opened,
                                                   permissions, host_keys_);
        Reply connected = test::call_and_wait(dispatcher_, "connect_viewer",
                                              json::Object{{"grant", grant},
                                                           {"issuer", issuer},
                                                           {"ticket", *answer->find("ticket")->as_string()}});
        ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
        // The session may move files once the Host's ready has been applied.
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            auto control = rt_.session_controls.lock()->find(session_id_);
            // Both file bits must be present: 51 & 48 is 48 and passes, but 19 & 48 is only 16. A
            // test that connects with fewer permissions than these would wait out the 20 seconds
            // and fail.
            if (control && control->file_browser && (control->current_permissions & 48) == 48) return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the Host never offered its file browser";
    }
    // The session ends under the transfer, as a dropped link ends it.
    void cut_session() {
        // Does nothing when the session is no longer in the table. It does not wait for the end;
        // drop_session() does.
        if (auto control = rt_.session_controls.lock()->find(session_id_)) control->cancel.cancel();
    }
    // The Host goes away too; the Viewer's side has ended.
    void drop_session() {
        // Needs an earlier connect(), since host_ is null before it. The stopped Host object stays
        // until the next connect() or stop().
        host_->stop();
        (void)host_->wait();
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            if (!rt_.session_controls.lock()->find(session_id_)) return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the Viewer's session did not end";
    }
    Reply download(const std::string& name, const fs::path& destination) {
        // The answer is queued first because call() blocks until the command has replied.
        dialogs_->answer_next(destination.string());
        return call("download_file", json::object({{"name", name}}));
    }
    std::vector<std::string> local_names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(local())) out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting lets a test compare the whole list.
        std::ranges::sort(out);
        return out;
    }

    // Declared before home_ and config_, whose initialisers use its path. Destruction runs the
    // other way, so the environment is put back before the folder is removed.
    velmora::test::TempDir dir_;
    velmora::test::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
    velmora::test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
    std::string display_;
    std::optional<testing::Daemon> xvfb_;
    std::unique_ptr<devserver::DevServer> server_ = testing::start_devserver(testing::with_hooks());
    transport::RelayOriginCache cache_;
    transport::StaticKeyPair host_keys_ = transport::test::new_keys();
    runtime::Runtime rt_;
    runtime::RuntimeThread thread_;
    boost::asio::thread_pool pool_{2};
    // Declared after pool_ and thread_, since it posts to the one and takes the other's executor.
    Dispatcher dispatcher_{[this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); },
                           thread_.executor()};
    runtime::SessionServices sessions_;
    FileCommandServices files_;
    std::shared_ptr<test::ScriptedDialogs> dialogs_ = std::make_shared<test::ScriptedDialogs>();
    DroppedFiles dropped_;
    Progress progress_;
    std::string session_id_;
    int hosts_ = 0;
    std::unique_ptr<testing::RealHost> host_;
};

}  // namespace velmora::desktop::test
