#pragma once
// Desktop operations: everything a session asks of the PC that is neither
// input nor displays nor capture (the clipboard in all its forms, the file
// area, the technician tools), checked against the session's permissions
// and run one at a time on the operations thread "tarnis-file-clipboard".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/desktop/channel.hpp"
#include "engine/desktop/clipboard_access.hpp"
#include "engine/desktop/gate.hpp"
#include "engine/json/value.hpp"
#include "engine/session/command.hpp"

namespace velmora::desktop {

using Reply = Result<json::Value>;

// A file request's answer with the raw bytes of a binary read (FileArea::answer).
using DataReply = Result<session::DataAnswer>;

// A command for a worker thread and where its reply goes: `reply`, or for a
// file request whose chunk travels raw, `data_reply`.
struct DesktopRequest {
    session::Command command;
    OneShot<Reply>::Sender reply;
    std::optional<OneShot<DataReply>::Sender> data_reply{};
};

// The permission bits a command of the operations thread needs: nothing for a
// command the thread does not serve.
std::optional<std::uint32_t> operation_permissions(const session::Command& command) noexcept;
// Whether the command is one for the file area alone (not the clipboard's file list).
bool is_file_request(const session::Command& command) noexcept;

// Bundle files older than this (in whole seconds) are deleted before a new one is written.
inline constexpr std::int64_t kBundleLifetimeSeconds = 600;
inline constexpr std::uint64_t kBundleLimit = 64ull * 1024 * 1024;

// What one operations thread keeps between requests.
class Operations {
public:
    Operations(OperationServices services, std::uint32_t permissions, std::uint32_t tools,
               const Clock& clock = system_clock());
    Operations(const Operations&) = delete;
    Operations& operator=(const Operations&) = delete;
    // Removes the clipboard pictures and bundles this thread wrote into the
    // file area and nobody fetched: copies of the clipboard stay on disk no
    // longer than the session.
    ~Operations();

    // Checks and performs one operation.
    Reply run_operation(const session::Command& command);
    // run_operation for a file request, whose chunk of a binary read stays raw bytes.
    DataReply run_file_operation(session::Command command);
    // The reply of clipboardRead.
    Reply read_clipboard();
    // Deletes expired bundle files in the file area's root; errors are ignored.
    void prune_bundle_files();

    bool has_file_area() const noexcept { return area_ != nullptr; }

private:
    Result<FileArea*> file_area();
    Reply read_open_clipboard();  // the file area is open
    Reply rich_read();
    // `folder` as the Viewer names it to fetch from; none when it cannot.
    std::optional<std::string> shown_folder(const std::filesystem::path& folder) const;
    Reply paste_picture(const std::string& name);
    Reply paste_bundle(const std::string& name);
    Status write_area_file(const std::string& name, std::span<const std::uint8_t> bytes);

    OperationServices services_;
    std::uint32_t permissions_;
    std::uint32_t tools_;
    const Clock* clock_;
    std::unique_ptr<FileArea> area_;
    std::set<std::string> written_;  // picture and bundle names written into the area's root
};

// The body of "tarnis-file-clipboard": serves requests until its queue closes
// or it finds `stop` set when a request arrives (that request is dropped
// unanswered).
void operations_thread(BoundedQueue<DesktopRequest>::Receiver requests, std::shared_ptr<std::atomic<bool>> stop,
                       DesktopGate gate, std::unique_ptr<Operations> operations);

}  // namespace velmora::desktop
