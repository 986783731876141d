#pragma once
// The embedded Host's check of its session box, the status program it starts in the person's
// session: once at start, the program and its folder must be safe from users' changes and the
// program signed by the maker for the Host product, and its SHA-256 is recorded; before every
// start of the session box the program must still be safe and still have that digest.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/audit/event_log.hpp"
#include "engine/core/error.hpp"

namespace velmora::embedded {

inline constexpr std::string_view kSessionBoxNotVerified = "The session box was not verified";

// Whether the verification passed; false before it ran and after it failed.
bool session_box_verified() noexcept;
// The program's digest as the verification recorded it (set once), 64 lower-case digits.
std::optional<std::string> session_box_digest();

// What the verification uses; `of_this_host` gives the real checks.
struct SessionBoxChecks {
    // state::verify_storage_security, lenient, of a folder (true) or a file.
    std::function<Status(const std::filesystem::path&, bool folder)> storage;
    // signature::verify_signed_program for "Velmora Host".
    std::function<Status(const std::filesystem::path&)> signature;
    // audit::report_event; its failure is ignored.
    std::function<void(std::string_view)> log;

    static SessionBoxChecks of_this_host(audit::EventLog& log);
};

// Verifies the status program at `program` (status::status_app_path's answer): records its
// digest and sets the verified flag, or logs "Embedded Host: session box unavailable, the parent
// shows its notice (<error chain>)" and clears it. Blocks: a task of the blocking pool.
void verify_session_box(const Result<std::filesystem::path>& program, const SessionBoxChecks& checks);

// Before a start of the session box: "The session box was not verified", "Status app has no
// folder", the storage checks' own errors, "The session box changed since the broker started".
// The signature is not checked again: an unchanged digest stands for it.
Status check_session_box_unchanged(const std::filesystem::path& program, const SessionBoxChecks& checks);

// check_session_box_unchanged with this Host's own storage checks.
Status check_this_session_box_unchanged(const std::filesystem::path& program);

// SHA-256 of the file's whole contents as 64 lower-case hexadecimal digits.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace velmora::embedded
