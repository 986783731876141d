/*
 * Encodes an audit event as journal fields and sends it as a single datagram over a Unix socket
 * that lives for one call. journal_fields builds the bytes through append_field and keeps no
 * state, so the file writer can share it. In write the address is checked before a socket exists,
 * the send timeout is set before the send, and success is returned only when the whole entry was
 * accepted.
 */
#include "platform/journal/journal_event_log.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "engine/core/little_endian.hpp"

namespace velmora::platform {
namespace {

// The length form lets a value hold line breaks without ending the field early: a value of "a", a
// line break and "b" is written as the name, a line break, the bytes 03 00 00 00 00 00 00 00, the
// three value bytes and a closing line break.
void append_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    if (value.find('\n') == std::string_view::npos) {
        out.push_back('=');
    } else {
        out.push_back('\n');
        std::uint8_t size[8];
        put_le(size, std::uint64_t{value.size()});
        out.append(reinterpret_cast<const char*>(size), sizeof size);
    }
    out.append(value);
    out.push_back('\n');
}

// Owns the descriptor, so each return in write closes it; copying is deleted because two owners
// would close the same number twice.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A journald that stopped reading must not hold the audit writer forever.
constexpr timeval kSendTimeout{.tv_sec = 10, .tv_usec = 0};

}  // namespace

std::string journal_fields(const audit::EventRecord& event) {
    std::string out;
    out.reserve(event.message.size() + event.source.size() + 80);
    append_field(out, "MESSAGE", event.message);
    append_field(out, "PRIORITY", std::to_string(event.priority));
    append_field(out, "SYSLOG_IDENTIFIER", event.source);
    append_field(out, kEventIdField, std::to_string(event.event_id));
    return out;
}

JournalEventLog::JournalEventLog(std::string socket_path) : socket_path_(std::move(socket_path)) {}

Status JournalEventLog::write(const audit::EventRecord& event) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a zero byte: with Linux's 108-byte sun_path, 107 characters
    // pass and 108 fail. The zeroed address supplies the terminator.
    if (socket_path_.empty() || socket_path_.size() >= sizeof(address.sun_path))
        return fail(Error::platform("Invalid journal socket path " + socket_path_,
                                    socket_path_.empty() ? EINVAL : ENAMETOOLONG));
    std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());

    const Socket socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return fail_errno("Could not open a socket to the system journal");
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout) != 0)
        return fail_errno("Could not open a socket to the system journal");

    const std::string entry = journal_fields(event);
    ssize_t sent;
    do {
        sent = ::sendto(socket.get(), entry.data(), entry.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return fail_errno("Could not write the audit event to the system journal at " + socket_path_);
    // A datagram goes whole or not at all; anything else is not a written event.
    if (static_cast<std::size_t>(sent) != entry.size())
        return fail(Error::platform("Could not write the audit event to the system journal at " + socket_path_, EMSGSIZE));
    return {};
}

}  // namespace velmora::platform
