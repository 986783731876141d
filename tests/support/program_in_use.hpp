#pragma once
// Whether a process runs a program file: while one does, the kernel refuses to open the file
// for writing (ETXTBSY), and a copy over it fails.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace velmora::test {

inline bool program_in_use(const std::filesystem::path& program) {
    const int fd = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == ETXTBSY;
}

}  // namespace velmora::test
