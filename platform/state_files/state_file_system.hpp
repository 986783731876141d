#pragma once
// The file calls behind the Host's sealed state files, behind one interface so
// that tests can fail any one of them and then restart as after a crash.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>

#include "engine/core/error.hpp"

namespace velmora::platform {

class StateFileSystem {
public:
    virtual ~StateFileSystem() = default;
    // Creates `path` as a new file (an existing one, or a link, is an error),
    // mode 0600, writes all of `bytes` (retrying interrupted writes), flushes
    // it to disk and closes it.
    virtual Status write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) = 0;
    // Puts `from` in place of `to` in one step and flushes the folder.
    virtual Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Renames `from` to `to`, failing (EEXIST) when `to` exists; flushes the folder.
    virtual Status move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Deletes a file (not a folder).
    virtual Status remove_file(const std::filesystem::path& path) = 0;
    // Takes a shared lock of `fd`'s open file description on the byte at `offset` (F_OFD_SETLK);
    // it lasts until that description is closed. A refusal's code is its errno.
    virtual Status lock_byte_shared(int fd, off_t offset) = 0;
    // Whether a lock of another open file description covers the byte at `offset` of `fd`'s file
    // (F_OFD_GETLK). A refusal's code is its errno.
    virtual Result<bool> byte_locked(int fd, off_t offset) = 0;
};

// Whether a refused lock call (its errno) means that the file system takes no locks of open file
// descriptions at all (no lock manager, as on some network file systems; a kernel that does not
// know them), rather than that this one lock could not be had.
bool locks_unsupported(int code) noexcept;

// The real calls: open(O_CREAT|O_EXCL|O_NOFOLLOW), write, fsync, renameat,
// renameat2(RENAME_NOREPLACE), unlink, fsync of the folder, and fcntl's locks.
class PosixStateFileSystem final : public StateFileSystem {
public:
    Status write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) override;
    Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Status move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Status remove_file(const std::filesystem::path& path) override;
    Status lock_byte_shared(int fd, off_t offset) override;
    Result<bool> byte_locked(int fd, off_t offset) override;
};

// write_new_file with another mode than 0600 (program files: 0755).
Status write_new_file_with_mode(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode);

// The one instance the programs use.
StateFileSystem& posix_state_file_system();

}  // namespace velmora::platform
