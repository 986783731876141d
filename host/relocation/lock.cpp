#include "host/relocation/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/os/pipe_folder.hpp"

namespace velmora::relocation {

RelocationLock::~RelocationLock() {
    if (fd_ < 0) return;
    (void)::flock(fd_, LOCK_UN);
    (void)::close(fd_);
}

Result<std::optional<RelocationLock>> acquire_lock(std::chrono::nanoseconds limit, const LockPlace& place) {
    const auto folder = place.file.parent_path();
    // Only root may make, open or hold it, as only LocalSystem and administrators may open the
    // mutex on Windows.
    if (Status made = os::make_pipe_folder(folder); !made)
        return fail(Error::platform("The relocation lock's folder cannot be created", made.error().code().value_or(EIO)));
    const int fd = ::open(place.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::platform("The relocation lock cannot be created", errno));
    RelocationLock held(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0)
        return fail("The relocation lock is not root's own");
    // The wait in whole milliseconds, as the mutex wait counts it; from 4294967295 on it has no
    // limit (and a deadline that far ahead would not fit the clock's range).
    constexpr std::int64_t kNoLimit = 4294967295;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    const bool unlimited = wait.count() >= kNoLimit;
    const Clock& clock = place.clock ? *place.clock : system_clock();
    const auto deadline = clock.steady_now() + (unlimited ? std::chrono::milliseconds(0) : wait);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<RelocationLock>(std::move(held));
        if (errno != EWOULDBLOCK && errno != EINTR) return fail(Error::platform("The relocation lock cannot be taken", errno));
        if (!unlimited && clock.steady_now() >= deadline) return std::optional<RelocationLock>();
        const auto step = std::chrono::milliseconds(50);
        if (place.sleep) place.sleep(step);
        else std::this_thread::sleep_for(step);
    }
}

}  // namespace velmora::relocation
