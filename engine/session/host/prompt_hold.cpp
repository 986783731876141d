/*
 * Keeps a pause flag up while at least one question is open, and counts the open questions so that
 * overlapping ones share the flag. Raising sets the flag and the count under the pause lock, then
 * asks the desktop to release its input. PromptHold remembers whether its own raise counted and
 * takes it back once, through lower() or its destructor.
 */
#include "engine/session/host/prompt_hold.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

#include "engine/session/host_desktop.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::session::host {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Holds the state by value, so it outlives the PromptHold whose destructor started this task.
asio::awaitable<void> lower_locked(std::shared_ptr<PromptState> state) {
    co_await lower_prompt_hold(*state->pause, state->open);
}

}  // namespace

// Returns the count before the step: 3 gives 3 and leaves 2, while 0 stays 0 and does not wrap.
std::uint64_t lower_count(std::atomic<std::uint64_t>& count) {
    std::uint64_t before = count.load();
    while (before != 0 && !count.compare_exchange_weak(before, before - 1)) {
    }
    return before;
}

// The flag falls when this was the last question (or none was counted).
void lower_prompt_hold_now(PauseState& pause, std::atomic<std::uint64_t>& open) {
    if (lower_count(open) <= 1) pause.value = false;
}

asio::awaitable<void> lower_prompt_hold(PauseState& pause, std::atomic<std::uint64_t>& open) {
    auto guard = co_await pause.mutex.lock();
    lower_prompt_hold_now(pause, open);
}

asio::awaitable<Status> raise_prompt_hold(PauseState& pause, std::atomic<std::uint64_t>& open, HostDesktop* desktop,
                                          const PromptHoldLimits& limits, bool& raised) {
    {
        // If the time runs out first, neither the flag nor the count has changed and `raised` is
        // untouched.
        auto taken = co_await (pause.mutex.lock() || sleep_for(limits.take));
        if (taken.index() == 1) co_return fail(std::string(limits.take_timed_out));
        pause.value = true;
        ++open;
        raised = true;
    }
    if (desktop == nullptr) co_return Status{};
    // Outside the lock, so a slow desktop does not block other questions. On failure the hold
    // stays up and `raised` tells the owner to lower it.
    auto released = co_await (desktop->release_input() || sleep_for(limits.release));
    if (released.index() == 1) co_return fail(std::string(limits.release_timed_out));
    co_return std::move(std::get<0>(released));
}

PromptHold::~PromptHold() {
    if (!raised_) return;
    // Nobody holds the lock between waits on this thread but a waiter that is about to give it
    // back: lower the hold at once when it is free, else as a task of its own once it is.
    if (!state_->pause->mutex.locked()) {
        lower_prompt_hold_now(*state_->pause, state_->open);
        return;
    }
    asio::co_spawn(ex_, lower_locked(state_), asio::detached);
}

asio::awaitable<Status> PromptHold::raise(HostDesktop* desktop, const PromptHoldLimits& limits) {
    co_return co_await raise_prompt_hold(*state_->pause, state_->open, desktop, limits, raised_);
}

asio::awaitable<void> PromptHold::lower() {
    // Cleared before the wait, so a second call or the destructor does not count down again.
    if (!std::exchange(raised_, false)) co_return;
    co_await lower_prompt_hold(*state_->pause, state_->open);
}

}  // namespace velmora::session::host
