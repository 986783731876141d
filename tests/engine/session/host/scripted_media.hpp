#pragma once
// A virtual timer and a desktop side that answers only captures and sound,
// for the media and sound pumps' tests on a manual clock.

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/session/host/media_pump.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::session::host::test {

// Lets whatever is ready run, then moves the clock to the deadline.
class VirtualTimer final : public PumpTimer {
public:
    explicit VirtualTimer(ManualClock& clock) : clock_(clock) {}
    asio::awaitable<void> wait_until(Instant deadline) override {
        deadlines.push_back(deadline);
        for (int i = 0; i < 16; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        const Instant now = clock_.steady_now();
        if (deadline > now) clock_.advance(deadline - now);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    std::vector<Instant> deadlines;

private:
    ManualClock& clock_;
};

struct Capture {
    Instant at;
    std::uint64_t screen;
    capture::CaptureRequest request;
};

// Answers only captures and sound, through the test's script.
class ScriptedDesktop final : public HostDesktop {
public:
    explicit ScriptedDesktop(ManualClock& clock) : clock_(clock) {}
    std::function<Result<capture::CaptureMeta>(std::size_t)> answer;  // by the capture's number
    // How much virtual time a capture takes, by its number; none without.
    std::function<std::chrono::microseconds(std::size_t)> takes;
    std::vector<Capture> captures;
    // Sound: each call is noted as (wait, on) and takes `sound_wait` of virtual time.
    std::function<Result<SoundTake>(std::size_t)> sound;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sound_calls;
    std::chrono::milliseconds sound_wait{0};
    std::function<void()> during_sound;  // runs while a call waits

    asio::awaitable<Result<capture::CaptureMeta>> capture(std::uint64_t screen, capture::CaptureRequest r) override {
        captures.push_back({clock_.steady_now(), screen, r});
        const std::size_t n = captures.size() - 1;
        if (takes) clock_.advance(takes(n));
        co_return answer(n);
    }
    std::string encoder_label() const override { return {}; }
    bool offers_command_key() const override { return false; }
    bool sound_available() const override { return false; }
    asio::awaitable<Result<SoundTake>> take_sound(std::uint32_t wait_ms, std::uint32_t on) override {
        sound_calls.emplace_back(wait_ms, on);
        const std::size_t n = sound_calls.size() - 1;
        if (during_sound) during_sound();
        if (on != 0) clock_.advance(sound_wait);
        co_return sound ? sound(n) : Result<SoundTake>(SoundTake{});
    }
    bool file_browser() const override { return false; }
    bool clipboard_formats() const override { return false; }
    std::vector<std::string> host_actions() const override { return {}; }
    std::uint32_t tool_mask() const override { return 0; }
    bool can_reboot() const override { return false; }
    bool can_restart_safe_mode() const override { return false; }
    bool in_safe_mode() const override { return false; }
    bool can_restart_user() const override { return false; }
    std::optional<std::string> ready_reason() const override { return std::nullopt; }
    bool can_manage() const override { return false; }
    bool can_use_privacy_screen() const override { return false; }
    bool can_annotate() const override { return false; }
    bool annotate_needs_view_only() const override { return false; }
    bool requires_layout_ack() const override { return false; }
    bool can_change_resolution() const override { return false; }
    std::vector<desktop::Screen> screens() const override { return {}; }
    asio::awaitable<Result<std::optional<Bytes>>> snapshot(std::uint64_t) override {
        co_return fail(std::string("not used"));
    }
    asio::awaitable<Result<json::Value>> request(Command, std::uint64_t) override { co_return json::Value(); }
    asio::awaitable<Status> release_input() override { co_return Status{}; }

private:
    ManualClock& clock_;
};

}  // namespace velmora::session::host::test
