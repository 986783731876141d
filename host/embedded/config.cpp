#include "host/embedded/config.hpp"

#include <atomic>
#include <mutex>

namespace velmora::embedded {
namespace {

std::mutex set_lock;
std::optional<Embedded> stored;
std::atomic<const Embedded*> published{nullptr};

}  // namespace

Status configure(Embedded config) {
    const std::lock_guard lock(set_lock);
    if (published.load()) return fail("Embedded mode is already configured");
    stored.emplace(std::move(config));
    published.store(&*stored);
    return {};
}

const Embedded* configured() noexcept { return published.load(); }

}  // namespace velmora::embedded
