#pragma once
// The latency bench's test Viewer in a session, whichever Host holds it: the join, and the waits
// and pointer moves its measurements make, on a runtime of its own run on the caller's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/test_viewer.hpp"

namespace velmora::bench::latency {

class JoinedViewer {
public:
    // `width` × `height`: the Host's display, which pointer positions are scaled to.
    JoinedViewer(int width, int height) : width_(width), height_(height) {}

    // Joins `session` through the relay at `origin`, pinning `host_key`, and takes "ready" within
    // `ready_within`; why not, or empty.
    std::string join(const std::string& origin, const std::string& session, const transport::StaticKeyPair& keys,
                     const std::string& host_key, const transport::Environment& env,
                     std::chrono::milliseconds ready_within = std::chrono::seconds(5)) {
        return runtime.run(
            [&]() -> boost::asio::awaitable<std::string> {
                auto joining = testing::TestViewer::join(origin, session, testing::viewer_headers(), keys, host_key, env);
                auto joined = co_await std::move(joining);
                if (!joined) co_return joined.error().chain();
                viewer = std::move(*joined);
                auto readying = viewer->message("ready", ready_within);
                auto ready = co_await std::move(readying);
                if (!ready) co_return "ready: " + ready.error().chain();
                co_return std::string();
            }(),
            ready_within + std::chrono::seconds(60));
    }
    // Asks the Host for H.264; why not, or empty.
    std::string ask_for_h264() {
        return runtime.run([&]() -> boost::asio::awaitable<std::string> {
            const session::Command h264 = session::command::VideoFormat{true};
            auto asking = viewer->send(h264);
            auto asked = co_await std::move(asking);
            co_return asked ? std::string() : asked.error().chain();
        }());
    }

    // Waits for a picture with `colour` at (x, y); false after `limit`.
    bool wait_for(int x, int y, testing::Rgb colour, std::chrono::milliseconds limit) {
        return runtime.run([&]() -> boost::asio::awaitable<bool> {
            const std::function<bool(const testing::Picture&)> shows = [&](const testing::Picture& p) {
                return p.width > x && p.height > y && testing::near(p.at(x, y), colour);
            };
            auto waiting = viewer->picture(shows, limit);
            auto seen = co_await std::move(waiting);
            co_return seen.has_value();
        }());
    }
    bool move_pointer(int x, int y) {
        return runtime.run([&]() -> boost::asio::awaitable<bool> {
            const session::Command move = session::command::Pointer{(x * 65535 + width_ - 2) / (width_ - 1),
                                                                    (y * 65535 + height_ - 2) / (height_ - 1), 0, false};
            auto sending = viewer->send(move);
            auto sent = co_await std::move(sending);
            co_return sent.has_value();
        }());
    }
    // Reads what arrives for `span`; the frames counted.
    std::uint64_t read_for(std::chrono::steady_clock::duration span) {
        const auto until = std::chrono::steady_clock::now() + span;
        const std::uint64_t before = viewer->frames;
        runtime.run([&]() -> boost::asio::awaitable<bool> {
            const std::function<bool(const testing::Picture&)> never = [&](const testing::Picture&) {
                return std::chrono::steady_clock::now() >= until;
            };
            auto reading = viewer->picture(
                never, std::chrono::duration_cast<std::chrono::milliseconds>(span + std::chrono::seconds(1)));
            co_await std::move(reading);
            co_return true;
        }());
        return viewer->frames - before;
    }

    testing::Runtime runtime;
    std::unique_ptr<testing::TestViewer> viewer;

private:
    int width_, height_;
};

}  // namespace velmora::bench::latency
