/*
 * Reads, checks and replaces program files and the signatures beside them. Programs are read whole
 * under a size limit, and the checks run on the bytes that are handed back, not on a second read.
 * Replacing goes through a temporary file in the target's folder and a rename, and a leftover
 * temporary is cleared by the next attempt; write_file_checked alone writes in place.
 * keep_installed_copy, put_program_back and remove_kept_copies belong together: the first runs
 * before a replacement, the second undoes it, the third clears up.
 */
#include "host/maintenance/placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/core/fd.hpp"
#include "engine/core/internal_fault.hpp"
#include "engine/crash_report/write_file_synced.hpp"
#include "host/relocation/services.hpp"
#include "host/state/storage.hpp"
#include "platform/state_files/state_file_system.hpp"

namespace velmora::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kSharingViolation = 32;
constexpr std::uint32_t kLockViolation = 33;

Status remove_checked(const fs::path& path) {
    if (auto checked = state::verify_storage_security(path, false, true); !checked) return checked;
    // A file that vanishes after the check counts as deleted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno("Could not delete " + path.string());
    return {};
}

// A temporary file left by a crash: checked, then deleted.
Status remove_stale(const fs::path& temporary) {
    // lstat looks at the entry itself, so a symbolic link with a missing target is not mistaken
    // for an absent file.
    struct stat st {};
    if (::lstat(temporary.c_str(), &st) == 0) return remove_checked(temporary);
    if (errno != ENOENT) return fail_errno("Could not inspect " + temporary.string());
    return {};
}

// The rest of an open file, `size` reserved, never more than `limit` bytes: a file that grows
// while it is read is refused too.
Result<std::vector<std::uint8_t>> read_to_end(int fd, std::size_t size, std::uint64_t limit, const fs::path& path) {
    // `size` only avoids reallocation; the file's real end decides how much is read.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("Could not read " + path.string());
        if (n == 0) return bytes;
        // Tested before the bytes are added, so the buffer never exceeds the limit: with a limit
        // of 100 and 90 bytes held, a chunk of 20 is refused.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) return fail("Executable exceeds size limit");
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

// The program file at `path` after the storage check (strict or lenient), within the size limit.
Result<std::vector<std::uint8_t>> read_program_bytes(const fs::path& path, bool strict) {
    // The last argument asks for the lenient check, hence the negation.
    if (auto checked = state::verify_storage_security(path, false, !strict); !checked) return fail(checked.error());
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_errno("Could not open " + path.string());
    return read_open_program(fd.get(), path);
}

// A program that runs cannot be opened for writing (ETXTBSY); that is the sign
// that replacing it would swap it under its process.
Status probe_not_running(const fs::path& target) {
    // Opened without O_TRUNC and O_CREAT: the probe changes nothing in the file, and a missing
    // target is an error.
    Fd fd(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_errno("Could not replace " + target.string());
    return {};
}

}  // namespace

fs::path staged_file_path(const fs::path& folder, const os::InstallNames& names, std::size_t index, bool previous) {
    // Index 0 is the service program and 1 the status program, so index 1 without `previous` gives
    // the status program's name with ".next". A higher index is a mistake in the calling code, not
    // bad input.
    if (index > 1) internal_fault("program index above 1");
    std::string name(index == 0 ? names.service_program : names.status_program);
    name += previous ? ".previous" : ".next";
    return folder / name;
}

Result<std::vector<std::uint8_t>> read_update_executable(const fs::path& path, bool strict,
                                                         const std::optional<update::Artifact>& expected,
                                                         const signature::PublisherCheck& check) {
    // The order is storage check, size limit, publisher, then the declared artifact. Any failure
    // returns no bytes, so a caller cannot go on with a program that was only partly checked.
    auto bytes = read_program_bytes(path, strict);
    if (!bytes) return fail(std::move(bytes.error()));
    // The publisher check sees the very bytes that are returned.
    if (auto publisher = signature::verify_publisher_of(*bytes, path, check); !publisher) return fail(publisher.error());
    // The publisher check would also pass another program of the same publisher; the artifact pins
    // the bytes to the one that was declared.
    if (expected) {
        if (auto declared = update::verify_artifact(*bytes, *expected); !declared) return fail(declared.error());
    }
    return bytes;
}

// The caller keeps the descriptor and must close it. Its offset is moved to the start first, so an
// earlier read does not cut the result short, and it stands at the end afterwards.
Result<std::vector<std::uint8_t>> read_open_program(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_errno("Could not read " + path.string());
    if (static_cast<std::uint64_t>(st.st_size) > kMaxProgramFileSize) return fail("Executable exceeds size limit");
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail_errno("Could not read " + path.string());
    return read_to_end(fd, static_cast<std::size_t>(st.st_size), kMaxProgramFileSize, path);
}

Status remove_pending_copies(const fs::path& folder, std::string_view name) {
    const fs::path program = folder / name;
    // The suffix is added to the full name of each file, matching the temporaries that
    // write_program_file and place_signature create.
    for (fs::path temporary : {program, signature::signature_path(program)}) {
        temporary += kPendingSuffix;
        if (auto removed = remove_stale(temporary); !removed) return removed;
    }
    return {};
}

fs::path kept_copy_path(const fs::path& program) {
    fs::path kept = program;
    kept += kKeptSuffix;
    return kept;
}

// Keeps the installed program and its signature under second names. Both must exist, or the call
// fails.
Status keep_installed_copy(const fs::path& folder, std::string_view name) {
    const fs::path program = folder / name;
    const fs::path kept = kept_copy_path(program);
    for (const auto& [from, to] : {std::pair{program, kept},
                                   std::pair{signature::signature_path(program), signature::signature_path(kept)}}) {
        // link does not overwrite, so a kept copy from an earlier run has to go first.
        if (auto removed = remove_stale(to); !removed) return removed;
        // A hard link copies no bytes. It goes on naming the old file after a rename has put
        // another one under `from`; a write in place would change both names at once.
        if (::link(from.c_str(), to.c_str()) != 0) return fail_errno("Could not keep " + from.string());
    }
    // Flushes the folder, so that the kept names survive a power loss before the replacement
    // begins.
    return crash_report::sync_folder_of(program);
}

// Restores the program whose contents are `bytes`, together with a signature that fits it. It
// first looks at what is already right, so a call repeated after an interruption does only the
// remaining work.
Status put_program_back(const fs::path& folder, std::string_view name, std::span<const std::uint8_t> bytes,
                        const fs::path& source, const signature::PublisherCheck& check) {
    const fs::path program = folder / name;
    const fs::path kept = kept_copy_path(program);
    if (auto checked = state::verify_storage_security(program, false, true); !checked) return checked;
    // Compares whole contents; a file that is missing or unreadable simply does not hold them.
    const auto holds = [&](const fs::path& path) {
        auto read = read_program_bytes(path, false);
        return read && std::ranges::equal(*read, bytes);
    };
    const bool program_back = holds(program);
    // The installed signature is tested against the wanted bytes, not those on disk, so it can be
    // found right while the program is still wrong.
    const bool signature_back = static_cast<bool>(signature::verify_publisher_of(bytes, program, check));
    // Comes before the probe, so a program that is already restored may be running.
    if (program_back && signature_back) return {};
    // A rename would succeed even over a running program, so this has to be asked for explicitly.
    if (auto free = probe_not_running(program); !free) return free;
    auto& files = platform::posix_state_file_system();
    const auto rename_back = [&](const fs::path& from, const fs::path& to) -> Status {
        auto moved = files.replace_file(from, to);
        if (!moved) return fail("Could not put back " + to.string(), std::move(moved.error()));
        return {};
    };
    if (!program_back) {
        // The kept copy is used only if it holds exactly the wanted bytes; otherwise they are
        // written anew. Moving it uses up the kept name.
        if (holds(kept)) {
            if (auto moved = rename_back(kept, program); !moved) return moved;
        } else if (auto written = write_program_file(folder, name, bytes); !written) {
            return written;
        }
    }
    if (signature_back) return {};
    // The kept signature is judged by the bytes it must check, also once the kept program is back.
    if (signature::verify_publisher_of(bytes, kept, check))
        return rename_back(signature::signature_path(kept), signature::signature_path(program));
    // Last resort when neither the installed nor the kept signature fits: the one beside `source`
    // is copied.
    return place_signature(source, program, SignatureWrite::renamed);
}

Status remove_kept_copies(const fs::path& folder, std::string_view name) {
    const fs::path kept = kept_copy_path(folder / name);
    // Copies that are already gone count as removed, so this can be repeated.
    if (auto removed = remove_stale(kept); !removed) return removed;
    return remove_stale(signature::signature_path(kept));
}

// `make` must create the file at the path it is given; flushing, mode and rename happen here. The
// temporary lies in the target's folder because a rename works only within one file system.
Status put_file_into_place(const fs::path& to, mode_t mode, const std::function<Status(const fs::path&)>& make) {
    const fs::path folder = to.parent_path();
    const std::string prefix = "." + to.filename().string() + ".";
    std::error_code ec;
    // Clears what earlier crashes left: for a target "tool", regular files named like
    // ".tool.123.new". This would also take the temporary of a call still at work, so two calls
    // for the same target must not overlap. Errors are ignored, as a leftover does not hinder the
    // new file.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        std::error_code type_ec;
        if (name.starts_with(prefix) && name.ends_with(".new") && e.symlink_status(type_ec).type() == fs::file_type::regular)
            (void)::unlink(e.path().c_str());
    }
    auto nanos = relocation::unix_nanos_text();
    if (!nanos) return fail(nanos.error());
    const fs::path temporary = folder / (prefix + *nanos + ".new");
    if (auto made = make(temporary); !made) {
        fs::remove(temporary, ec);
        return made;
    }
    Status placed;
    {
        // Contents and mode are set before the rename, so the target's name never shows a file
        // with the wrong mode or with data not yet flushed.
        const Fd copy(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!copy || ::fsync(copy.get()) != 0 || ::fchmod(copy.get(), mode) != 0)
            placed = fail_errno("Could not put " + to.string() + " in place");
    }
    if (placed) placed = crash_report::rename_synced(temporary, to);
    if (!placed) {
        fs::remove(temporary, ec);
        // The system's error code is carried on for the caller; EIO stands in when the failure has
        // none.
        return fail(Error::platform("Could not put " + to.string() + " in place", placed.error().code().value_or(EIO)));
    }
    return {};
}

Status copy_program_into_place(const fs::path& from, const fs::path& to) {
    return put_file_into_place(to, 0755, [&](const fs::path& temporary) -> Status {
        std::error_code ec;
        if (!fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec))
            return fail(Error::platform("Could not copy " + from.string() + " to " + to.parent_path().string(), ec.value()));
        return {};
    });
}

// Replaces an existing program; a missing target fails at the probe. Until the rename the old
// program stays untouched.
Status write_program_file(const fs::path& folder, std::string_view name, std::span<const std::uint8_t> bytes) {
    const fs::path target = folder / name;
    if (auto checked = state::verify_storage_security(target, false, true); !checked) return checked;
    fs::path temporary = target;
    temporary += kPendingSuffix;
    if (auto removed = remove_stale(temporary); !removed) return removed;
    // Not runnable by others until it is in place: a copy a crash leaves is no program to start.
    if (auto written = platform::write_new_file_with_mode(temporary, bytes, 0600); !written) {
        (void)remove_checked(temporary);
        return written;
    }
    if (auto checked = state::verify_storage_security(temporary, false, true); !checked) return checked;
    // Probed after the slow write, close to the rename. Only when the target is free does the
    // temporary become executable and take its name.
    auto moved = probe_not_running(target);
    if (moved && ::chmod(temporary.c_str(), 0755) != 0) moved = fail_errno("Could not set the mode of " + temporary.string());
    if (moved) moved = platform::posix_state_file_system().replace_file(temporary, target);
    if (!moved) {
        // If the temporary cannot be removed either, that error is returned in place of the first.
        if (auto removed = remove_checked(temporary); !removed) return removed;
        return moved;
    }
    return {};
}

// Overwrites in place, so a crash can leave the file cut short. For staged Maintenance programs
// place_maintenance_copy catches that by hash and size when it reads them back.
Status write_file_checked(const fs::path& path, std::span<const std::uint8_t> bytes) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (auto checked = state::verify_storage_security(path, false, false); !checked) return checked;
    } else if (errno != ENOENT) {
        return fail_errno("Could not inspect " + path.string());
    }
    // The mode 0600 applies only to a file created here; an existing one keeps its own, which the
    // strict check above has already judged.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail_errno("Could not write " + path.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("Could not write " + path.string());
        // Without this a write that returns 0 would repeat forever.
        if (n == 0) return fail("Could not write " + path.string() + ": the write made no progress");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail_errno("Could not flush " + path.string());
    // Released before closing, so the descriptor is closed once and an error reported by close is
    // not lost.
    if (::close(fd.release()) != 0) return fail_errno("Could not close " + path.string());
    // Checked again because a file that did not exist before has not been judged yet.
    return state::verify_storage_security(path, false, false);
}

// `source` and `target` are the paths of programs; the signature paths follow from them.
Status place_signature(const fs::path& source, const fs::path& target, SignatureWrite how) {
    auto bytes = signature::read_signature_file(source, kMaxSignatureSize);
    if (!bytes) return fail(std::move(bytes.error()));
    const fs::path to = signature::signature_path(target);
    if (how == SignatureWrite::checked) return write_file_checked(to, *bytes);
    // The renamed form lets a reader find either the old signature or the whole new one.
    fs::path temporary = to;
    temporary += kPendingSuffix;
    if (auto removed = remove_stale(temporary); !removed) return removed;
    auto& files = platform::posix_state_file_system();
    if (auto written = files.write_new_file(temporary, *bytes); !written) return written;
    if (auto moved = files.replace_file(temporary, to); !moved) {
        (void)files.remove_file(temporary);
        return moved;
    }
    return {};
}

// Searches the error and all its causes, as the code may sit below several layers of context.
// Entries without a code are passed over.
bool is_locked_file_error(const Error& error) {
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
        const auto code = e->code();
        if (!code) continue;
        if (*code == EACCES || *code == EPERM || *code == ETXTBSY) return true;
        // A Windows-style HRESULT, negative as an int: the Win32 facility with the failure bit.
        const auto hresult = static_cast<std::uint32_t>(*code);
        // For example 0x80070020 has the upper half 0x8007 and the lower half 32, a sharing
        // violation, so it matches; 0x80070002 gives 2 and does not. A plain 5 has no such upper
        // half and is not read as access denied.
        if ((hresult & 0xFFFF0000u) == 0x80070000u) {
            const std::uint32_t win32 = hresult & 0xFFFFu;
            if (win32 == kAccessDenied || win32 == kSharingViolation || win32 == kLockViolation) return true;
        }
    }
    return false;
}

}  // namespace velmora::maintenance
