#include "desktop/clipboard_transfer/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ranges>

#include "desktop/clipboard_transfer/staging.hpp"
#include "engine/core/utf8.hpp"
#include "engine/files/file_names.hpp"

namespace velmora::desktop::clipboard_transfer {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the folder, sorted by their bytes. Only the copied folder itself may be reached
// through a link; a folder inside it that became a link since it was examined is refused.
Result<std::vector<std::string>> sorted_names(const std::filesystem::path& folder, bool follow) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return os_failure(errno);
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        const int code = errno;
        ::close(fd);
        return os_failure(code);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return os_failure(errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    std::ranges::sort(names);
    return names;
}

std::vector<std::string> components(std::string_view relative) {
    std::vector<std::string> out;
    for (auto part : relative | std::views::split('\\')) out.emplace_back(part.begin(), part.end());
    return out;
}

}  // namespace

std::string last_name(const std::filesystem::path& path) {
    return utf8::sanitized(path.has_filename() ? path.filename().native() : path.parent_path().filename().native());
}

Result<std::vector<FolderListing>> walk_local_folders(const std::vector<std::filesystem::path>& folders,
                                                      std::size_t& total) {
    std::vector<FolderListing> out;
    for (const std::filesystem::path& copied : folders) {
        FolderListing listing;
        struct Item {
            std::string relative;
            std::size_t depth;
        };
        std::vector<Item> stack{{std::string(), 0}};
        while (!stack.empty()) {
            Item item = std::move(stack.back());
            stack.pop_back();
            if (item.depth > kMaxFolderDepth) return fail(copied.string() + ": its folders go too deep to copy");
            std::filesystem::path here = copied;
            for (const std::string& part : components(item.relative))
                if (!part.empty()) here /= part;
            Result<std::vector<std::string>> names = sorted_names(here, item.relative.empty());
            if (!names) return fail(std::move(names.error()));
            for (const std::string& raw : *names) {
                const std::string name = utf8::sanitized(raw);
                const std::string relative = item.relative.empty() ? name : item.relative + "\\" + name;
                struct stat st {};
                if (::lstat((here / raw).c_str(), &st) != 0) return os_failure(errno);
                // Links stand for Windows' name surrogates; other special files are left out too.
                if (S_ISLNK(st.st_mode) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
                if (!files::storage::is_valid_file_name(raw))
                    return fail(relative + ": Windows on the remote PC cannot take this name");
                if (S_ISDIR(st.st_mode)) {
                    listing.folders.push_back(relative);
                    stack.push_back({relative, item.depth + 1});
                } else {
                    if (listing.files.size() >= kMaxFolderFiles) return fail(std::string(kTooManyFiles));
                    listing.files.push_back(relative);
                }
            }
        }
        std::ranges::sort(listing.folders, [](const std::string& a, const std::string& b) {
            return components(a) < components(b);
        });
        total += listing.files.size();
        if (total > kMaxFolderFiles) return fail(std::string(kTooManyFiles));
        out.push_back(std::move(listing));
    }
    return out;
}

std::vector<std::string> local_folder_names(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    for (const std::filesystem::path& path : paths) {
        // Links are followed, as the copied paths themselves are sent.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const std::string name = last_name(path);
        if (name.empty() || path == path.root_path()) continue;
        out.push_back(name + "\\");
    }
    return out;
}

}  // namespace velmora::desktop::clipboard_transfer
