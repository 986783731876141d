#pragma once
// The request side of a session: the worker that takes the Viewers' requests
// one at a time and stops those that the pause or a missing control forbids,
// and the dispatcher that carries each other request out and answers it with
// one reply of the request's own type.
//
// Every arm keeps the same order: permission, the session's capability, the
// audit event (a changing action is not done when it cannot be recorded),
// the PC side, one typed reply. A refusal, a failed audit and a failed PC
// side all reach the requester inside that reply; what the dispatcher returns
// as an error instead, the worker answers to a watcher or ends the session
// with, for the primary Viewer.

// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/session/host/session_record.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/keyed_hash.hpp"

namespace velmora::session::host {

inline constexpr std::string_view kUnexpectedOperation = "Unexpected operation";
inline constexpr std::string_view kInvalidRequestId = "Invalid request ID";
inline constexpr std::string_view kNoPrivacyScreen = "This Host cannot show a privacy screen";
inline constexpr std::string_view kToolNotAvailable = "This tool is not available on the remote computer";
inline constexpr std::string_view kNoReboot = "This Host cannot restart Windows from a session";
inline constexpr std::string_view kNoSafeModeReboot = "This Host cannot restart Windows in safe mode from a session";
inline constexpr std::string_view kNoUserRestart = "This Host cannot restart into the signed-in user's own session";
inline constexpr std::string_view kRestartDeclined =
    "The person at the PC declined the restart, or did not answer in time";
inline constexpr std::string_view kRestartNotRecorded = "The restart is under way, but it could not be recorded: ";
inline constexpr std::string_view kNoSound = "This PC cannot share its sound";

// The privacy screen shows at most this many characters of a name.
inline constexpr std::size_t kPrivacyNameLimit = 120;

// What the file requests remember of one requester's transfers for the
// audit, so that a repeated listing, whole-file read or finish poll is
// recorded once. The worker keeps one per requester for the whole session,
// under keyed hashes, as the ids and names are the peers' own. A full set
// remembers nothing more: the actions go on and are audited every time.
inline constexpr std::size_t kFileAuditSetLimit = 4096, kFileTransferTextLimit = 64;
struct FileAuditMemory {
    KeyedSet<std::string> listed_folders;
    std::unordered_map<std::string, std::string, KeyedHash<std::string>, std::equal_to<>> transfer_texts;
    KeyedSet<std::string> finished_transfers;
    KeyedSet<std::string> files_read;  // see file_read_key
    bool uses_newer_transfers = false;  // set once and never cleared
};
using FileAuditMemories = std::unordered_map<std::string, FileAuditMemory, KeyedHash<std::string>, std::equal_to<>>;

// The restart handler's answer when the person at the PC said no or did not
// answer in time. Told apart from every other failure by its code, never by
// its text.
inline constexpr int kDeclinedCode = -1001;  // not an errno
Error declined_error();
bool is_declined(const Error& error);

// ---- the worker's gate

// "chat", "recording", "recordingProgress" and "audio" need no control.
bool allowed_without_control(const Command& command);
// "recording", "recordingProgress" and "audio" off are carried out even while
// paused or without control, unanswered by the gate.
bool never_refused(const Command& command);
// The refusal reply a stopped request gets; none for a request dropped
// unanswered (management and the commands the receive loop handles itself).
Result<std::optional<Packet>> gate_refusal(const Command& command, Refusal refusal);

// Branch 3: takes the requests from RequestQueue one at a time in queue
// order, refuses what the pause or a missing control stops, and awaits the
// dispatcher for the rest. Ends with success once the queue is closed and
// empty, or with the error of a reply that cannot be sent or of a primary
// Viewer's request that failed.
asio::awaitable<Status> serve_requests(HostSession& s);

// ---- the dispatcher

// The requestId of the nine file commands; none for every other command.
std::optional<std::string_view> file_request_id(const Command& command);

// Carries one request out and queues its reply on the requester's link.
asio::awaitable<Status> dispatch_request(Command command, RequestContext& context, HostSession& s,
                                         FileAuditMemories& file_audit);

// ---- arms

// The arms' shared steps: one audit event of the requester's (the texts must
// outlive the wait), the PC side's answer to one command (screen 0), and one
// reply queued for the requester alone (an unbuilt reply's error is the outcome).
asio::awaitable<Status> record(std::string_view name, std::string_view detail, RequestContext& context,
                               HostSession& s);
asio::awaitable<DesktopResult> ask(HostSession& s, Command command);
asio::awaitable<Status> answer(RequestContext& context, Result<Packet> packet);

// The name a privacy screen shows: the first 120 characters of the
// requester's name, the control characters among them dropped.
std::string privacy_screen_name(std::string_view name);

asio::awaitable<Status> privacy_request(const Command::Privacy& request, RequestContext& context, HostSession& s);
asio::awaitable<Status> tool_request(const Command::RunTool& request, RequestContext& context, HostSession& s);
asio::awaitable<Status> reboot_request(RequestContext& context, HostSession& s);
asio::awaitable<Status> safe_mode_reboot_request(RequestContext& context, HostSession& s);
asio::awaitable<Status> user_restart_request(RequestContext& context, HostSession& s);

// The nine file requests, answered with one "fileResult" (JSON, or a file
// frame for a binary read that returned bytes). Fails only when the answer
// cannot be built or sent.
asio::awaitable<Status> file_request(Command command, RequestContext& context, HostSession& s,
                                     FileAuditMemories& file_audit);

// ---- screens, chat and the Host installation

inline constexpr std::string_view kNoResolution = "This Host cannot change the resolution";
inline constexpr std::string_view kHostInstalled = "Host is already installed";

// The display-mode answer of the PC side for one screen, once the requester
// may view and control and the Host can change the resolution.
asio::awaitable<DesktopResult> query_display_modes(const SessionAccess& access, HostDesktop& desktop,
                                                   std::uint8_t screen, bool capability, const Clock& clock);
asio::awaitable<Status> display_modes_request(const Command::DisplayModes& request, RequestContext& context,
                                              HostSession& s);
asio::awaitable<Status> resolution_request(const Command::Resolution& request, RequestContext& context,
                                           HostSession& s);
// Neither answers on success; a refusal is the dispatcher's error.
asio::awaitable<Status> chat_request(const Command::Chat& request, RequestContext& context, HostSession& s);
asio::awaitable<Status> install_host_request(RequestContext& context, HostSession& s);
// The primary Viewer's sound and recording; a watcher's end with "Unexpected operation".
asio::awaitable<Status> audio_request(const Command::Audio& request, RequestContext& context, HostSession& s);
asio::awaitable<Status> recording_request(const Command::Recording& request, RequestContext& context, HostSession& s);
asio::awaitable<Status> recording_progress_request(const Command::RecordingProgress& request, RequestContext& context,
                                                   HostSession& s);
// The six clipboard requests; none for any other command. Reads need "read
// clipboard", and a picture, files, folders or a bundle go to the requester
// only with "read transfer files"; writes need "write clipboard", with "write
// transfer files" for what travels through the file area. Content the PC
// marked private is never sent.
std::optional<asio::awaitable<Status>> clipboard_arm(const Command& command, RequestContext& context,
                                                     HostSession& s);

}  // namespace velmora::session::host
