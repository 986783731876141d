#pragma once
// The four file operations every replacement of a program file goes through:
// the path of a staged copy, the checked read of a program file, the checked
// write through a temporary file and one replacing rename, and the test that
// tells a file in use from other failures.
//
// A running program is "in use": Linux would let a rename replace it under its
// process, so the write first probes the target with a write-open, whose
// ETXTBSY is taken as the sharing violation and makes nothing change.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/signature/publisher.hpp"
#include "host/update/manifest.hpp"
#include "platform/os/known_folders.hpp"

namespace velmora::maintenance {

inline constexpr std::uint64_t kMaxProgramFileSize = 67108864;
inline constexpr std::string_view kPendingSuffix = ".update-pending";
inline constexpr std::string_view kKeptSuffix = ".update-kept";
inline constexpr std::uint64_t kMaxSignatureSize = 1048576;

// The staged copy of program `index` (0: service program, 1: status program) of `names`
// in `folder`: its name, a dot and "previous" or "next".
std::filesystem::path staged_file_path(const std::filesystem::path& folder, const os::InstallNames& names,
                                       std::size_t index, bool previous);

// The whole program file after the storage check (strict or lenient), the size limit, the
// publisher check of the bytes read and, when given, the declared length and SHA-256.
Result<std::vector<std::uint8_t>> read_update_executable(const std::filesystem::path& path, bool strict,
                                                         const std::optional<update::Artifact>& expected,
                                                         const signature::PublisherCheck& check = {});

// The whole program file open at `fd` (named `path` in errors), from its start, within the
// size limit: what a held program is checked by before it is run from that descriptor.
Result<std::vector<std::uint8_t>> read_open_program(int fd, const std::filesystem::path& path);

// Puts `bytes` in place of the existing file `name` in `folder`: a new temporary file, owner-only
// and flushed, made runnable (0755) only just before one rename over the target. A target that
// runs is refused with the sharing-violation error and no temporary file is left.
Status write_program_file(const std::filesystem::path& folder, std::string_view name,
                          std::span<const std::uint8_t> bytes);

// Removes what an interrupted write_program_file or place_signature left of `name` in `folder`:
// the temporary copies of the program and of its signature beside it.
Status remove_pending_copies(const std::filesystem::path& folder, std::string_view name);

// The installed program `name` in `folder` and its signature kept under second names
// ("<name>.update-kept" and its signature beside it) as links to the same files, replacing
// earlier kept ones: they cost no byte of the disk, so that a full disk cannot stop them from
// being put back, and outlive the program's replacement until they are put back or removed.
std::filesystem::path kept_copy_path(const std::filesystem::path& program);
Status keep_installed_copy(const std::filesystem::path& folder, std::string_view name);
// Puts the program `name` in `folder` back as `bytes`, with the signature of its staged copy
// `source` beside it (one that checks `bytes`), each file only where the installed one is not that
// already: the kept file renamed over the installed one when it holds what is wanted, which makes
// no new name and writes no byte, so a full disk cannot refuse it; else written as
// write_program_file and place_signature write. A kept file put back is gone: a repeat (a second
// rollback, or one after a crash) finds the installed file right by its bytes. A target that runs
// is refused as write_program_file refuses it.
Status put_program_back(const std::filesystem::path& folder, std::string_view name,
                        std::span<const std::uint8_t> bytes, const std::filesystem::path& source,
                        const signature::PublisherCheck& check);
// Removes the kept copies of `name`, when there are any.
Status remove_kept_copies(const std::filesystem::path& folder, std::string_view name);

// Puts a file made by `make` into place as `to`: made under a temporary name beside it
// (".<name>.<nanoseconds>.new"; those an interrupted placement left go first), flushed, given
// `mode` and renamed over `to` in one step with its folder flushed, so a program that runs keeps
// its file and a crash leaves the old one or the new one.
Status put_file_into_place(const std::filesystem::path& to, mode_t mode,
                           const std::function<Status(const std::filesystem::path&)>& make);
// The program `from` copied into place as `to`, made runnable (0755).
Status copy_program_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` to `path` in place (created or truncated, flushed): something already there must
// pass the strict file check, and so must the file written. Used for staged copies, which are
// never run from where they are written.
Status write_file_checked(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// How a signature is written beside its program: in place through write_file_checked, as the
// update pass writes its staged copies, or as a new file and one replacing rename, as programs
// are put in place (in folders others may read).
enum class SignatureWrite { checked, renamed };

// Carries the detached signature beside `source` (read within kMaxSignatureSize, its failures
// in the publisher check's codes) to beside the program `target`, so that the program there
// passes its publisher check.
Status place_signature(const std::filesystem::path& source, const std::filesystem::path& target, SignatureWrite how);

// Whether the error or one of its causes says a file was in use or locked: an errno of
// access denied or a busy text file, or a Windows-style HRESULT 0x8007xxxx carrying
// access denied (5), sharing violation (32) or lock violation (33).
bool is_locked_file_error(const Error& error);

}  // namespace velmora::maintenance
