#include "platform/files/folder_requests.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "engine/core/utf8.hpp"
#include "engine/files/file_names.hpp"
#include "engine/files/storage/listing.hpp"
#include "engine/files/storage/paths.hpp"
#include "engine/paths/paths.hpp"

namespace velmora::platform::files {
namespace {

using velmora::files::storage::display_path;
using velmora::files::storage::ListedEntry;
using velmora::files::storage::ListingPage;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

Status read_entries(const HeldDirectory& folder, ListingPage& page) {
    // The held descriptor only names the folder; reading it needs a descriptor of its own.
    const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_errno("Cannot read the folder");
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(Error::platform("Cannot read the folder", code));
    }
    struct stat here{};
    if (::fstat(folder.fd(), &here) != 0) return fail_errno("Cannot read the folder");
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return fail_errno("Cannot read the folder");
            return {};
        }
        // The name rule also refuses names that are not UTF-8, which no request could name.
        const std::string name = entry->d_name;
        if (!page.wants(name)) continue;
        struct stat st{};
        if (::fstatat(folder.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(Error::platform("Cannot read \"" + name + "\"", errno));
        // Links, special files and other mounted file systems are not listed.
        if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || st.st_dev != here.st_dev) continue;
        page.add(name, ListedEntry{S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size),
                                   S_ISDIR(st.st_mode)});
    }
}

json::Array roots(const DriveMap& drives, std::string_view root) {
    json::Array out{json::object({{"name", "Transfer folder"}, {"path", display_path(root)}})};
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (!velmora::files::storage::is_requestable_drive(drives.type_of(letter))) continue;
        const std::string text{letter, ':', '\\'};
        out.emplace_back(json::object({{"name", text}, {"path", text}}));
    }
    return out;
}

}  // namespace

Result<json::Value> list_directory(const DriveMap& drives, std::string_view root, std::string_view path,
                                   std::optional<std::string_view> after) {
    Result<HeldDirectory> folder = resolve_directory(drives, root, path);
    if (!folder) return fail(folder.error());
    Result<ListingPage> page = ListingPage::start(after);
    if (!page) return fail(page.error());
    if (Status read = read_entries(*folder, *page); !read) return fail(read.error());
    json::Object answer = std::move(*page).finish();
    const std::string shown = display_path(folder->path());
    answer["folder"] = shown;
    answer["path"] = shown;
    answer["parent"] = velmora::files::storage::parent_display_path(folder->path());
    answer["roots"] = roots(drives, root);
    return json::Value(std::move(answer));
}

Result<json::Value> make_directory(const DriveMap& drives, std::string_view root, std::string_view path,
                                   std::string_view name) {
    if (!velmora::files::storage::is_valid_file_name(name)) return fail("Invalid directory name");
    Result<HeldDirectory> parent = resolve_directory(drives, root, path);
    if (!parent) return fail(parent.error());
    const std::string text(name);
    if (::mkdirat(parent->fd(), text.c_str(), 0777) != 0) {
        const int code = errno;
        // Only the message reaches the Viewer, which tries the next name when it says so.
        if (code == EEXIST)
            return std::unexpected(Error::platform("Cannot make the folder \"" + text + "\": it already exists", code));
        return std::unexpected(Error::platform("Cannot make the folder \"" + text + "\"", code));
    }
    std::string made = parent->path();
    if (!made.ends_with('\\') && !made.ends_with('/')) made += '\\';
    made += text;
    // The new folder must be a plain folder when checked, not something swapped in for it.
    if (Result<HeldDirectory> check = open_absolute_directory(drives, made); !check) return fail(check.error());
    return json::Value(json::object({{"path", display_path(made)}}));
}

Result<std::string> open_area_root(const DriveMap& drives, const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(Error::platform("Cannot make the folder \"" + folder + "\"", error.value()));
    const std::filesystem::path canonical = std::filesystem::canonical(folder, error);
    if (error) return std::unexpected(Error::platform("Cannot resolve \"" + folder + "\"", error.value()));
    const std::optional<std::string> shown = drives.windows_path(canonical.string());
    if (!shown) return fail("Absolute local directory required");
    if (Result<HeldDirectory> check = open_absolute_directory(drives, *shown); !check) return fail(check.error());
    return display_path(*shown);
}

Result<std::string> downloads_area_folder() {
    Result<std::filesystem::path> downloads = paths::downloads_folder();
    if (!downloads) return fail("No interactive user profile");
    const std::string base = downloads->string();
    if (velmora::utf8::sanitized(base) != base) return fail("No interactive user profile");
    std::string folder = base + "/Velmora";
    if (Result<HeldDirectory> held = HeldDirectory::open(base)) folder = migrate_product_folder(*held, "Velmora", "Olvenar");
    return folder;
}

Result<std::string> open_downloads_area_root(const DriveMap& drives) {
    Result<std::string> folder = downloads_area_folder();
    if (!folder) return folder;
    return open_area_root(drives, *folder);
}

}  // namespace velmora::platform::files
