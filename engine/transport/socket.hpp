#pragma once
// Sockets that no started program inherits. The desktop program's web views start helper
// processes of their own at any moment, and a socket one of them inherited outlives our close:
// a connection stays open, so its peer is never told it ended, and a bound port stays taken.

#include <boost/system/error_code.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::transport {

// Opens the closed `socket` for `protocol`, close-on-exec (Asio opens its sockets without).
template <typename Socket>
boost::system::error_code open_close_on_exec(Socket& socket, const typename Socket::protocol_type& protocol) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, boost::system::system_category()};
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

}  // namespace velmora::transport
