#pragma once
// Windows sessions as Linux has them: a logind session is a Windows session.
// A numeric logind id is the session id; a non-numeric one ("c1") gets a
// number from a root-only table in /run/velmora that lasts the boot. The
// sign-in screen is a greeter session. A session's user token is its uid with
// the session's own environment, never the service's.
//
// Two providers answer the same interface: sd-login's records, and the
// file-backed session table that tests and machines without logind use.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::os {

// Windows' errors of these calls, as the Win32 codes they carry.
inline constexpr int kErrorNoToken = 1008;
inline constexpr int kErrorNoSuchLogonSession = 1312;

struct SessionRecord {
    std::uint32_t id = 0;
    std::string name;          // logind's id ("3", "c1"); the table's id in decimal
    std::uint32_t uid = 0;
    bool greeter = false;      // the sign-in screen: nobody is signed in
    bool active = false;
    bool console = false;      // the session that the console (seat0) shows
    std::string display;       // DISPLAY
    std::string xauthority;    // XAUTHORITY
    std::string runtime_dir;   // XDG_RUNTIME_DIR
    std::string user_name;     // empty: look it up in the account database
    std::uint64_t created_us = 0;  // creation time, microseconds since the epoch
    // The session's scope among the cgroups ("/user.slice/user-1000.slice/session-2.scope"):
    // a process belongs to the session by being in it. Empty: the provider does not know it.
    std::string scope_group;
};

class SessionProvider {
public:
    virtual ~SessionProvider() = default;
    // Every session, in the order the provider lists them.
    virtual Result<std::vector<SessionRecord>> sessions() = 0;
};

// sd-login's own records (below /run/systemd).
class LogindSessionProvider final : public SessionProvider {
public:
    // `number_table`: where non-numeric ids get their numbers.
    explicit LogindSessionProvider(std::filesystem::path number_table = "/run/velmora/session-numbers")
        : number_table_(std::move(number_table)) {}
    Result<std::vector<SessionRecord>> sessions() override;

private:
    std::filesystem::path number_table_;
};

// The file-backed session table: one session a line, fields separated by tabs:
// id, uid, greeter (0/1), active (0/1), console (0/1), display, authority file,
// runtime folder, created-at (microseconds), user name (may be empty).
// Text fields write control bytes and the backslash as "\xNN". Blank lines and
// lines starting with '#' are skipped; a malformed line fails
// the listing.
class SessionTableProvider final : public SessionProvider {
public:
    explicit SessionTableProvider(std::filesystem::path table) : table_(std::move(table)) {}
    Result<std::vector<SessionRecord>> sessions() override;
    // Writes `records` as the table (tests and the stand-in's own tools).
    static Status write(const std::filesystem::path& table, const std::vector<SessionRecord>& records);

private:
    std::filesystem::path table_;
};

// A session's user token: the user and logon of the session and its
// environment ("KEY=value" entries).
struct SessionToken {
    std::uint32_t session_id = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int32_t logon_high = 0;   // the session's number
    std::uint32_t logon_low = 0;   // the low 32 bits of its creation time in microseconds
    std::vector<std::string> environment;
};

// The ids of the active sessions, session 0 left out, in listing order.
Result<std::vector<std::uint32_t>> active_session_ids(SessionProvider& provider);
// The console session's id, or none.
Result<std::optional<std::uint32_t>> console_session_id(SessionProvider& provider);
// True when the id is among the active sessions, or, with none active, when it is
// the console session and not 0.
Result<bool> session_is_active(SessionProvider& provider, std::uint32_t session_id);
// The single active session, else the console session with none active.
Result<std::uint32_t> interactive_session_id(SessionProvider& provider);
// WTSQueryUserToken: the session's token, or the Windows error 1008 when nobody
// is signed in (a greeter) and 1312 when there is no such session.
Result<SessionToken> session_user_token(SessionProvider& provider, std::uint32_t session_id);
// The token of the account a session runs as: the signed-in user's, and at the sign-in screen
// (a greeter) that screen's own account; 1312 when there is no such session. What runs on a
// session's display for its people runs as this account: a root program there would take its
// settings and modules from whoever controls the display.
Result<SessionToken> session_account_token(SessionProvider& provider, std::uint32_t session_id);
// Root's token moved into the session: uid 0 with the session's display
// environment (the sign-in screen's too); 1312 when there is no such session.
Result<SessionToken> session_system_token(SessionProvider& provider, std::uint32_t session_id);
// The token of this process: its uid, and the logon of the login session it runs
// in (1312 when it runs in none of the provider's sessions).
Result<SessionToken> process_token(SessionProvider& provider);
// logind's id of the session `pid` runs in (sd_pid_get_session; 0: this process); none when it
// runs in none; the system error when it cannot be told.
Result<std::optional<std::string>> logind_session_of(pid_t pid);
// The session a process runs in (sd_pid_get_session, numbered by the provider's records): none
// when it runs in no login session, as a service's processes (Windows' session 0); the error
// 1312 when its session is not among the provider's, the system error when it cannot be told.
Result<std::optional<std::uint32_t>> process_session_id(SessionProvider& provider, pid_t pid);
// The string SID of the token's user.
Result<std::string> token_user_sid(const SessionToken& token);
// The session's signed-in account: its user name as session_info_text keeps it (accounts here
// have no domain); none when nobody is signed in or the name leaves nothing.
Result<std::optional<std::string>> session_account(SessionProvider& provider, std::uint32_t session_id);
// The account signed in at the interactive session; none without one, or when it cannot be told.
std::optional<std::string> interactive_account(SessionProvider& provider);

// One text of a session (a user or domain name) as the session query gives it: none when it is
// empty, longer than 255 characters or not UTF-8; else without control characters and cut to
// its first 90 characters.
std::optional<std::string> session_info_text(std::string_view text);
// "domain\user"; the user alone when the domain is none or empty; none without a user.
std::optional<std::string> account_text(const std::optional<std::string>& domain, const std::optional<std::string>& user);

}  // namespace velmora::os
