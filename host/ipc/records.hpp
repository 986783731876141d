#pragma once
// The JSON records inside worker requests and replies: the capture and sound
// settings the service sends, and the heads of the worker's capture and sound
// replies (frame and packet lengths, the pointer, the screens, encoder figures,
// sound availability). The in-memory records are the engine's; this gives
// them their pipe forms. Writers are compact, in declared order, with absent
// optional members as null; readers follow the one strict JSON reader.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture/request.hpp"
#include "engine/cursor/shape.hpp"
#include "engine/desktop/screen.hpp"
#include "engine/json/codec.hpp"
#include "engine/session/host_desktop.hpp"

namespace velmora::ipc {

// The longest "rgba" text read: the Base64 of a 96 × 96 picture and a little.
inline constexpr std::size_t kMaxShapeText = 49156;
inline constexpr std::size_t kMaxScreens = 16;
inline constexpr std::int32_t kMaxScreenSide = 32768;
inline constexpr std::size_t kMaxScreenName = 480;

inline constexpr std::string_view kShapeTooLarge = "Cursor shape too large";
inline constexpr std::string_view kInvalidDisplayCount = "Invalid worker display count";
inline constexpr std::string_view kInvalidDisplay = "Invalid worker display";

// Sound settings of an `audio` request.
struct AudioRequest {
    bool on = false;
    std::uint32_t wait_ms = 0;  // at most 500
    friend bool operator==(const AudioRequest&, const AudioRequest&) = default;
};

constexpr auto json_schema(std::type_identity<AudioRequest>) {
    return json::record<AudioRequest>("struct AudioRequest", json::field("on", &AudioRequest::on),
                                      json::field("waitMs", &AudioRequest::wait_ms));
}

inline constexpr std::uint32_t kMaxAudioWaitMs = 500;
inline constexpr std::string_view kInvalidAudioRequest = "Invalid audio request";

// "Invalid audio request" past its bound.
Status check_audio_request(const AudioRequest& request);

// The pointer picture's hot spot: [x, y].
struct Hotspot {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    friend bool operator==(const Hotspot&, const Hotspot&) = default;
};

// A pointer picture as it crosses the pipe: its pixels as Base64 text.
struct ShapeForm {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Hotspot hotspot;
    std::vector<std::uint8_t> rgba;
};

// The head of a capture reply: the lengths of the frames that follow it.
struct CaptureHead {
    std::vector<std::uint32_t> frames;
    std::optional<capture::PointerUpdate> cursor;
    std::optional<std::vector<desktop::Screen>> screens;
    std::optional<capture::CaptureInfo> info;
};

// The head of a sound reply: the lengths of the packets that follow it.
struct AudioHead {
    std::vector<std::uint32_t> packets;
    std::optional<session::SoundStatus> status;
};

// 1 to 16 screens, each 1 to 32768 pixels a side with a name of at most 480
// bytes: "Invalid worker display count", "Invalid worker display".
Status check_screens(std::span<const desktop::Screen> screens);

// A worker's screen list as it reports it after its start: a JSON array of
// screens, checked as above.
Result<std::vector<desktop::Screen>> parse_screen_list(std::span<const std::uint8_t> bytes);

}  // namespace velmora::ipc

namespace velmora::json {

template <>
struct Codec<ipc::Hotspot> {
    static constexpr std::string_view expecting = "an array of length 2";
    static bool read(Parser& p, ipc::Hotspot& out);
    static void write(Writer& w, const ipc::Hotspot& v);
};

// Base64 text of the pixels, refused unread past its length.
struct ShapePixels {
    static constexpr std::string_view expecting = "a string";
    static bool read(Parser& p, std::vector<std::uint8_t>& out);
    static void write(Writer& w, const std::vector<std::uint8_t>& v);
};

}  // namespace velmora::json

namespace velmora::ipc {

constexpr auto json_schema(std::type_identity<ShapeForm>) {
    using json::field;
    return json::record<ShapeForm>("struct Shape", field("width", &ShapeForm::width),
                                   field("height", &ShapeForm::height), field("hotspot", &ShapeForm::hotspot),
                                   field<json::ShapePixels>("rgba", &ShapeForm::rgba));
}

}  // namespace velmora::ipc

namespace velmora::json {

template <>
struct Codec<cursor::Shape> {
    static constexpr std::string_view expecting = "struct Shape";
    static bool read(Parser& p, cursor::Shape& out);
    static void write(Writer& w, const cursor::Shape& v);
};

}  // namespace velmora::json

namespace velmora::capture {

constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<Codec>) { return {"jpeg", "h264"}; }

constexpr auto json_schema(std::type_identity<CaptureRequest>) {
    using json::field;
    using R = CaptureRequest;
    return json::record<R>("struct CaptureRequest", field("codec", &R::codec), field("fps", &R::fps),
                           field("bitrate", &R::bitrate), field("scale", &R::scale),
                           field("maxWidth", &R::max_width), field("quality", &R::quality),
                           field("keyframe", &R::keyframe, json::kDefault),
                           field("refresh", &R::refresh, json::kDefault), field("waitMs", &R::wait_ms),
                           field("cursor", &R::cursor, json::kDefault), field("refine", &R::refine, json::kDefault));
}

constexpr auto json_schema(std::type_identity<CaptureInfo>) {
    using json::field;
    return json::record<CaptureInfo>("struct CaptureInfo", field("encoder", &CaptureInfo::encoder),
                                     field("hardware", &CaptureInfo::hardware), field("gpu", &CaptureInfo::gpu),
                                     field("width", &CaptureInfo::width), field("height", &CaptureInfo::height),
                                     field("busyUs", &CaptureInfo::busy_us),
                                     field("copyUs", &CaptureInfo::copy_us, json::kDefault));
}

constexpr auto json_schema(std::type_identity<Position>) {
    using json::field;
    return json::record<Position>("struct Position", field("x", &Position::x), field("y", &Position::y),
                                  field("visible", &Position::visible), field("shape", &Position::shape));
}

constexpr auto json_schema(std::type_identity<PointerUpdate>) {
    using json::field;
    return json::record<PointerUpdate>("struct Update", field("position", &PointerUpdate::position),
                                       field("shape", &PointerUpdate::shape));
}

}  // namespace velmora::capture

namespace velmora::session {

constexpr auto json_schema(std::type_identity<SoundStatus>) {
    return json::record<SoundStatus>("struct AudioStatus", json::field("available", &SoundStatus::available),
                                     json::field("message", &SoundStatus::message, json::kDefault));
}

}  // namespace velmora::session

namespace velmora::ipc {

constexpr auto json_schema(std::type_identity<CaptureHead>) {
    using json::field;
    return json::record<CaptureHead>("struct CaptureMeta", field("frames", &CaptureHead::frames),
                                     field("cursor", &CaptureHead::cursor), field("screens", &CaptureHead::screens),
                                     field("info", &CaptureHead::info));
}

constexpr auto json_schema(std::type_identity<AudioHead>) {
    using json::field;
    return json::record<AudioHead>("struct AudioMeta", field("packets", &AudioHead::packets),
                                   field("status", &AudioHead::status));
}

}  // namespace velmora::ipc
