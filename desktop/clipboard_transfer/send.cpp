#include "desktop/clipboard_transfer/send.hpp"

#include <sys/stat.h>

#include <map>

#include "desktop/clipboard_transfer/checks.hpp"
#include "desktop/clipboard_transfer/folder_walk.hpp"
#include "desktop/clipboard_transfer/request_ids.hpp"
#include "desktop/clipboard_transfer/staging.hpp"
#include "desktop/keyboard/shortcuts.hpp"
#include "desktop/transfers/file_requests.hpp"
#include "desktop/windows/routing.hpp"
#include "engine/clipboard/clipboard.hpp"
#include "engine/clipboard/formats.hpp"
#include "engine/core/blocking.hpp"
#include "engine/session/clock.hpp"

namespace velmora::desktop::clipboard_transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> copied_of_kind(const std::vector<std::string>& paths, bool folders) {
    std::vector<fs::path> out;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (folders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) out.emplace_back(path);
    }
    return out;
}

std::string sent_before(std::size_t files) { return " (" + std::to_string(files) + " file(s) sent before this)"; }

bool says_exists(const Error& e) {
    const std::string& m = e.message();
    return m.find("os error 183") != std::string::npos || m.find("already exists") != std::string::npos ||
           m.find("file exists") != std::string::npos;
}

// The parent of a relative "a\b\c": "a\b"; the empty path for a top-level name.
std::string parent_of(const std::string& relative) {
    const std::size_t at = relative.rfind('\\');
    return at == std::string::npos ? std::string() : relative.substr(0, at);
}

std::string last_of(const std::string& relative) {
    const std::size_t at = relative.rfind('\\');
    return at == std::string::npos ? relative : relative.substr(at + 1);
}

fs::path local_of(const fs::path& top, const std::string& relative) {
    fs::path out = top;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = relative.find('\\', from);
        out /= relative.substr(from, at - from);
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

class Send {
public:
    Send(ClipboardServices& s, std::string id, std::optional<std::uint32_t> request)
        : s_(s), rt_(*s.transfers->runtime), id_(std::move(id)), request_(request) {}

    asio::awaitable<Result<json::Value>> picture(const clipboard::Bytes& dib) {
        Result<clipboard::Bytes> bmp = clipboard::dib_to_bmp_file(dib);
        if (!bmp) co_return fail(bmp.error().message());
        Result<fs::path> folder = clipboard_temp_folder();
        if (!folder) co_return fail(folder.error().message());
        const std::uint64_t seconds = session::unix_now();
        Result<fs::path> staged = write_new_file(*folder, [seconds](unsigned) { return picture_file_name(seconds); }, *bmp);
        if (!staged) co_return fail(staged.error().message());
        Result<std::string> name;
        {
            const StagedFile picture(std::move(*staged));
            auto sending = upload_clipboard_file(*s_.transfers, id_, picture.path().string());
            name = co_await std::move(sending);
        }
        if (!name) co_return fail(name.error().chain());
        if (take_cancelled_request(request_)) co_return fail(std::string(kCancelledBeforeClipboard));
        auto commanding = keyboard::send_session_command(rt_, id_, session::Command{session::Command::ClipboardImage{*name, request_}});
        if (Status sent = co_await std::move(commanding); !sent) co_return fail(sent.error().message());
        co_return json::Value(json::object({{"kind", "image"}}));
    }

    asio::awaitable<Result<json::Value>> files(const std::vector<std::string>& paths) {
        const std::vector<fs::path> folders = copied_folders(paths), files = copied_files(paths);
        if (folders.empty() && files.empty()) co_return fail("Copy files or folders on this PC first");
        if (Status allowed = check_file_clipboard(rt_, id_, kToRemote, !folders.empty()); !allowed)
            co_return fail(allowed.error().message());
        auto walking = async::spawn_blocking(s_.transfers->blocking, [folders] {
            std::size_t total = 0;
            return walk_local_folders(folders, total);
        });
        auto walked = co_await walking.join();
        if (!walked) co_return fail(walked.error().text);
        if (!*walked) co_return fail(walked->error().chain());
        const std::vector<FolderListing>& listings = **walked;

        for (const fs::path& file : files) {
            auto sending = upload_clipboard_file(*s_.transfers, id_, file.string());
            Result<std::string> name = co_await std::move(sending);
            if (!name) co_return fail(name.error().chain() + sent_before(sent_));
            names_.push_back(std::move(*name));
            ++sent_;
        }
        for (std::size_t i = 0; i < std::min(folders.size(), listings.size()); ++i) {
            auto sending = folder(folders[i], listings[i]);
            if (Status sent = co_await std::move(sending); !sent) co_return fail(std::move(sent.error()));
        }
        if (take_cancelled_request(request_)) co_return fail(std::string(kCancelledBeforeClipboard));
        const std::size_t count = names_.size();
        auto commanding = keyboard::send_session_command(
            rt_, id_, session::Command{session::Command::ClipboardFiles{std::move(names_), request_}});
        if (Status sent = co_await std::move(commanding); !sent) co_return fail(sent.error().message());
        co_return json::Value(json::object({{"kind", "files"},
                                            {"count", static_cast<std::uint64_t>(count)},
                                            {"files", static_cast<std::uint64_t>(sent_)},
                                            {"folders", static_cast<std::uint64_t>(folders.size())}}));
    }

private:
    asio::awaitable<Status> folder(const fs::path& top, const FolderListing& listing) {
        const std::string name = last_name(top);
        if (name.empty() || top == top.root_path()) co_return fail("A copied folder has no name");
        std::optional<std::string> made, used;
        for (unsigned n = 1; n <= kRemoteNameCandidates && !made; ++n) {
            const std::string candidate = n == 1 ? name : name + " (" + std::to_string(n) + ")";
            auto making = transfers::make_remote_folder(rt_, id_, std::nullopt, candidate);
            Result<std::string> answer = co_await std::move(making);
            if (answer) {
                made = std::move(*answer);
                used = candidate;
            } else if (!says_exists(answer.error())) {
                co_return fail(answer.error().chain() + sent_before(sent_));
            }
        }
        if (!made) co_return fail(name + ": too many folders of this name in the remote folder" + sent_before(sent_));
        std::map<std::string, std::string> remote{{std::string(), *made}};
        for (const std::string& sub : listing.folders) {
            auto parent = remote.find(parent_of(sub));
            if (parent == remote.end()) co_return fail("A copied folder changed while it was sent");
            auto making = transfers::make_remote_folder(rt_, id_, parent->second, last_of(sub));
            Result<std::string> answer = co_await std::move(making);
            if (!answer) co_return fail(answer.error().chain() + sent_before(sent_));
            remote.emplace(sub, std::move(*answer));
        }
        for (const std::string& file : listing.files) {
            auto parent = remote.find(parent_of(file));
            if (parent == remote.end()) co_return fail("A copied folder changed while it was sent");
            auto sending =
                transfers::upload_file_checked(*s_.transfers, parent->second, std::nullopt, id_, local_of(top, file).string());
            Result<json::Value> sent = co_await std::move(sending);
            if (!sent) co_return fail(file + ": " + sent.error().chain() + sent_before(sent_));
            ++sent_;
        }
        names_.push_back(*used);
        co_return Status{};
    }

    ClipboardServices& s_;
    runtime::Runtime& rt_;
    std::string id_;
    std::optional<std::uint32_t> request_;
    std::vector<std::string> names_;
    std::size_t sent_ = 0;
};

}  // namespace

std::vector<fs::path> copied_folders(const std::vector<std::string>& paths) { return copied_of_kind(paths, true); }
std::vector<fs::path> copied_files(const std::vector<std::string>& paths) { return copied_of_kind(paths, false); }

asio::awaitable<Result<json::Value>> send_clipboard_to_remote(ClipboardServices& s, std::string window, std::string id,
                                                              std::optional<std::uint32_t> request,
                                                              std::optional<std::uint32_t> sequence) {
    runtime::Runtime& rt = *s.transfers->runtime;
    if (Status shown = popout::check_session_window(rt, window, id); !shown) co_return fail(shown.error().message());
    if (Status allowed = check_file_clipboard(rt, id, kToRemote, false); !allowed)
        co_return fail(allowed.error().message());
    Result<clipboard::ClipboardKind> held = with_clipboard(s, [&](clipboard::ClipboardBackend& cb) -> Result<clipboard::ClipboardKind> {
        if (sequence && cb.sequence_number() != *sequence) return fail(std::string(kClipboardChanged));
        Result<clipboard::ClipboardKind> read = clipboard::read_files_or_picture(cb);
        if (!read) return fail(read.error().message());
        if (sequence && cb.sequence_number() != *sequence) return fail(std::string(kClipboardChanged));
        return read;
    });
    if (!held) co_return fail(held.error().message());
    Send send(s, std::move(id), request);
    using Type = clipboard::ClipboardKind::Type;
    if (held->type == Type::Picture) {
        auto sending = send.picture(held->picture);
        co_return co_await std::move(sending);
    }
    if (held->type != Type::Files) co_return fail("Copy a picture or files on this PC first");
    auto sending = send.files(held->files);
    co_return co_await std::move(sending);
}

}  // namespace velmora::desktop::clipboard_transfer
