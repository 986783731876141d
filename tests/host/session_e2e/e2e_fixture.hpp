#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Whole sessions as a user meets them: an Xvfb of the test's own, the
// development server as relay and issuer, the real Host on its own thread
// (HostOnThread) and the test Viewer on the test's runtime. Each step of a
// session is a small coroutine here, so that a test reads as the session it
// plays.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/transport/relay_origin.hpp"
#include "platform/x11/connection.hpp"
#include "support/async.hpp"
#include "support/holdings.hpp"
#include "support/host_on_thread.hpp"
#include "support/test_viewer.hpp"
#include "tests/engine/transport/static_keys.hpp"
#include "tests/platform/support/daemons.hpp"
// The X headers come last: their macros would break ours.
#include "tests/host/session_e2e/viewer_files.hpp"
#include "tests/host/session_e2e/viewer_input.hpp"
#include "tests/platform/x11/client_window.hpp"
#include "tests/platform/x11/painter.hpp"

namespace velmora::e2e::test {

namespace asio = boost::asio;
using session::Command;
using testing::Picture;
using testing::Rgb;
using testing::TestViewer;
using transport::test::new_keys;

constexpr int kWidth = 640, kHeight = 480;
constexpr std::uint32_t kViewAndControl = 3;
constexpr std::uint32_t kEverything = 0x3F;  // view, input, clipboard and files both ways
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0};

using testing::Holdings;
using testing::holdings;

class SessionE2E : public ::testing::Test {
protected:
    void SetUp() override {
        auto x = testing::start_xvfb(dir_.path(), display_, {"-br"}, "640x480x24");
        ASSERT_TRUE(x) << x.error().chain();
        xvfb_.emplace(std::move(*x));
        before_ = holdings();
    }
    void TearDown() override { host_.reset(); }

    // The Host, started for `session` with a grant for `viewer_keys`.
    void start_host(const std::string& session, std::uint32_t permissions = kViewAndControl) {
        auto grant = testing::signed_grant(*server_, session, viewer_keys_.public_key, host_keys_.public_key,
                                           permissions);
        ASSERT_TRUE(grant) << grant.error().chain();
        host_ = std::make_unique<testing::HostOnThread>(testing::HostOnThread::Setup{
            server_->origin(), display_, dir_.path() / "input-desktop", *grant, permissions, host_keys_});
        session_ = session;
    }

    // Sends one command (named here: see test_viewer.hpp).
    static asio::awaitable<Status> send(TestViewer& v, Command command) {
        auto sending = v.send(command);
        co_return co_await std::move(sending);
    }
    // Waits for a picture with `colour` at (x, y).
    static asio::awaitable<Result<Picture>> shows(TestViewer& v, int x, int y, Rgb colour) {
        const std::function<bool(const Picture&)> drawn = [&](const Picture& p) {
            return testing::near(p.at(x, y), colour);
        };
        auto waiting = v.picture(drawn);
        co_return co_await std::move(waiting);
    }

    // A Viewer with `keys` joining the running session.
    asio::awaitable<Result<std::unique_ptr<TestViewer>>> join(const transport::StaticKeyPair& keys) {
        transport::Environment env;
        env.relay_cache = &cache_;
        auto joining = TestViewer::join(server_->origin(), session_, testing::viewer_headers(), keys,
                                        host_keys_.public_key, env);
        co_return co_await std::move(joining);
    }

    // A step inside a session coroutine failed: keeps its reason for the test to report.
    static bool noted(std::string& error, const Error& e) {
        error = e.chain();
        return false;
    }

    // Joins and reads "ready".
    asio::awaitable<Result<std::unique_ptr<TestViewer>>> join_ready() {
        auto joined = co_await join(viewer_keys_);
        if (!joined) co_return joined;
        auto ready = co_await (*joined)->message("ready");
        if (!ready) co_return std::unexpected(ready.error());
        co_return joined;
    }

    // Joins, reads "ready", asks for H.264 video and waits for a picture with `colour` at (x, y).
    asio::awaitable<Result<std::unique_ptr<TestViewer>>> join_and_watch(int x, int y, Rgb colour) {
        auto joined = co_await join_ready();
        if (!joined) co_return joined;
        auto& v = **joined;
        const Command h264 = Command::VideoFormat{true};
        auto asked = co_await v.send(h264);
        if (!asked) co_return std::unexpected(asked.error());
        const std::function<bool(const Picture&)> drawn = [&](const Picture& p) {
            return testing::near(p.at(x, y), colour);
        };
        auto seen = co_await v.picture(drawn);
        if (!seen) co_return fail("no picture showed the drawing: " + seen.error().message());
        co_return joined;
    }

    // Reads the PC's clipboard: the text of the "clipboard" answer.
    static asio::awaitable<Result<std::string>> read_clipboard(TestViewer& v) {
        const Command reading = Command::ClipboardRead{};
        auto sent = co_await v.send(reading);
        if (!sent) co_return std::unexpected(sent.error());
        auto answer = co_await v.message("clipboard");
        if (!answer) co_return std::unexpected(answer.error());
        const json::Value* text = answer->find("text");
        if (text == nullptr || text->as_string() == nullptr)
            co_return fail("a clipboard answer without text: " + json::to_text(*answer));
        co_return *text->as_string();
    }
    // Puts `text` on the PC's clipboard and waits for "clipboardWritten".
    static asio::awaitable<Status> write_clipboard(TestViewer& v, std::string text) {
        const Command writing = Command::ClipboardWrite{std::move(text), 1};
        auto sent = co_await v.send(writing);
        if (!sent) co_return sent;
        auto written = co_await v.message("clipboardWritten");
        if (!written) co_return std::unexpected(written.error());
        co_return Status{};
    }

    // A point of the display and the colour the Viewer should see there.
    struct Sight {
        int x = 0, y = 0;
        Rgb colour;
    };
    // In the running session: joins, sees `first`, makes `change` (its failure text, empty when
    // none), sees `later` in the same stream and ends; the first failure's text, empty when none.
    std::string see_change(Sight first, const std::function<asio::awaitable<std::string>()>& change, Sight later) {
        std::string error;
        runtime_->run([&]() -> asio::awaitable<bool> {
            auto joined = co_await join_and_watch(first.x, first.y, first.colour);
            if (!joined) co_return noted(error, joined.error());
            TestViewer& v = **joined;
            auto changed = co_await change();
            error = changed;
            auto seen = co_await shows(v, later.x, later.y, later.colour);
            if (!seen) error += "the later drawing never showed: " + seen.error().message();
            co_await end_session(v);
            co_return true;
        }());
        return error;
    }

    // Reads until the Host closes the channel; the number of packets that came before.
    static asio::awaitable<std::size_t> read_to_end(TestViewer& v) {
        std::size_t n = 0;
        for (;;) {
            auto next = co_await v.receive();
            if (!next) co_return n;
            ++n;
        }
    }

    // Ends the session as the user does and reads until the Host closes the channel.
    static asio::awaitable<void> end_session(TestViewer& v) {
        auto ending = send(v, Command::End{});
        auto sent = co_await std::move(ending);
        if (sent) co_await read_to_end(v);
    }

    // The Host's end, with the desktop side gone, and nothing held any more.
    Status host_end() {
        Status ended = host_->wait();
        return ended;
    }
    void expect_nothing_held() {
        runtime_.reset();  // its reactor's descriptors came after the count before
        // The relay's end of a cut connection may take a moment to be closed.
        Holdings now;
        testing::eventually([&] { return within(now = holdings(), before_); });
        EXPECT_TRUE(within(now, before_)) << now << " held, " << before_ << " before\n" << testing::descriptors();
    }
    velmora::testing::TempDir dir_;
    std::string display_;
    std::optional<testing::Daemon> xvfb_;
    std::unique_ptr<devserver::DevServer> server_ = testing::start_devserver(testing::with_hooks());
    transport::RelayOriginCache cache_;
    transport::StaticKeyPair viewer_keys_ = new_keys(), host_keys_ = new_keys();
    std::string session_;
    Holdings before_;
    std::optional<testing::Runtime> runtime_{std::in_place};
    std::unique_ptr<testing::HostOnThread> host_;
};

}  // namespace velmora::e2e::test
