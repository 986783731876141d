#include "host/embedded/notices.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "engine/json/json.hpp"

namespace velmora::embedded {

std::string notice_line(const json::Value& notice) { return json::to_text(notice) + "\n"; }

void notify_parent(const json::Value& notice) {
    static std::mutex stderr_lock;
    const std::string line = notice_line(notice);
    const std::lock_guard lock(stderr_lock);
    for (std::string_view rest = line; !rest.empty();) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a parent that went away is not told
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace velmora::embedded
