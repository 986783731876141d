#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/clipboard_transfer/remote_paste.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>

#include "desktop/clipboard_transfer/names.hpp"
#include "desktop/transfers/file_requests.hpp"
#include "engine/files/client/transfer.hpp"
#include "engine/files/file_names.hpp"

namespace velmora::desktop::clipboard_transfer {

namespace asio = boost::asio;
namespace vc = velmora::virtual_clipboard;

namespace {

using files::client::text_member;

// Runs `work` on the runtime and blocks this thread until it ends. A failure that escapes it
// (the runtime stopping under it, say) becomes the result's error.
template <class T>
Result<T> block_on(const asio::any_io_executor& runtime, asio::awaitable<Result<T>> work) {
    try {
        return asio::co_spawn(runtime, std::move(work), asio::use_future).get();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

Result<OfferedEntry> parse_offered_entry(const json::Value& value, bool folder) {
    const std::string* name = text_member(value, "name");
    if (name == nullptr) return fail("Missing file name");
    if (!files::storage::is_valid_file_name(*name)) return fail(*name + ": this name cannot be copied");
    const std::string* path = text_member(value, "path");
    if (path == nullptr) return fail("Missing folder path");
    const json::Value* bytes = value.find("bytes");
    const std::uint64_t size = bytes != nullptr ? bytes->as_u64().value_or(0) : 0;
    return OfferedEntry{*name, *path, size, folder};
}

Result<std::vector<OfferedEntry>> parse_offered_entries(const json::Array& files, const json::Array& folders) {
    std::vector<OfferedEntry> out;
    out.reserve(files.size() + folders.size());
    for (const auto* list : {&files, &folders}) {
        for (const json::Value& value : *list) {
            auto entry = parse_offered_entry(value, list == &folders);
            if (!entry) return fail(std::move(entry.error()));
            out.push_back(std::move(*entry));
        }
    }
    return out;
}

Result<std::vector<vc::PasteEntry>> RemotePasteSource::list() { return block_on(runtime_, walk()); }

Status RemotePasteSource::fetch(const vc::PasteEntry& entry, const std::filesystem::path& destination) {
    // The download's own answer (name, size, hash) is of no use to the paste.
    auto done = block_on(runtime_, download(entry, destination.string()));
    if (!done) return fail(std::move(done.error()));
    return {};
}

asio::awaitable<Result<json::Value>> RemotePasteSource::download(vc::PasteEntry entry, std::string destination) {
    const std::size_t last = entry.name.rfind('\\');
    std::string name = last == std::string::npos ? entry.name : entry.name.substr(last + 1);
    // Each call has its own copy, so fetches on several threads share nothing that changes.
    transfers::TransferServices services = services_;
    auto fetching = transfers::download_file_verified(services, std::nullopt, session_id_, entry.location,
                                                      std::move(name), std::move(destination));
    co_return co_await std::move(fetching);
}

asio::awaitable<Result<std::vector<vc::PasteEntry>>> RemotePasteSource::walk() {
    std::vector<vc::PasteEntry> out;
    std::size_t files = 0, entries = 0;
    const auto count_entry = [&entries]() -> Status {
        if (++entries > kMaxRemoteEntries) return fail(std::string(kTooManyEntries));
        return {};
    };
    struct Item {
        std::string remote;
        std::string relative;
        std::size_t depth = 0;
    };
    for (const OfferedEntry& offered : entries_) {
        if (!offered.folder) {
            out.push_back(vc::PasteEntry{offered.name, offered.path, offered.bytes, false});
            continue;
        }
        out.push_back(vc::PasteEntry{offered.name, offered.path, 0, true});
        std::vector<Item> stack{{remote_join(offered.path, offered.name), offered.name, 0}};
        while (!stack.empty()) {
            Item item = std::move(stack.back());
            stack.pop_back();
            if (item.depth > kMaxFolderDepth) co_return fail(offered.name + ": its folders go too deep to copy");
            if (auto counted = count_entry(); !counted) co_return fail(std::move(counted.error()));
            std::optional<std::string> cursor;
            for (;;) {
                auto listing = transfers::list_remote_folder(*services_.runtime, session_id_, item.remote, cursor);
                Result<json::Value> page = co_await std::move(listing);
                if (!page) co_return fail(std::move(page.error()));
                RemotePage listed = read_remote_page(*page, item.remote);
                for (RemoteEntry& e : listed.entries) {
                    std::string relative = item.relative + "\\" + e.name;
                    if (e.directory) {
                        if (auto counted = count_entry(); !counted) co_return fail(std::move(counted.error()));
                        out.push_back(vc::PasteEntry{relative, listed.path, 0, true});
                        stack.push_back(Item{remote_join(listed.path, e.name), std::move(relative), item.depth + 1});
                        continue;
                    }
                    if (++files > kMaxFolderFiles) co_return fail(std::string(kTooManyFiles));
                    if (auto counted = count_entry(); !counted) co_return fail(std::move(counted.error()));
                    out.push_back(vc::PasteEntry{std::move(relative), listed.path, e.size, false});
                }
                if (!listed.next) break;
                if (auto counted = count_entry(); !counted) co_return fail(std::move(counted.error()));
                cursor = std::move(listed.next);
            }
        }
    }
    co_return out;
}

Result<std::uint32_t> offer_on_thread(vc::ClipboardThread& thread, std::shared_ptr<vc::PasteSource> source,
                                      const std::string& session_id, std::chrono::milliseconds wait) {
    auto state = std::make_shared<vc::VirtualClipboardState>(vc::new_paste_folder(thread.paste_folders()),
                                                             std::move(source));
    return thread.offer(session_id, std::move(state), wait);
}

Result<std::uint32_t> offer_on_clipboard_thread(std::shared_ptr<vc::PasteSource> source,
                                                const std::string& session_id) {
    auto thread = vc::clipboard_thread();
    if (!thread) return fail(std::move(thread.error()));
    return offer_on_thread(**thread, std::move(source), session_id);
}

}  // namespace velmora::desktop::clipboard_transfer
