#include "host/state/state_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "engine/core/fd.hpp"
#include "engine/secure_store/secure_store.hpp"

namespace velmora::state {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 15> kNames = {
    kIdentityFile,        kIdentityNextFile,      kIdentityLegacyFile,    kIdentityReplacedFile,
    kApprovedEnrollmentFile, kRmmEnrollmentFile,  kUpdateHoldFile,        kUpdateHealthFile,
    kUpdateJournalFile,   kUpdateLedgerFile,      kMaintenanceHealthFile, kMaintenanceJournalFile,
    kRelocationJournalFile, kSafeModeFile,        kPowerJobFile};

// Whether the path (following links) names something. Only a missing path or
// a missing folder on it makes a file absent; any other failure is an error,
// so a passing fault never reads as "no identity".
Result<bool> present(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail_errno("Could not read " + path.string());
}

secure_store::KeyStore& keys_of(const Services& services) { return *services.keys; }

bool is_known_name(std::string_view name) noexcept {
    bool known = is_lost_identity_name(name);
    for (auto n : kNames) known = known || n == name;
    return known;
}

// "<state file name>.<digits>.pending", the temporary file of a write: its number.
std::optional<std::string_view> pending_number(std::string_view name) noexcept {
    constexpr std::string_view suffix = ".pending";
    if (!name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    for (char c : name.substr(dot + 1))
        if (c < '0' || c > '9') return std::nullopt;
    if (!is_known_name(name.substr(0, dot))) return std::nullopt;
    return name.substr(dot + 1);
}

// A write holds a shared lock (an open file description's, which ends with the writer's process)
// on one byte of its folder, at the offset its temporary file's number names, from before the
// file is made until it is renamed or removed: a file whose byte nobody holds has no writer left.
// On a file system that takes no such locks neither the lock nor the question works.
// The offset, when the number is one.
std::optional<off_t> write_lock_offset(std::string_view number) noexcept {
    off_t offset = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), offset);
    if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return offset;
}

// Held for the write of `temporary`, numbered `offset`, in `folder`; none where the folder's file
// system takes no such locks at all (the lock's own error says so), as a sweep then cannot ask
// about them either and goes by age (below). Where locks are taken, a write that cannot hold it
// (the folder not opened again at the descriptor limit, the lock refused) must make nothing: any
// other process's sweep would take its file for a crash's and remove it mid-write.
Result<Fd> hold_write_lock(platform::StateFileSystem& files, const fs::path& folder, off_t offset,
                           const fs::path& temporary) {
    const std::string refused = "Could not hold the write lock of " + temporary.string();
    Fd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held) return fail_errno(refused);
    auto locked = files.lock_byte_shared(held.get(), offset);
    if (locked) return held;
    const int code = locked.error().code().value_or(0);
    // No locks here at all: the write goes on, and a sweep that cannot ask about its file leaves it
    // for a minute. Where another process can still ask, it may take the file for a crash's; the
    // write then fails on its rename, and the record it would replace stays.
    if (platform::locks_unsupported(code)) return Fd();
    return std::unexpected(Error::platform(refused, code));
}

// Reads `into.size()` bytes from `fd`, which must be all the file holds.
Status read_whole(int fd, std::span<std::uint8_t> into, const fs::path& path) {
    std::size_t got = 0;
    for (;;) {
        std::uint8_t past = 0;
        const bool full = got == into.size();
        const ssize_t n = full ? ::read(fd, &past, 1) : ::read(fd, into.data() + got, into.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("Could not read " + path.string());
        if (n == 0 && full) return {};
        if (n == 0 || full) return std::unexpected(Error::platform("Could not read " + path.string() + " whole", EIO));
        got += static_cast<std::size_t>(n);
    }
}

// Whether a writer still holds the lock of the temporary file numbered `offset`; none when that
// cannot be told.
std::optional<bool> write_in_progress(platform::StateFileSystem& files, int folder, std::optional<off_t> offset) {
    if (folder < 0 || !offset) return std::nullopt;
    const auto locked = files.byte_locked(folder, *offset);
    return locked ? std::optional<bool>(*locked) : std::nullopt;
}

// Taken when the program starts (a forked child counts from its fork): a temporary file from
// before then belongs to another process's write, which crashed unless it holds its lock. One
// made since may be this process's own write in progress, or the write of a process that takes no
// lock; it is left.
std::atomic<std::int64_t> g_process_started{std::chrono::system_clock::now().time_since_epoch().count()};
[[maybe_unused]] const int g_fork_handler = ::pthread_atfork(nullptr, nullptr, [] {
    g_process_started = std::chrono::system_clock::now().time_since_epoch().count();
});
// Where the writer's lock cannot be asked about: a minute is more than any write takes.
constexpr std::chrono::minutes kWriteInProgress{1};

}  // namespace

void remove_stale_pending_files(const HostStorage& storage) {
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(storage.dir.c_str()), ::closedir);
    if (!folder) return;
    const auto started =
        std::chrono::system_clock::time_point(std::chrono::system_clock::duration(g_process_started.load()));
    const auto unlocked_before = std::min(started, std::chrono::system_clock::now() - kWriteInProgress);
    while (const dirent* entry = ::readdir(folder.get())) {
        const auto number = pending_number(entry->d_name);
        if (!number) continue;
        const fs::path path = storage.dir / entry->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        const auto writing =
            write_in_progress(storage.services.file_system(), ::dirfd(folder.get()), write_lock_offset(*number));
        const bool crashed = writing ? !*writing && modified < started : modified < unlocked_before;
        if (!crashed || !verify_storage_security(path, false, false)) continue;
        (void)storage.services.file_system().remove_file(path);
    }
}

void wipe_string(std::string& s) noexcept {
    secure_wipe(s.data(), s.capacity());
    s.clear();
}

SecretJson::~SecretJson() {
    const std::string& s = writer_.str();
    secure_wipe(const_cast<char*>(s.data()), s.capacity());
}

bool is_lost_identity_name(std::string_view name) noexcept {
    constexpr std::string_view prefix = "identity-lost-";
    constexpr std::string_view suffix = ".dpapi";
    if (name.size() < 20 || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (middle.ends_with("-next")) middle.remove_suffix(5);
    else if (middle.ends_with("-legacy")) middle.remove_suffix(7);
    if (middle.empty() || middle.size() > 20) return false;
    for (char c : middle)
        if (c < '0' || c > '9') return false;
    return true;
}

Result<fs::path> state_file_path(const HostStorage& storage, std::string_view name) {
    if (!is_known_name(name)) return fail("Unknown Host state file");
    if (auto r = verify_storage_security(storage.dir, true, false); !r) return std::unexpected(r.error());
    return storage.dir / name;
}

Result<bool> state_file_exists(const HostStorage& storage, std::string_view name) {
    auto path = state_file_path(storage, name);
    if (!path) return std::unexpected(std::move(path.error()));
    return present(*path);
}

Status remove_state_file(const HostStorage& storage, std::string_view name) {
    auto path = state_file_path(storage, name);
    if (!path) return std::unexpected(std::move(path.error()));
    auto here = present(*path);
    if (!here) return std::unexpected(std::move(here.error()));
    if (!*here) return {};
    if (auto r = verify_storage_security(*path, false, false); !r) return r;
    return storage.services.file_system().remove_file(*path);
}

Result<bool> move_state_file(const HostStorage& storage, std::string_view from, std::string_view to) {
    auto source = state_file_path(storage, from);
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = state_file_path(storage, to);
    if (!target) return std::unexpected(std::move(target.error()));
    auto here = present(*source);
    if (!here) return std::unexpected(std::move(here.error()));
    if (!*here) return false;
    if (auto r = verify_storage_security(*source, false, false); !r) return std::unexpected(r.error());
    if (auto r = storage.services.file_system().move_no_replace(*source, *target); !r)
        return std::unexpected(r.error());
    return true;
}

void remove_file_and_empty_dir(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && verify_storage_security(path, false, false)) (void)::unlink(path.c_str());
    if (!path.has_parent_path()) return;
    const fs::path folder = path.parent_path();
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return;
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    if (empty) (void)::rmdir(folder.c_str());
}

Status replace_file(const Services& services, const fs::path& temporary, const fs::path& target) {
    return services.file_system().replace_file(temporary, target);
}

Result<std::optional<SecretBytes>> read_sealed_file(const Services& services, const fs::path& path) {
    auto here = present(path);
    if (!here) return std::unexpected(std::move(here.error()));
    if (!*here) return std::optional<SecretBytes>{};
    if (auto r = verify_storage_security(path, false, false); !r) return std::unexpected(r.error());
    // Size and bytes come from one descriptor: a rename that puts another record in place meanwhile
    // changes what the name leads to, never the file already open.
    const Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return fail_errno("Could not open " + path.string());
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail_errno("Could not read " + path.string());
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadFile) return fail("Host state exceeds size limit");
    std::vector<std::uint8_t> sealed(static_cast<std::size_t>(st.st_size));
    if (auto r = read_whole(file.get(), sealed, path); !r) return std::unexpected(std::move(r.error()));
    auto plain = secure_store::unprotect(keys_of(services), sealed);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return std::optional<SecretBytes>(std::move(*plain));
}

Status write_sealed_file(const Services& services, const fs::path& path, std::string& json, bool machine_scope) {
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe_string(s); }
    } wipe{json};
    auto here = present(path);
    if (!here) return std::unexpected(std::move(here.error()));
    if (*here) {
        if (auto r = verify_storage_security(path, false, false); !r) return r;
    }
    if (json.size() > kMaxWrittenJson) return fail("Host state exceeds size limit");
    auto sealed = secure_store::protect(
        keys_of(services), std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), machine_scope);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    const auto now = services.time().system_now();
    if (now < std::chrono::system_clock::time_point{}) return fail("The clock is set before 1970");
    // 100-nanosecond steps, as the folder's other writers stamp their files.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 100 * 100;
    const fs::path temporary = path.parent_path() / (path.filename().string() + "." + std::to_string(ns) + ".pending");
    // Held until the temporary file is renamed or removed, so that no sweep takes it for a crash's.
    const auto writing = hold_write_lock(services.file_system(), path.parent_path(), static_cast<off_t>(ns), temporary);
    if (!writing) return std::unexpected(writing.error());
    if (auto r = services.file_system().write_new_file(temporary, *sealed); !r) {
        // A name in use is another writer's file: this write fails and leaves it, and the target.
        // A write cut short (a full disk) leaves nothing: the next write makes a name of its own.
        if (r.error().code() != EEXIST) {
            struct stat st {};
            if (::lstat(temporary.c_str(), &st) == 0) (void)services.file_system().remove_file(temporary);
        }
        return r;
    }
    if (auto r = verify_storage_security(temporary, false, false); !r) return r;
    return replace_file(services, temporary, path);
}

Status write_state_record(const HostStorage& storage, std::string_view name, bool machine_scope,
                          const std::function<void(json::Writer&)>& serialize) {
    auto path = state_file_path(storage, name);
    if (!path) return std::unexpected(std::move(path.error()));
    SecretJson text;
    serialize(text.writer());
    std::string json = text.take();
    return write_sealed_file(storage.services, *path, json, machine_scope);
}

}  // namespace velmora::state
