/*
 * Keeps sealing keys in files, one for the machine and one per account, and creates a key at its
 * first use. A request picks the path and the expected owner from the scope, then reads the file
 * or, when there is none, writes a random key and publishes it. Processes may race to create the
 * same file: one link succeeds, and the others read the key it published.
 */
#include "platform/secure_store/key_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/core/fd.hpp"
#include "engine/core/hex.hpp"
#include "engine/core/random.hpp"
#include "engine/paths/paths.hpp"

namespace velmora::platform {
namespace {

using secure_store::Key;
using secure_store::kKeySize;

// Keeps `code` in the error, because load_or_create decides by ENOENT and EEXIST what to do next.
std::unexpected<Error> key_error(std::string what, const std::filesystem::path& path, int code) {
    return std::unexpected(Error::platform(std::move(what) + ": " + path.string(), code));
}

// Goes on after short reads and signals. End of file before `size` bytes is a failure that sets no
// errno, so the caller reports EIO.
bool read_all(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads an existing key file after checking that only `owner` can reach it.
// ENOENT when there is none.
Result<Key> read_key(const std::filesystem::path& path, uid_t owner) {
    // With O_NOFOLLOW a link as the last path component fails with ELOOP instead of being
    // followed.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        const int code = errno;
        return key_error(code == ELOOP ? "The sealing key file is a link" : "Could not open the sealing key file", path,
                         code);
    }
    struct stat st {};
    // Inspects the open descriptor, not the path, so the file checked is the file read even if the
    // path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return key_error("Could not inspect the sealing key file", path, errno);
    // Any group or other permission bit is refused: 0600 passes, 0640 leaves 040 and fails.
    if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 077) != 0) {
        return key_error("The sealing key file is not private", path, EPERM);
    }
    if (st.st_size != static_cast<off_t>(kKeySize)) return key_error("The sealing key file is damaged", path, EINVAL);
    Key key;
    if (!read_all(fd.get(), key.data(), kKeySize)) return key_error("Could not read the sealing key file", path, EIO);
    return key;
}

// Writes a new key under a temporary name and links it to `path`; EEXIST when
// another process created `path` first.
Result<Key> create_key(const std::filesystem::path& path) {
    std::error_code ec;
    paths::create_private_folders(path.parent_path(), ec);
    if (ec) return key_error("Could not create the folder", path.parent_path(), ec.value());

    Key key;
    std::uint8_t tag[8];
    if (!random_bytes(key.span()) || !random_bytes(tag)) return key_error("No random numbers for", path, EIO);
    // The temporary file lies beside the final one because a hard link cannot cross file systems;
    // the random tag keeps concurrent creators apart.
    std::filesystem::path temporary = path;
    temporary += "." + hex::encode(tag) + ".tmp";
    {
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return key_error("Could not create the sealing key file", temporary, errno);
        // The key must be complete and synced before it is linked, or a reader could find a
        // partial file under the final name.
        if (!write_all(fd.get(), key.data(), kKeySize) || ::fsync(fd.get()) != 0) {
            const int code = errno != 0 ? errno : EIO;
            ::unlink(temporary.c_str());
            return key_error("Could not write the sealing key file", temporary, code);
        }
    }
    // Unlike a rename, link fails with EEXIST when `path` exists, so a key already in use is never
    // overwritten.
    const int linked = ::link(temporary.c_str(), path.c_str());
    // Saved before unlink, which may change errno.
    const int code = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) return key_error("Could not create the sealing key file", path, code);
    return key;
}

// Only ENOENT leads to a new key; a damaged or non-private file is returned as an error and left
// in place. After losing a race, create_key gives EEXIST and the next round reads the winner's
// key.
Result<Key> load_or_create(const std::filesystem::path& path, uid_t owner) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto key = read_key(path, owner);
        if (key || key.error().code() != ENOENT) return key;
        auto created = create_key(path);
        if (created || created.error().code() != EEXIST) return created;
        // Another process created it meanwhile: use theirs.
    }
    return read_key(path, owner);
}

}  // namespace

Result<secure_store::Key> FileKeyStore::key(secure_store::Scope scope) {
    KeyFileLocations where;
    if (locations_) {
        where = *locations_;
    } else {
        where.machine_key = paths::program_data() / kMachineKeyFileName;
        // The account's folder is looked up only for user scope, so a machine request cannot fail
        // for want of it.
        if (scope == secure_store::Scope::user) {
            auto dir = paths::local_app_data();
            if (!dir) return fail(std::move(dir.error()));
            where.user_key = *dir / kUserKeyFileName;
        }
    }
    if (scope == secure_store::Scope::machine) {
        if (::geteuid() != 0) {
            return std::unexpected(Error::platform("Machine-wide sealing is only available to root", EACCES));
        }
        // Owner 0: a machine key file that belongs to another account is refused.
        return load_or_create(where.machine_key, 0);
    }
    return load_or_create(where.user_key, ::geteuid());
}

std::uint32_t FileKeyStore::account() const { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace velmora::platform
