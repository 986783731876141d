#pragma once
// A private network for programs whose addresses must not be loopback: a fresh
// network namespace (for one thread and the threads it starts) with loopback
// up and a veth pair: "va" 10.77.0.1/24 carrying the default route (via
// 10.77.0.2) and "vb" 10.77.1.1/24. Needs root.

#include <sched.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>

namespace velmora::testing {

inline constexpr const char* kNetA = "10.77.0.1";
inline constexpr const char* kNetB = "10.77.1.1";

// Moves the calling thread (and the threads it starts from now on) into a new
// private network; false when none can be made.
inline bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const char* setup =
        "ip link set lo up && ip link add va type veth peer name vb && "
        "ip addr add 10.77.0.1/24 dev va && ip addr add 10.77.1.1/24 dev vb && "
        "ip link set va up && ip link set vb up && ip route add default via 10.77.0.2 dev va";
    return std::system(setup) == 0;
}

// Runs `body` on a thread inside a new private network. Returns false when no
// namespace can be made (the body did not run).
inline bool run_in_private_network(const std::function<void()>& body) {
    bool entered = false;
    std::exception_ptr error;
    std::thread worker([&] {
        if (!enter_private_network()) return;
        entered = true;
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
    });
    worker.join();
    if (error) std::rethrow_exception(error);
    return entered;
}

}  // namespace velmora::testing
