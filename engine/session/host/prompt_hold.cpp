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

// One question less; the flag falls when this was the last (or none was counted).
void lower_now(PromptState& state) {
    std::uint64_t open = state.open.load();
    while (open != 0 && !state.open.compare_exchange_weak(open, open - 1)) {
    }
    if (open <= 1) state.pause->value = false;
}

asio::awaitable<void> lower_locked(std::shared_ptr<PromptState> state) {
    auto guard = co_await state->pause->mutex.lock();
    lower_now(*state);
}

}  // namespace

PromptHold::~PromptHold() {
    if (!raised_) return;
    if (!state_->pause->mutex.locked()) {
        lower_now(*state_);
        return;
    }
    asio::co_spawn(ex_, lower_locked(state_), asio::detached);
}

asio::awaitable<Status> PromptHold::raise(HostDesktop* desktop, const PromptHoldLimits& limits) {
    {
        auto taken = co_await (state_->pause->mutex.lock() || sleep_for(limits.take));
        if (taken.index() == 1) co_return fail(std::string(limits.take_timed_out));
        state_->pause->value = true;
        ++state_->open;
        raised_ = true;
    }
    if (desktop == nullptr) co_return Status{};
    auto released = co_await (desktop->release_input() || sleep_for(limits.release));
    if (released.index() == 1) co_return fail(std::string(limits.release_timed_out));
    co_return std::move(std::get<0>(released));
}

asio::awaitable<void> PromptHold::lower() {
    if (!std::exchange(raised_, false)) co_return;
    co_await lower_locked(state_);
}

}  // namespace velmora::session::host
