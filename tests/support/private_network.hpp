#pragma once
// A private network for programs whose addresses must not be loopback: a fresh
// network namespace (for one thread and the threads it starts) with loopback
// up and a veth pair: "va" 10.77.0.1/24 carrying the default route (via
// 10.77.0.2) and "vb" 10.77.1.1/24; or the calling thread alone in one for
// a while (PrivateNetworkScope). Needs root.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>

namespace velmora::testing {

inline constexpr const char* kNetA = "10.77.0.1";
inline constexpr const char* kNetB = "10.77.1.1";

// True once the link has its carrier: a veth end reports it a moment after both
// ends are set up, and until then it is listed as down.
inline bool link_running(int probe, const char* name) {
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    return ::ioctl(probe, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
}

// Moves the calling thread (and the threads it starts from now on) into a new
// private network; false when none can be made, an error when its links do
// not come up.
inline bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const char* setup =
        "ip link set lo up && ip link add va type veth peer name vb && "
        "ip addr add 10.77.0.1/24 dev va && ip addr add 10.77.1.1/24 dev vb && "
        "ip link set va up && ip link set vb up && ip route add default via 10.77.0.2 dev va";
    if (std::system(setup) != 0) return false;
    // The socket is made here, so it asks this thread's namespace.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool running = link_running(probe, "va") && link_running(probe, "vb");
    while (!running && std::chrono::steady_clock::now() < give_up) {
        ::usleep(10'000);
        running = link_running(probe, "va") && link_running(probe, "vb");
    }
    ::close(probe);
    if (!running) throw std::runtime_error("the private network's veth pair did not come up within 10 s");
    return true;
}

// The calling thread in a new private network while the object lives, then back in the network
// it came from. What it starts meanwhile (threads, programs, their sockets) stays in the private
// one, which lasts while anything holds it.
class PrivateNetworkScope {
public:
    PrivateNetworkScope() = default;
    PrivateNetworkScope(const PrivateNetworkScope&) = delete;
    PrivateNetworkScope& operator=(const PrivateNetworkScope&) = delete;
    ~PrivateNetworkScope() { leave(); }

    // False when no namespace can be made; the thread is then where it was.
    bool enter() {
        if (former_ >= 0) return true;
        former_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (former_ < 0) return false;
        try {
            if (enter_private_network()) return true;
        } catch (...) {
            leave();
            throw;
        }
        leave();
        return false;
    }

private:
    void leave() {
        if (former_ < 0) return;
        if (::setns(former_, CLONE_NEWNET) != 0) std::abort();  // the thread would stay cut off for good
        ::close(former_);
        former_ = -1;
    }
    int former_ = -1;
};

// Runs `body` on a thread inside a new private network. Returns false when no
// namespace can be made (the body did not run).
inline bool run_in_private_network(const std::function<void()>& body) {
    bool entered = false;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            if (!enter_private_network()) return;
            entered = true;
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
