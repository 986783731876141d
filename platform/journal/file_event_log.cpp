/*
 * Encodes an event with journal_fields, which the socket writer uses too, and appends it to a file
 * that is opened and closed within each call.
 */
#include "platform/journal/file_event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/journal/journal_event_log.hpp"

namespace velmora::platform {

Status FileEventLog::write(const audit::EventRecord& event) {
    std::string entry = journal_fields(event);
    entry.push_back('\n');

    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int code = errno;
        return fail(Error::platform("Could not open the audit event file " + path_.string(), code));
    }
    std::string_view rest = entry;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A result of 0 sets no errno, so EIO is reported; errno is saved before close can
            // overwrite it.
            const int code = written < 0 ? errno : EIO;
            ::close(fd);
            return fail(Error::platform("Could not write the audit event file " + path_.string(), code));
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // On Linux an interrupted close has already released the descriptor, so EINTR is not a
    // failure.
    if (::close(fd) != 0 && errno != EINTR) {
        const int code = errno;
        return fail(Error::platform("Could not write the audit event file " + path_.string(), code));
    }
    return {};
}

}  // namespace velmora::platform
