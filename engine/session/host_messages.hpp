#pragma once
// What the Host says to a Viewer inside a session, apart from video, sound and
// file data: one JSON object tagged by "type", written compact with its
// members sorted by name, in a packet of kind 2.
//
// Two kinds of builder:
//   - replies (`*_message`) answer one command on the link that sent it and
//     return the finished packet;
//   - notices (`*_notice`), which the Host sends on its own, return the JSON
//     value; the session engine puts it in packet form with `json_packet`
//     once and sends that to every link it goes to.
// None keeps state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/desktop/screen.hpp"
#include "engine/json/value.hpp"
#include "engine/session/command.hpp"
#include "engine/session/features.hpp"
#include "engine/session/packets.hpp"

namespace velmora::session {

// The outcome the desktop side reports for a forwarded command.
using DesktopResult = Result<json::Value>;

// ---- fixed texts

inline constexpr std::string_view kBusyText = "The remote computer is busy; try again";
inline constexpr std::string_view kPausedText = "Remote access is paused on the remote computer";
inline constexpr std::string_view kViewOnlyText = "You are view only: take control first";

// The `code` of a failed file reply.
inline constexpr std::string_view kBusyCode = "busy";
inline constexpr std::string_view kPausedCode = "paused";
inline constexpr std::string_view kViewOnlyCode = "viewOnly";

// Texts of the "error" message.
inline constexpr std::string_view kClipboardReadFailed =
    "Clipboard unavailable or larger than 32 KB. Try again after copying a smaller text selection.";
inline constexpr std::string_view kClipboardBusy = "The remote clipboard is busy or unavailable. Try again.";
inline constexpr std::string_view kHostAlreadyInstalled = "Host is already installed";
inline constexpr std::string_view kScreenNotShown =
    "That screen is not shown in this session: ask the technician to show it";
inline constexpr std::string_view kControlPausedForRecording =
    "Control is paused: your organisation records every session, and this Viewer has stopped saving the recording";
inline constexpr std::string_view kRecordingProgressBack = "Recording progress is back: you have control again";
// "The remote clipboard was not changed: " and the desktop side's error text.
std::string clipboard_not_changed_text(std::string_view desktop_error);

// Texts of the privacy screen's unasked end.
inline constexpr std::string_view kPrivacyEndedBySwitch =
    "it ended when Windows switched to another screen (Ctrl+Alt+Delete, a UAC prompt or the lock screen)";
// "it was removed when " and the reason.
std::string privacy_removed_text(std::string_view reason);

// "The remote PC's sound could not be captured: " and the error text.
std::string sound_capture_failed_text(std::string_view error);

inline constexpr std::string_view kResultTooLarge = "The result is too large to send";
inline constexpr std::string_view kScreenResultUnreadable = "The PC did not say what its screen shows";

// A management reply packet, kind byte included, is at most this long.
inline constexpr std::size_t kManageReplyLimit = 59936;
// A file command's requestId is at most this many bytes.
inline constexpr std::size_t kRequestIdLimit = 80;

// ---- packet form

// An object with only its `type`, to which a builder adds the kind's members.
json::Value host_message(std::string_view type);

// Byte 2, then the compact JSON text. Fails only when the value cannot be
// written as JSON: a text in it that is not UTF-8 ("Host message is not
// UTF-8"), which no Viewer could read.
Result<Packet> json_packet(const json::Value& value);

// ---- ready

// "TLS relay + Noise" when the server address begins with "https:", else "Loopback relay + Noise".
std::string_view relay_transport(std::string_view server);

// {version 2, window 16, chunk 43008, poll, discard, binary, binaryChunk 57344}
json::Value file_transfer_offer();

// The screen list as screen objects {name, x, y, width, height}, in list order.
json::Value screens_value(std::span<const desktop::Screen> screens);

// The Host environment's action names: whether one is "installHost"; those
// equal to "sas", in their order.
bool has_install_host(std::span<const std::string> host_actions);
std::vector<std::string> sas_actions(std::span<const std::string> host_actions);

struct PrimaryReady {
    std::span<const desktop::Screen> screens{};
    std::uint32_t permissions = 0;  // the session's permission bits
    HostFeatures features{};        // gives "features" and, from its tool mask, "tools"
    std::span<const std::string> host_actions{};
    bool file_browser = false;
    std::string_view encoder{};
    std::string_view server{};  // the session's server address, which decides "transport"
    bool command_key = false;
    bool safe_mode = false;
    bool controlling = false;  // the primary viewer holds control from the start
    std::optional<std::string_view> reason{};
};

// The first message on the primary viewer's link.
json::Value primary_ready_notice(const PrimaryReady& ready);

struct WatcherReady {
    std::span<const desktop::Screen> screens{};
    HostFeatures features{};  // the watcher's own capability set
    std::string_view encoder{};
    // Present for a participant who may take control later: the permission
    // ceiling its grant sets.
    std::optional<std::uint32_t> ceiling{};
};

// The first message on a watcher's link: view only, no actions, no tools.
json::Value watcher_ready_notice(const WatcherReady& ready);

// What a participant who takes control may then do, sent inside "controlState":
// {features, tools, hostActions (the "sas" entries), fileBrowser, fileTransfer}.
json::Value control_capability(const HostFeatures& control_features, std::span<const std::string> host_actions,
                               bool file_browser);

// ---- refused and busy answers

enum class Refusal {
    busy,       // the desktop side's queue has no room
    paused,     // remote access is paused on the PC
    view_only,  // the link may only watch
};

// The command's reply shape carrying the refusal's text (and, for a file
// command, its code). "Invalid request ID" for a file command whose requestId
// is over 80 bytes; then nothing is to be sent.
Result<Packet> refused_reply(const Command& command, Refusal refusal);

// The busy answer of a command that found the desktop side's queue full.
inline Result<Packet> encode_reply(const Command& command) { return refused_reply(command, Refusal::busy); }

// ---- replies

// "fileResult" with `requestId` and `value`, or `error`.
Result<Packet> file_error_message(std::string_view request_id, DesktopResult result);
// "fileResult" with `requestId`, `error` and `code`.
Result<Packet> file_error_code_message(std::string_view request_id, std::string_view code, std::string_view error);

// "toolResult" with `tool` (its name) and `value`, or `error`.
Result<Packet> tool_result_message(ToolName tool, DesktopResult result);

// "audioResult": `on` as asked, or `on` false and `error`.
Result<Packet> audio_result_message(bool on, const std::optional<Error>& error);

// "manageResult" with `requestId` and `value`; an error's text cleaned as an
// audit text; a reply longer than 59936 bytes becomes "The result is too large to send".
Result<Packet> manage_result_message(std::string_view request_id, DesktopResult result);
// "manageResult" with `requestId` and `error` as given.
Result<Packet> manage_error_message(std::string_view request_id, std::string_view error);

// "rebootResult" {restarting true} or {error}; the result's value is not used.
Result<Packet> reboot_result_message(const DesktopResult& result);
// "rebootResult" {restarting true, safeMode true} or {safeMode true, error}.
Result<Packet> safe_mode_reboot_result_message(const DesktopResult& result);
// "userRestartResult" {restarting true} or {restarting false, error}.
Result<Packet> user_restart_result_message(const DesktopResult& result);

enum class ScreenReply { display_modes, resolution_result };
std::string_view screen_reply_type(ScreenReply kind);

// A result object's members as they are, with `type` and `screen` set; an
// error as {type, screen, error}; any other value as "The PC did not say what
// its screen shows".
Result<Packet> screen_result_message(ScreenReply kind, std::uint8_t screen, DesktopResult result);

// The privacy screen's state after a privacy command: none when the desktop
// side failed; else the result's boolean `privacy`, or what was asked.
std::optional<bool> privacy_flag(const DesktopResult& result, bool asked);
// "privacyResult" with `on` by `privacy_flag`, or `on` false and `error`.
Result<Packet> privacy_result_message(bool asked, const DesktopResult& result);

// "recordingResult": `on` as the command set it, or `on` false and `error`.
Result<Packet> recording_result_message(bool on, const Status& outcome);

// "error" with `message`.
Result<Packet> error_message(std::string_view message);
// "error" with `message` and `request` (the number, or null without one), for
// a clipboard command that carries a request number.
Result<Packet> error_message(std::string_view message, std::optional<std::uint32_t> request);

// clipboardRead's answer. With an `image`, `files` or `folders` member and
// `files_allowed` (the session holds "read transfer files"): {text "", image,
// files, folders, skipped, sequence}, each copied or null. Otherwise {text,
// withheld, sequence}: the text when there is one, else "", and `withheld`
// true when anything was held back or not offered.
Result<Packet> clipboard_read_message(const json::Value& answer, bool files_allowed);

// Without `files_allowed`, takes `image`, `files`, `folders` and `bundle` out
// of a clipboardFormats answer, setting `withheld` true when one was there.
// The audit text is built from the answer after this.
void withhold_clipboard_files(json::Value& answer, bool files_allowed);
// clipboardFormats's answer: {formats true} and those of text, image, files,
// folders, skipped, bundle, withheld, private and sequence the answer holds.
Result<Packet> clipboard_formats_message(const json::Value& answer);

// "clipboardWritten" with `request` (number or null); for clipboardBundle also `kind` "formats".
Result<Packet> clipboard_written_message(std::optional<std::uint32_t> request, bool bundle);
// "clipboardSent" with `kind` ("image" or "files") and `request`.
Result<Packet> clipboard_sent_message(std::string_view kind, std::optional<std::uint32_t> request);

// ---- notices

// {type "chat", text}
json::Value chat_notice(std::string_view text);

// A technician's chat as relayed to the others: the name, ": " and as much of
// the text as keeps the whole within 2000 characters and 8000 bytes. The
// prefix itself is never cut.
std::string chat_line(std::string_view name, std::string_view text);

// {type "clipboardChanged", sequence}
json::Value clipboard_changed_notice(std::uint64_t sequence);

// {type "controlState", controlling, permissions} and the members of the
// participant's control-capability object when it has one. While it does not
// control, `permissions` keeps only View.
json::Value control_state_notice(bool controlling, std::uint32_t permissions, const json::Value* capability);

// {type "privacyResult", on false, error}: the privacy screen ended unasked.
json::Value privacy_ended_notice(std::string_view error);

// {type "audioStatus", available, message}, the message cleaned as an audit text.
json::Value audio_status_notice(bool available, std::string_view message);

// ---- Viewer side

// The error the Viewer's file client makes of a failed file reply.
struct RemoteError {
    std::string message;              // the reply's `error`
    std::optional<std::string> code;  // the reply's `code` when it is a text

    // The message alone.
    const std::string& display() const noexcept { return message; }
    // RemoteError { code: Some("busy"), message: "..." }
    std::string debug() const;

    friend bool operator==(const RemoteError&, const RemoteError&) = default;
};

}  // namespace velmora::session
