#include "platform/os/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/fd.hpp"
#include "engine/crash_report/write_file_synced.hpp"

namespace velmora::os {

std::filesystem::path replacement_path(const std::filesystem::path& file) { return file.string() + ".new"; }

Status replace_text_file(const std::filesystem::path& file, std::string_view text, const std::string& failure) {
    const std::filesystem::path temporary = replacement_path(file);
    {
        // The mode the umask leaves of 0666, as for any text file the program makes.
        Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) return fail(Error::platform(failure, errno));
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(Error::platform(failure, n < 0 ? errno : EIO));
            done += static_cast<std::size_t>(n);
        }
        // On disk before the rename, and the rename with its folder: a crash leaves the old
        // text or the new one, never a cut one.
        if (::fsync(out.get()) != 0) return fail(Error::platform(failure, errno));
    }
    if (auto moved = crash_report::rename_synced(temporary, file); !moved)
        return fail(Error::platform(failure, moved.error().code().value_or(EIO)));
    return {};
}

}  // namespace velmora::os
