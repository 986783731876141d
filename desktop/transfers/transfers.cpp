#include "desktop/transfers/transfers.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "desktop/transfers/file_requests.hpp"
#include "engine/core/utf8.hpp"
#include "engine/files/client/download.hpp"
#include "engine/files/client/upload.hpp"
#include "engine/files/file_names.hpp"
#include "engine/files/storage/file_io.hpp"
#include "platform/files/area_folders.hpp"

namespace velmora::desktop::transfers {

namespace asio = boost::asio;

std::shared_ptr<files::storage::Folders> local_folders() {
    auto drives = platform::files::DriveMap::current();
    return platform::files::area_folders(drives ? std::move(*drives) : platform::files::DriveMap({}));
}

std::string debug_folder(const std::optional<std::string>& folder) {
    if (!folder) return "None";
    std::string out = "Some(\"";
    for (const char ch : *folder) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[12];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    out += "\")";
    return out;
}

Result<std::pair<std::string, std::uint64_t>> read_verified(const json::Value& done) {
    const std::string* sha256 = files::client::text_member(done, "sha256");
    if (sha256 == nullptr) return fail("Missing verified hash");
    const std::optional<std::uint64_t> size = files::client::u64_member(done, "size");
    if (!size) return fail("Missing verified size");
    return std::pair<std::string, std::uint64_t>(*sha256, *size);
}

asio::awaitable<Result<json::Value>> download_file_verified(TransferServices& s, std::optional<std::uint64_t> size_limit,
                                                            std::string session_id, std::optional<std::string> folder,
                                                            std::string name, std::string destination) {
    runtime::Runtime& rt = *s.runtime;
    auto access = check_file_access(rt, session_id, folder, kReadFiles);
    if (!access) co_return fail(std::move(access.error()));
    if (!files::storage::is_valid_file_name(name)) co_return fail("Invalid file name");
    const std::string resume_key = access->transfer_identity + ":" + debug_folder(folder) + ":" + name;
    auto made = files::client::create_download_target(*s.folders, destination, resume_key);
    if (!made) co_return fail(std::move(made.error()));
    // The target outlives the registration: the entry goes first whatever the way out.
    std::optional<files::client::DownloadTarget> target(std::move(*made));
    auto registered = register_transfer(session_id);
    if (!registered) co_return fail(std::move(registered.error()));
    const TransferRegistration& registration = *registered;

    files::client::DownloadRequest request{access->caps, access->file_browser, name, folder, size_limit,
                                           registration.cancel(),
                                           progress_reporter(s.emit_all, session_id, registration.id(), name,
                                                             "download")};
    auto moving = files::client::download(session_requester(rt, session_id), std::move(request), *target);
    Result<json::Value> moved = co_await std::move(moving);
    if (!moved) {
        if (registration.cancelled() || size_limit) {
            auto discarding = async::run_blocking(s.blocking, [t = std::move(*target)]() mutable {
                (void)files::client::abandon_download(std::move(t));
            });
            co_await std::move(discarding);
        }
        co_return fail(std::move(moved.error()));
    }
    auto verified = read_verified(*moved);
    if (!verified) co_return fail(std::move(verified.error()));
    auto finishing = async::run_blocking(s.blocking, [t = std::move(*target), v = *verified]() mutable {
        return files::client::finish_download(std::move(t), v.second, v.first);
    });
    Status finished = co_await std::move(finishing);
    if (!finished) co_return fail(std::move(finished.error()));
    co_return std::move(*moved);
}

asio::awaitable<Result<json::Value>> upload_file_checked(TransferServices& s, std::optional<std::string> folder,
                                                         std::optional<std::string> name, std::string session_id,
                                                         std::string source) {
    runtime::Runtime& rt = *s.runtime;
    auto access = check_file_access(rt, session_id, folder, kWriteFiles);
    if (!access) co_return fail(std::move(access.error()));
    if (!name) {
        const std::string own = std::filesystem::path(source).filename().native();
        std::size_t scalars = 0;
        if (own.empty() || !utf8::count(own, scalars)) co_return fail("Invalid source filename");
        name = own;
    }
    if (!files::storage::is_valid_file_name(*name)) co_return fail("File name is not supported");
    auto opened = files::client::open_upload_source(*s.folders, source);
    if (!opened) co_return fail(std::move(opened.error()));
    std::shared_ptr<Fd> file = std::make_shared<Fd>(std::move(*opened));
    auto registered = register_transfer(session_id);
    if (!registered) co_return fail(std::move(registered.error()));
    const TransferRegistration& registration = *registered;
    files::client::ProgressSink progress =
        progress_reporter(s.emit_all, session_id, registration.id(), *name, "upload");

    // Length and SHA-256 of the whole file, off the runtime's thread; no progress meanwhile.
    const std::size_t buffer = static_cast<std::size_t>(std::max<std::uint64_t>(access->caps.chunk, 32768));
    auto measuring = async::run_blocking(
        s.blocking, [file, buffer, cancel = registration.cancel()]() -> Result<files::client::UploadRequest::Measured> {
            auto total = files::storage::file_size(file->get());
            if (!total) return fail(std::move(total.error()));
            auto digest = files::client::local_digest(file->get(), buffer, cancel);
            if (!digest) return fail(std::move(digest.error()));
            return files::client::UploadRequest::Measured{*total, std::move(*digest)};
        });
    auto measured = co_await std::move(measuring);
    if (!measured) co_return fail(std::move(measured.error()));

    files::client::UploadRequest request{access->caps,           access->file_browser, file->get(), *name, folder,
                                         registration.cancel(), std::move(progress),  std::move(*measured)};
    auto sending = files::client::upload(session_requester(rt, session_id), std::move(request));
    co_return co_await std::move(sending);
}

}  // namespace velmora::desktop::transfers
