// The scripted desktop's coroutines, compiled once for every test that uses it.

#include "fake_desktop.hpp"

namespace velmora::session::host::test {

// Answers the engine's calls from the public fields of `FakeDesktop`, with fixed answers for
// sound, snapshots and captures. Held calls wait on the shared `released_` and check for
// cancellation each time they wake.
asio::awaitable<Result<SoundTake>> FakeDesktop::take_sound(std::uint32_t, std::uint32_t) {
    co_return SoundTake{};
}

asio::awaitable<Result<std::optional<Bytes>>> FakeDesktop::snapshot(std::uint64_t) {
    co_return fail(std::string("not used"));
}

asio::awaitable<Result<capture::CaptureMeta>> FakeDesktop::capture(std::uint64_t, capture::CaptureRequest) {
    co_return fail(std::string(kUnavailableText));
}

asio::awaitable<Status> FakeDesktop::release_input() {
    ++release_calls;
    // `let_go` clears `hold` but not this flag, so its wake-up alone only leads to another wait.
    while (release_hangs) {
        co_await released_.wait();
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return fail(std::string("Desktop worker stopped"));
    }
    co_return release_result;
}

asio::awaitable<Result<json::Value>> FakeDesktop::request(Command command, std::uint64_t screen) {
    // Recorded before any waiting, so a test can see a request that is still held.
    calls.push_back({command, screen});
    ++waiting;
    bool dropped = false;
    while (hold && !dropped) {
        co_await released_.wait();
        auto state = co_await asio::this_coro::cancellation_state;
        dropped = state.cancelled() != asio::cancellation_type::none;
    }
    --waiting;
    // As a desktop worker answers a dropped reply, unless told to answer anyway.
    if (dropped && !answers_when_dropped) co_return fail(std::string("Desktop worker stopped"));
    // The script runs only after the wait, so an `answer` replaced meanwhile is the one used.
    Result<json::Value> out = answer ? answer(command, screen) : Result<json::Value>(json::Value(json::Object{}));
    co_return out;
}

}  // namespace velmora::session::host::test
