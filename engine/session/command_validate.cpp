// The checks a command must pass once it is read: bounds the JSON types do
// not express. Each variant's checks run in a fixed order; the first failure
// is the result.

#include <algorithm>

#include "engine/core/utf8.hpp"
#include "engine/direct/addresses.hpp"
#include "engine/files/file_names.hpp"
#include "engine/manage/checks.hpp"
#include "engine/session/command.hpp"

namespace velmora::session {
namespace {

namespace cmd = command;

constexpr std::uint8_t kHighestScreen = 15;
constexpr std::size_t kTextLimit = 32768;

// Whether the text is UTF-8 of at most `limit` scalar values and holds no
// control character (U+0000-U+001F, U+007F-U+009F) but those in `allowed`.
bool is_plain_text(std::string_view s, std::size_t limit, std::u32string_view allowed = {}) {
    std::size_t chars = 0;
    for (std::size_t at = 0; at < s.size(); ++chars) {
        const char32_t c = utf8::next(s, at);
        if (c == utf8::kIllFormed || (utf8::is_control(c) && allowed.find(c) == std::u32string_view::npos))
            return false;
    }
    return chars <= limit;
}

Status refuse(const char* message) { return fail(message); }

Status check(const cmd::Pointer& c) { return c.button > 5 ? refuse("Invalid button") : Status{}; }

Status check(const cmd::Key& c) {
    if (c.code == 0 || c.code > 255) return refuse("Invalid key");
    if (c.scan >= 128) return refuse("Invalid scan code");
    return {};
}

Status check(const cmd::Text& c) {
    const bool good = !c.text.empty() && c.text.size() <= 1024 && is_plain_text(c.text, 256, U"\t\n\r");
    return good ? Status{} : refuse("Invalid text input");
}

Status check(const cmd::VideoConfig& c) {
    return c.max_fps < 5 || c.max_fps > 60 ? refuse("Invalid frame rate") : Status{};
}

Status check(const cmd::Feedback& c) {
    const bool bad = c.held_ms > 60000 || c.interval_ms == 0 || c.interval_ms > 60000 || c.frames > 100000 ||
                     c.rendered > 100000 || c.dropped > 100000 || c.decode_queue > 10000;
    return bad ? refuse("Invalid feedback") : Status{};
}

Status check(const cmd::ViewScreens& c) {
    if (c.screens.size() > 4) return refuse("Invalid screens");
    std::uint32_t seen = 0;  // a bit per screen
    for (const std::uint8_t screen : c.screens) {
        if (screen > kHighestScreen || (seen >> screen & 1u) != 0) return refuse("Invalid screens");
        seen |= 1u << screen;
    }
    return {};
}

Status check_screen(std::uint8_t screen) { return screen > kHighestScreen ? refuse("Invalid screen") : Status{}; }
Status check(const cmd::InputScreen& c) { return check_screen(c.screen); }
Status check(const cmd::ScreenKeyframe& c) { return check_screen(c.screen); }
Status check(const cmd::DisplayModes& c) { return check_screen(c.screen); }

Status check_text_size(const std::string& text) { return text.size() > kTextLimit ? refuse("Text too long") : Status{}; }
Status check(const cmd::ClipboardWrite& c) { return check_text_size(c.text); }
Status check(const cmd::Chat& c) { return check_text_size(c.text); }

Status check(const cmd::ClipboardImage& c) {
    const bool good = files::storage::is_valid_file_name(c.name) && files::storage::has_extension(c.name, ".bmp");
    return good ? Status{} : refuse("Invalid clipboard picture");
}

Status check(const cmd::ClipboardFiles& c) {
    const bool good = !c.names.empty() && c.names.size() <= 100 &&
                      std::all_of(c.names.begin(), c.names.end(), files::storage::is_valid_file_name);
    return good ? Status{} : refuse("Invalid clipboard files");
}

Status check(const cmd::ClipboardBundle& c) {
    return clipboard::bundle::is_bundle_file_name(c.name) ? Status{} : refuse("Invalid clipboard bundle");
}

Status check(const cmd::FileRead& c) {
    if (!c.length) return {};
    const std::uint32_t most = c.binary ? 57344 : 43008;
    return *c.length == 0 || *c.length > most ? refuse("Invalid chunk length") : Status{};
}

Status check(const cmd::Manage& c) {
    const bool id_ok = !c.request_id.empty() && c.request_id.size() <= 80 &&
                       std::all_of(c.request_id.begin(), c.request_id.end(), [](char ch) {
                           return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                                  ch == '-';
                       });
    if (!id_ok) return refuse("Invalid request ID");
    return manage::validate_request(c.request);
}

Status check(const cmd::Privacy& c) {
    if (!c.technician) return {};
    return is_plain_text(*c.technician, 120) ? Status{} : refuse("Invalid technician name");
}

// The list is read again when the Host acts on it; only the verdict counts here.
Status check(const cmd::Direct& c) {
    auto addresses = direct::parse_addresses(c.candidates);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    return {};
}

Status check(const cmd::Annotate& c) {
    if (auto s = check_screen(c.screen); !s) return s;
    const bool drawing = c.mode == AnnotationMode::Laser || c.mode == AnnotationMode::Pen;
    const bool good = drawing ? !c.points.empty() && c.points.size() <= 64 : c.points.empty();
    return good ? Status{} : refuse("Invalid annotation points");
}

Status check(const cmd::Resolution& c) {
    if (auto s = check_screen(c.screen); !s) return s;
    const std::uint32_t w = c.width, h = c.height;
    if (w == 0 && h == 0) return {};
    const bool landscape = w >= 640 && w <= 16384 && h >= 480 && h <= 16384;
    const bool portrait = w >= 480 && w <= 16384 && h >= 640 && h <= 16384;
    return landscape || portrait ? Status{} : refuse("Invalid resolution");
}

// Variants without checks.
template <class V>
Status check(const V&) {
    return {};
}

}  // namespace

Status validate_command(const Command& c) {
    return std::visit([](const auto& v) { return check(v); }, c.variant());
}

}  // namespace velmora::session
