/*
 * Does blocking I/O on descriptors the caller owns; nothing here opens or closes one. Reads and
 * writes take explicit offsets through pread and pwrite, so they neither use nor move the
 * descriptor's file position. The exact read and the hash both loop over the single-read helper,
 * which leaves short reads to them, and the in-order write builds on the plain full write.
 * Failures come back as results, and bytes already transferred before one stay in the buffer or
 * file.
 */
#include "engine/files/storage/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"

namespace velmora::files::storage {

std::string error_text(const Error& error) { return error.chain(); }

Result<std::uint64_t> file_size(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail_errno("Cannot read file information");
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::chrono::system_clock::time_point> last_write_time(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail_errno("Cannot read file information");
    // The cast drops whatever is finer than the system clock's tick.
    const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

Result<std::size_t> read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    for (;;) {
        const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail_errno("Cannot read the file");
    }
}

Status read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // An empty span succeeds without a read, so a count of 0 inside the loop can only mean the end
    // of the file.
    while (done < out.size()) {
        Result<std::size_t> n = read_some_at(fd, offset + done, out.subspan(done));
        if (!n) return fail(n.error());
        if (*n == 0) return fail("Unexpected end of file");
        done += *n;
    }
    return {};
}

Status write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("Cannot write the file");
        // Without this check a write that makes no progress would repeat forever.
        if (n == 0) return fail("Write accepted no bytes");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status write_in_order_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (Status written = write_all_at(fd, offset, bytes); !written) return written;
    const std::uint64_t end = offset + bytes.size();
    // Differing quotients mean the end is in a later window than the start, so `filled` is at
    // least one window and the subtraction below cannot wrap. For example, 57344 bytes at 8372224
    // end at 8429568: the quotients are 0 and 1, `filled` is 8388608, and the range starts at 0.
    if (offset / kWritebackWindow != end / kWritebackWindow) {
        const std::uint64_t filled = end / kWritebackWindow * kWritebackWindow;
        // Only a head start: the flush at the end still writes and reports whatever this left.
        (void)::sync_file_range(fd, static_cast<off_t>(filled - kWritebackWindow),
                                static_cast<off_t>(kWritebackWindow), SYNC_FILE_RANGE_WRITE);
    }
    return {};
}

Status sync_file(int fd) {
    if (::fsync(fd) != 0) return fail_errno("Cannot flush the file to disk");
    return {};
}

Result<std::string> hash_file(int fd, std::uint64_t size) {
    crypto::Sha256 sha;
    std::vector<std::uint8_t> piece(kHashPiece);
    for (std::uint64_t done = 0; done < size;) {
        // Capping the last piece keeps bytes beyond `size` out of the digest: 2.5 MiB is read as
        // at most 1, 1 and 0.5 MiB.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
        Result<std::size_t> n = read_some_at(fd, done, std::span(piece).first(want));
        if (!n) return fail(n.error());
        if (*n == 0) return fail("Partial file is shorter than expected");
        // Only the bytes actually read are hashed, since the rest of the buffer may hold an
        // earlier piece.
        sha.update(std::span(piece).first(*n));
        done += *n;
    }
    return hex::encode(sha.finish());
}

}  // namespace velmora::files::storage
