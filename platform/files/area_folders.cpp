#include "platform/files/area_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/files/folder_requests.hpp"

namespace velmora::platform::files {
namespace {

namespace storage = velmora::files::storage;

class HeldFolderOnFd final : public storage::HeldFolder {
public:
    explicit HeldFolderOnFd(HeldDirectory directory) : directory_(std::move(directory)) {}

    const std::string& path() const override { return directory_.path(); }
    Result<Fd> open_file(std::string_view name, bool write, bool create_new) const override {
        return directory_.open_file(name, write, create_new);
    }
    Result<bool> exists(std::string_view name) const override { return directory_.exists(name); }
    Status rename_open_file(int file, std::string_view from, std::string_view to) const override {
        return directory_.rename_open_file(file, from, to);
    }
    Status remove_open_file(int file, std::string_view name) const override {
        return directory_.remove_open_file(file, name);
    }
    Result<std::uint64_t> available_bytes() const override {
        struct statvfs st{};
        if (::fstatvfs(directory_.fd(), &st) != 0) return fail_errno("Cannot read the free space of the drive");
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
    Result<std::vector<std::string>> entry_names() const override {
        // The held descriptor only names the folder; reading it needs one of its own.
        const int fd = ::openat(directory_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail_errno("Cannot read the folder");
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            const int code = errno;
            ::close(fd);
            return std::unexpected(Error::platform("Cannot read the folder", code));
        }
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) break;
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        const int code = errno;
        ::closedir(dir);
        if (code != 0) return std::unexpected(Error::platform("Cannot read the folder", code));
        return names;
    }

private:
    HeldDirectory directory_;
};

class MachineFolders final : public storage::Folders {
public:
    explicit MachineFolders(DriveMap drives) : drives_(std::move(drives)) {}

    Result<std::string> open_root(const std::string& folder) override { return open_area_root(drives_, folder); }
    Result<std::unique_ptr<storage::HeldFolder>> resolve_directory(std::string_view root,
                                                                   std::string_view path) override {
        Result<HeldDirectory> held = files::resolve_directory(drives_, root, path);
        if (!held) return fail(held.error());
        return held_folder(std::move(*held));
    }
    Result<json::Value> list_directory(std::string_view root, std::string_view path,
                                       std::optional<std::string_view> after) override {
        return files::list_directory(drives_, root, path, after);
    }
    Result<json::Value> make_directory(std::string_view root, std::string_view path,
                                       std::string_view name) override {
        return files::make_directory(drives_, root, path, name);
    }
    Result<std::unique_ptr<storage::HeldFolder>> open_local_directory(std::string_view local_path) override {
        Result<HeldDirectory> held = HeldDirectory::open(local_path);
        if (!held) return fail(held.error());
        return held_folder(std::move(*held));
    }

private:
    DriveMap drives_;
};

// The engine's file area with the local folder the desktop side writes clipboard files into.
class DesktopFileArea final : public desktop::FileArea {
public:
    DesktopFileArea(std::unique_ptr<storage::FileArea> area, std::filesystem::path local)
        : area_(std::move(area)), local_(std::move(local)) {}
    const std::filesystem::path& root() const override { return local_; }
    Result<json::Value> handle(const session::Command& command) override { return area_->handle(command); }
    Result<session::DataAnswer> answer(session::Command command) override { return area_->answer(std::move(command)); }

private:
    std::unique_ptr<storage::FileArea> area_;
    std::filesystem::path local_;
};

}  // namespace

std::unique_ptr<storage::HeldFolder> held_folder(HeldDirectory directory) {
    return std::make_unique<HeldFolderOnFd>(std::move(directory));
}

std::shared_ptr<storage::Folders> area_folders(DriveMap drives) {
    return std::make_shared<MachineFolders>(std::move(drives));
}

Result<std::unique_ptr<desktop::FileArea>> open_downloads_file_area() {
    Result<std::string> folder = downloads_area_folder();
    if (!folder) return fail(folder.error());
    Result<DriveMap> drives = DriveMap::current();
    if (!drives) return fail(drives.error());
    Result<std::unique_ptr<storage::FileArea>> area = storage::FileArea::open(area_folders(std::move(*drives)), *folder);
    if (!area) return fail(area.error());
    std::error_code error;
    std::filesystem::path local = std::filesystem::canonical(*folder, error);
    if (error) return std::unexpected(Error::platform("Cannot resolve \"" + *folder + "\"", error.value()));
    return std::unique_ptr<desktop::FileArea>(std::make_unique<DesktopFileArea>(std::move(*area), std::move(local)));
}

}  // namespace velmora::platform::files
