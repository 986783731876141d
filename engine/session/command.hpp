#pragma once
// The one message a Viewer sends to a Host inside a session: every input
// event and every screen, video, clipboard, file, chat, tool and session
// request. On the wire it is a JSON object whose member "type" names the
// variant, beside that variant's own members.
//
// `Command` is a std::variant of one plain record per variant; the variant
// index is fixed (0 pointer ... 46 end) and later code refers to variants by
// it, so new variants never go in between. A parsed command owns all its
// texts and lists.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/parser.hpp"
#include "engine/manage/request.hpp"
#include "engine/session/enumerations.hpp"
#include "engine/tools/tool_name.hpp"

namespace velmora::session {

using tools::ToolName;

// A command text longer than this is refused before it is read.
inline constexpr std::size_t kCommandLimit = 60000;

namespace command {

// Each record names its wire name (its "type" value) as `kType`.

// ---- input

struct Pointer {
    static constexpr std::string_view kType = "pointer";
    std::int32_t x = 0;  // 0 left edge .. 65535 right edge of the input screen
    std::int32_t y = 0;
    std::uint8_t button = 0;  // 0 none, 1 left, 2 right, 3 middle, 4 and 5 extra buttons
    bool down = false;
    friend bool operator==(const Pointer&, const Pointer&) = default;
};

struct Key {
    static constexpr std::string_view kType = "key";
    std::uint16_t code = 0;  // virtual-key code
    bool down = false;
    std::uint16_t scan = 0;  // scan code set 1 without E0; 0: enter `code` instead
    bool extended = false;
    friend bool operator==(const Key&, const Key&) = default;
};

struct Wheel {
    static constexpr std::string_view kType = "wheel";
    std::int32_t delta = 0;  // 120 a notch
    bool horizontal = false;
    friend bool operator==(const Wheel&, const Wheel&) = default;
};

struct Text {
    static constexpr std::string_view kType = "text";
    std::string text{};
    bool keys = false;  // type on the keyboard layout instead of as Unicode input
    friend bool operator==(const Text&, const Text&) = default;
};

// ---- screens and video

struct SelectScreen {
    static constexpr std::string_view kType = "selectScreen";
    std::uint64_t index = 0;
    friend bool operator==(const SelectScreen&, const SelectScreen&) = default;
};

struct VideoFormat {
    static constexpr std::string_view kType = "videoFormat";
    bool h264 = false;
    friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};

struct VideoConfig {
    static constexpr std::string_view kType = "videoConfig";
    VideoQuality quality = VideoQuality::Auto;
    std::uint32_t max_fps = 60;
    bool cursor = false;
    bool paused = false;
    friend bool operator==(const VideoConfig&, const VideoConfig&) = default;
};

struct Feedback {
    static constexpr std::string_view kType = "feedback";
    std::uint64_t frame = 0;
    std::uint32_t held_ms = 0;
    std::uint32_t frames = 0;
    std::uint32_t bytes = 0;
    std::uint32_t rendered = 0;
    std::uint32_t dropped = 0;
    std::uint32_t decode_queue = 0;
    std::uint32_t interval_ms = 0;
    friend bool operator==(const Feedback&, const Feedback&) = default;
};

struct RequestKeyframe {
    static constexpr std::string_view kType = "requestKeyframe";
    friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
};

struct ViewScreens {
    static constexpr std::string_view kType = "viewScreens";
    std::vector<std::uint8_t> screens{};
    friend bool operator==(const ViewScreens&, const ViewScreens&) = default;
};

struct InputScreen {
    static constexpr std::string_view kType = "inputScreen";
    std::uint8_t screen = 0;
    friend bool operator==(const InputScreen&, const InputScreen&) = default;
};

struct ScreenKeyframe {
    static constexpr std::string_view kType = "screenKeyframe";
    std::uint8_t screen = 0;
    friend bool operator==(const ScreenKeyframe&, const ScreenKeyframe&) = default;
};

struct LayoutSeen {
    static constexpr std::string_view kType = "layoutSeen";
    std::uint32_t layout = 0;
    std::optional<std::uint8_t> screen{};  // none: the primary stream
    friend bool operator==(const LayoutSeen&, const LayoutSeen&) = default;
};

struct InstallHost {
    static constexpr std::string_view kType = "installHost";
    friend bool operator==(const InstallHost&, const InstallHost&) = default;
};

// ---- clipboard and chat

struct ClipboardRead {
    static constexpr std::string_view kType = "clipboardRead";
    friend bool operator==(const ClipboardRead&, const ClipboardRead&) = default;
};

struct ClipboardWrite {
    static constexpr std::string_view kType = "clipboardWrite";
    std::string text{};
    std::optional<std::uint32_t> request{};  // copied into the answer
    friend bool operator==(const ClipboardWrite&, const ClipboardWrite&) = default;
};

struct ClipboardImage {
    static constexpr std::string_view kType = "clipboardImage";
    std::string name{};
    std::optional<std::uint32_t> request{};
    friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

struct ClipboardFiles {
    static constexpr std::string_view kType = "clipboardFiles";
    std::vector<std::string> names{};
    std::optional<std::uint32_t> request{};
    friend bool operator==(const ClipboardFiles&, const ClipboardFiles&) = default;
};

struct ClipboardFormats {
    static constexpr std::string_view kType = "clipboardFormats";
    friend bool operator==(const ClipboardFormats&, const ClipboardFormats&) = default;
};

struct ClipboardBundle {
    static constexpr std::string_view kType = "clipboardBundle";
    std::string name{};
    std::optional<std::uint32_t> request{};
    friend bool operator==(const ClipboardBundle&, const ClipboardBundle&) = default;
};

struct ClipboardWatch {
    static constexpr std::string_view kType = "clipboardWatch";
    bool on = false;
    friend bool operator==(const ClipboardWatch&, const ClipboardWatch&) = default;
};

struct ClipboardSequence {
    static constexpr std::string_view kType = "clipboardSequence";
    friend bool operator==(const ClipboardSequence&, const ClipboardSequence&) = default;
};

struct Chat {
    static constexpr std::string_view kType = "chat";
    std::string text{};
    friend bool operator==(const Chat&, const Chat&) = default;
};

// ---- files

struct FileList {
    static constexpr std::string_view kType = "fileList";
    std::string request_id{};
    std::optional<std::string> path{};   // none or empty: the file area's root
    std::optional<std::string> after{};  // listing cursor
    friend bool operator==(const FileList&, const FileList&) = default;
};

struct FileOpen {
    static constexpr std::string_view kType = "fileOpen";
    std::string request_id{};
    std::string name{};
    std::optional<std::string> path{};
    friend bool operator==(const FileOpen&, const FileOpen&) = default;
};

struct FileClose {
    static constexpr std::string_view kType = "fileClose";
    std::string request_id{};
    std::string download_id{};
    friend bool operator==(const FileClose&, const FileClose&) = default;
};

struct FileCancel {
    static constexpr std::string_view kType = "fileCancel";
    std::string request_id{};
    std::string transfer_id{};
    bool discard = false;  // also delete the partial file
    friend bool operator==(const FileCancel&, const FileCancel&) = default;
};

struct FileMkdir {
    static constexpr std::string_view kType = "fileMkdir";
    std::string request_id{};
    std::string name{};
    std::optional<std::string> path{};
    friend bool operator==(const FileMkdir&, const FileMkdir&) = default;
};

struct FileBegin {
    static constexpr std::string_view kType = "fileBegin";
    std::string request_id{};
    std::string name{};
    std::uint64_t total = 0;
    std::string sha256{};
    std::optional<std::string> path{};
    friend bool operator==(const FileBegin&, const FileBegin&) = default;
};

struct FileWrite {
    static constexpr std::string_view kType = "fileWrite";
    std::string request_id{};
    std::string transfer_id{};
    std::uint64_t offset = 0;
    std::string data{};  // base64 of the chunk; empty when the chunk travels raw
    // The chunk's bytes when the command is the header of a file frame; never part of the JSON.
    std::optional<std::vector<std::uint8_t>> raw_data{};
    friend bool operator==(const FileWrite&, const FileWrite&) = default;
};

struct FileFinish {
    static constexpr std::string_view kType = "fileFinish";
    std::string request_id{};
    std::string transfer_id{};
    bool poll = false;  // answer with progress instead of waiting for the check
    friend bool operator==(const FileFinish&, const FileFinish&) = default;
};

struct FileRead {
    static constexpr std::string_view kType = "fileRead";
    std::string request_id{};
    std::string name{};
    std::uint64_t offset = 0;
    std::optional<std::string> path{};
    std::optional<std::string> download_id{};  // none: a single read without a download
    bool hash_only = false;
    std::optional<std::uint32_t> length{};  // none: 32768
    bool binary = false;  // answer in a file frame
    friend bool operator==(const FileRead&, const FileRead&) = default;
};

// ---- session control

struct RunTool {
    static constexpr std::string_view kType = "runTool";
    ToolName tool = ToolName::PrintTestPage;
    friend bool operator==(const RunTool&, const RunTool&) = default;
};

struct Reboot {
    static constexpr std::string_view kType = "reboot";
    friend bool operator==(const Reboot&, const Reboot&) = default;
};

struct RebootSafeMode {
    static constexpr std::string_view kType = "rebootSafeMode";
    friend bool operator==(const RebootSafeMode&, const RebootSafeMode&) = default;
};

struct UserRestart {
    static constexpr std::string_view kType = "userRestart";
    friend bool operator==(const UserRestart&, const UserRestart&) = default;
};

// The request's members stand in the command's own object beside "type" and "requestId".
struct Manage {
    static constexpr std::string_view kType = "manage";
    std::string request_id{};
    manage::Request request{};
    friend bool operator==(const Manage&, const Manage&) = default;
};

struct Privacy {
    static constexpr std::string_view kType = "privacy";
    bool on = false;
    std::optional<std::string> technician{};  // the name the privacy screen shows
    friend bool operator==(const Privacy&, const Privacy&) = default;
};

struct Recording {
    static constexpr std::string_view kType = "recording";
    bool on = false;
    bool progress = false;  // recordingProgress reports will follow
    friend bool operator==(const Recording&, const Recording&) = default;
};

struct RecordingProgress {
    static constexpr std::string_view kType = "recordingProgress";
    std::uint64_t bytes = 0;
    friend bool operator==(const RecordingProgress&, const RecordingProgress&) = default;
};

struct Direct {
    static constexpr std::string_view kType = "direct";
    std::vector<std::string> candidates{};  // socket addresses in text form
    friend bool operator==(const Direct&, const Direct&) = default;
};

struct Audio {
    static constexpr std::string_view kType = "audio";
    bool on = false;
    friend bool operator==(const Audio&, const Audio&) = default;
};

struct Control {
    static constexpr std::string_view kType = "control";
    bool on = false;
    friend bool operator==(const Control&, const Control&) = default;
};

// ---- annotation and resolution

// A point on a screen, 0..65535 from its left and top edges; written as [x, y].
struct AnnotationPoint {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const AnnotationPoint&, const AnnotationPoint&) = default;
};

struct Annotate {
    static constexpr std::string_view kType = "annotate";
    AnnotationMode mode = AnnotationMode::Laser;
    std::uint8_t screen = 0;
    std::vector<AnnotationPoint> points{};
    std::uint32_t stroke = 0;  // pen points of one stroke continue one line
    friend bool operator==(const Annotate&, const Annotate&) = default;
};

struct DisplayModes {
    static constexpr std::string_view kType = "displayModes";
    std::uint8_t screen = 0;
    friend bool operator==(const DisplayModes&, const DisplayModes&) = default;
};

struct Resolution {
    static constexpr std::string_view kType = "resolution";
    std::uint8_t screen = 0;
    std::uint16_t width = 0;  // 0 by 0: the screen's own resolution
    std::uint16_t height = 0;
    friend bool operator==(const Resolution&, const Resolution&) = default;
};

struct End {
    static constexpr std::string_view kType = "end";
    friend bool operator==(const End&, const End&) = default;
};

using Variant = std::variant<Pointer, Key, Wheel, Text, SelectScreen, VideoFormat, VideoConfig, Feedback,
                             RequestKeyframe, ViewScreens, InputScreen, ScreenKeyframe, LayoutSeen, InstallHost,
                             ClipboardRead, ClipboardWrite, ClipboardImage, ClipboardFiles, ClipboardFormats,
                             ClipboardBundle, ClipboardWatch, ClipboardSequence, Chat, FileList, FileOpen, FileClose,
                             FileCancel, FileMkdir, FileBegin, FileWrite, FileFinish, FileRead, RunTool, Reboot,
                             RebootSafeMode, UserRestart, Manage, Privacy, Recording, RecordingProgress, Direct, Audio,
                             Control, Annotate, DisplayModes, Resolution, End>;

}  // namespace command

inline constexpr std::size_t kCommandVariants = std::variant_size_v<command::Variant>;
static_assert(kCommandVariants == 47);

// A Viewer's command. It is the variant itself, with the records also named
// as `Command::Pointer`, `Command::Key`, ...
struct Command : command::Variant {
    using command::Variant::Variant;
    using command::Variant::operator=;

    using Pointer = command::Pointer;
    using Key = command::Key;
    using Wheel = command::Wheel;
    using Text = command::Text;
    using SelectScreen = command::SelectScreen;
    using VideoFormat = command::VideoFormat;
    using VideoConfig = command::VideoConfig;
    using Feedback = command::Feedback;
    using RequestKeyframe = command::RequestKeyframe;
    using ViewScreens = command::ViewScreens;
    using InputScreen = command::InputScreen;
    using ScreenKeyframe = command::ScreenKeyframe;
    using LayoutSeen = command::LayoutSeen;
    using InstallHost = command::InstallHost;
    using ClipboardRead = command::ClipboardRead;
    using ClipboardWrite = command::ClipboardWrite;
    using ClipboardImage = command::ClipboardImage;
    using ClipboardFiles = command::ClipboardFiles;
    using ClipboardFormats = command::ClipboardFormats;
    using ClipboardBundle = command::ClipboardBundle;
    using ClipboardWatch = command::ClipboardWatch;
    using ClipboardSequence = command::ClipboardSequence;
    using Chat = command::Chat;
    using FileList = command::FileList;
    using FileOpen = command::FileOpen;
    using FileClose = command::FileClose;
    using FileCancel = command::FileCancel;
    using FileMkdir = command::FileMkdir;
    using FileBegin = command::FileBegin;
    using FileWrite = command::FileWrite;
    using FileFinish = command::FileFinish;
    using FileRead = command::FileRead;
    using RunTool = command::RunTool;
    using Reboot = command::Reboot;
    using RebootSafeMode = command::RebootSafeMode;
    using UserRestart = command::UserRestart;
    using Manage = command::Manage;
    using Privacy = command::Privacy;
    using Recording = command::Recording;
    using RecordingProgress = command::RecordingProgress;
    using Direct = command::Direct;
    using Audio = command::Audio;
    using Control = command::Control;
    using Annotate = command::Annotate;
    using DisplayModes = command::DisplayModes;
    using Resolution = command::Resolution;
    using End = command::End;

    const command::Variant& variant() const noexcept { return *this; }
    command::Variant& variant() noexcept { return *this; }
};

namespace detail {
template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> command_wire_names(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, command::Variant>::kType...};
}
}  // namespace detail

// The wire names ("type" values) in variant order.
inline constexpr std::array<std::string_view, kCommandVariants> kCommandWireNames =
    detail::command_wire_names(std::make_index_sequence<kCommandVariants>{});

// The index of the variant named by a wire name (exact, case-sensitive).
std::optional<std::size_t> command_index(std::string_view wire_name) noexcept;

// The wire name of a command's variant.
inline std::string_view wire_name(const Command& c) noexcept { return kCommandWireNames[c.index()]; }

// The index of a variant record type in `Command`.
template <class V>
constexpr std::size_t command_index_of() {
    constexpr auto find = []<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t found = kCommandVariants;
        ((std::is_same_v<V, std::variant_alternative_t<I, command::Variant>> ? (found = I) : 0), ...);
        return found;
    };
    constexpr std::size_t index = find(std::make_index_sequence<kCommandVariants>{});
    static_assert(index < kCommandVariants, "not a Command variant");
    return index;
}

// Reads a command's "type" value at the reading point: a string naming one of
// the variants. Refuses any other value with the parser's place, as a tag met
// in the text is checked at once.
bool deserialize_command_tag(json::Parser& p, std::size_t& index);

// A tag given as bytes: the variant whose name they are exactly; otherwise the
// unknown-variant fault, showing each ill-formed byte as U+FFFD.
Result<std::size_t> command_tag_from_bytes(std::span<const std::uint8_t> bytes);
// A tag given as a variant's position: 0 to 46.
Result<std::size_t> command_tag_from_index(std::uint64_t n);
// A tag nested in a worker request: a name, or a variant's position as a
// non-negative integer; any other value is "invalid type: …, expected variant identifier".
bool deserialize_command_variant(json::Parser& p, std::size_t& index);
// Reads the command that stands at the reading point of a held parser (a
// value inside a larger text that was already read once), with its tag in
// either of the nested forms. Runs none of the variant's checks: a caller
// that acts on the command writes it back and parses that text.
Result<Command> read_nested_command(json::Parser& held);

// Reads one received command text and runs the checks of its variant. Keeps
// no state; safe on any thread.
Result<Command> parse_command(std::string_view text);
inline Result<Command> parse_command(const std::uint8_t* data, std::size_t size) {
    return parse_command(std::string_view(reinterpret_cast<const char*>(data), size));
}

// The checks that a read command must pass, by variant; nothing when it passes.
Status validate_command(const Command& c);

// Writes a command as compact JSON: "type" first, then the variant's members
// in declared order with their omissions and nulls. Fails only when memory
// runs out.
Result<std::string> serialize_command(const Command& c);

}  // namespace velmora::session
