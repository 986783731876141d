#pragma once
// TCP ports on the loopback address: one that was free a moment ago, and whether something
// listens on one.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace velmora::test {

namespace detail {
inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}
}  // namespace detail

// Binds a loopback port (0: any) and releases it, answering the port; 0 when it was taken.
inline int bound_loopback_port(int port = 0) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = detail::loopback(port);
    int got = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        got = ntohs(a.sin_port);
    }
    ::close(s);
    return got;
}

// Whether a connection to the loopback port is accepted.
inline bool loopback_port_listens(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = detail::loopback(port);
    const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace velmora::test
