/*
 * Lets one Viewer per folder hold a file lock and passes a later Viewer's link to the holder
 * through files. A later process finds the lock taken, writes a file into the shared folder and
 * waits for it to vanish, which is the only answer it gets. The holder lists the folder, claims
 * each file by renaming it and returns the contents as entries. File extensions carry the state:
 * ".pending" while being written, ".launch" or ".show" when ready, ".taken" once claimed. The
 * folder must exist before the lock is tried, because the lock file lives in it.
 */
#include "desktop/launch/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "engine/core/fd.hpp"
#include "engine/core/utf8.hpp"
#include "engine/crash_report/write_file_synced.hpp"
#include "engine/paths/paths.hpp"

namespace velmora::desktop::launch {
namespace {

// The lock stays open until the process ends; the kernel then frees it for the next Viewer.
Fd& held_lock() {
    static Fd fd;
    return fd;
}

// Joins process id and wall-clock nanoseconds, so that processes running side by side, and later
// calls of one process, get different names. Process 412 at 1700000000 s and 5 ns gives
// "412-1700000000000000005".
std::string entry_name() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // A clock set before 1970 has negative seconds, which would wrap to a huge unsigned number; it
    // counts as 0 instead.
    const std::uint64_t ns =
        ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
    return std::to_string(::getpid()) + "-" + std::to_string(ns);
}

}  // namespace

std::optional<std::filesystem::path> launch_inbox_dir() {
    auto base = paths::local_app_data();
    // An empty base would make the result a relative path, and the inbox would then depend on the
    // working directory.
    if (!base || base->empty()) return std::nullopt;
    return *base / "launch-inbox";
}

// flock belongs to the open file description, not to the process. A second call for the same
// folder opens its own description and so answers held_elsewhere even in the process that already
// holds the lock.
LockResult lock_viewer_instance(const std::filesystem::path& folder) {
    Fd fd(::open((folder / "viewer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return LockResult::failed;
    // LOCK_NB makes the call return at once. EWOULDBLOCK alone means that another holder exists;
    // other errors say nothing about one and count as failed.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? LockResult::held_elsewhere : LockResult::failed;
    }
    // Moving the descriptor into the static keeps it open. Left in the local it would be closed on
    // return, and the lock would go with it.
    if (!held_lock()) held_lock() = std::move(fd);
    return LockResult::acquired;
}

bool holds_viewer_lock() { return static_cast<bool>(held_lock()); }

Result<std::filesystem::path> hand_over(const std::filesystem::path& folder, const std::optional<std::string>& link) {
    const std::string name = entry_name();
    const std::filesystem::path pending = folder / (name + ".pending");
    // A link of 2049 bytes is dropped and the file becomes a ".show", so the running Viewer still
    // comes forward. An empty link counts as a link and gives a ".launch" of zero bytes.
    const bool with_link = link && link->size() <= kMaxLaunchLink;
    // Owner-only and new: a sign-in link is for this user's Viewer alone.
    const std::string_view text = with_link ? std::string_view(*link) : std::string_view();
    if (!crash_report::write_new_file_synced(
            pending, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
        std::error_code ignored;
        std::filesystem::remove(pending, ignored);
        return fail("Could not write the launch hand-off file");
    }
    // The reader ignores ".pending", so the rename publishes the file in one step and a
    // half-written link is not picked up.
    const std::filesystem::path renamed = folder / (name + (with_link ? ".launch" : ".show"));
    std::error_code ec;
    std::filesystem::rename(pending, renamed, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(pending, ignored);
        return fail(Error::platform("Could not rename the launch hand-off file: " + ec.message(), ec.value()));
    }
    return renamed;
}

std::vector<InboxEntry> take_inbox_entries(const std::filesystem::path& folder) {
    std::vector<InboxEntry> out;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // The names are gathered before any file is touched, because the loop below renames and
    // deletes in this same folder. A listing error ends the gathering, and what was found until
    // then is still handled.
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& path : files) {
        const std::string ext = path.extension().string();
        if (ext == ".pending" || ext == ".taken") {
            std::error_code e;
            const auto written = std::filesystem::last_write_time(path, e);
            // A young ".pending" may still be in its writer's hands, so only files past 60 seconds
            // go. Renaming keeps the write time, so the age of a ".taken" file also counts from
            // when it was written.
            if (!e && now - written > std::chrono::seconds(60)) std::filesystem::remove(path, e);
            continue;
        }
        if (ext != ".launch" && ext != ".show") continue;
        std::filesystem::path taken = path;
        taken.replace_extension(".taken");
        std::error_code e;
        // The rename is the claim: either it succeeds here or the writer's removal came first, so
        // a link is not both opened by this Viewer and kept by its writer.
        std::filesystem::rename(path, taken, e);
        if (e) continue;  // its writer took it back meanwhile
        InboxEntry entry;
        entry.show_only = ext == ".show";
        if (!entry.show_only) {
            // Read straight into wiped storage: no stream buffer keeps a copy of the link.
            SecretBytes buffer(kMaxLaunchLink + 1);
            std::size_t got = 0;
            // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the
            // open from waiting on a pipe.
            Fd fd(::open(taken.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            while (fd && got < buffer.size()) {
                const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            std::size_t scalars = 0;
            // The buffer has room for one byte more than the limit, so a file that is too long
            // shows itself: 2049 bytes read fails here, 2048 passes.
            const bool text = fd && got <= kMaxLaunchLink && utf8::count(buffer.view().substr(0, got), scalars);
            if (text) entry.link = SecretBytes(buffer.view().substr(0, got));
            std::filesystem::remove(taken, e);
            if (text) out.push_back(std::move(entry));
            continue;
        }
        std::filesystem::remove(taken, e);
        out.push_back(std::move(entry));
    }
    return out;
}

bool hand_off_to_running_viewer(const std::optional<std::string>& link, const HandOffTiming& timing) {
    const auto folder = launch_inbox_dir();
    if (!folder) return false;
    std::error_code ec;
    paths::create_private_folders(*folder, ec);
    if (ec) return false;
    // With the lock acquired this process is the Viewer, and with a failure it starts without the
    // lock; in both cases there is nobody to hand over to.
    if (lock_viewer_instance(*folder) != LockResult::held_elsewhere) return false;
    auto file = hand_over(*folder, link);
    if (!file) return false;
    const auto deadline = std::chrono::steady_clock::now() + timing.wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!std::filesystem::exists(*file, ec)) return true;
        std::this_thread::sleep_for(timing.poll);
    }
    // The running Viewer did not answer: take the file back. When that fails, it took it after all.
    if (!std::filesystem::remove(*file, ec) || ec) return true;
    // The link is back with this process, which will open its own window. It first tries for the
    // lock, by default every 250 ms for up to 10 seconds, in case the other Viewer is just ending.
    // The answer is false either way; holds_viewer_lock() tells whether the lock was won.
    const auto relock_deadline = std::chrono::steady_clock::now() + timing.relock_for;
    while (std::chrono::steady_clock::now() < relock_deadline) {
        if (lock_viewer_instance(*folder) == LockResult::acquired) break;
        std::this_thread::sleep_for(timing.relock_every);
    }
    return false;
}

}  // namespace velmora::desktop::launch
