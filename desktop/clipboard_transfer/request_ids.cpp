#include "desktop/clipboard_transfer/request_ids.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace velmora::desktop::clipboard_transfer {
namespace {

std::atomic<std::uint32_t>& counter() {
    static std::atomic<std::uint32_t> value{0};
    return value;
}

struct Cancelled {
    std::mutex mutex;
    std::vector<std::uint32_t> ids;
};

Cancelled& cancelled() {
    static Cancelled list;
    return list;
}

}  // namespace

std::uint32_t next_paste_request() {
    for (;;) {
        // Unsigned arithmetic wraps from the maximum to 0, which is skipped.
        const std::uint32_t id = counter().fetch_add(1, std::memory_order_relaxed) + 1;
        if (id != 0) return id;
    }
}

void cancel_request(std::uint32_t request) {
    Cancelled& c = cancelled();
    std::lock_guard lock(c.mutex);
    if (c.ids.size() >= kMaxCancelledRequests) c.ids.erase(c.ids.begin());
    c.ids.push_back(request);
}

bool take_cancelled_request(std::optional<std::uint32_t> request) {
    if (!request) return false;
    Cancelled& c = cancelled();
    std::lock_guard lock(c.mutex);
    const auto it = std::ranges::find(c.ids, *request);
    if (it == c.ids.end()) return false;
    *it = c.ids.back();
    c.ids.pop_back();
    return true;
}

void set_paste_request_counter(std::uint32_t last) { counter().store(last, std::memory_order_relaxed); }

}  // namespace velmora::desktop::clipboard_transfer
