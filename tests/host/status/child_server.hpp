#pragma once
// A status pipe server of one connection in a child process of the test program (so it runs
// from the test program's folder, as the test's account): it answers with a scripted reply (and
// a scripted length in place of its size when given) and reports the request and the
// acknowledgement it got.

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/core/little_endian.hpp"

namespace velmora::test {
namespace status_child {

inline bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
inline bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace status_child

// A server of one connection in a child process: it answers with `reply` (and `length` in
// place of its size when given) and reports the request and the acknowledgement it got.
class StatusChildServer {
public:
    StatusChildServer(const std::filesystem::path& path, std::string reply, std::optional<std::uint32_t> length = std::nullopt) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(report_) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            const int c = ::accept(fd, nullptr, nullptr);
            std::uint8_t header[4];
            if (c < 0 || !status_child::read_all(c, header, 4)) ::_exit(2);
            std::string request(get_le<std::uint32_t>(header), '\0');
            if (!status_child::read_all(c, request.data(), request.size())) ::_exit(3);
            put_le<std::uint32_t>(header, length ? *length : static_cast<std::uint32_t>(reply.size()));
            if (!status_child::write_all(c, header, 4) || !status_child::write_all(c, reply.data(), reply.size())) ::_exit(4);
            ::shutdown(c, SHUT_WR);
            std::uint8_t ack = 0xff;
            const bool acknowledged = status_child::read_all(c, &ack, 1);
            const std::string seen = request + (acknowledged ? (ack == 0 ? "|ack0" : "|ack?") : "|noack");
            (void)!::write(report_[1], seen.data(), seen.size());
            ::_exit(0);
        }
        char byte;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(report_[1]);
    }
    ~StatusChildServer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(report_[0]);
    }
    pid_t pid() const { return pid_; }
    // What the server saw, once it is done.
    std::string seen() {
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(report_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    pid_t pid_ = -1;
    int report_[2]{};
};


}  // namespace velmora::test
