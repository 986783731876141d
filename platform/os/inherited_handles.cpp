#include "platform/os/inherited_handles.hpp"

#include <fcntl.h>

#include <cerrno>

namespace velmora::os {

Status set_inherited_handles(std::vector<int>& kept, int first, int second) {
    // Checked now: a closed descriptor would otherwise fail only in the forked child, or reach
    // it as whatever the number names by then.
    for (const int fd : {first, second}) {
        const int code = fd < 0 ? EBADF : (::fcntl(fd, F_GETFD) < 0 ? errno : 0);
        if (code != 0) return fail(Error::platform(kInheritedHandlesFailed, code));
    }
    kept = {first, second};
    return {};
}

}  // namespace velmora::os
