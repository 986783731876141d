#pragma once
// The transfers running in this program, each under an id of its own that the front-end sees in
// its progress events and names to stop it. An entry lives exactly as long as its transfer: the
// registration takes it out when it goes, also when the task running the transfer is dropped.

#include <functional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/files/client/transfer.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop::transfers {

inline constexpr std::string_view kFileProgress = "file-progress";
inline constexpr std::string_view kAlreadyFinished = "This transfer has already finished";

// Sends one event to every window.
using EmitAll = std::function<void(const std::string& event, const json::Value& payload)>;

// What a running transfer holds: its id and its cancellation, which the registry shares.
class TransferRegistration {
public:
    TransferRegistration(std::string id, files::client::CancelToken cancel)
        : id_(std::move(id)), cancel_(std::move(cancel)) {}
    TransferRegistration(TransferRegistration&& other) noexcept
        : id_(std::move(other.id_)), cancel_(std::move(other.cancel_)) {
        other.id_.clear();
    }
    TransferRegistration& operator=(TransferRegistration&&) = delete;
    ~TransferRegistration();

    const std::string& id() const noexcept { return id_; }
    const files::client::CancelToken& cancel() const noexcept { return cancel_; }
    bool cancelled() const { return files::client::is_cancelled(cancel_); }

private:
    std::string id_;
    files::client::CancelToken cancel_;
};

// A new id (24 lower-case hex digits) and cancellation, entered for `session_id`.
Result<TransferRegistration> register_transfer(const std::string& session_id);
// Takes the id's entry out, if there is one.
void release_transfer(const std::string& transfer_id);
// Whether the id has an entry.
bool is_registered(const std::string& transfer_id);

// Cancels the transfer when it runs for `session_id`; else kAlreadyFinished. The entry stays
// until the transfer ends.
Status cancel_transfer(const std::string& session_id, const std::string& transfer_id);

// {sessionId, transfer, name, offset, total, direction, verifying}
json::Value file_progress(std::string_view session_id, std::string_view transfer_id, std::string_view name,
                          std::string_view direction, const files::client::TransferProgress& progress);

// The engine's progress sink: every report is one file-progress event to every window.
files::client::ProgressSink progress_reporter(EmitAll emit_all, std::string session_id, std::string transfer_id,
                                              std::string name, std::string direction);

}  // namespace velmora::desktop::transfers
