#include "host/embedded/notice.hpp"

#include "engine/json/value.hpp"

namespace velmora::embedded {

void notify_parent(const json::Object& notice, std::FILE* out) {
    // An object's members are kept sorted, so its text has its keys in order.
    std::string line = json::to_text(json::Value(notice));
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace velmora::embedded
