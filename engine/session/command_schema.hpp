#pragma once
// The JSON members of each command variant, in declared order: the order in
// which they are written and the order of the array form. `kDefault` members
// may be left out (also from the end of the array form); `kOmitEmpty` members
// are not written when false, 0, empty or absent; an optional member without
// `kOmitEmpty` is written as null when it has no value.

#include "engine/json/codec.hpp"
#include "engine/session/command.hpp"

namespace velmora::json {

// [x, y]: exactly two 16-bit numbers.
template <>
struct Codec<session::command::AnnotationPoint> {
    static constexpr std::string_view expecting = "an array of length 2";
    static bool read(Parser& p, session::command::AnnotationPoint& out) {
        int c = p.peek_ws();
        if (c == -1) return p.fail_peek("EOF while parsing a value");
        if (c != '[') return p.invalid_type(expecting);
        if (!p.enter()) return false;
        p.bump();
        TextArray src(p);
        for (std::uint16_t* coordinate : {&out.x, &out.y}) {
            bool has = false;
            if (!src.next(has)) return false;
            if (!has) {
                const std::size_t got = coordinate == &out.x ? 0 : 1;
                return p.fail_value(invalid_length_text(got, expecting));
            }
            if (!Codec<std::uint16_t>::read(p, *coordinate)) return false;
        }
        if (!src.finish(2)) return false;
        p.leave();
        return true;
    }
    static void write(Writer& w, const session::command::AnnotationPoint& v) {
        w.begin_array();
        w.unsigned_integer(v.x);
        w.unsigned_integer(v.y);
        w.end_array();
    }
};

}  // namespace velmora::json

namespace velmora::session::command {

inline constexpr unsigned kDefault = json::kDefault;
// Left out by the writer when false, 0, empty or absent; may be left out when read.
inline constexpr unsigned kOptional = json::kDefault | json::kOmitEmpty;

constexpr auto json_schema(std::type_identity<Pointer>) {
    using json::field;
    return json::record<Pointer>("struct variant Command::Pointer", field("x", &Pointer::x), field("y", &Pointer::y),
                                 field("button", &Pointer::button), field("down", &Pointer::down));
}

constexpr auto json_schema(std::type_identity<Key>) {
    using json::field;
    return json::record<Key>("struct variant Command::Key", field("code", &Key::code), field("down", &Key::down),
                             field("scan", &Key::scan, kOptional), field("extended", &Key::extended, kOptional));
}

constexpr auto json_schema(std::type_identity<Wheel>) {
    using json::field;
    return json::record<Wheel>("struct variant Command::Wheel", field("delta", &Wheel::delta),
                               field("horizontal", &Wheel::horizontal, kOptional));
}

constexpr auto json_schema(std::type_identity<Text>) {
    using json::field;
    return json::record<Text>("struct variant Command::Text", field("text", &Text::text),
                              field("keys", &Text::keys, kOptional));
}

constexpr auto json_schema(std::type_identity<SelectScreen>) {
    using json::field;
    return json::record<SelectScreen>("struct variant Command::SelectScreen", field("index", &SelectScreen::index));
}

constexpr auto json_schema(std::type_identity<VideoFormat>) {
    using json::field;
    return json::record<VideoFormat>("struct variant Command::VideoFormat", field("h264", &VideoFormat::h264));
}

constexpr auto json_schema(std::type_identity<VideoConfig>) {
    using json::field;
    return json::record<VideoConfig>(
        "struct variant Command::VideoConfig", field("quality", &VideoConfig::quality, kDefault),
        field("maxFps", &VideoConfig::max_fps, kDefault), field("cursor", &VideoConfig::cursor, kDefault),
        field("paused", &VideoConfig::paused, kDefault));
}

constexpr auto json_schema(std::type_identity<Feedback>) {
    using json::field;
    return json::record<Feedback>(
        "struct variant Command::Feedback", field("frame", &Feedback::frame), field("heldMs", &Feedback::held_ms),
        field("frames", &Feedback::frames), field("bytes", &Feedback::bytes), field("rendered", &Feedback::rendered),
        field("dropped", &Feedback::dropped), field("decodeQueue", &Feedback::decode_queue),
        field("intervalMs", &Feedback::interval_ms));
}

constexpr auto json_schema(std::type_identity<ViewScreens>) {
    using json::field;
    return json::record<ViewScreens>("struct variant Command::ViewScreens", field("screens", &ViewScreens::screens));
}

constexpr auto json_schema(std::type_identity<InputScreen>) {
    using json::field;
    return json::record<InputScreen>("struct variant Command::InputScreen", field("screen", &InputScreen::screen));
}

constexpr auto json_schema(std::type_identity<ScreenKeyframe>) {
    using json::field;
    return json::record<ScreenKeyframe>("struct variant Command::ScreenKeyframe",
                                        field("screen", &ScreenKeyframe::screen));
}

constexpr auto json_schema(std::type_identity<LayoutSeen>) {
    using json::field;
    return json::record<LayoutSeen>("struct variant Command::LayoutSeen", field("layout", &LayoutSeen::layout),
                                    field("screen", &LayoutSeen::screen, kOptional));
}

constexpr auto json_schema(std::type_identity<ClipboardWrite>) {
    using json::field;
    return json::record<ClipboardWrite>("struct variant Command::ClipboardWrite", field("text", &ClipboardWrite::text),
                                        field("request", &ClipboardWrite::request, kOptional));
}

constexpr auto json_schema(std::type_identity<ClipboardImage>) {
    using json::field;
    return json::record<ClipboardImage>("struct variant Command::ClipboardImage", field("name", &ClipboardImage::name),
                                        field("request", &ClipboardImage::request, kOptional));
}

constexpr auto json_schema(std::type_identity<ClipboardFiles>) {
    using json::field;
    return json::record<ClipboardFiles>("struct variant Command::ClipboardFiles",
                                        field("names", &ClipboardFiles::names),
                                        field("request", &ClipboardFiles::request, kOptional));
}

constexpr auto json_schema(std::type_identity<ClipboardBundle>) {
    using json::field;
    return json::record<ClipboardBundle>("struct variant Command::ClipboardBundle",
                                         field("name", &ClipboardBundle::name),
                                         field("request", &ClipboardBundle::request, kOptional));
}

constexpr auto json_schema(std::type_identity<ClipboardWatch>) {
    using json::field;
    return json::record<ClipboardWatch>("struct variant Command::ClipboardWatch", field("on", &ClipboardWatch::on));
}

constexpr auto json_schema(std::type_identity<Chat>) {
    using json::field;
    return json::record<Chat>("struct variant Command::Chat", field("text", &Chat::text));
}

constexpr auto json_schema(std::type_identity<FileList>) {
    using json::field;
    return json::record<FileList>("struct variant Command::FileList", field("requestId", &FileList::request_id),
                                  field("path", &FileList::path, kDefault), field("after", &FileList::after, kDefault));
}

constexpr auto json_schema(std::type_identity<FileOpen>) {
    using json::field;
    return json::record<FileOpen>("struct variant Command::FileOpen", field("requestId", &FileOpen::request_id),
                                  field("name", &FileOpen::name), field("path", &FileOpen::path, kDefault));
}

constexpr auto json_schema(std::type_identity<FileClose>) {
    using json::field;
    return json::record<FileClose>("struct variant Command::FileClose", field("requestId", &FileClose::request_id),
                                   field("downloadId", &FileClose::download_id));
}

constexpr auto json_schema(std::type_identity<FileCancel>) {
    using json::field;
    return json::record<FileCancel>("struct variant Command::FileCancel", field("requestId", &FileCancel::request_id),
                                    field("transferId", &FileCancel::transfer_id),
                                    field("discard", &FileCancel::discard, kOptional));
}

constexpr auto json_schema(std::type_identity<FileMkdir>) {
    using json::field;
    return json::record<FileMkdir>("struct variant Command::FileMkdir", field("requestId", &FileMkdir::request_id),
                                   field("name", &FileMkdir::name), field("path", &FileMkdir::path, kDefault));
}

constexpr auto json_schema(std::type_identity<FileBegin>) {
    using json::field;
    return json::record<FileBegin>("struct variant Command::FileBegin", field("requestId", &FileBegin::request_id),
                                   field("name", &FileBegin::name), field("total", &FileBegin::total),
                                   field("sha256", &FileBegin::sha256), field("path", &FileBegin::path, kDefault));
}

constexpr auto json_schema(std::type_identity<FileWrite>) {
    using json::field;
    return json::record<FileWrite>("struct variant Command::FileWrite", field("requestId", &FileWrite::request_id),
                                   field("transferId", &FileWrite::transfer_id), field("offset", &FileWrite::offset),
                                   field("data", &FileWrite::data));
}

constexpr auto json_schema(std::type_identity<FileFinish>) {
    using json::field;
    return json::record<FileFinish>("struct variant Command::FileFinish", field("requestId", &FileFinish::request_id),
                                    field("transferId", &FileFinish::transfer_id),
                                    field("poll", &FileFinish::poll, kOptional));
}

constexpr auto json_schema(std::type_identity<FileRead>) {
    using json::field;
    return json::record<FileRead>(
        "struct variant Command::FileRead", field("requestId", &FileRead::request_id), field("name", &FileRead::name),
        field("offset", &FileRead::offset), field("path", &FileRead::path, kDefault),
        field("downloadId", &FileRead::download_id, kDefault), field("hashOnly", &FileRead::hash_only, kDefault),
        field("length", &FileRead::length, kOptional), field("binary", &FileRead::binary, kOptional));
}

constexpr auto json_schema(std::type_identity<RunTool>) {
    using json::field;
    return json::record<RunTool>("struct variant Command::RunTool", field("tool", &RunTool::tool));
}

constexpr auto json_schema(std::type_identity<Privacy>) {
    using json::field;
    return json::record<Privacy>("struct variant Command::Privacy", field("on", &Privacy::on),
                                 field("technician", &Privacy::technician, kOptional));
}

constexpr auto json_schema(std::type_identity<Recording>) {
    using json::field;
    return json::record<Recording>("struct variant Command::Recording", field("on", &Recording::on),
                                   field("progress", &Recording::progress, kOptional));
}

constexpr auto json_schema(std::type_identity<RecordingProgress>) {
    using json::field;
    return json::record<RecordingProgress>("struct variant Command::RecordingProgress",
                                           field("bytes", &RecordingProgress::bytes));
}

constexpr auto json_schema(std::type_identity<Direct>) {
    using json::field;
    return json::record<Direct>("struct variant Command::Direct", field("candidates", &Direct::candidates));
}

constexpr auto json_schema(std::type_identity<Audio>) {
    using json::field;
    return json::record<Audio>("struct variant Command::Audio", field("on", &Audio::on));
}

constexpr auto json_schema(std::type_identity<Control>) {
    using json::field;
    return json::record<Control>("struct variant Command::Control", field("on", &Control::on));
}

constexpr auto json_schema(std::type_identity<Annotate>) {
    using json::field;
    return json::record<Annotate>("struct variant Command::Annotate", field("mode", &Annotate::mode),
                                  field("screen", &Annotate::screen, kDefault),
                                  field("points", &Annotate::points, kOptional),
                                  field("stroke", &Annotate::stroke, kOptional));
}

constexpr auto json_schema(std::type_identity<DisplayModes>) {
    using json::field;
    return json::record<DisplayModes>("struct variant Command::DisplayModes", field("screen", &DisplayModes::screen));
}

constexpr auto json_schema(std::type_identity<Resolution>) {
    using json::field;
    return json::record<Resolution>("struct variant Command::Resolution", field("screen", &Resolution::screen),
                                    field("width", &Resolution::width), field("height", &Resolution::height));
}

// Unit variants carry no members; the manage command flattens its request.
template <class V>
concept UnitVariant = std::is_empty_v<V>;
template <class V>
concept RecordVariant = json::Record<V>;

}  // namespace velmora::session::command
