#pragma once
// The wait for a helper thread's one result, shared by the data object and tests.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace velmora::virtual_clipboard {

// Runs `work` on a helper thread and waits for its one result. A helper that ends without
// handing one over gives nothing, instead of a wait without end; `between_waits` runs each
// time a wait of `tick` passes without the result.
template <class T>
std::optional<T> run_on_helper(std::function<T()> work, const std::function<void()>& between_waits = {},
                               std::chrono::milliseconds tick = std::chrono::milliseconds(1000)) {
    auto shared = std::make_shared<std::function<T()>>(std::move(work));
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    try {
        std::thread([promise = std::move(promise), shared]() mutable {
            try {
                T value = (*shared)();
                // What the work holds is let go before the waiter learns the result.
                shared.reset();
                promise->set_value(std::move(value));
            } catch (...) {
            }
            shared.reset();
            // Dropping the promise without a value breaks it: the waiter learns that none will come.
            promise.reset();
        }).detach();
    } catch (const std::system_error&) {
        // No helper could be started: do the work here.
        return (*shared)();
    }
    shared.reset();
    while (result.wait_for(tick) != std::future_status::ready)
        if (between_waits) between_waits();
    try {
        return result.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

}  // namespace velmora::virtual_clipboard
