#pragma once
// Remote files offered for pasting on this PC: the offer's entries as the front-end names them,
// the source that lists the offered folders and fetches single files from the remote PC when a
// pasting program asks, and the hand-off of an offer to the process's clipboard thread. Nothing is
// listed or downloaded before a paste.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/clipboard_transfer/folder_walk.hpp"
#include "desktop/clipboard_transfer/receive.hpp"
#include "desktop/transfers/transfers.hpp"
#include "engine/json/value.hpp"
#include "engine/virtual_clipboard/clipboard_thread.hpp"

namespace velmora::desktop::clipboard_transfer {

// An offer holds at most kMaxTopLevel entries; its walk keeps the receive's limits: kMaxFolderDepth
// levels below an offered folder, kMaxFolderFiles files inside folders and kMaxRemoteEntries
// entries (every page, folder and file).
inline constexpr std::string_view kNoFilesToCopy = "No files to copy";

// One offered file or folder: its name, the remote folder that holds it, and the size the
// front-end gave (0 when it gave none that is a non-negative integer).
struct OfferedEntry {
    std::string name;
    std::string path;
    std::uint64_t bytes = 0;
    bool folder = false;
    friend bool operator==(const OfferedEntry&, const OfferedEntry&) = default;
};

// "Missing file name", "<name>: this name cannot be copied", "Missing folder path".
Result<OfferedEntry> parse_offered_entry(const json::Value& value, bool folder);
// The files, then the folders, each in the order given; the first failure ends it.
Result<std::vector<OfferedEntry>> parse_offered_entries(const json::Array& files, const json::Array& folders);

// The offer's source. `list` and `fetch` block the calling thread while the requests run on the
// runtime, so they must never be called on the runtime's own thread.
class RemotePasteSource final : public virtual_clipboard::PasteSource {
public:
    RemotePasteSource(boost::asio::any_io_executor runtime, transfers::TransferServices services,
                      std::string session_id, std::vector<OfferedEntry> entries)
        : runtime_(std::move(runtime)),
          services_(std::move(services)),
          session_id_(std::move(session_id)),
          entries_(std::move(entries)) {}

    // The offered files, then each offered folder followed by everything inside it; a folder
    // comes before what it holds.
    Result<std::vector<virtual_clipboard::PasteEntry>> list() override;
    // Downloads the entry's file from its remote folder to `destination`, verified.
    Status fetch(const virtual_clipboard::PasteEntry& entry, const std::filesystem::path& destination) override;

    const std::vector<OfferedEntry>& entries() const noexcept { return entries_; }

private:
    boost::asio::awaitable<Result<std::vector<virtual_clipboard::PasteEntry>>> walk();
    boost::asio::awaitable<Result<json::Value>> download(virtual_clipboard::PasteEntry entry, std::string destination);

    boost::asio::any_io_executor runtime_;
    transfers::TransferServices services_;
    std::string session_id_;
    std::vector<OfferedEntry> entries_;
};

// Hands the offer to `thread` under the session's id, in a new paste folder below the thread's,
// and waits at most `wait` for the clipboard's sequence number: "The clipboard thread stopped",
// "This PC's clipboard did not answer", or the clipboard's own failure.
Result<std::uint32_t> offer_on_thread(virtual_clipboard::ClipboardThread& thread,
                                      std::shared_ptr<virtual_clipboard::PasteSource> source,
                                      const std::string& session_id,
                                      std::chrono::milliseconds wait = virtual_clipboard::kSetWait);
// The same on the process's clipboard thread, which the first offer starts; a failed start fails
// every offer with its text.
Result<std::uint32_t> offer_on_clipboard_thread(std::shared_ptr<virtual_clipboard::PasteSource> source,
                                                const std::string& session_id);

}  // namespace velmora::desktop::clipboard_transfer
