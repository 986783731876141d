#pragma once
// The restart of the PC during a run-once support session, on the person's consent, and the
// resume after it.
//
// Before the restart the person is asked (a window injected input cannot answer; while it is
// up the Host injects nothing of the technician's either); on "Restart" the program leaves a
// relaunch marker and the sealed resume state in the user's data folder, an autostart entry
// that starts it again as run-once support with "--resume-after-restart" at the next sign-in,
// and asks logind for the reboot. The resumed program takes the marker and the state once;
// every trace goes with the first take.
//
// There is no automatic sign-in after the restart here: the person signs in again, as the
// question says, before anything resumes. The resume state is sealed with the user-scope key,
// which lives in the same home folder: it keeps the state from other accounts, not from the
// same account or root.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/json/json.hpp"
#include "engine/secure_store/secure_store.hpp"
#include "platform/power/shutdown.hpp"

namespace velmora::pellwin_restart {

inline constexpr std::string_view kResumeSwitch = "--resume-after-restart";
inline constexpr std::string_view kRestartQuestionText =
    "Your technician wants to restart this PC. Save your work. Velmora will open again after you sign back in.";
inline constexpr std::string_view kRestartNotice =
    "Velmora is restarting this PC, at your request, to finish setting up support";
inline constexpr std::chrono::seconds kQuestionTimeout{60};
inline constexpr std::chrono::seconds kRestartGrace{20};
// How old a marker may be and still resume its session.
inline constexpr std::uint64_t kMarkerLifetimeSeconds = 1800;

inline constexpr std::string_view kMarkerFileName = "pellwin-resume.json";
inline constexpr std::string_view kStateFileName = "pellwin-resume-state.dat";
inline constexpr std::string_view kAutostartFileName = "velmora-pellwin-resume.desktop";
// Larger files in the folder are not ours to read.
inline constexpr std::uintmax_t kMaxFileSize = 1u << 20;

struct RelaunchMarker {
    std::string consenting_id;  // the string SID of the account that consented
    std::string host_id;
    std::string session_id;
    std::uint64_t created_at = 0;  // Unix seconds
    friend bool operator==(const RelaunchMarker&, const RelaunchMarker&) = default;
};

constexpr auto json_schema(std::type_identity<RelaunchMarker>) {
    return json::record<RelaunchMarker>(
        "struct RelaunchMarker", json::field("consenting_id", &RelaunchMarker::consenting_id),
        json::field("host_id", &RelaunchMarker::host_id), json::field("session_id", &RelaunchMarker::session_id),
        json::field("created_at", &RelaunchMarker::created_at));
}

// Compact, in the record's order.
std::string relaunch_marker_text(const RelaunchMarker& marker);
// One JSON object: other members are skipped; a missing or repeated one, a value of the wrong
// kind, or anything but white space after it is an error.
Result<RelaunchMarker> parse_relaunch_marker(std::string_view text);
// The marker when it is this account's (`sid`, not empty), not dated after `now` and at most
// 1800 seconds old; none otherwise.
std::optional<RelaunchMarker> marker_if_current(RelaunchMarker marker, std::string_view sid, std::uint64_t now);

// The autostart entry that starts `program` with "--pellwin --resume-after-restart": the switch
// brings a copy of the program whatever its name back as run-once support. A path with a double
// quote (or a line break or other control character) is refused.
Result<std::string> autostart_entry(std::string_view program);

// What the restart uses of the PC: the real ones from `this_machine`, scripted ones in tests.
struct RestartPlace {
    // The question: true for "Restart"; false for no; an error when it could not be shown.
    std::function<Result<bool>(std::string_view text, std::chrono::seconds timeout)> ask;
    std::shared_ptr<os::Shutdown> shutdown;
    // Whether this user may restart the PC (LogindShutdown::may_restart).
    std::function<Result<bool>()> may_restart;
    std::shared_ptr<secure_store::KeyStore> keys;
    // The user's data folder, where marker and state live.
    std::function<Result<std::filesystem::path>()> data_folder;
    // The user's autostart folder.
    std::function<Result<std::filesystem::path>()> autostart_folder;
    std::function<std::string()> user_sid;
    std::function<std::uint64_t()> now;  // Unix seconds

    // The X11 question on DISPLAY, logind on the system bus, the user's key file, the data
    // folder of engine/paths, $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), the SID of
    // the effective user and the system clock.
    static RestartPlace this_machine();
};

// Asks; on "Restart" writes the marker, the sealed state and the autostart entry, then asks
// for the reboot after 20 seconds. Success once logind took the reboot; the declined error of
// the session's requests (declined_error()) for any other answer; otherwise the failing step's
// error with everything it wrote removed again.
Status restart_with_consent(RestartPlace& place, std::string_view host_id, std::string_view session_id,
                            std::string_view program, std::span<const std::uint8_t> state);

// The marker left by a consented restart, once: removes the autostart entry, then reads and
// deletes the marker file. None when there is none or it is not current; an error when it
// cannot be read or parsed (the file is gone either way).
Result<std::optional<RelaunchMarker>> take_relaunch_marker(RestartPlace& place);
// The resume state, once: reads and deletes its file. None when there is none or it cannot be
// unsealed; an error when it cannot be read.
Result<std::optional<SecretBytes>> take_resume_state(RestartPlace& place);

// The steps the restart takes, each also used to undo it.
Status write_relaunch_marker(RestartPlace& place, std::string_view host_id, std::string_view session_id);
Status save_resume_state(RestartPlace& place, std::span<const std::uint8_t> state);
Status register_run_once(RestartPlace& place, std::string_view program);
void unregister_run_once(RestartPlace& place);
Status remove_relaunch_marker(RestartPlace& place);
Status remove_resume_state(RestartPlace& place);
// "Shutdown privilege is unavailable" when logind would not let this user reboot, else the
// reboot scheduled `grace` from now with `message`; "Windows refused the restart (error N)"
// with logind's error as the cause when it refuses.
Status restart_windows(RestartPlace& place, std::string_view message, std::chrono::seconds grace);

}  // namespace velmora::pellwin_restart
