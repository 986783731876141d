#pragma once
// Blocking calls on open files that the file area and the transfer clients
// share: exact positional reads and writes, sizes, times and whole-file
// hashes. Interrupted calls are repeated.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::files::storage {

inline constexpr std::size_t kHashPiece = 1024 * 1024;
// How much of a file written in order the system is asked to take to disk at a time.
inline constexpr std::uint64_t kWritebackWindow = 8 * 1024 * 1024;

// The display text of an operating-system error: its message and the system's own words.
std::string error_text(const Error& error);

Result<std::uint64_t> file_size(int fd);
// The last time the file was written.
Result<std::chrono::system_clock::time_point> last_write_time(int fd);

// Reads exactly out.size() bytes at `offset`; an early end fails with "Unexpected end of file".
Status read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// Reads up to out.size() bytes at `offset`: the count read, 0 at the end.
Result<std::size_t> read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// Writes all bytes at `offset`; a write that takes no byte fails with "Write accepted no bytes".
Status write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);
// write_all_at for a file written from its start in order that ends with a flush: each
// time the written end passes a multiple of kWritebackWindow, the system starts
// taking the window just filled to disk, while the writing goes on, so that the
// flush finds little left to write.
Status write_in_order_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);
Status sync_file(int fd);

// The lower-case hexadecimal SHA-256 of the first `size` bytes, read in 1 MiB
// pieces: "Partial file is shorter than expected" when the file ends first.
Result<std::string> hash_file(int fd, std::uint64_t size);

}  // namespace velmora::files::storage
