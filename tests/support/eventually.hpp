#pragma once
// Waiting in a test for what another process or thread does: the condition is asked again and
// again until it holds or the time is up.

#include <chrono>
#include <thread>

namespace velmora::test {

// Whether `condition` came to hold within `limit`, asked every `step`.
template <class Condition>
bool eventually(std::chrono::milliseconds limit, Condition condition,
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace velmora::test
