#include "engine/session/host_messages.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <variant>

#include "engine/core/utf8.hpp"
#include "engine/json/json.hpp"
#include "engine/session/audit_text.hpp"
#include "engine/session/permissions.hpp"
#include "engine/session/session_errors.hpp"
#include "engine/tools/tool_name.hpp"

namespace velmora::session {
namespace {

constexpr std::size_t kChatCharacters = 2000;
constexpr std::size_t kChatBytes = 8000;

json::Value number_or_null(std::optional<std::uint32_t> n) { return n ? json::Value(*n) : json::Value(); }

json::Value copy_or_null(const json::Value& object, std::string_view member) {
    const json::Value* found = object.find(member);
    return found != nullptr ? *found : json::Value();
}

json::Value text_list(const auto& texts) {
    json::Array out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.emplace_back(std::string_view(t));
    return out;
}

// `value` on success, `error` with the display text on failure.
void put_outcome(json::Value& message, DesktopResult&& result) {
    if (result)
        message["value"] = std::move(*result);
    else
        message["error"] = result.error().message();
}

struct RefusalText {
    std::string_view text;
    std::string_view code;
};

RefusalText refusal_text(Refusal refusal) {
    switch (refusal) {
        case Refusal::busy: return {kBusyText, kBusyCode};
        case Refusal::paused: return {kPausedText, kPausedCode};
        case Refusal::view_only: return {kViewOnlyText, kViewOnlyCode};
    }
    return {kBusyText, kBusyCode};
}

template <class C>
constexpr bool is_file_command =
    std::is_same_v<C, Command::FileList> || std::is_same_v<C, Command::FileOpen> ||
    std::is_same_v<C, Command::FileClose> || std::is_same_v<C, Command::FileCancel> ||
    std::is_same_v<C, Command::FileMkdir> || std::is_same_v<C, Command::FileBegin> ||
    std::is_same_v<C, Command::FileWrite> || std::is_same_v<C, Command::FileFinish> ||
    std::is_same_v<C, Command::FileRead>;

template <class C>
constexpr bool is_clipboard_write =
    std::is_same_v<C, Command::ClipboardWrite> || std::is_same_v<C, Command::ClipboardImage> ||
    std::is_same_v<C, Command::ClipboardFiles> || std::is_same_v<C, Command::ClipboardBundle>;

// The reply of a command as its own builder shapes a failure, carrying the
// refusal's text in place of the outcome.
template <class C>
Result<Packet> refused(const C& c, Refusal refusal) {
    const auto [text, code] = refusal_text(refusal);
    const auto failed = [text] { return DesktopResult(fail(std::string(text))); };
    if constexpr (is_file_command<C>) {
        if (c.request_id.size() > kRequestIdLimit) return fail("Invalid request ID");
        return file_error_code_message(c.request_id, code, text);
    } else if constexpr (is_clipboard_write<C>) {
        return error_message(text, c.request);
    } else if constexpr (std::is_same_v<C, Command::RunTool>) {
        return tool_result_message(c.tool, failed());
    } else if constexpr (std::is_same_v<C, Command::Reboot>) {
        return reboot_result_message(failed());
    } else if constexpr (std::is_same_v<C, Command::RebootSafeMode>) {
        return safe_mode_reboot_result_message(failed());
    } else if constexpr (std::is_same_v<C, Command::UserRestart>) {
        return user_restart_result_message(failed());
    } else if constexpr (std::is_same_v<C, Command::Privacy>) {
        return privacy_result_message(c.on, failed());
    } else if constexpr (std::is_same_v<C, Command::Audio>) {
        return audio_result_message(c.on, failed().error());
    } else if constexpr (std::is_same_v<C, Command::DisplayModes>) {
        return screen_result_message(ScreenReply::display_modes, c.screen, failed());
    } else if constexpr (std::is_same_v<C, Command::Resolution>) {
        return screen_result_message(ScreenReply::resolution_result, c.screen, failed());
    } else if constexpr (std::is_same_v<C, Command::Manage>) {
        // Only a paused or watching sender hears of its management request; a
        // busy queue answers it like any command without a reply of its own.
        if (refusal != Refusal::busy) return manage_error_message(c.request_id, text);
        return error_message(text);
    } else {
        return error_message(text);
    }
}

Result<Packet> restart_reply(std::string_view type, bool safe_mode, bool restarting_on_failure,
                             const DesktopResult& result) {
    json::Value v = host_message(type);
    if (safe_mode) v["safeMode"] = true;
    if (result) {
        v["restarting"] = true;
    } else {
        if (restarting_on_failure) v["restarting"] = false;
        v["error"] = result.error().message();
    }
    return json_packet(v);
}

bool has_any(const json::Value& object, std::initializer_list<std::string_view> members) {
    return std::ranges::any_of(members, [&](std::string_view m) { return object.find(m) != nullptr; });
}

}  // namespace

Error busy_error() { return Error(std::string(kBusyText)); }

std::string clipboard_not_changed_text(std::string_view desktop_error) {
    return "The remote clipboard was not changed: " + std::string(desktop_error);
}

std::string privacy_removed_text(std::string_view reason) {
    return clean_audit_text("it was removed when " + std::string(reason));
}

std::string sound_capture_failed_text(std::string_view error) {
    return "The remote PC's sound could not be captured: " + std::string(error);
}

// ---- packet form

json::Value host_message(std::string_view type) {
    json::Value v{json::Object{}};
    v["type"] = type;
    return v;
}

Result<Packet> json_packet(const json::Value& value) {
    json::Writer writer;
    json::Codec<json::Value>::write(writer, value);
    const std::string& text = writer.str();
    if (!json::is_utf8(text)) return fail("Host message is not UTF-8");
    Packet packet(1 + text.size());
    packet[0] = kMessagePacket;
    std::memcpy(packet.data() + 1, text.data(), text.size());
    return packet;
}

// ---- ready

std::string_view relay_transport(std::string_view server) {
    return server.starts_with("https:") ? "TLS relay + Noise" : "Loopback relay + Noise";
}

json::Value file_transfer_offer() {
    return json::object({{"version", 2},
                         {"window", 16},
                         {"chunk", 43008},
                         {"poll", true},
                         {"discard", true},
                         {"binary", true},
                         {"binaryChunk", 57344}});
}

json::Value screens_value(std::span<const desktop::Screen> screens) {
    json::Array list;
    list.reserve(screens.size());
    for (const desktop::Screen& s : screens) {
        list.emplace_back(
            json::object({{"name", s.name}, {"x", s.x}, {"y", s.y}, {"width", s.width}, {"height", s.height}}));
    }
    return list;
}

bool has_install_host(std::span<const std::string> host_actions) {
    return std::ranges::find(host_actions, "installHost") != host_actions.end();
}

std::vector<std::string> sas_actions(std::span<const std::string> host_actions) {
    std::vector<std::string> out;
    for (const std::string& action : host_actions) {
        if (action == "sas") out.push_back(action);
    }
    return out;
}

namespace {

json::Value video_codecs() { return json::Array{"jpeg", "h264"}; }

}  // namespace

json::Value primary_ready_notice(const PrimaryReady& r) {
    json::Value v = host_message("ready");
    v["screens"] = screens_value(r.screens);
    v["permissions"] = r.permissions;
    v["hostActions"] = text_list(r.host_actions);
    v["fileBrowser"] = r.file_browser;
    v["fileTransfer"] = file_transfer_offer();
    v["videoCodecs"] = video_codecs();
    v["features"] = text_list(host_feature_names(r.features));
    v["tools"] = text_list(tools::tool_names(r.features.tools));
    v["encoder"] = r.encoder;
    v["transport"] = relay_transport(r.server);
    if (r.command_key) v["commandKey"] = true;
    if (r.safe_mode) v["safeMode"] = true;
    if (r.controlling) v["controlling"] = true;
    if (r.reason) v["reason"] = *r.reason;
    return v;
}

json::Value watcher_ready_notice(const WatcherReady& r) {
    json::Value v = host_message("ready");
    v["screens"] = screens_value(r.screens);
    v["permissions"] = kPermissionView;
    v["hostActions"] = json::Array{};
    v["fileBrowser"] = false;
    v["videoCodecs"] = video_codecs();
    v["features"] = text_list(host_feature_names(r.features));
    v["tools"] = json::Array{};
    v["encoder"] = r.encoder;
    if (r.ceiling) {
        v["ceiling"] = *r.ceiling;
        v["controlling"] = false;
        v["transport"] = "Relay + Noise (joined)";
    } else {
        v["transport"] = "Relay + Noise (watching)";
    }
    return v;
}

json::Value control_capability(const HostFeatures& control_features, std::span<const std::string> host_actions,
                               bool file_browser) {
    return json::object({{"features", text_list(host_feature_names(control_features))},
                         {"tools", text_list(tools::tool_names(control_features.tools))},
                         {"hostActions", text_list(sas_actions(host_actions))},
                         {"fileBrowser", file_browser},
                         {"fileTransfer", file_transfer_offer()}});
}

// ---- refused and busy answers

Result<Packet> refused_reply(const Command& command, Refusal refusal) {
    return std::visit([refusal](const auto& c) { return refused(c, refusal); }, command.variant());
}

// ---- replies

Result<Packet> file_error_message(std::string_view request_id, DesktopResult result) {
    json::Value v = host_message("fileResult");
    v["requestId"] = request_id;
    put_outcome(v, std::move(result));
    return json_packet(v);
}

Result<Packet> file_error_code_message(std::string_view request_id, std::string_view code, std::string_view error) {
    json::Value v = host_message("fileResult");
    v["requestId"] = request_id;
    v["error"] = error;
    v["code"] = code;
    return json_packet(v);
}

Result<Packet> tool_result_message(ToolName tool, DesktopResult result) {
    json::Value v = host_message("toolResult");
    v["tool"] = tools::tool_name_text(tool);
    put_outcome(v, std::move(result));
    return json_packet(v);
}

Result<Packet> audio_result_message(bool on, const std::optional<Error>& error) {
    json::Value v = host_message("audioResult");
    v["on"] = on && !error;
    if (error) v["error"] = error->message();
    return json_packet(v);
}

Result<Packet> manage_error_message(std::string_view request_id, std::string_view error) {
    json::Value v = host_message("manageResult");
    v["requestId"] = request_id;
    v["error"] = error;
    return json_packet(v);
}

Result<Packet> manage_result_message(std::string_view request_id, DesktopResult result) {
    if (!result) return manage_error_message(request_id, clean_audit_text(result.error().message()));
    json::Value v = host_message("manageResult");
    v["requestId"] = request_id;
    v["value"] = std::move(*result);
    auto packet = json_packet(v);
    if (packet && packet->size() > kManageReplyLimit) return manage_error_message(request_id, kResultTooLarge);
    return packet;
}

Result<Packet> reboot_result_message(const DesktopResult& result) {
    return restart_reply("rebootResult", false, false, result);
}

Result<Packet> safe_mode_reboot_result_message(const DesktopResult& result) {
    return restart_reply("rebootResult", true, false, result);
}

Result<Packet> user_restart_result_message(const DesktopResult& result) {
    return restart_reply("userRestartResult", false, true, result);
}

std::string_view screen_reply_type(ScreenReply kind) {
    return kind == ScreenReply::display_modes ? "displayModes" : "resolutionResult";
}

Result<Packet> screen_result_message(ScreenReply kind, std::uint8_t screen, DesktopResult result) {
    json::Value v{json::Object{}};
    if (!result)
        v["error"] = result.error().message();
    else if (result->is_object())
        v = std::move(*result);
    else
        v["error"] = kScreenResultUnreadable;
    v["type"] = screen_reply_type(kind);
    v["screen"] = screen;
    return json_packet(v);
}

std::optional<bool> privacy_flag(const DesktopResult& result, bool asked) {
    if (!result) return std::nullopt;
    if (const json::Value* privacy = result->find("privacy"); privacy != nullptr && privacy->is_bool())
        return *privacy->as_bool();
    return asked;
}

Result<Packet> privacy_result_message(bool asked, const DesktopResult& result) {
    json::Value v = host_message("privacyResult");
    if (result) {
        v["on"] = *privacy_flag(result, asked);
    } else {
        v["on"] = false;
        v["error"] = result.error().message();
    }
    return json_packet(v);
}

Result<Packet> recording_result_message(bool on, const Status& outcome) {
    json::Value v = host_message("recordingResult");
    v["on"] = on && outcome.has_value();
    if (!outcome) v["error"] = outcome.error().message();
    return json_packet(v);
}

Result<Packet> error_message(std::string_view message) {
    json::Value v = host_message("error");
    v["message"] = message;
    return json_packet(v);
}

Result<Packet> error_message(std::string_view message, std::optional<std::uint32_t> request) {
    json::Value v = host_message("error");
    v["message"] = message;
    v["request"] = number_or_null(request);
    return json_packet(v);
}

Result<Packet> clipboard_read_message(const json::Value& answer, bool files_allowed) {
    json::Value v = host_message("clipboard");
    if (files_allowed && has_any(answer, {"image", "files", "folders"})) {
        v["text"] = "";
        for (std::string_view member : {"image", "files", "folders", "skipped", "sequence"})
            v[member] = copy_or_null(answer, member);
    } else {
        const json::Value* text = answer.find("text");
        v["text"] = text != nullptr && text->is_string() ? *text : json::Value("");
        v["withheld"] = has_any(answer, {"withheld", "image", "files", "folders"});
        v["sequence"] = copy_or_null(answer, "sequence");
    }
    return json_packet(v);
}

void withhold_clipboard_files(json::Value& answer, bool files_allowed) {
    json::Object* members = answer.as_object();
    if (files_allowed || members == nullptr) return;
    std::size_t taken = 0;
    for (std::string_view member : {"image", "files", "folders", "bundle"}) {
        if (auto at = members->find(member); at != members->end()) {
            members->erase(at);
            ++taken;
        }
    }
    if (taken != 0) answer["withheld"] = true;
}

Result<Packet> clipboard_formats_message(const json::Value& answer) {
    json::Value v = host_message("clipboard");
    v["formats"] = true;
    for (std::string_view member :
         {"text", "image", "files", "folders", "skipped", "bundle", "withheld", "private", "sequence"}) {
        if (const json::Value* found = answer.find(member)) v[member] = *found;
    }
    return json_packet(v);
}

Result<Packet> clipboard_written_message(std::optional<std::uint32_t> request, bool bundle) {
    json::Value v = host_message("clipboardWritten");
    v["request"] = number_or_null(request);
    if (bundle) v["kind"] = "formats";
    return json_packet(v);
}

Result<Packet> clipboard_sent_message(std::string_view kind, std::optional<std::uint32_t> request) {
    json::Value v = host_message("clipboardSent");
    v["kind"] = kind;
    v["request"] = number_or_null(request);
    return json_packet(v);
}

// ---- notices

json::Value chat_notice(std::string_view text) {
    json::Value v = host_message("chat");
    v["text"] = text;
    return v;
}

std::string chat_line(std::string_view name, std::string_view text) {
    std::string line;
    line.reserve(name.size() + 2 + std::min(text.size(), kChatBytes));
    line.append(name).append(": ");
    std::size_t chars = 0;
    for (std::size_t at = 0; at < line.size(); ++chars) utf8::next(line, at);
    if (chars >= kChatCharacters) return line;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t c = utf8::next(text, at);
        const std::size_t bytes = c == utf8::kIllFormed ? utf8::kReplacement.size() : at - start;
        if (line.size() + bytes > kChatBytes) break;
        utf8::append(line, text.substr(start, at - start), c);
        if (++chars == kChatCharacters) break;
    }
    return line;
}

json::Value clipboard_changed_notice(std::uint64_t sequence) {
    json::Value v = host_message("clipboardChanged");
    v["sequence"] = sequence;
    return v;
}

json::Value control_state_notice(bool controlling, std::uint32_t permissions, const json::Value* capability) {
    json::Value v = host_message("controlState");
    v["controlling"] = controlling;
    v["permissions"] = controlling ? permissions : permissions & kPermissionView;
    if (capability != nullptr) {
        if (const json::Object* members = capability->as_object()) {
            for (const auto& [name, value] : *members) v[name] = value;
        }
    }
    return v;
}

json::Value privacy_ended_notice(std::string_view error) {
    json::Value v = host_message("privacyResult");
    v["on"] = false;
    v["error"] = error;
    return v;
}

json::Value audio_status_notice(bool available, std::string_view message) {
    json::Value v = host_message("audioStatus");
    v["available"] = available;
    v["message"] = clean_audit_text(message);
    return v;
}

// ---- Viewer side

std::string RemoteError::debug() const {
    std::string out = "RemoteError { code: ";
    if (code) {
        out += "Some(";
        json::append_quoted(out, *code);
        out += ")";
    } else {
        out += "None";
    }
    out += ", message: ";
    json::append_quoted(out, message);
    out += " }";
    return out;
}

}  // namespace velmora::session
