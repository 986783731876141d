#include "platform/registry/store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "engine/core/fd.hpp"
#include "engine/core/utf8.hpp"
#include "engine/paths/paths.hpp"
#include "platform/files/held_directory.hpp"
#include "platform/os/account.hpp"

namespace velmora::registry {
namespace {

std::vector<std::string> split(std::string_view subkey) {
    std::vector<std::string> out;
    if (subkey.empty()) return out;
    for (;;) {
        const std::size_t cut = subkey.find('\\');
        out.emplace_back(subkey.substr(0, cut));
        if (cut == std::string_view::npos) break;
        subkey = subkey.substr(cut + 1);
    }
    return out;
}

std::size_t utf16_units(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < s.size();) {
        const char32_t c = utf8::next(s, at);
        n += c != utf8::kIllFormed && c > 0xFFFF ? 2 : 1;
    }
    return n;
}

// The 32-bit view of HKLM\SOFTWARE\X is HKLM\SOFTWARE\WOW6432Node\X.
void apply_view(std::vector<std::string>& path, std::uint32_t access) {
    if ((access & kWow64_32Key) == 0 || path.empty() || !same_name(path[0], "SOFTWARE")) return;
    if (path.size() >= 2 && same_name(path[1], "WOW6432Node")) return;
    path.insert(path.begin() + 1, "WOW6432Node");
}

bool writes(std::uint32_t access) { return (access & (kSetValue | kCreateSubKey | 0x00010000u | 0x00040000u | 0x00080000u)) != 0; }

std::uint32_t errno_status(int code) {
    switch (code) {
        case ENOENT:
        case ENOTDIR: return kFileNotFound;
        case EACCES:
        case EPERM:
        case ELOOP:
        case ENXIO: return kAccessDenied;  // ENXIO: a socket, or a device with nothing behind it
        default: return kCannotWrite;
    }
}

}  // namespace

// The hives a snapshot store has read, by file, with the status of that read.
struct Store::Snapshots {
    struct Read {
        std::uint32_t status = kSuccess;
        std::shared_ptr<const Node> hive;
    };
    std::mutex lock;
    std::map<std::filesystem::path, Read> hives;
};

struct Store::Target {
    Key::Kind kind = Key::Kind::none;
    std::uint32_t uid = 0;
    std::vector<std::string> path;
    std::filesystem::path file;
};

Locations default_locations() {
    Locations l;
    l.machine = paths::system_config() / "registry";
    l.user = [](std::uint32_t uid) -> Result<std::filesystem::path> {
        if (uid == ::geteuid()) {
            auto dir = paths::local_app_data();
            if (!dir) return std::unexpected(std::move(dir.error()));
            return *dir / "registry";
        }
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
            pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
            return std::unexpected(Error::platform("The account has no home folder", ENOENT));
        }
        return std::filesystem::path(pw.pw_dir) / ".local/share/velmora/registry";
    };
    l.user_volatile = [](std::uint32_t uid) -> Result<std::filesystem::path> {
        std::filesystem::path run;
        const char* own = std::getenv("XDG_RUNTIME_DIR");
        if (uid == ::geteuid() && own != nullptr && own[0] == '/') run = own;
        else run = "/run/user/" + std::to_string(uid);
        return run / "velmora-registry" / "registry";
    };
    return l;
}

Store::Store(Locations locations) : locations_(std::move(locations)) {}

Store Store::snapshot() const {
    Store s(locations_);
    s.snapshots_ = std::make_shared<Snapshots>();
    return s;
}

Key Store::predefined(Predefined root) {
    Key k;
    switch (root) {
        case Predefined::local_machine: k.kind_ = Key::Kind::machine; break;
        case Predefined::users: k.kind_ = Key::Kind::users; break;
        case Predefined::classes_root:
            k.kind_ = Key::Kind::machine;
            k.path_ = {"SOFTWARE", "Classes"};
            break;
        case Predefined::current_user:
            k.kind_ = Key::Kind::user;
            k.uid_ = ::geteuid();
            break;
    }
    k.access_ = kRead;
    return k;
}

std::optional<std::uint32_t> uid_of_sid(std::string_view sid) {
    if (sid == "S-1-5-18") return 0u;
    const std::size_t dash = sid.rfind('-');
    if (dash == std::string_view::npos || dash + 1 >= sid.size() || sid.size() - dash > 11) return std::nullopt;
    std::uint64_t uid = 0;
    for (char c : sid.substr(dash + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (uid == 0 || uid > 0xFFFFFFFEu) return std::nullopt;
    if (os::account_sid(static_cast<std::uint32_t>(uid)) != sid) return std::nullopt;
    return static_cast<std::uint32_t>(uid);
}

std::uint32_t Store::resolve(const Key& parent, std::string_view subkey, std::uint32_t access, Target& out) const {
    if (!parent.is_open()) return kInvalidHandle;
    out.kind = parent.kind_;
    out.uid = parent.uid_;
    out.path = parent.path_;
    for (std::string& name : split(subkey)) {
        if (name.empty() || utf16_units(name) > 255) return kInvalidParameter;
        out.path.push_back(std::move(name));
    }
    if (out.kind == Key::Kind::users) {
        // HKU itself holds only the accounts' hives, each under its SID.
        if (out.path.empty()) return kSuccess;
        auto uid = uid_of_sid(out.path.front());
        if (!uid) return kFileNotFound;
        out.kind = Key::Kind::user;
        out.uid = *uid;
        out.path.erase(out.path.begin());
    }
    if (out.kind == Key::Kind::machine) {
        apply_view(out.path, access);
        out.file = locations_.machine;
    } else {
        auto file = out.kind == Key::Kind::user_volatile ? locations_.user_volatile(out.uid) : locations_.user(out.uid);
        if (!file) return kFileNotFound;
        out.file = *file;
    }
    if (writes(access)) {
        const uid_t me = ::geteuid();
        if (me != 0 && (out.kind == Key::Kind::machine || out.uid != me)) return kAccessDenied;
    }
    return kSuccess;
}

namespace {

// The hive's folder, held. The machine's (root's folders) and this account's own are opened by
// their paths (made first when `create`); another account's is walked from "/" without following
// a link and with every folder of it that account's own, so nothing the account planted can send
// this process elsewhere (root acting for a user must never change what the user points it at).
// Nothing: the folder does not exist.
Result<std::optional<Fd>> hive_folder(bool machine, uid_t owner, const std::filesystem::path& file, bool create) {
    const std::filesystem::path folder = file.parent_path();
    if (!machine && owner != ::geteuid()) {
        auto held = platform::files::HeldDirectory::open_for_account(folder.string(), owner, create);
        if (!held) {
            if (held.error().code() == ENOENT) return std::optional<Fd>();
            return fail(std::move(held.error()));
        }
        return std::optional<Fd>(Fd(::fcntl(held->fd(), F_DUPFD_CLOEXEC, 0)));
    }
    if (create) {
        std::error_code ec;
        if (machine) {
            std::filesystem::create_directories(folder, ec);
            if (!ec) std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
        } else {
            paths::create_private_folders(folder, ec);
        }
        if (ec) return fail(Error::platform("Cannot create " + folder.string(), ec.value()));
    }
    Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<Fd>();
        return fail(Error::platform("Cannot open " + folder.string(), errno));
    }
    return std::optional<Fd>(std::move(fd));
}

std::uint32_t error_status(const Error& e) { return errno_status(e.code().value_or(EACCES)); }

// How large a hive of `owner` is read, and so may be written: another account's hive costs that
// account nothing when the file is sparse, so it is held to the smaller bound.
std::size_t hive_size_limit(uid_t owner) {
    return owner == 0 || owner == ::geteuid() ? kTrustedHiveLimit : kHiveSizeLimit;
}

// Reads the hive file `name` in the held folder: a missing file is an empty hive; one that is a
// link, not a plain file, owned by another account than the hive's or writable by others is
// refused. The open does not wait: a pipe in the file's place is refused at once, as is anything
// but a plain file. A hive larger than its owner's bound is refused unread.
std::uint32_t read_hive_file(int folder, const std::string& name, uid_t owner, std::shared_ptr<const Node>& hive) {
    Fd f(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (f.get() < 0) {
        if (errno == ENOENT) {
            hive = std::make_shared<const Node>();
            return kSuccess;
        }
        return errno_status(errno);
    }
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kAccessDenied;
    if (st.st_uid != owner || (st.st_mode & 0022) != 0) return kAccessDenied;
    if (static_cast<std::size_t>(st.st_size) > hive_size_limit(owner)) return kBadDatabase;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(f.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return kBadDatabase;
        got += static_cast<std::size_t>(n);
    }
    auto root = read_hive(bytes);
    if (!root) return kBadDatabase;
    hive = std::make_shared<const Node>(std::move(*root));
    return kSuccess;
}

}  // namespace

std::uint32_t Store::load(const Target& t, std::shared_ptr<const Node>& hive) const {
    if (t.kind == Key::Kind::users) {
        hive = std::make_shared<const Node>();
        return kSuccess;
    }
    if (snapshots_) {
        std::lock_guard lock(snapshots_->lock);
        if (auto it = snapshots_->hives.find(t.file); it != snapshots_->hives.end()) {
            hive = it->second.hive;
            return it->second.status;
        }
    }
    const std::uint32_t status = [&] {
        const bool machine = t.kind == Key::Kind::machine;
        const uid_t owner = machine ? 0 : t.uid;
        auto folder = hive_folder(machine, owner, t.file, false);
        if (!folder) return error_status(folder.error());
        if (!*folder) {
            hive = std::make_shared<const Node>();
            return kSuccess;
        }
        return read_hive_file((*folder)->get(), t.file.filename().string(), owner, hive);
    }();
    if (snapshots_) {
        std::lock_guard lock(snapshots_->lock);
        snapshots_->hives.try_emplace(t.file, Snapshots::Read{status, hive});
    }
    return status;
}

// Edits the hive under its lock: reads the newest file, edits it and puts the
// whole new file in place of the old one, all in the held folder. Only files
// made here are given to the hive's account; an existing lock of another
// account is refused, never taken over.
std::uint32_t Store::change(const Target& t, const std::function<std::uint32_t(Node&)>& edit,
                            std::shared_ptr<const Node>& hive) const {
    if (t.kind == Key::Kind::users) return kAccessDenied;
    const bool machine = t.kind == Key::Kind::machine;
    const uid_t owner = machine ? 0 : t.uid;
    const mode_t mode = machine ? 0644 : 0600;
    auto held = hive_folder(machine, owner, t.file, true);
    if (!held) return error_status(held.error());
    if (!*held) return kFileNotFound;
    const int folder = (*held)->get();
    const std::string name = t.file.filename().string();

    const std::string lock_name = name + ".lock";
    Fd lock(::openat(folder, lock_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    const bool made = lock.get() >= 0;
    if (!made && errno == EEXIST)
        lock = Fd(::openat(folder, lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (lock.get() < 0) return errno_status(errno);
    struct stat ls {};
    if (::fstat(lock.get(), &ls) != 0 || !S_ISREG(ls.st_mode)) return kAccessDenied;
    if (ls.st_uid != owner && (!made || ::fchown(lock.get(), owner, static_cast<gid_t>(-1)) != 0)) return kAccessDenied;
    if (owner == ::geteuid()) {
        while (::flock(lock.get(), LOCK_EX) != 0)
            if (errno != EINTR) return kCannotWrite;
    } else {
        // Another account's lock is that account's to hold for as long as it likes: a short
        // wait for it, then the hive is in use.
        const auto deadline = std::chrono::steady_clock::now() + kForeignLockWait;
        while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return kCannotWrite;
            if (std::chrono::steady_clock::now() >= deadline) return kBusy;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::shared_ptr<const Node> current;
    if (std::uint32_t s = read_hive_file(folder, name, owner, current); s != kSuccess) return s;
    Node edited = *current;
    if (std::uint32_t s = edit(edited); s != kSuccess) return s;

    static std::atomic<unsigned> counter{0};
    const std::string temp =
        name + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    const std::string bytes = write_hive(edited);
    // No hive grows past the size it is read to; one that is larger already (written before) may
    // still shrink.
    const std::size_t limit = hive_size_limit(owner);
    if (bytes.size() > limit && bytes.size() > write_hive(*current).size()) return kCannotWrite;
    {
        Fd out(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.get() < 0) return errno_status(errno);
        bool ok = ::fchmod(out.get(), mode) == 0;
        if (ok && ::geteuid() != owner) ok = ::fchown(out.get(), owner, static_cast<gid_t>(-1)) == 0;
        for (std::size_t put = 0; ok && put < bytes.size();) {
            const ssize_t n = ::write(out.get(), bytes.data() + put, bytes.size() - put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else put += static_cast<std::size_t>(n);
        }
        if (ok) ok = ::fsync(out.get()) == 0;
        if (!ok || ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
            ::unlinkat(folder, temp.c_str(), 0);
            return kCannotWrite;
        }
    }
    hive = std::make_shared<const Node>(std::move(edited));
    if (snapshots_) {
        std::lock_guard lock(snapshots_->lock);
        snapshots_->hives.insert_or_assign(t.file, Snapshots::Read{kSuccess, hive});
    }
    return kSuccess;
}

bool Store::hive_exists(std::uint32_t uid) const {
    auto file = locations_.user(uid);
    if (!file) return false;
    auto folder = hive_folder(false, uid, *file, false);
    if (!folder || !*folder) return false;
    struct stat st {};
    return ::fstatat((*folder)->get(), file->filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

Key Store::opened(Target&& t, std::uint32_t access, std::shared_ptr<const Node> hive) const {
    Key k;
    k.kind_ = t.kind;
    k.uid_ = t.uid;
    k.access_ = access;
    k.hive_ = std::move(hive);
    if (t.kind == Key::Kind::user) {
        // The volatile keys below a lasting one are listed after its own, each name once. The
        // names are matched once here, so that listing them costs no more than listing the
        // lasting ones.
        k.fleeting_ = volatile_hive(volatile_of(t));
        const Node* lasting = k.hive_->find(t.path);
        const Node* fleeting = k.fleeting_->find(t.path);
        if (fleeting != nullptr && !fleeting->subkeys.empty()) {
            std::vector<std::string_view> own;
            if (lasting != nullptr)
                for (const Node& n : lasting->subkeys) own.push_back(n.name);
            std::sort(own.begin(), own.end(), name_less);
            for (const Node& n : fleeting->subkeys)
                if (!std::binary_search(own.begin(), own.end(), std::string_view(n.name), name_less))
                    k.fleeting_subkeys_.push_back(&n);
        }
    }
    k.path_ = std::move(t.path);
    return k;
}

std::uint32_t Store::open_key(const Key& parent, std::string_view subkey, std::uint32_t access, Key& out) const {
    Target t;
    if (std::uint32_t s = resolve(parent, subkey, access, t); s != kSuccess) return s;
    std::shared_ptr<const Node> hive;
    if (std::uint32_t s = load(t, hive); s != kSuccess) return s;
    if (t.kind == Key::Kind::user && hive->find(t.path) == nullptr) {
        // Not a lasting key: perhaps a volatile one.
        Target v = volatile_of(t);
        std::shared_ptr<const Node> vh = volatile_hive(v);
        if (vh->find(v.path) == nullptr) return kFileNotFound;
        out = opened(std::move(v), access, std::move(vh));
        return kSuccess;
    }
    if (t.kind != Key::Kind::users && hive->find(t.path) == nullptr) return kFileNotFound;
    out = opened(std::move(t), access, std::move(hive));
    return kSuccess;
}

Store::Target Store::volatile_of(const Target& t) const {
    Target v = t;
    v.kind = Key::Kind::user_volatile;
    auto file = locations_.user_volatile(t.uid);
    v.file = file ? *file : std::filesystem::path();
    return v;
}

std::shared_ptr<const Node> Store::volatile_hive(const Target& t) const {
    std::shared_ptr<const Node> hive;
    if (t.file.empty() || load(t, hive) != kSuccess) return std::make_shared<const Node>();
    return hive;
}

std::uint32_t Store::create_key(const Key& parent, std::string_view subkey, std::uint32_t access, Key& out,
                                std::uint32_t& disposition, std::uint32_t options) const {
    Target t;
    if (std::uint32_t s = resolve(parent, subkey, access | kCreateSubKey, t); s != kSuccess) return s;
    if (t.path.size() > kDepthLimit) return kInvalidParameter;
    const bool make_volatile = (options & kOptionVolatile) != 0;
    if (make_volatile && t.kind == Key::Kind::machine) return kInvalidParameter;  // only HKCU keeps volatile keys
    if (t.kind == Key::Kind::user) {
        std::shared_ptr<const Node> lasting;
        if (std::uint32_t s = load(t, lasting); s != kSuccess) return s;
        // The first missing key decides: below a volatile key everything is volatile.
        std::size_t known = 0;
        const Node* at = lasting.get();
        while (known < t.path.size() && (at = at->subkey(t.path[known])) != nullptr) ++known;
        if (known < t.path.size()) {
            Target v = volatile_of(t);
            const std::vector<std::string> head(t.path.begin(), t.path.begin() + static_cast<long>(known) + 1);
            if (volatile_hive(v)->find(head) != nullptr || make_volatile) t = std::move(v);
        }
    }
    if (t.kind == Key::Kind::user_volatile && !make_volatile) {
        std::shared_ptr<const Node> current = volatile_hive(t);
        if (current->find(t.path) == nullptr) return kChildMustBeVolatile;
    }
    std::shared_ptr<const Node> hive;
    std::uint32_t made = kOpenedExistingKey;
    const std::uint32_t s = change(
        t,
        [&](Node& root) {
            Node* at = &root;
            for (const std::string& name : t.path) {
                Node* next = at->subkey(name);
                if (next == nullptr) {
                    at->subkeys.push_back(Node{name, {}, {}});
                    next = &at->subkeys.back();
                    made = kCreatedNewKey;
                }
                at = next;
            }
            return kSuccess;
        },
        hive);
    if (s != kSuccess) return s;
    disposition = made;
    out = opened(std::move(t), access, std::move(hive));
    return kSuccess;
}

std::uint32_t Store::delete_key(const Key& parent, std::string_view subkey, std::uint32_t view) const {
    Target t;
    if (std::uint32_t s = resolve(parent, subkey, view | kSetValue, t); s != kSuccess) return s;
    if (t.path.empty()) return kAccessDenied;  // a hive's root is never deleted
    std::shared_ptr<const Node> hive;
    if (t.kind == Key::Kind::user) {
        if (std::uint32_t s = load(t, hive); s != kSuccess) return s;
        if (hive->find(t.path) == nullptr) t = volatile_of(t);
    }
    return change(
        t,
        [&](Node& root) {
            std::vector<std::string> above(t.path.begin(), t.path.end() - 1);
            Node* up = root.find(above);
            Node* key = up != nullptr ? up->subkey(t.path.back()) : nullptr;
            if (key == nullptr) return kFileNotFound;
            // Windows refuses to delete a key that still has subkeys.
            if (!key->subkeys.empty()) return kAccessDenied;
            std::erase_if(up->subkeys, [&](const Node& n) { return &n == key; });
            return kSuccess;
        },
        hive);
}

std::uint32_t Store::query_value(const Key& key, std::string_view name, std::uint32_t* type, std::uint8_t* data,
                                 std::uint32_t* size) const {
    if (!key.is_open() || !key.hive_) return kInvalidHandle;
    if ((key.access_ & kQueryValue) == 0) return kAccessDenied;
    const Node* node = key.hive_->find(key.path_);
    const Value* v = node != nullptr ? node->value(name) : nullptr;
    if (v == nullptr) return kFileNotFound;
    if (type != nullptr) *type = v->type;
    if (data != nullptr) {
        if (size == nullptr) return kInvalidParameter;
        if (*size < v->data.size()) {
            *size = static_cast<std::uint32_t>(v->data.size());
            return kMoreData;
        }
        std::memcpy(data, v->data.data(), v->data.size());
    }
    if (size != nullptr) *size = static_cast<std::uint32_t>(v->data.size());
    return kSuccess;
}

// Edits the values of an open key in its hive; the key then sees the new hive.
std::uint32_t Store::edit_values(Key& key, const std::function<std::uint32_t(Node&)>& edit) const {
    if (!key.is_open() || key.kind_ == Key::Kind::users) return kInvalidHandle;
    if ((key.access_ & kSetValue) == 0) return kAccessDenied;
    Target t;
    Key hive_root = key;
    hive_root.path_.clear();
    if (std::uint32_t s = resolve(hive_root, {}, kSetValue, t); s != kSuccess) return s;
    t.path = key.path_;
    return change(
        t,
        [&](Node& root) {
            Node* node = root.find(t.path);
            return node == nullptr ? kFileNotFound : edit(*node);  // missing: deleted since it was opened
        },
        key.hive_);
}

std::uint32_t Store::set_value(Key& key, std::string_view name, std::uint32_t type, std::string_view data) const {
    return edit_values(key, [&](Node& node) {
        if (Value* v = node.value(name)) {
            v->type = type;
            v->data.assign(data);
        } else {
            node.values.push_back(Value{std::string(name), type, std::string(data)});
        }
        return kSuccess;
    });
}

std::uint32_t Store::delete_value(Key& key, std::string_view name) const {
    return edit_values(key, [&](Node& node) {
        const Value* v = node.value(name);
        if (v == nullptr) return kFileNotFound;
        std::erase_if(node.values, [&](const Value& x) { return &x == v; });
        return kSuccess;
    });
}

std::size_t Store::subkey_count(const Key& key) const {
    const Node* node = key.hive_->find(key.path_);
    return (node != nullptr ? node->subkeys.size() : 0) + key.fleeting_subkeys_.size();
}

std::uint32_t Store::enum_key(const Key& key, std::uint32_t index, std::size_t capacity, std::string& name) const {
    if (!key.is_open()) return kInvalidHandle;
    if ((key.access_ & kEnumerateSubKeys) == 0) return kAccessDenied;
    std::string found;
    if (key.kind_ == Key::Kind::users) {
        // The accounts whose hives exist, by SID.
        std::vector<std::string> sids;
        setpwent();
        while (struct passwd* pw = ::getpwent())
            if (hive_exists(pw->pw_uid)) sids.push_back(os::account_sid(pw->pw_uid));
        endpwent();
        if (index >= sids.size()) return kNoMoreItems;
        found = sids[index];
    } else {
        // A lasting HKCU key's subkeys, then the volatile ones below it, in the order created.
        const Node* node = key.hive_->find(key.path_);
        if (node == nullptr && key.fleeting_subkeys_.empty()) return kFileNotFound;
        const std::size_t own = node != nullptr ? node->subkeys.size() : 0;
        if (index < own) found = node->subkeys[index].name;
        else if (index - own < key.fleeting_subkeys_.size()) found = key.fleeting_subkeys_[index - own]->name;
        else return kNoMoreItems;
    }
    if (utf16_units(found) >= capacity) return kMoreData;
    name = std::move(found);
    return kSuccess;
}

std::uint32_t Store::enum_value(const Key& key, std::uint32_t index, std::size_t capacity, std::string& name) const {
    if (!key.is_open()) return kInvalidHandle;
    if ((key.access_ & kQueryValue) == 0) return kAccessDenied;
    if (key.kind_ == Key::Kind::users) return kNoMoreItems;
    const Node* node = key.hive_->find(key.path_);
    if (node == nullptr) return kFileNotFound;
    if (index >= node->values.size()) return kNoMoreItems;
    if (utf16_units(node->values[index].name) >= capacity) return kMoreData;
    name = node->values[index].name;
    return kSuccess;
}

std::uint32_t Store::query_info(const Key& key, std::uint32_t& subkeys, std::uint32_t& values) const {
    if (!key.is_open()) return kInvalidHandle;
    if (key.kind_ == Key::Kind::users) {
        subkeys = 0;
        std::string name;
        while (enum_key(key, subkeys, 256, name) == kSuccess) ++subkeys;
        values = 0;
        return kSuccess;
    }
    const Node* node = key.hive_->find(key.path_);
    if (node == nullptr) return kFileNotFound;
    subkeys = static_cast<std::uint32_t>(subkey_count(key));
    values = static_cast<std::uint32_t>(node->values.size());
    return kSuccess;
}

std::string status_text(std::uint32_t status) {
    std::string_view message;
    switch (status) {
        case kFileNotFound: message = "The system cannot find the file specified."; break;
        case kAccessDenied: message = "Access is denied."; break;
        case kInvalidHandle: message = "The handle is invalid."; break;
        case kBusy: message = "The requested resource is in use."; break;
        case kInvalidParameter: message = "The parameter is incorrect."; break;
        case kMoreData: message = "More data is available."; break;
        case kNoMoreItems: message = "No more data is available."; break;
        case kBadDatabase: message = "The configuration registry database is corrupt."; break;
        case kCannotWrite: message = "The configuration registry key could not be written."; break;
        case kChildMustBeVolatile: message = "Cannot create a stable subkey under a volatile parent key."; break;
        default: break;
    }
    const std::uint32_t hresult = status == 0 ? 0 : (status & 0xFFFF) | 0x80070000u;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", hresult);
    if (message.empty()) return code;
    return std::string(message) + " (" + code + ")";
}

Error status_error(std::uint32_t status) { return Error::platform(status_text(status), static_cast<int>(status)); }

}  // namespace velmora::registry
