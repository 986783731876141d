#include "host/embedded/notices.hpp"

#include <unistd.h>

#include "engine/json/json.hpp"

namespace velmora::embedded {

std::string notice_line(const json::Value& notice) { return json::to_text(notice) + "\n"; }

void notify_parent(const json::Value& notice) {
    const std::string line = notice_line(notice);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

bool verify_session_box() { return false; }

}  // namespace velmora::embedded
