#pragma once
// The machine-wide relocation lock: every process that changes the Host installation's
// services, program folders or state folder name holds it. An flock on a root-only file, so a
// holder that ended releases it, which counts as obtained by the next asker.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"

namespace velmora::relocation {

inline constexpr std::string_view kDefaultLockFile = "/run/velmora/relocation.lock";

class RelocationLock {
public:
    explicit RelocationLock(int fd) : fd_(fd) {}
    RelocationLock(RelocationLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RelocationLock& operator=(RelocationLock&&) = delete;
    RelocationLock(const RelocationLock&) = delete;
    ~RelocationLock();

private:
    int fd_;
};

struct LockPlace {
    std::filesystem::path file{kDefaultLockFile};
    const Clock* clock = nullptr;  // none: the machine's
    std::function<void(std::chrono::milliseconds)> sleep;  // none: a real sleep
};

// Waits up to `limit` for the lock: none when it passed, an error when the lock file cannot be
// made or opened. A limit of zero asks once; one of 4294967295 ms or more waits without limit.
Result<std::optional<RelocationLock>> acquire_lock(std::chrono::nanoseconds limit, const LockPlace& place = {});

}  // namespace velmora::relocation
