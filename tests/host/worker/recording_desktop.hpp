#pragma once
// A desktop that records what it is asked and answers as the test sets it:
// the other end of a worker's request handling.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "engine/json/value.hpp"
#include "engine/session/host_desktop.hpp"

namespace velmora::worker::testing {

inline std::string type_of(const session::Command& c) {
    return std::visit([](const auto& v) { return std::string(std::decay_t<decltype(v)>::kType); }, c.variant());
}

class RecordingDesktop final : public session::HostDesktop {
public:
    std::vector<std::string> calls;
    std::optional<Error> failure;                   // every operation fails with it
    std::optional<session::Bytes> frame;            // snapshot's answer
    capture::CaptureMeta captured;                   // capture's answer
    session::SoundTake sound;                        // take_sound's answer
    std::optional<session::Bytes> file_data;         // request_with_data's bytes
    std::vector<desktop::Screen> screen_list{{"DP-1", 0, 0, 1920, 1080}};
    // Capture requests whose wait_ms is this long are delayed by it (a slow capture).
    std::chrono::milliseconds capture_delay{0};
    int releases = 0;

    std::string encoder_label() const override { return "test"; }
    bool offers_command_key() const override { return false; }
    bool sound_available() const override { return true; }
    boost::asio::awaitable<Result<session::SoundTake>> take_sound(std::uint32_t wait_ms, std::uint32_t on) override {
        calls.push_back("sound " + std::to_string(wait_ms) + " " + std::to_string(on));
        if (failure) co_return fail(*failure);
        co_return sound;
    }
    boost::asio::awaitable<Result<session::DataAnswer>> request_with_data(session::Command command) override {
        calls.push_back("file " + type_of(command));
        if (const auto* w = std::get_if<session::Command::FileWrite>(&command.variant()))
            calls.back() += " raw " + std::to_string(w->raw_data ? w->raw_data->size() : 0);
        if (failure) co_return fail(*failure);
        co_return session::DataAnswer{json::Value(std::string("done")), file_data};
    }
    bool file_browser() const override { return true; }
    bool clipboard_formats() const override { return true; }
    std::vector<std::string> host_actions() const override { return {}; }
    std::uint32_t tool_mask() const override { return 0; }
    bool can_reboot() const override { return false; }
    bool can_restart_safe_mode() const override { return false; }
    bool in_safe_mode() const override { return false; }
    bool can_restart_user() const override { return false; }
    std::optional<std::string> ready_reason() const override { return std::nullopt; }
    bool can_manage() const override { return true; }
    bool can_use_privacy_screen() const override { return false; }
    bool can_annotate() const override { return false; }
    bool annotate_needs_view_only() const override { return false; }
    bool requires_layout_ack() const override { return false; }
    bool can_change_resolution() const override { return false; }
    std::vector<desktop::Screen> screens() const override { return screen_list; }
    boost::asio::awaitable<Result<std::optional<session::Bytes>>> snapshot(std::uint64_t screen) override {
        calls.push_back("frame " + std::to_string(screen));
        if (failure) co_return fail(*failure);
        co_return frame;
    }
    boost::asio::awaitable<Result<capture::CaptureMeta>> capture(std::uint64_t screen,
                                                                 capture::CaptureRequest request) override {
        calls.push_back("capture " + std::to_string(screen) + " fps " + std::to_string(request.fps));
        if (capture_delay.count() > 0 && request.wait_ms == capture_delay.count()) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, capture_delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        if (failure) co_return fail(*failure);
        co_return captured;
    }
    boost::asio::awaitable<Result<json::Value>> request(session::Command command, std::uint64_t screen) override {
        calls.push_back("command " + type_of(command) + " " + std::to_string(screen));
        if (failure) co_return fail(*failure);
        co_return json::Value(std::string("ok"));
    }
    boost::asio::awaitable<Status> release_input() override {
        calls.push_back("release");
        ++releases;
        if (failure) co_return fail(*failure);
        co_return Status{};
    }
};

}  // namespace velmora::worker::testing
