#include "desktop/clipboard_transfer/formats.hpp"

#include <unistd.h>

#include "desktop/clipboard_transfer/checks.hpp"
#include "desktop/clipboard_transfer/folder_walk.hpp"
#include "desktop/clipboard_transfer/names.hpp"
#include "desktop/clipboard_transfer/receive.hpp"
#include "desktop/clipboard_transfer/send.hpp"
#include "desktop/clipboard_transfer/staging.hpp"
#include "desktop/keyboard/shortcuts.hpp"
#include "desktop/windows/routing.hpp"
#include "engine/clipboard/bundle/bundle.hpp"
#include "engine/clipboard/clipboard.hpp"
#include "engine/core/blocking.hpp"
#include "engine/session/clock.hpp"

namespace velmora::desktop::clipboard_transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

Result<json::Value> local_clipboard_kind(const ClipboardServices& s) {
    return with_clipboard(s, [](clipboard::ClipboardBackend& cb) -> Result<json::Value> {
        const std::uint32_t sequence = cb.sequence_number();
        if (cb.sequence_number() != sequence) return fail(std::string(kClipboardChanged));
        Result<clipboard::ClipboardKind> held = clipboard::read_files_or_picture(cb);
        if (!held) return fail(held.error().message());
        if (cb.sequence_number() != sequence) return fail(std::string(kClipboardChanged));
        json::Value v = json::Object{};
        using Type = clipboard::ClipboardKind::Type;
        switch (held->type) {
            case Type::Empty: v["kind"] = "empty"; break;
            case Type::TextOnly: v["kind"] = "text"; break;
            case Type::Picture:
                v["kind"] = "image";
                v["bytes"] = static_cast<std::uint64_t>(held->picture.size());
                break;
            case Type::Files: {
                std::vector<fs::path> paths(held->files.begin(), held->files.end());
                std::vector<std::string> folders = local_folder_names(paths);
                json::Array names(folders.begin(), folders.end());
                for (const fs::path& file : copied_files(held->files)) {
                    if (std::string name = last_name(file); !name.empty()) names.emplace_back(std::move(name));
                }
                v["kind"] = "files";
                v["names"] = std::move(names);
                v["folders"] = static_cast<std::uint64_t>(folders.size());
                break;
            }
        }
        v["sequence"] = static_cast<std::uint64_t>(sequence);
        return v;
    });
}

asio::awaitable<Result<json::Value>> send_local_formats(ClipboardServices& s, std::string window, std::string id,
                                                        std::optional<std::uint32_t> request) {
    runtime::Runtime& rt = *s.transfers->runtime;
    if (Status shown = popout::check_session_window(rt, window, id); !shown) co_return fail(shown.error().message());
    if (Status allowed = check_formats_clipboard(rt, id, kToRemote); !allowed) co_return fail(allowed.error().message());
    Result<bool> hidden = with_clipboard(s, [](clipboard::ClipboardBackend& cb) -> Result<bool> {
        return clipboard::is_private_content(cb);
    });
    if (hidden && *hidden) co_return fail(std::string(kStaysOnThisPc));
    auto reading = async::spawn_blocking(s.transfers->blocking, [&s] {
        return with_clipboard(s, [](clipboard::ClipboardBackend& cb) { return clipboard::read_contents(cb); });
    });
    auto read = co_await reading.join();
    if (!read) co_return fail(read.error().text);
    if (!*read) co_return fail(read->error().message());
    const clipboard::ClipboardContents contents = clipboard::bundle::filter_contents(std::move(**read));
    if (contents.empty()) co_return fail(std::string(kNothingToPaste));
    Result<clipboard::Bytes> bytes = clipboard::bundle::encode(contents);
    if (!bytes) co_return fail(bytes.error().message());
    Result<std::uint32_t> sequence = with_clipboard(s, [](clipboard::ClipboardBackend& cb) -> Result<std::uint32_t> {
        return cb.sequence_number();
    });
    if (!sequence) co_return fail(sequence.error().message());
    const std::string name = clipboard::bundle::file_name(session::unix_now(), *sequence);
    Result<fs::path> folder = clipboard_temp_folder();
    if (!folder) co_return fail(folder.error().message());
    // Two sends of one second and one clipboard stage two files, the second numbered.
    Result<fs::path> staged = write_new_file(*folder, [&name](unsigned n) { return numbered_name(name, n); }, *bytes);
    if (!staged) co_return fail(staged.error().message());
    Result<std::string> stored;
    {
        const StagedFile bundle(std::move(*staged));
        auto sending = upload_clipboard_file(*s.transfers, id, bundle.path().string());
        stored = co_await std::move(sending);
    }
    if (!stored) co_return fail(stored.error().chain());
    auto commanding = keyboard::send_session_command(rt, id, session::Command{session::Command::ClipboardBundle{*stored, request}});
    if (Status sent = co_await std::move(commanding); !sent) co_return fail(sent.error().message());
    co_return json::Value(json::object({{"kinds", clipboard::describe_contents(contents)}}));
}

Result<clipboard::ClipboardContents> take_received_bundle(const fs::path& file) {
    Result<std::vector<std::uint8_t>> bytes = read_at_most(file, clipboard::bundle::kMaxBundleBytes);
    // The file is this receive's own: the download made it under a name nothing held.
    (void)::unlink(file.c_str());
    if (!bytes) return fail(bytes.error().message());
    if (bytes->size() > clipboard::bundle::kMaxBundleBytes) return fail(std::string(kBundleTooLarge));
    Result<clipboard::ClipboardContents> contents = clipboard::bundle::decode(*bytes);
    if (!contents) return fail(contents.error().message());
    return contents;
}

asio::awaitable<Result<json::Value>> receive_remote_formats(ClipboardServices& s, std::string window, std::string id,
                                                            std::string name) {
    runtime::Runtime& rt = *s.transfers->runtime;
    if (Status shown = popout::check_session_window(rt, window, id); !shown) co_return fail(shown.error().message());
    if (Status allowed = check_formats_clipboard(rt, id, kFromRemote); !allowed) co_return fail(allowed.error().message());
    if (!clipboard::bundle::is_bundle_file_name(name)) co_return fail(std::string(kInvalidBundle));
    Result<fs::path> folder = clipboard_temp_folder();
    if (!folder) co_return fail(folder.error().message());
    const fs::path destination = unique_destination(*folder, name);
    auto fetching = transfers::download_file_verified(*s.transfers, clipboard::bundle::kMaxBundleBytes, id, std::nullopt,
                                                      name, destination.string());
    Result<json::Value> fetched = co_await std::move(fetching);
    // A failed download made no file at the destination: whatever is there is not this call's.
    if (!fetched) co_return fail(fetched.error().chain());
    Result<clipboard::ClipboardContents> contents = take_received_bundle(destination);
    if (!contents) co_return fail(contents.error().message());
    Result<std::uint32_t> sequence = with_clipboard(s, [&](clipboard::ClipboardBackend& cb) -> Result<std::uint32_t> {
        if (Status written = clipboard::write_contents(cb, *contents); !written) return fail(written.error().message());
        return cb.sequence_number();
    });
    if (!sequence) co_return fail(sequence.error().message());
    co_return json::Value(json::object(
        {{"kinds", clipboard::describe_contents(*contents)}, {"sequence", static_cast<std::uint64_t>(*sequence)}}));
}

}  // namespace velmora::desktop::clipboard_transfer
