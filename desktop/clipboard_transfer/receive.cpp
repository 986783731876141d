#include "desktop/clipboard_transfer/receive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "desktop/clipboard_transfer/checks.hpp"
#include "desktop/clipboard_transfer/folder_walk.hpp"
#include "desktop/clipboard_transfer/names.hpp"
#include "desktop/clipboard_transfer/staging.hpp"
#include "desktop/transfers/file_requests.hpp"
#include "desktop/windows/routing.hpp"
#include "engine/clipboard/clipboard.hpp"
#include "engine/clipboard/formats.hpp"
#include "engine/core/fd.hpp"
#include "engine/core/utf8.hpp"
#include "engine/files/file_names.hpp"
#include "platform/files/folder_requests.hpp"

namespace velmora::desktop::clipboard_transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string copied_before(std::size_t files) { return " (" + std::to_string(files) + " file(s) copied before this)"; }

const std::string* text_of(const json::Value& value, std::string_view key) {
    const json::Value* member = value.as_object() ? value.find(key) : nullptr;
    return member == nullptr ? nullptr : member->as_string();
}

class Receive {
public:
    Receive(ClipboardServices& s, std::string id, fs::path folder) : s_(s), id_(std::move(id)), folder_(std::move(folder)) {}

    asio::awaitable<Result<json::Value>> picture(const json::Value& image) {
        const std::string* name = image.as_object() ? text_of(image, "name") : nullptr;
        if (name == nullptr) co_return fail("Missing picture");
        const fs::path destination = unique_destination(folder_, *name);
        auto fetching = transfers::download_file_verified(*s_.transfers, kMaxPicture, id_, std::nullopt, *name,
                                                          destination.string());
        Result<json::Value> fetched = co_await std::move(fetching);
        if (!fetched) co_return fail(fetched.error().chain());
        // The file is the download's own: it never takes a name that was there before.
        Status placed = place_picture(destination);
        if (!placed) {
            (void)::unlink(destination.c_str());
            co_return fail(placed.error().message());
        }
        co_return json::Value(json::object({{"kind", "image"}, {"path", utf8::sanitized(destination.native())}}));
    }

    asio::awaitable<Result<json::Value>> files(const json::Array& files, const json::Array& folders) {
        if (files.empty() && folders.empty()) co_return fail("No files to copy");
        if (files.size() + folders.size() > kMaxTopLevel) co_return fail("No files to copy");
        for (const json::Value& entry : files) {
            const std::string* name = text_of(entry, "name");
            if (name == nullptr) co_return fail("Missing file name");
            std::optional<std::string> path;
            if (const std::string* p = text_of(entry, "path")) path = *p;
            const fs::path destination = unique_destination(folder_, *name);
            auto fetching = transfers::download_file_verified(*s_.transfers, std::nullopt, id_, path, *name,
                                                              destination.string());
            Result<json::Value> fetched = co_await std::move(fetching);
            if (!fetched) co_return fail(fetched.error().chain() + copied_before(files_));
            paths_.push_back(destination.native());
            ++files_;
        }
        for (const json::Value& entry : folders) {
            auto walking = folder(entry);
            if (Status walked = co_await std::move(walking); !walked) co_return fail(std::move(walked.error()));
        }
        Status written = with_clipboard(s_, [&](clipboard::ClipboardBackend& cb) { return clipboard::write_file_list(cb, paths_); });
        if (!written) co_return fail(written.error().message());
        co_return json::Value(json::object({{"kind", "files"},
                                            {"count", static_cast<std::uint64_t>(paths_.size())},
                                            {"files", static_cast<std::uint64_t>(files_)},
                                            {"folders", static_cast<std::uint64_t>(folders.size())},
                                            {"folder", utf8::sanitized(folder_.native())}}));
    }

private:
    Status place_picture(const fs::path& path) {
        Result<std::vector<std::uint8_t>> bytes = read_at_most(path, kMaxPicture);
        if (!bytes) return fail(std::move(bytes.error()));
        if (bytes->size() > kMaxPicture) return fail("The picture is too large");
        Result<clipboard::Bytes> dib = clipboard::bmp_file_to_dib(*bytes);
        if (!dib) return fail(std::move(dib.error()));
        return with_clipboard(s_, [&](clipboard::ClipboardBackend& cb) { return clipboard::write_picture(cb, *dib); });
    }

    Status count_entry() {
        if (++entries_ > kMaxRemoteEntries) return fail(std::string(kTooManyEntries));
        return {};
    }

    // One top-level folder and everything below it, the last folder found walked first.
    asio::awaitable<Status> folder(const json::Value& entry) {
        const std::string* name = text_of(entry, "name");
        if (name == nullptr) co_return fail("Missing folder name");
        const std::string* path = text_of(entry, "path");
        if (path == nullptr) co_return fail("Missing folder path");
        if (!files::storage::is_valid_file_name(*name)) co_return fail(*name + ": this folder name cannot be copied");
        const fs::path local = unique_destination(folder_, *name);
        if (::mkdir(local.c_str(), 0777) != 0) co_return os_failure(errno);
        paths_.push_back(local.native());

        struct Item {
            std::string remote;
            fs::path local;
            std::size_t depth;
        };
        std::vector<Item> stack{{remote_join(*path, *name), local, 0}};
        while (!stack.empty()) {
            Item item = std::move(stack.back());
            stack.pop_back();
            if (item.depth > kMaxFolderDepth) co_return fail(*name + ": its folders go too deep to copy");
            if (Status counted = count_entry(); !counted) co_return counted;
            std::optional<std::string> cursor;
            for (;;) {
                auto listing = transfers::list_remote_folder(*s_.transfers->runtime, id_, item.remote, cursor);
                Result<json::Value> page = co_await std::move(listing);
                if (!page) co_return fail(page.error().chain() + copied_before(files_));
                RemotePage listed = read_remote_page(*page, item.remote);
                for (const RemoteEntry& e : listed.entries) {
                    const fs::path there = item.local / e.name;
                    if (e.directory) {
                        if (Status counted = count_entry(); !counted) co_return counted;
                        std::error_code ec;
                        fs::create_directories(there, ec);
                        if (ec) co_return os_failure(ec.value());
                        stack.push_back({remote_join(listed.path, e.name), there, item.depth + 1});
                        continue;
                    }
                    if (++folder_files_ > kMaxFolderFiles) co_return fail(std::string(kTooManyFiles));
                    if (Status counted = count_entry(); !counted) co_return counted;
                    ++files_;
                    auto fetching = transfers::download_file_verified(*s_.transfers, std::nullopt, id_, listed.path,
                                                                      e.name, there.string());
                    Result<json::Value> fetched = co_await std::move(fetching);
                    if (!fetched) co_return fail(e.name + ": " + fetched.error().chain() + copied_before(files_ - 1));
                }
                if (!listed.next) break;
                if (Status counted = count_entry(); !counted) co_return counted;
                cursor = std::move(listed.next);
            }
        }
        co_return Status{};
    }

    ClipboardServices& s_;
    std::string id_;
    fs::path folder_;
    std::vector<std::string> paths_;
    std::size_t files_ = 0;
    std::size_t folder_files_ = 0;
    std::size_t entries_ = 0;
};

}  // namespace

RemotePage read_remote_page(const json::Value& page, std::string_view asked) {
    RemotePage out;
    const std::string* shown = text_of(page, "path");
    out.path = shown != nullptr ? *shown : std::string(asked);
    const json::Value* entries = page.find("entries");
    if (const json::Array* list = entries != nullptr ? entries->as_array() : nullptr) {
        for (const json::Value& e : *list) {
            const std::string* name = e.as_object() ? text_of(e, "name") : nullptr;
            // Names this PC cannot hold (a path, "..", a device name) are passed over.
            if (name == nullptr || !files::storage::is_valid_file_name(*name)) continue;
            const json::Value* directory = e.find("directory");
            const json::Value* size = e.find("size");
            out.entries.push_back({*name, directory != nullptr && directory->as_bool() != nullptr && *directory->as_bool(),
                                   size != nullptr ? size->as_u64().value_or(0) : 0});
        }
    }
    if (const std::string* next = text_of(page, "next")) out.next = *next;
    return out;
}

Result<fs::path> receive_folder() {
    Result<std::string> product = platform::files::downloads_area_folder();
    if (!product) return fail("unknown path");
    const fs::path folder = fs::path(*product) / "Clipboard";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return os_failure(ec.value());
    return folder;
}

asio::awaitable<Result<json::Value>> receive_clipboard_from_remote(ClipboardServices& s, std::string window,
                                                                   std::string id, json::Value image, json::Value files,
                                                                   json::Value folders) {
    runtime::Runtime& rt = *s.transfers->runtime;
    if (Status shown = popout::check_session_window(rt, window, id); !shown) co_return fail(shown.error().message());
    const json::Array none;
    const json::Array* file_list = files.as_array() ? files.as_array() : &none;
    const json::Array* folder_list = folders.as_array() ? folders.as_array() : &none;
    if (Status allowed = check_file_clipboard(rt, id, kFromRemote, !folder_list->empty()); !allowed)
        co_return fail(allowed.error().message());
    Result<fs::path> folder = receive_folder();
    if (!folder) co_return fail(folder.error().message());
    Receive receive(s, std::move(id), std::move(*folder));
    if (!image.is_null()) {
        auto taking = receive.picture(image);
        co_return co_await std::move(taking);
    }
    auto taking = receive.files(*file_list, *folder_list);
    co_return co_await std::move(taking);
}

}  // namespace velmora::desktop::clipboard_transfer
