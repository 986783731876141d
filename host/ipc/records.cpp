#include "host/ipc/records.hpp"

#include "engine/core/base64.hpp"

namespace velmora::json {

bool Codec<ipc::Hotspot>::read(Parser& p, ipc::Hotspot& out) {
    const int c = p.peek_ws();
    if (c == -1) return p.fail_peek("EOF while parsing a value");
    if (c != '[') return p.invalid_type(expecting);
    if (!p.enter()) return false;
    p.bump();
    TextArray src(p);
    std::size_t got = 0;
    for (std::uint32_t* coordinate : {&out.x, &out.y}) {
        bool has = false;
        if (!src.next(has)) return false;
        if (!has) return p.fail_value(invalid_length_text(got, expecting));
        if (!Codec<std::uint32_t>::read(p, *coordinate)) return false;
        ++got;
    }
    if (!src.finish(2)) return false;
    p.leave();
    return true;
}

void Codec<ipc::Hotspot>::write(Writer& w, const ipc::Hotspot& v) {
    w.begin_array();
    w.unsigned_integer(v.x);
    w.unsigned_integer(v.y);
    w.end_array();
}

bool ShapePixels::read(Parser& p, std::vector<std::uint8_t>& out) {
    std::string text;
    if (!Codec<std::string>::read(p, text)) return false;
    if (text.size() > ipc::kMaxShapeText) return p.fail_limit(std::string(ipc::kShapeTooLarge));
    auto bytes = base64::decode(text);
    if (!bytes) return p.fail_value(bytes.error().message());
    out = std::move(*bytes);
    return true;
}

void ShapePixels::write(Writer& w, const std::vector<std::uint8_t>& v) { w.string(base64::encode(v)); }

bool Codec<cursor::Shape>::read(Parser& p, cursor::Shape& out) {
    ipc::ShapeForm form;
    if (!Codec<ipc::ShapeForm>::read(p, form)) return false;
    out = cursor::Shape{form.width, form.height, form.hotspot.x, form.hotspot.y, std::move(form.rgba)};
    return true;
}

void Codec<cursor::Shape>::write(Writer& w, const cursor::Shape& v) {
    // The form copies the pixels once; a shape is at most 36864 bytes.
    Codec<ipc::ShapeForm>::write(w, ipc::ShapeForm{v.width, v.height, {v.hotspot_x, v.hotspot_y}, v.rgba});
}

}  // namespace velmora::json

namespace velmora::ipc {

Status check_audio_request(const AudioRequest& request) {
    if (request.wait_ms > kMaxAudioWaitMs) return fail(std::string(kInvalidAudioRequest));
    return {};
}

Status check_screens(std::span<const desktop::Screen> screens) {
    if (screens.empty() || screens.size() > kMaxScreens) return fail(std::string(kInvalidDisplayCount));
    for (const desktop::Screen& s : screens) {
        if (s.width < 1 || s.width > kMaxScreenSide || s.height < 1 || s.height > kMaxScreenSide ||
            s.name.size() > kMaxScreenName)
            return fail(std::string(kInvalidDisplay));
    }
    return {};
}

Result<std::vector<desktop::Screen>> parse_screen_list(std::span<const std::uint8_t> bytes) {
    auto screens =
        json::read<std::vector<desktop::Screen>>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!screens) return screens;
    if (auto ok = check_screens(*screens); !ok) return fail(std::move(ok.error()));
    return screens;
}

}  // namespace velmora::ipc
