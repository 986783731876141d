#pragma once
// The Host's state files: the names that may exist in the state folder and the
// one way each is written (sealed, to a new temporary file, flushed, then put
// in place in one rename), read (size limit, strict file check, unseal, strict
// parse), moved and removed. A reader sees the old record or the new one,
// never a mixture; a crash, or a rename that fails, leaves at most a stray
// "….pending" file (a write that fails removes its own), which the folder's next
// open by a later process removes once no writer holds it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/json/json.hpp"
#include "host/state/storage.hpp"

namespace velmora::state {

inline constexpr std::size_t kMaxWrittenJson = 32768;
inline constexpr std::size_t kMaxReadFile = 65536;

inline constexpr std::string_view kIdentityFile = "identity.dpapi";
inline constexpr std::string_view kIdentityNextFile = "identity-next.dpapi";
inline constexpr std::string_view kIdentityLegacyFile = "identity-legacy.dpapi";
inline constexpr std::string_view kIdentityReplacedFile = "identity-replaced.dpapi";
inline constexpr std::string_view kApprovedEnrollmentFile = "approved-enrollment.dpapi";
inline constexpr std::string_view kRmmEnrollmentFile = "rmm-enrollment.dpapi";
inline constexpr std::string_view kUpdateHoldFile = "update-hold.dpapi";
inline constexpr std::string_view kUpdateHealthFile = "update-health.dpapi";
inline constexpr std::string_view kUpdateJournalFile = "update-journal.dpapi";
inline constexpr std::string_view kUpdateLedgerFile = "update-ledger.dpapi";
inline constexpr std::string_view kMaintenanceHealthFile = "maintenance-health.dpapi";
inline constexpr std::string_view kMaintenanceJournalFile = "maintenance-journal.dpapi";
inline constexpr std::string_view kRelocationJournalFile = "relocation-journal.dpapi";
inline constexpr std::string_view kSafeModeFile = "safe-mode.dpapi";
inline constexpr std::string_view kPowerJobFile = "power-job.dpapi";

// "identity-lost-<1 to 20 digits>[-next|-legacy].dpapi".
bool is_lost_identity_name(std::string_view name) noexcept;
// The file's path in the checked state folder; "Unknown Host state file" for another name.
Result<std::filesystem::path> state_file_path(const HostStorage& storage, std::string_view name);
Result<bool> state_file_exists(const HostStorage& storage, std::string_view name);
// Succeeds when the file is absent; a file that fails the strict check stays.
Status remove_state_file(const HostStorage& storage, std::string_view name);
// True when moved, false when the source is absent; an existing destination is an error.
Result<bool> move_state_file(const HostStorage& storage, std::string_view from, std::string_view to);
// Best effort: removes the temporary files of writes that crashed before their rename: those
// made before this process started whose writer no longer holds the lock each write keeps on its
// file's number, whatever their age (where that lock cannot be asked about, those a minute old at
// least), so that no write in progress loses its file. The state folder's open runs it.
void remove_stale_pending_files(const HostStorage& storage);
// Best effort: removes a file that passes the strict check, then its folder when empty.
void remove_file_and_empty_dir(const std::filesystem::path& path);
Status replace_file(const Services& services, const std::filesystem::path& temporary,
                    const std::filesystem::path& target);

// Reads and unseals the state file at `path` (whose folder the caller checked):
// none when absent (the path or a folder on it does not exist). The record read
// is one whole record, the old or the new one, while another process replaces it.
Result<std::optional<SecretBytes>> read_sealed_file(const Services& services, const std::filesystem::path& path);
// Seals `json` and puts it at `path` (folder checked by the caller). The text
// is wiped, over its whole capacity, on every path. A write refused the lock
// that keeps its temporary file from the sweep fails before making it; where
// the folder's file system takes no such locks it goes on without. One whose
// temporary name is taken fails with the error of creating it.
Status write_sealed_file(const Services& services, const std::filesystem::path& path, std::string& json,
                         bool machine_scope);

// A JSON writer whose buffer is reserved past the size limit, so a record's
// text is never copied by growth, and wiped when done.
class SecretJson {
public:
    SecretJson() : writer_(kMaxWrittenJson + 1024) {}
    SecretJson(const SecretJson&) = delete;
    SecretJson& operator=(const SecretJson&) = delete;
    ~SecretJson();
    json::Writer& writer() noexcept { return writer_; }
    std::string take() { return writer_.take(); }

private:
    json::Writer writer_;
};

// Wipes a string's bytes over its whole capacity.
void wipe_string(std::string& s) noexcept;

// Reads the named record with `parse` (the record's whole-text reader).
template <class T>
Result<std::optional<T>> read_state_record(const HostStorage& storage, std::string_view name,
                                           const std::function<Result<T>(std::string_view)>& parse) {
    auto path = state_file_path(storage, name);
    if (!path) return std::unexpected(std::move(path.error()));
    auto plain = read_sealed_file(storage.services, *path);
    if (!plain) return std::unexpected(std::move(plain.error()));
    if (!*plain) return std::optional<T>{};
    auto record = parse((*plain)->view());
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<T>(std::move(*record));
}

// Writes the named record's text (made by `serialize` into the writer given).
Status write_state_record(const HostStorage& storage, std::string_view name, bool machine_scope,
                          const std::function<void(json::Writer&)>& serialize);

// The readers and writers of records that use the JSON codec as they are.
template <class T>
Result<T> parse_record(std::string_view text) {
    return json::read<T>(text);
}
template <class T>
Result<std::optional<T>> read_codec_record(const HostStorage& storage, std::string_view name) {
    return read_state_record<T>(storage, name, parse_record<T>);
}
template <class T>
Status write_codec_record(const HostStorage& storage, std::string_view name, const T& record, bool machine_scope) {
    return write_state_record(storage, name, machine_scope,
                              [&](json::Writer& w) { json::Codec<T>::write(w, record); });
}

}  // namespace velmora::state
