/*
 * Carries a support session across a reboot by means of three files: a marker, a sealed state and
 * an autostart entry. restart_with_consent asks the person, writes the three in that order and
 * requests the reboot last, undoing the earlier steps when a later one fails. After the next
 * sign-in take_relaunch_marker and take_resume_state read the files back and delete them, so a
 * second take finds nothing. Paths, clock, account, keys and the question all come through
 * RestartPlace, whose callbacks must be set before these functions use them.
 */
#include "desktop/pellwin_restart/restart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <vector>

#include "desktop/runtime/launch_mode.hpp"
#include "platform/shortcuts/desktop_entry.hpp"
#include "engine/paths/paths.hpp"
#include "engine/pellwin_restart/question.hpp"
#include "engine/session/host/requests.hpp"
#include "platform/os/account.hpp"
#include "platform/os/text_file.hpp"
#include "platform/secure_store/key_files.hpp"
#include "platform/x11/restart_question.hpp"

namespace velmora::pellwin_restart {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoDataFolder = "No LOCALAPPDATA for the signed-in user";
constexpr std::string_view kQuotedPath = "A path with a quote in it cannot be put on a RunOnce command line";
constexpr std::string_view kControlInPath =
    "A path with a line break or control character in it cannot be put on a RunOnce command line";

Result<fs::path> in_data_folder(RestartPlace& place, std::string_view name) {
    auto folder = place.data_folder();
    if (!folder) return fail(std::string(kNoDataFolder), std::move(folder.error()));
    return *folder / name;
}

Result<fs::path> autostart_path(RestartPlace& place) {
    auto folder = place.autostart_folder();
    if (!folder) return fail(std::move(folder.error()));
    return *folder / kAutostartFileName;
}

// The whole file, or none when it does not exist.
Result<std::optional<std::vector<std::uint8_t>>> read_file(const fs::path& path) {
    // With O_NOFOLLOW a symbolic link in the file's place fails to open and is reported as an
    // error, not as a missing file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>{};
        return fail(Error::platform("Cannot open " + path.string(), errno));
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close, which may overwrite errno.
            const int e = errno;
            ::close(fd);
            return fail(Error::platform("Cannot read " + path.string(), e));
        }
        if (n == 0) break;
        // Tested before the chunk is added, so the buffer never grows past the limit: a file of
        // 1048576 bytes is accepted, one byte more gives EFBIG.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
            ::close(fd);
            return fail(Error::platform(path.string() + " is too large", EFBIG));
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    // An empty file comes back as an empty vector, which callers must tell apart from none.
    return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// Created or replaced whole, readable by the account alone.
Status write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes, const std::string& failure) {
    // The caller's failure text heads the error whether the folder or the file could not be made;
    // the system's own error goes along as the cause.
    std::error_code ec;
    paths::create_private_folders(path.parent_path(), ec);
    if (ec) return fail(failure, Error::platform(ec.message(), ec.value()));
    return os::replace_text_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                 failure);
}

Status remove_file(const fs::path& path) {
    // A file already gone counts as removed, so the undo steps and repeated takes may call this
    // without looking first.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(Error::platform("Cannot delete " + path.string(), errno));
    }
    return {};
}

// A file of the data folder read whole and deleted (a failed delete is ignored); none when
// it does not exist.
Result<std::optional<std::vector<std::uint8_t>>> take_file(RestartPlace& place, std::string_view name) {
    auto path = in_data_folder(place, name);
    if (!path) return fail(std::move(path.error()));
    auto bytes = read_file(*path);
    if (!bytes) return fail(std::move(bytes.error()));
    // Deleted before the caller looks at the content, so a marker that does not parse or a state
    // that does not unseal is not met again at the next start.
    if (*bytes) (void)remove_file(*path);
    return bytes;
}

}  // namespace

std::string relaunch_marker_text(const RelaunchMarker& marker) { return json::to_text(marker); }

Result<RelaunchMarker> parse_relaunch_marker(std::string_view text) {
    // Only the object form: the records' array form is no marker.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    // Text that is empty or all white space gives npos and is refused here, before the first
    // character is read.
    if (first == std::string_view::npos || text[first] != '{') {
        return fail("The relaunch marker is not a JSON object");
    }
    auto marker = json::from_text<RelaunchMarker>(text);
    if (!marker) return fail("The relaunch marker cannot be read", marker.error().to_error());
    return std::move(*marker);
}

// The account must match and the age must be within the limit, both ends included: a marker from
// 5000 passes at 6800 and is dropped at 6801. An empty id is refused by itself, since it would
// otherwise equal an empty sid. Markers dated after now go before the subtraction, which is
// unsigned and would wrap.
std::optional<RelaunchMarker> marker_if_current(RelaunchMarker marker, std::string_view sid, std::uint64_t now) {
    if (marker.consenting_id.empty() || marker.consenting_id != sid) return std::nullopt;
    if (marker.created_at > now || now - marker.created_at > kMarkerLifetimeSeconds) return std::nullopt;
    return marker;
}

Result<std::string> autostart_entry(std::string_view program) {
    if (program.find('"') != std::string_view::npos) return fail(std::string(kQuotedPath));
    for (const char c : program) {
        // The cast matters where char is signed: the byte 0xC3 of a UTF-8 path would be negative
        // there, fall below 0x20 and be refused. A line break has to be refused because it would
        // end the Exec line and start another key.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(std::string(kControlInPath));
    }
    // The program path alone goes through exec_quoted; the two switches are fixed words. The entry
    // is line based, so each key must keep its own line.
    return "[Desktop Entry]\nType=Application\nName=Velmora\nComment=Resumes the support session after the "
           "restart\nExec=" +
           platform::shortcuts::exec_quoted(program) + " " + std::string(desktop::runtime::kPellwinSwitch) + " " +
           std::string(kResumeSwitch) + "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

Status write_relaunch_marker(RestartPlace& place, std::string_view host_id, std::string_view session_id) {
    // The lifetime starts here, before the reboot is requested, so the grace period, the reboot
    // and the time until sign-in all count against the 1800 seconds.
    RelaunchMarker marker{place.user_sid(), std::string(host_id), std::string(session_id), place.now()};
    auto path = in_data_folder(place, kMarkerFileName);
    if (!path) return fail(std::move(path.error()));
    const std::string text = relaunch_marker_text(marker);
    return write_private_file(*path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                              "Cannot write the relaunch marker");
}

Status save_resume_state(RestartPlace& place, std::span<const std::uint8_t> state) {
    // Sealed in memory first: the plain state never reaches the disk, and a failed seal leaves any
    // earlier file as it was.
    auto sealed = secure_store::protect(*place.keys, state, false);
    if (!sealed) return fail(std::move(sealed.error()));
    auto path = in_data_folder(place, kStateFileName);
    if (!path) return fail(std::move(path.error()));
    return write_private_file(*path, *sealed, "Cannot write the resume state");
}

Status register_run_once(RestartPlace& place, std::string_view program) {
    // Built before any folder is touched, so a refused path changes nothing on the disk.
    auto entry = autostart_entry(program);
    if (!entry) return fail(std::move(entry.error()));
    auto path = autostart_path(place);
    if (!path) return fail(std::move(path.error()));
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail("Cannot register the resume at sign-in", Error::platform(ec.message(), ec.value()));
    return os::replace_text_file(*path, *entry, "Cannot register the resume at sign-in");
}

// Gives no status: it serves as an undo step and as the start of a take, where the caller goes on
// in either case. Without an autostart folder it does nothing.
void unregister_run_once(RestartPlace& place) {
    if (auto path = autostart_path(place)) (void)remove_file(*path);
}

Status remove_relaunch_marker(RestartPlace& place) {
    auto path = in_data_folder(place, kMarkerFileName);
    if (!path) return fail(std::move(path.error()));
    return remove_file(*path);
}

Status remove_resume_state(RestartPlace& place) {
    auto path = in_data_folder(place, kStateFileName);
    if (!path) return fail(std::move(path.error()));
    return remove_file(*path);
}

Status restart_windows(RestartPlace& place, std::string_view message, std::chrono::seconds grace) {
    // Two different failures: an error means the question to logind failed and is passed on, while
    // false means the answer was no and gets the fixed text.
    auto allowed = place.may_restart();
    if (!allowed) return fail(std::move(allowed.error()));
    if (!*allowed) return fail("Shutdown privilege is unavailable");
    // No automatic sign-in exists here, so there is no second, plainer attempt to fall back to.
    // The person agreed for their own session only: other people signed in refuse the restart.
    return os::initiate_shutdown(*place.shutdown, true, grace, message, os::OtherSessions::kRefuse);
}

// Blocks in the question for as long as place.ask takes. Every step after it depends on the ones
// before, so a new step needs its own undo in each later failure branch. The undo ignores its own
// errors, and the caller gets the error of the step that failed.
Status restart_with_consent(RestartPlace& place, std::string_view host_id, std::string_view session_id,
                            std::string_view program, std::span<const std::uint8_t> state) {
    RESTART_QUESTION_OPEN.store(true);
    auto answer = place.ask(kRestartQuestionText, kQuestionTimeout);
    // Cleared before the answer is examined, so that the error and the refusal below cannot return
    // with the flag still set.
    RESTART_QUESTION_OPEN.store(false);
    if (!answer) return fail(std::move(answer.error()));
    // A no is an error for the caller too, and nothing has been written at this point.
    if (!*answer) return fail(session::host::declined_error());

    if (auto s = write_relaunch_marker(place, host_id, session_id); !s) return s;
    if (auto s = save_resume_state(place, state); !s) {
        (void)remove_relaunch_marker(place);
        return s;
    }
    if (auto s = register_run_once(place, program); !s) {
        (void)remove_resume_state(place);
        (void)remove_relaunch_marker(place);
        return s;
    }
    // Requested last, because the files must be in place before the PC can go down. On failure the
    // autostart entry goes first, then the files it would have led to.
    if (auto s = restart_windows(place, kRestartNotice, kRestartGrace); !s) {
        unregister_run_once(place);
        (void)remove_resume_state(place);
        (void)remove_relaunch_marker(place);
        return s;
    }
    return {};
}

Result<std::optional<RelaunchMarker>> take_relaunch_marker(RestartPlace& place) {
    // Comes before the marker is read, so the entry is dropped even when the marker is missing,
    // unreadable or out of date, and the program is not started for a resume at every sign-in.
    unregister_run_once(place);
    auto bytes = take_file(place, kMarkerFileName);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!*bytes) return std::optional<RelaunchMarker>{};
    auto marker = parse_relaunch_marker(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
    if (!marker) return fail(std::move(marker.error()));
    // An outdated marker or one of another account gives none, not an error, though its file is
    // gone by now.
    return marker_if_current(std::move(*marker), place.user_sid(), place.now());
}

Result<std::optional<SecretBytes>> take_resume_state(RestartPlace& place) {
    auto bytes = take_file(place, kStateFileName);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!*bytes) return std::optional<SecretBytes>{};
    auto opened = secure_store::unprotect(*place.keys, **bytes);
    // A state that cannot be unsealed is treated like no state. Its file has already been deleted,
    // so there is no second try with another key.
    if (!opened) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>(std::move(*opened));
}

RestartPlace RestartPlace::this_machine() {
    // One object shared by the shutdown pointer and the may_restart callback; the callback's copy
    // keeps it alive for as long as the callback exists.
    auto logind = std::make_shared<os::LogindShutdown>();
    RestartPlace place;
    place.ask = [](std::string_view text, std::chrono::seconds timeout) {
        return platform::x11::ask_restart(text, timeout);
    };
    place.shutdown = logind;
    place.may_restart = [logind] { return logind->may_restart(); };
    place.keys = std::make_shared<platform::FileKeyStore>();
    place.data_folder = [] { return paths::local_app_data(); };
    place.autostart_folder = []() -> Result<fs::path> {
        const char* config = std::getenv("XDG_CONFIG_HOME");
        // A relative XDG_CONFIG_HOME is ignored as if unset, and HOME is tried next under the same
        // rule; otherwise the folder would depend on the current directory.
        if (config != nullptr && fs::path(config).is_absolute()) return fs::path(config) / "autostart";
        const char* home = std::getenv("HOME");
        if (home != nullptr && fs::path(home).is_absolute()) return fs::path(home) / ".config" / "autostart";
        return fail("No autostart folder for the signed-in user");
    };
    place.user_sid = [] { return os::account_sid(::geteuid()); };
    place.now = [] {
        const std::time_t t = std::time(nullptr);
        // time returns -1 on failure, which would become a huge unsigned number. As 0 it makes any
        // marker with a later date fail the current test, so nothing resumes on a broken clock.
        return t < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(t);
    };
    return place;
}

}  // namespace velmora::pellwin_restart
