/*
 * Reads who owns an entry and whom its access lists grant something, and narrows or creates
 * entries for root. Reading goes by name and turns the access list, then a folder's default list,
 * into one flat vector in which masked-out entries do not appear. Narrowing pins the entry with a
 * descriptor first, changes owner, mode and lists through it, and finally compares the name with
 * what was pinned. System call failures come back as a Status carrying errno.
 */
#include "platform/state_files/file_security.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/fd.hpp"

namespace velmora::platform {
namespace {

// The bits match one octal digit of a mode, so read and execute give 4 | 1 = 5. An entry whose set
// cannot be fetched counts as 0.
unsigned permissions_of(acl_entry_t entry) {
    acl_permset_t set = nullptr;
    if (acl_get_permset(entry, &set) != 0) return 0;
    unsigned p = 0;
    if (acl_get_perm(set, ACL_READ) == 1) p |= 4;
    if (acl_get_perm(set, ACL_WRITE) == 1) p |= 2;
    if (acl_get_perm(set, ACL_EXECUTE) == 1) p |= 1;
    return p;
}

// Appends the granting entries of one list. With a mask entry present, named
// entries and the owning group grant no more than the mask allows.
Status append_entries(const std::filesystem::path& path, acl_type_t type, const struct stat& st,
                      std::vector<AccessEntry>& out) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (acl == nullptr) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP) {
            // Without access lists there is nothing for new files to inherit, so the default list
            // is simply empty.
            if (type == ACL_TYPE_DEFAULT) return {};
            // A file system without access lists: the mode bits are the whole list.
            const unsigned m = st.st_mode;
            // Mode 0750 gives owner 7, owning group 5 and other 0; the last grants nothing and is
            // not added.
            const AccessEntry base[] = {{AccessEntry::Kind::owner, st.st_uid, (m >> 6) & 7u, false},
                                        {AccessEntry::Kind::owning_group, st.st_gid, (m >> 3) & 7u, false},
                                        {AccessEntry::Kind::other, 0, m & 7u, false}};
            for (const auto& e : base)
                if (e.permissions != 0) out.push_back(e);
            return {};
        }
        return fail_errno("Could not read the access list of " + path.string());
    }
    // The mask is applied only after the loop, since it may come after entries it limits. A named
    // user with 6 under mask 4 ends with 4; under mask 1 it ends with 0 and is dropped.
    unsigned mask = 7;
    bool has_mask = false;
    std::vector<AccessEntry> found;
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(entry, &tag) != 0) continue;
        AccessEntry e;
        e.permissions = permissions_of(entry);
        e.inherit_only = type == ACL_TYPE_DEFAULT;
        switch (tag) {
            case ACL_USER_OBJ: e.kind = AccessEntry::Kind::owner; e.id = st.st_uid; break;
            case ACL_GROUP_OBJ: e.kind = AccessEntry::Kind::owning_group; e.id = st.st_gid; break;
            // The id stays 0 here, which is why names_root() excludes this kind explicitly.
            case ACL_OTHER: e.kind = AccessEntry::Kind::other; break;
            case ACL_USER: {
                e.kind = AccessEntry::Kind::named_user;
                auto* q = static_cast<uid_t*>(acl_get_qualifier(entry));
                // An id that could not be read must not stay 0, or names_root() would take the
                // entry for root's.
                e.id = q ? *q : 0xFFFFFFFFu;
                if (q) acl_free(q);
                break;
            }
            case ACL_GROUP: {
                e.kind = AccessEntry::Kind::named_group;
                auto* q = static_cast<gid_t*>(acl_get_qualifier(entry));
                e.id = q ? *q : 0xFFFFFFFFu;
                if (q) acl_free(q);
                break;
            }
            // The mask grants nothing by itself, so it is remembered but never listed.
            case ACL_MASK: mask = e.permissions; has_mask = true; continue;
            default: continue;
        }
        found.push_back(e);
    }
    acl_free(acl);
    for (auto& e : found) {
        if (has_mask && (e.kind == AccessEntry::Kind::named_user || e.kind == AccessEntry::Kind::named_group ||
                         e.kind == AccessEntry::Kind::owning_group))
            e.permissions &= mask;
        if (e.permissions != 0) out.push_back(e);
    }
    return {};
}

}  // namespace

Result<FileSecurity> read_file_security(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail_errno("Could not read " + path.string());
    FileSecurity s;
    s.is_link = S_ISLNK(st.st_mode);
    s.is_directory = S_ISDIR(st.st_mode);
    s.owner = st.st_uid;
    s.group = st.st_gid;
    // acl_get_file follows links, so going on would report the target's entries as the link's.
    if (s.is_link) return s;
    if (auto r = append_entries(path, ACL_TYPE_ACCESS, st, s.entries); !r) return std::unexpected(r.error());
    if (s.is_directory) {
        if (auto r = append_entries(path, ACL_TYPE_DEFAULT, st, s.entries); !r) return std::unexpected(r.error());
    }
    return s;
}

Status take_over_for_root(const std::filesystem::path& path) { return restrict_entry(path, TakeOver{}); }

Status restrict_entry(const std::filesystem::path& path, const TakeOver& how) {
    auto refused = [&](int code) {
        return std::unexpected(
            Error::platform("Could not take over " + path.string() + " (WIN32_ERROR(" + std::to_string(code) + "))",
                            code));
    };
    // The folder's owner may swap it for a link at any moment: every change goes through the
    // descriptor that pinned it, never through its name.
    Fd pinned(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // O_PATH with O_NOFOLLOW opens a link itself, and needs no read permission on the entry.
    if (!pinned) return refused(errno);
    // The owner changes before the mode: once root owns the entry, the former owner can no longer
    // set the mode back. The empty path with AT_EMPTY_PATH addresses the descriptor's own entry.
    if (how.to_root && ::fchownat(pinned.get(), "", 0, 0, AT_EMPTY_PATH) != 0) return refused(errno);
    struct stat st {};
    if (::fstatat(pinned.get(), "", &st, AT_EMPTY_PATH) != 0) return refused(errno);
    // A link, or anything else that is neither folder nor file, keeps only its new owner.
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
        // Opening the descriptor's own /proc entry reaches the pinned object, whatever the name names now.
        const std::string self = "/proc/self/fd/" + std::to_string(pinned.get());
        // fchmod and the attribute calls refuse an O_PATH descriptor, hence a second, readable
        // one. O_NOFOLLOW must stay out here, because the /proc entry is itself a link.
        Fd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return refused(errno);
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) return refused(errno);
        // Device and inode together identify the object; a mismatch means that the second
        // descriptor reached something else, and nothing is changed through it.
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return refused(ESTALE);
        const mode_t mode = S_ISDIR(st.st_mode) ? how.folder_mode : how.file_mode;
        if (::fchmod(fd.get(), mode) != 0) return refused(errno);
        // A default list left on the folder would hand its entries to files created there later.
        // ENODATA only says that there was none.
        if (S_ISDIR(st.st_mode) && ::fremovexattr(fd.get(), "system.posix_acl_default") != 0 && errno != ENODATA &&
            errno != ENOTSUP && errno != EOPNOTSUPP)
            return refused(errno);
        // With a mask present, fchmod changes the mask and leaves named entries in the list.
        // Setting a list built from the mode replaces them all: 0700 becomes owner rwx, with
        // nothing for group and other.
        acl_t plain = acl_from_mode(mode);
        if (plain != nullptr) {
            const int rc = acl_set_fd(fd.get(), plain);
            // Kept before acl_free, which may overwrite errno.
            const int err = errno;
            acl_free(plain);
            if (rc != 0 && err != ENOTSUP && err != EOPNOTSUPP) return refused(err);
        }
    }
    // The caller goes on by name: the name must still be what was changed.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) return refused(errno);
    // This failure undoes nothing: the pinned entry keeps its new owner and mode, wherever it is
    // now.
    if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
        return fail("Could not take over " + path.string() + ": it was replaced while it was taken over");
    }
    return {};
}

Status create_root_folder(const std::filesystem::path& path, std::uint32_t group) {
    // An existing entry of this name makes mkdir fail with EEXIST, so a folder someone else
    // prepared is not adopted.
    if (::mkdir(path.c_str(), 0700) != 0) return fail_errno("Could not create " + path.string());
    if (::lchown(path.c_str(), 0, group) != 0) return fail_errno("Could not set the owner of " + path.string());
    // The umask can narrow the mode given to mkdir, while chmod sets it exactly.
    if (::chmod(path.c_str(), 0700) != 0) return fail_errno("Could not set the mode of " + path.string());
    return {};
}

bool holds_take_over_capabilities() {
    // Pid 0 asks about the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // Version 3 spreads the capability bits over two 32-bit words. CAP_FOWNER is 3, so it is
    // tested in word 0 with the mask 1 << 3 = 8.
    const auto has = [&](int cap) { return (data[cap / 32].effective & (1u << (cap % 32))) != 0; };
    return has(CAP_CHOWN) && has(CAP_FOWNER);
}

}  // namespace velmora::platform
