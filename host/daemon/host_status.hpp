#pragma once
// The facts about the Host that the status window and the session bar show,
// shared between the main loop (the writer of most of them) and the status
// pipe server (their reader). Changed only under the record's mutex; the
// problem text has one slot, and the latest writer wins.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chat/hub.hpp"
#include "engine/core/guarded.hpp"
#include "engine/core/version.hpp"
#include "engine/security/grant.hpp"
#include "host/identity/config.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kHostVersion = kProductVersion;

struct StatusParticipant {
    std::string name;
    bool primary = false;
    bool controlling = false;
    friend bool operator==(const StatusParticipant&, const StatusParticipant&) = default;
};

// One entry of a session's recent activity, in the unit its recorder keeps.
struct ActivityEntry {
    std::string kind;
    std::string detail;
    std::uint64_t at = 0;
    friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};
using ActivityList = Guarded<std::vector<ActivityEntry>>;

// The live session's part, as a person may see it.
struct StatusSession {
    std::string technician;  // cleaned, at most 80 characters
    std::string reason;      // cleaned, at most 200 characters
    std::uint32_t permissions = 0;
    std::vector<std::string> permission_texts;
    std::vector<StatusParticipant> participants;
    std::uint64_t started_at = 0;  // Unix seconds
    bool running = false;          // the session task has filled its shared slot
    friend bool operator==(const StatusSession&, const StatusSession&) = default;
};

struct HostStatus {
    std::string version{kHostVersion};
    std::string host_id;
    bool enrolled = false;
    std::optional<std::string> code;  // shown only while valid and no session is held
    std::uint64_t code_expires = 0;
    std::optional<security::WindowsTarget> code_target;
    bool session_held = false;
    std::optional<std::string> session_id;
    std::optional<security::WindowsTarget> session_target;
    std::optional<std::uint32_t> windows_session;
    bool paused = false;
    std::optional<identity::PausedBy> paused_by;
    bool pc_password_set = false;
    std::optional<std::uint64_t> pc_password_set_at;
    std::optional<StatusSession> session;
    bool online = false;
    std::string problem;
    // The session's conversations and its recent activity; the status pipe only reads them.
    std::shared_ptr<chat::Hub> chat;
    std::shared_ptr<ActivityList> activity;
    friend bool operator==(const HostStatus&, const HostStatus&) = default;
};
using StatusRecord = Guarded<HostStatus>;
// The main loop and the status pipe server each hold the record.
using SharedStatus = std::shared_ptr<StatusRecord>;

inline constexpr std::string_view kStartingInstalledHost = "Starting installed Host\u2026";
inline constexpr std::string_view kStartingEmbeddedHost = "Starting embedded Host\u2026";

// The record a Host's start makes: it says the Host is starting until the daemon says more.
inline SharedStatus starting_status(bool embedded) {
    auto status = std::make_shared<StatusRecord>();
    status->lock()->problem = std::string(embedded ? kStartingEmbeddedHost : kStartingInstalledHost);
    return status;
}

inline void set_problem(StatusRecord& status, std::string text) { status.lock()->problem = std::move(text); }
inline std::string problem_of(StatusRecord& status) { return status.lock()->problem; }

}  // namespace velmora::daemon
