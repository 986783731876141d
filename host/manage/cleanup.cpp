/*
 * Finds and removes old files in temporary folders, the Trash and the package cache, with one walk
 * that serves both scanning and cleaning. Each walk starts from an opened root folder and carries
 * a Walker through the recursion, which holds the cutoff, the deadline, the mode and the running
 * counts. Items are inspected through descriptors and compared with the root's real path before
 * they are counted or removed. Trouble with a single item adds to the skipped count, while a root
 * that cannot be opened is an error. Times are in 100-nanosecond intervals, as in a Windows
 * FILETIME.
 */
#include "host/manage/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <set>

#include "engine/core/fd.hpp"
#include "engine/core/utf8.hpp"
#include "engine/paths/paths.hpp"
#include "host/inventory/fixed_disks.hpp"
#include "host/manage/services.hpp"
#include "platform/files/drives.hpp"
#include "platform/os/known_folders.hpp"

namespace velmora::manage {
namespace {

namespace fs = std::filesystem;

// The FILETIME value of the Unix epoch: filetime_of(0, 0) returns exactly this number.
constexpr std::uint64_t kEpochIntervals = 116444736000000000ULL;
// Trash items count by their deletion time: their own files are all old against this.
constexpr std::uint64_t kItemCutoffAhead = 31536000000000000ULL;
constexpr std::string_view kNotAvailable = "The folder is not available";

// State of one walk, passed by reference through each level, so the entry limit and the counts
// cover the whole tree and not a single folder. Once counts.partial is set, each level stops and
// returns. The aggregate is filled by position in this file, so the order of the fields matters.
struct Walker {
    std::string root_prefix;  // the lower-cased real path of the root and "/"
    std::uint64_t cutoff = 0;
    CleanupDeadline deadline;
    CleanMode mode = CleanMode::scan;
    CleanupCounts counts;
    std::uint64_t examined = 0;
    std::set<std::string, std::less<>> kept_at_root;  // names the walk leaves alone at depth 0
};

// The real path of an open descriptor, lower-cased; none when it cannot be read.
std::optional<std::string> final_path_lower(int fd) {
    // The kernel shows the path of an open descriptor as a link under /proc/self/fd. It tells
    // where the object is now, even if the name used to open it has since been given to something
    // else.
    std::error_code ec;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return std::nullopt;
    return utf8::lowered(target.string());
}

// The prefix ends in "/", so for the root /tmp/a the path /tmp/a/x matches and /tmp/ab does not. A
// path that cannot be read counts as outside.
bool inside(const Walker& w, int fd) {
    const auto path = final_path_lower(fd);
    return path && path->starts_with(w.root_prefix);
}

struct Times {
    std::uint64_t size = 0;
    std::uint32_t links = 0;
    std::optional<std::uint64_t> written;
    std::optional<std::uint64_t> created;  // the birth time where the file system keeps one, else the change time
    bool directory = false;
    bool regular = false;
    bool link = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// Works in two ways: a name with flags 0 describes what stands under that name, and an empty name
// with AT_EMPTY_PATH describes the open descriptor itself. A link is described as a link in the
// first case, not followed.
std::optional<Times> times_of(int dirfd, const char* name, int flags) {
    struct statx sx {};
    if (::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return std::nullopt;
    }
    Times t;
    t.size = sx.stx_size;
    t.links = sx.stx_nlink;
    t.written = filetime_of(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // The kernel reports in stx_mask whether it filled in the birth time; without that bit the
    // field holds no usable value.
    t.created = (sx.stx_mask & STATX_BTIME) != 0 ? filetime_of(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                                 : filetime_of(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
    t.directory = S_ISDIR(sx.stx_mode);
    t.regular = S_ISREG(sx.stx_mode);
    t.link = S_ISLNK(sx.stx_mode);
    t.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    t.inode = sx.stx_ino;
    return t;
}

// Both times must lie before the cutoff. A file unpacked today with a modification time from years
// ago has a recent creation time and is kept. A time that is missing, as for dates before 1970,
// also keeps the file.
bool is_old(const Times& t, std::uint64_t cutoff) {
    return t.written && t.created && *t.written < cutoff && *t.created < cutoff;
}

bool stop_now(Walker& w) {
    // The entry after the first kWalkEntries trips the limit. Either limit marks the result as
    // partial, and that mark is what ends the outer levels of the recursion.
    if (++w.examined > kWalkEntries || std::chrono::steady_clock::now() >= w.deadline) {
        w.counts.partial = true;
        return true;
    }
    return false;
}

// One file of a walk: counted, and in clean mode removed, when it is old, has one link and is
// still the file that was inspected.
void clean_file(Walker& w, int dirfd, const char* name) {
    // O_PATH gives a handle for inspection without opening the content, so no read permission is
    // needed and a pipe cannot block. The handle also keeps the inode from being reused while it
    // is compared below.
    const Fd fd(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        ++w.counts.skipped;
        return;
    }
    const auto t = times_of(fd.get(), "", AT_EMPTY_PATH);
    if (!t) {
        ++w.counts.skipped;
        return;
    }
    // Files that are too new, and things that are not regular files, are left without counting
    // them as skipped: nothing went wrong with them.
    if (!t->regular || !is_old(*t, w.cutoff)) return;
    // With a second hard link, removing this name would free no space, and the content still
    // belongs to another place.
    if (t->links != 1 || !inside(w, fd.get())) {
        ++w.counts.skipped;
        return;
    }
    if (w.mode == CleanMode::clean) {
        // Linux removes by name: the name must still be the file that was inspected.
        const auto now = times_of(dirfd, name, 0);
        if (!now || now->device != t->device || now->inode != t->inode || ::unlinkat(dirfd, name, 0) != 0) {
            ++w.counts.skipped;
            return;
        }
    }
    // Scan mode gets here by the same tests, so it reports what a clean run would try to remove.
    // The size is the one taken at the inspection.
    ++w.counts.files;
    w.counts.bytes += t->size;
}

void walk_folder(Walker& w, int dirfd, int depth) {
    // fdopendir takes over the descriptor and closedir closes it, so the stream gets a duplicate
    // and dirfd stays usable for the calls by name. A duplicate shares its read position with the
    // original, which is why the stream is rewound before the first read.
    const int listing = ::dup(dirfd);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0) ::close(listing);
        ++w.counts.skipped;
        return;
    }
    ::rewinddir(dir);
    while (true) {
        // readdir returns null both at the end and on an error. Clearing errno before each call is
        // what tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) ++w.counts.skipped;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (stop_now(w)) break;
        // Kept names apply directly under the root; the same name deeper down is treated like any
        // other.
        if (depth == 0 && w.kept_at_root.contains(name)) continue;
        const auto t = times_of(dirfd, entry->d_name, 0);
        if (!t) {
            ++w.counts.skipped;
            continue;
        }
        if (t->link) continue;
        if (t->regular) {
            clean_file(w, dirfd, entry->d_name);
            continue;
        }
        // Folders below kWalkDepth are not entered and are not counted as skipped. The limit also
        // bounds the recursion and the descriptors held open, since each level keeps its folder
        // and its listing open.
        if (!t->directory || depth + 1 > kWalkDepth) continue;
        const Fd sub(::openat(dirfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            ++w.counts.skipped;
            continue;
        }
        // The name was inspected before it was opened and may have changed in between, so the
        // type, times and location are taken again from the opened folder.
        const auto own = times_of(sub.get(), "", AT_EMPTY_PATH);
        if (!own || !own->directory || !inside(w, sub.get())) {
            ++w.counts.skipped;
            continue;
        }
        // The age has to be read before the descent: removing files inside a folder updates its
        // modification time, and an old folder would then look new and never be removed.
        const bool old = is_old(*own, w.cutoff);
        walk_folder(w, sub.get(), depth + 1);
        // A partial walk may have left files unseen, so the folder is not removed.
        if (w.counts.partial) break;
        // Removed only once empty; a failure leaves it.
        if (w.mode == CleanMode::clean && old) (void)::unlinkat(dirfd, entry->d_name, AT_REMOVEDIR);
    }
    ::closedir(dir);
}

// The open root and its real path travel together; the descriptor must stay open for as long as a
// walk uses it.
struct OpenedRoot {
    Fd fd;
    std::string prefix;
};

Result<OpenedRoot> open_root(const fs::path& folder) {
    // Counts the root as one component: /var/tmp has three and passes, /var has two and is
    // refused. This keeps a wrong setting from cleaning a whole top-level folder.
    std::size_t components = 0;
    for (auto it = folder.begin(); it != folder.end(); ++it) ++components;
    // A Linux root and two folder names stand for a drive, its root and two folder names.
    if (!folder.is_absolute() || components < 3) return fail(std::string(kNotAvailable));
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // errno is saved first because the lstat below may overwrite it. That lstat only picks the
        // message: a link or a non-folder gets its own text.
        const int error = errno;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))) {
            return fail("The folder is a link and is not cleaned");
        }
        return fail(std::string(kNotAvailable), Error::platform("open failed", error));
    }
    // The prefix comes from the opened descriptor and not from the given path, so links higher up
    // are already resolved, just as they are in the paths it is compared with.
    auto prefix = final_path_lower(fd.get());
    if (!prefix) return fail(std::string(kNotAvailable));
    if (!prefix->ends_with('/')) *prefix += '/';
    return OpenedRoot{std::move(fd), std::move(*prefix)};
}

// Fails only when the root cannot be opened. Problems further down show up in the skipped and
// partial counts of a successful result.
Result<CleanupCounts> clean_folder_keeping(const fs::path& folder, std::uint64_t cutoff, CleanupDeadline deadline,
                                           CleanMode mode, std::set<std::string, std::less<>> kept) {
    auto root = open_root(folder);
    if (!root) return fail(std::move(root.error()));
    Walker w{root->prefix, cutoff, deadline, mode, {}, 0, std::move(kept)};
    walk_folder(w, root->fd.get(), 0);
    return w.counts;
}

// The partial mark stays set once any part was cut short.
void add(CleanupCounts& into, const CleanupCounts& more) {
    into.files += more.files;
    into.bytes += more.bytes;
    into.skipped += more.skipped;
    into.partial = into.partial || more.partial;
}

std::optional<std::string> read_small_file(int dirfd, const char* name, std::size_t limit) {
    // O_NONBLOCK keeps the open from waiting when the name is a pipe with no writer; the type
    // check after it then rejects anything but a regular file.
    const Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // One byte more than the limit is asked for, so a file of exactly the limit is accepted and a
    // longer one is noticed without reading the rest.
    std::string out(limit + 1, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A record longer than the limit is passed over like an unreadable one.
    if (got > limit) return std::nullopt;
    out.resize(got);
    return out;
}

// One Trash folder ("files" and "info").
Result<CleanupCounts> clean_trash(const fs::path& trash, std::uint64_t cutoff, CleanupDeadline deadline,
                                  CleanMode mode) {
    CleanupCounts counts;
    const fs::path info = trash / "info";
    const fs::path files = trash / "files";
    struct stat st {};
    // A Trash without an info folder has nothing to clean, which is a normal result with zero
    // counts and not an error.
    if (::lstat(info.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return counts;
    const Fd info_fd(::open(info.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The stream owns the duplicate, while info_fd stays open for reading and removing records by
    // name.
    DIR* dir = info_fd ? ::fdopendir(::dup(info_fd.get())) : nullptr;
    if (dir == nullptr) {
        ++counts.skipped;
        return counts;
    }
    std::optional<OpenedRoot> files_root;
    // Adds 36,500 days to the current time, so the age test passes for any file with ordinary
    // times. The real cutoff was already applied to the deletion date in the record.
    const std::uint64_t item_cutoff = filetime_now() + kItemCutoffAhead;
    std::size_t looked = 0;
    Status failed;
    while (looked < kTrashEntries) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        ++looked;
        if (std::chrono::steady_clock::now() >= deadline) {
            counts.partial = true;
            break;
        }
        constexpr std::string_view kSuffix = ".trashinfo";
        // The record "report.pdf.trashinfo" stands for the item "report.pdf". A file called just
        // ".trashinfo" names no item and is passed over.
        if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
        const auto record = read_small_file(info_fd.get(), entry->d_name, kTrashRecordBytes);
        if (!record) continue;
        const auto deleted = trash_deletion_time(*record);
        // An item whose deletion date cannot be read is kept, as its age is unknown.
        if (!deleted || *deleted >= cutoff) continue;
        const std::string item = name.substr(0, name.size() - kSuffix.size());
        // Uses the current directory entry, so it must run before the next readdir call. In scan
        // mode it does nothing.
        const auto drop_record = [&] {
            if (mode == CleanMode::clean) (void)::unlinkat(info_fd.get(), entry->d_name, 0);
        };
        struct stat it {};
        if (::lstat((files / item).c_str(), &it) != 0) {
            // The record has no item left under files, so the record itself is the leftover. It
            // adds nothing to the counts.
            drop_record();
            continue;
        }
        if (S_ISLNK(it.st_mode)) {
            ++counts.skipped;
            continue;
        }
        if (S_ISDIR(it.st_mode)) {
            // A deleted folder is walked as a root of its own, which empties it but leaves the
            // folder itself for the rmdir below.
            auto inner = clean_folder(files / item, item_cutoff, deadline, mode);
            if (!inner) {
                failed = fail(std::move(inner.error()));
                break;
            }
            add(counts, *inner);
            // The item is incomplete, so both its folder and its record stay. The partial mark was
            // already added to the totals and stops the caller from going on to the next Trash
            // folder.
            if (inner->partial) {
                if (mode == CleanMode::clean) ++counts.skipped;
                break;
            }
            if (mode != CleanMode::clean) continue;
            // The record goes only after the folder is gone, since a remaining item needs it to be
            // restored. The walk passes over links without counting them, so a folder holding one
            // has zero skipped items and still fails at rmdir; that is counted here.
            if (inner->skipped > 0) {
                ++counts.skipped;
            } else if (::rmdir((files / item).c_str()) == 0) {
                drop_record();
            } else {
                ++counts.skipped;
            }
            continue;
        }
        // The files folder is opened at the first plain file and reused for later ones.
        if (!files_root) {
            auto opened = open_root(files);
            if (!opened) {
                failed = fail(std::move(opened.error()));
                break;
            }
            files_root = std::move(*opened);
        }
        // A fresh Walker per file makes its counts describe that one file: files == 1 below means
        // that it was really removed in clean mode, and the record may follow.
        Walker w{files_root->prefix, item_cutoff, deadline, mode, {}, 0, {}};
        clean_file(w, files_root->fd.get(), item.c_str());
        add(counts, w.counts);
        if (mode == CleanMode::clean && w.counts.files == 1) drop_record();
    }
    ::closedir(dir);
    // Errors leave the loop by break and are returned here, so the directory stream is closed on
    // those paths too.
    if (!failed) return fail(std::move(failed.error()));
    return counts;
}

std::string_view target_name(CleanupTarget target) {
    // The enum's value is the index into its JSON names, so the two lists must keep the same
    // order.
    return json_enum_names(std::type_identity<CleanupTarget>{})[static_cast<std::size_t>(target)];
}

}  // namespace

std::uint64_t filetime_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return kEpochIntervals + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

std::optional<std::uint64_t> filetime_of(std::int64_t seconds, std::uint32_t nanoseconds) {
    // A time before 1970 gives nothing, which is_old treats as not old. Otherwise 1 second and 500
    // nanoseconds add 10,000,005 intervals to the epoch value.
    if (seconds < 0) return std::nullopt;
    return kEpochIntervals + static_cast<std::uint64_t>(seconds) * 10'000'000ULL + nanoseconds / 100;
}

Result<CleanupCounts> clean_folder(const fs::path& folder, std::uint64_t cutoff, CleanupDeadline deadline,
                                   CleanMode mode) {
    return clean_folder_keeping(folder, cutoff, deadline, mode, {});
}

// A failed target becomes an entry with available set to false, so one bad folder does not spoil
// the report on the others. The skipped count is not part of the entry.
json::Value cleanup_entry_json(CleanupTarget target, const Result<CleanupCounts>& counts) {
    if (!counts) {
        return json::object({{"available", false}, {"error", counts.error().message()}, {"id", target_name(target)}});
    }
    return json::object({{"available", true},
                         {"bytes", counts->bytes},
                         {"files", counts->files},
                         {"id", target_name(target)},
                         {"partial", counts->partial}});
}

std::optional<std::uint64_t> trash_deletion_time(std::string_view record) {
    // "[Trash Info]", then "DeletionDate=YYYY-MM-DDThh:mm:ss" in local time.
    if (!record.starts_with("[Trash Info]")) return std::nullopt;
    // The line break at the start of the key makes it match at the beginning of a line and not
    // inside another value.
    constexpr std::string_view kKey = "\nDeletionDate=";
    const auto at = record.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    // For "2024-03-05T14:07:09" the separators are at 4, 7, 10, 13 and 16, and the numbers start
    // at 0, 5, 8, 11, 14 and 17. Anything after the 19 characters is ignored.
    const std::string_view value = record.substr(at + kKey.size(), 19);
    if (value.size() != 19 || value[4] != '-' || value[7] != '-' || value[10] != 'T' || value[13] != ':' ||
        value[16] != ':') {
        return std::nullopt;
    }
    // A character that is not a digit gives -1, which the range checks below turn into a refusal:
    // as a year it becomes -1901, as a month -2.
    const auto number = [&](std::size_t from, std::size_t length) -> int {
        int n = 0;
        for (std::size_t i = from; i < from + length; ++i) {
            if (value[i] < '0' || value[i] > '9') return -1;
            n = n * 10 + (value[i] - '0');
        }
        return n;
    };
    std::tm tm{};
    tm.tm_year = number(0, 4) - 1900;
    tm.tm_mon = number(5, 2) - 1;
    tm.tm_mday = number(8, 2);
    tm.tm_hour = number(11, 2);
    tm.tm_min = number(14, 2);
    tm.tm_sec = number(17, 2);
    // A negative value asks mktime to work out for itself whether daylight saving time applied on
    // that date.
    tm.tm_isdst = -1;
    // The year is stored minus 1900, so -1899 is the year 1 and the year 0 is refused. Second 60
    // is allowed for a leap second.
    if (tm.tm_year < -1899 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour < 0 ||
        tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    const std::time_t when = std::mktime(&tm);
    if (when == static_cast<std::time_t>(-1)) return std::nullopt;
    return filetime_of(when, 0);
}

// Gathers the places without testing that they exist; clean_trash treats a missing Trash as empty.
// A relative XDG_DATA_HOME is ignored and HOME is used instead. Fixed drives add a Trash folder
// named after the user's id at their mount point.
Result<UserCleanupPlaces> user_cleanup_places() {
    UserCleanupPlaces places;
    auto temp = paths::user_temp_folder();
    if (temp) places.temp = *temp;
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data != nullptr && fs::path(data).is_absolute()) {
        places.trash.push_back(fs::path(data) / "Trash");
    } else if (home != nullptr && fs::path(home).is_absolute()) {
        places.trash.push_back(fs::path(home) / ".local" / "share" / "Trash");
    }
    if (auto drives = platform::files::DriveMap::current()) {
        for (const platform::files::Drive& d : drives->drives()) {
            if (d.type != platform::files::DriveType::fixed) continue;
            places.trash.push_back(fs::path(d.mount_point) / (".Trash-" + std::to_string(::getuid())));
        }
    }
    // A missing temp folder alone is no failure: it is left empty, and clean_user_target reports
    // it as not available.
    if (!temp && places.trash.empty()) return fail(std::move(temp.error()));
    return places;
}

Result<CleanupCounts> clean_user_target(CleanupTarget target, std::uint64_t cutoff, CleanupDeadline deadline,
                                        CleanMode mode, const UserCleanupPlaces& places) {
    switch (target) {
        case CleanupTarget::user_temp:
            if (places.temp.empty()) return fail(std::string(kNotAvailable));
            return clean_folder(places.temp, cutoff, deadline, mode);
        case CleanupTarget::recycle_bin: {
            CleanupCounts counts;
            // The Trash folders share one deadline, so the first partial result ends the loop. An
            // error in one of them replaces the counts gathered so far.
            for (const fs::path& trash : places.trash) {
                auto one = clean_trash(trash, cutoff, deadline, mode);
                if (!one) return fail(std::move(one.error()));
                add(counts, *one);
                if (counts.partial) break;
            }
            return counts;
        }
        default: return fail("This cleanup runs in the service");
    }
}

// Both targets run against the same deadline, so a long scan of the temp folder leaves less time
// for the Trash.
json::Array scan_user_cleanup(std::uint64_t cutoff, CleanupDeadline deadline, const UserCleanupPlaces& places) {
    json::Array out;
    for (CleanupTarget t : {CleanupTarget::user_temp, CleanupTarget::recycle_bin}) {
        out.push_back(cleanup_entry_json(t, clean_user_target(t, cutoff, deadline, CleanMode::scan, places)));
    }
    return out;
}

MachineCleanupPlaces machine_cleanup_places() {
    MachineCleanupPlaces places;
    if (auto windows = os::known_folder_path(os::KnownFolder::windows)) places.windows_temp = *windows / "Temp";
    places.update_cache = "/var/cache/apt/archives";
    return places;
}

json::Value scan_cleanup(const MachineCleanupPlaces& places, const FixedDrives& drives) {
    const std::uint64_t cutoff = filetime_now() - kDayIntervals;
    // The 30 seconds cover both targets together.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    json::Array targets;
    targets.push_back(cleanup_entry_json(
        CleanupTarget::windows_temp, places.windows_temp.empty() ? Result<CleanupCounts>(fail(std::string(kNotAvailable)))
                                                                 : clean_folder(places.windows_temp, cutoff, deadline,
                                                                                CleanMode::scan)));
    // The kept names must match those in run_cleanup, or the scan would count files that a clean
    // run leaves in place.
    targets.push_back(cleanup_entry_json(
        CleanupTarget::update_cache,
        clean_folder_keeping(places.update_cache, cutoff, deadline, CleanMode::scan, {"lock", "partial"})));
    json::Array rows;
    // An empty function means that the real disks are asked; a caller can pass its own list
    // instead.
    for (const inventory::DiskInfo& d : drives ? drives() : inventory::fixed_disks()) {
        rows.push_back(json::object({{"drive", d.drive},
                                     {"freeBytes", d.free_bytes},
                                     {"label", d.label ? json::Value(*d.label) : json::Value()},
                                     {"totalBytes", d.total_bytes}}));
    }
    return json::object({{"drives", std::move(rows)}, {"targets", std::move(targets)}});
}

// Cleans one machine target. The temp folder is simply walked; the update cache needs more: take
// the lock, note the service's state, stop it if it runs, clean, and start it again.
Result<json::Value> run_cleanup(CleanupTarget target, const MachineCleanupPlaces& places,
                                platform::ServiceManager& services) {
    const std::uint64_t cutoff = filetime_now() - kDayIntervals;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    if (target == CleanupTarget::windows_temp) {
        if (places.windows_temp.empty()) return fail(std::string(kNotAvailable));
        auto counts = clean_folder(places.windows_temp, cutoff, deadline, CleanMode::clean);
        if (!counts) return fail(std::move(counts.error()));
        return cleanup_run_result(*counts, target);
    }
    if (target != CleanupTarget::update_cache) return fail("This cleanup runs as the signed-in user");

    auto service = open_service(services, places.update_service);
    if (!service) return fail(std::move(service.error()));
    // apt's own lock, held for the whole clean: nothing is removed while apt works.
    const fs::path lock_path = places.update_cache / "lock";
    const Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    // Start and length are zero, which covers the whole file. F_SETLK does not wait, so a lock
    // held elsewhere is reported as busy at once.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (!lock || ::fcntl(lock.get(), F_SETLK, &fl) != 0) {
        return fail("Windows Update is busy; try again later", Error::platform("apt's lock is held", errno));
    }
    auto entry = services.query_service(places.update_service);
    if (!entry) return fail(std::move(entry.error()));
    // A service that is still starting counts as running, so that it is running again afterwards.
    // One that was stopped is left stopped.
    const bool was_running =
        entry->state == platform::ServiceState::running || entry->state == platform::ServiceState::start_pending;
    if (was_running) {
        // A stop that failed may still have taken effect in part, so a start is attempted before
        // the error is returned.
        if (Status s = stop_service(*service); !s) {
            (void)start_service(*service);
            return fail("Windows Update is busy; try again later", std::move(s.error()));
        }
    }
    auto counts = clean_folder_keeping(places.update_cache, cutoff, deadline, CleanMode::clean, {"lock", "partial"});
    // The service is started before the cleaning result is looked at, so a failed clean does not
    // leave it stopped. When both go wrong, the cleaning error is the one returned.
    if (was_running) {
        Status started = start_service(*service);
        if (!counts) return fail(std::move(counts.error()));
        if (!started) return fail("The cache was cleaned but Windows Update did not start again", std::move(started.error()));
    }
    if (!counts) return fail(std::move(counts.error()));
    return cleanup_run_result(*counts, target);
}

}  // namespace velmora::manage
