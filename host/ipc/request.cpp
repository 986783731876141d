// Reading a request mirrors the command reader: a first pass over the text
// takes "op" wherever it stands and notes where every other member's value
// starts (checking each as text); a second pass reads the noted values as
// the kind's record, without places in its faults.

#include "host/ipc/request.hpp"

#include <new>

#include "engine/core/little_endian.hpp"
#include "engine/json/tagged.hpp"
#include "engine/session/packets.hpp"
#include "host/ipc/nested_command.hpp"

namespace velmora::json {

// A nested command: its exact text span is read again on its own.
struct NestedCommand {
    static constexpr std::string_view expecting = "internally tagged enum Command";
    static bool read(Parser& p, session::Command& out) {
        if (p.peek_ws() == -1) return p.fail_peek("EOF while parsing a value");
        const std::size_t start = p.index();
        if (!p.skip_value()) return false;
        auto command = ipc::deserialize_command(p.text().substr(start, p.index() - start));
        if (!command) return p.fail_value(command.error().message());
        out = std::move(*command);
        return true;
    }
};

}  // namespace velmora::json

namespace velmora::ipc::request {

constexpr auto json_schema(std::type_identity<Frame>) {
    return json::record<Frame>("struct variant Request::Frame", json::field("screen", &Frame::screen));
}
constexpr auto json_schema(std::type_identity<Capture>) {
    return json::record<Capture>("struct variant Request::Capture", json::field("screen", &Capture::screen),
                                 json::field("request", &Capture::request));
}
constexpr auto json_schema(std::type_identity<Command>) {
    return json::record<Command>("struct variant Request::Command",
                                 json::field<json::NestedCommand>("command", &Command::command),
                                 json::field("screen", &Command::screen));
}
constexpr auto json_schema(std::type_identity<File>) {
    return json::record<File>("struct variant Request::File", json::field<json::NestedCommand>("command", &File::command));
}
constexpr auto json_schema(std::type_identity<Audio>) {
    return json::record<Audio>("struct variant Request::Audio", json::field("request", &Audio::request));
}

}  // namespace velmora::ipc::request

namespace velmora::ipc {
namespace {

using json::Parser;

constexpr std::string_view kTagName = "op";

using Frame = json::TaggedFrame;

bool read_op(Parser& p, std::size_t& index) { return json::read_tag_name(p, kRequestOps, index); }

bool read_frame(Parser& p, std::size_t& index, Frame& frame) {
    return json::read_tagged_frame(p, kTagName, "internally tagged enum Request", &read_op, index, frame);
}

template <std::size_t I>
bool read_kind(Parser& h, const Frame& frame, Request& out) {
    using V = std::variant_alternative_t<I, request::Variant>;
    if constexpr (std::is_same_v<V, request::Release>) {
        out.emplace<I>();
        // Further members are ignored; further elements are not.
        if (!frame.object_form && !frame.elements.empty())
            return h.fail_value(json::invalid_length_text(frame.elements.size(), json::elements_in_sequence(0)));
        return true;
    } else {
        static constexpr auto schema = json::schema_of<V>();
        V& v = out.emplace<I>();
        if (frame.object_form) {
            json::HeldObject src(h, frame.members);
            return json::read_record_members(h, schema, v, src);
        }
        json::HeldArray src(h, frame.elements);
        return json::read_record_elements(h, schema, v, src);
    }
}

using KindReader = bool (*)(Parser&, const Frame&, Request&);

template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> kind_readers(std::index_sequence<I...>) {
    return {&read_kind<I>...};
}

constexpr auto kKindReaders = kind_readers(std::make_index_sequence<std::variant_size_v<request::Variant>>{});

std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<std::string> Request::serialize() const {
    try {
        json::Writer w;
        w.begin_object();
        w.key(kTagName);
        w.string(kRequestOps[index()]);
        Status written;
        std::visit(
            [&](const auto& v) {
                using V = std::remove_cvref_t<decltype(v)>;
                const auto command = [&](const session::Command& c) {
                    auto text = session::serialize_command(c);
                    if (!text) {
                        written = fail(std::move(text.error()));
                        return;
                    }
                    w.key("command");
                    w.raw(*text);
                };
                if constexpr (std::is_same_v<V, request::Frame>) {
                    w.key("screen");
                    w.unsigned_integer(v.screen);
                } else if constexpr (std::is_same_v<V, request::Capture>) {
                    w.key("screen");
                    w.unsigned_integer(v.screen);
                    w.key("request");
                    json::Codec<capture::CaptureRequest>::write(w, v.request);
                } else if constexpr (std::is_same_v<V, request::Command>) {
                    command(v.command);
                    w.key("screen");
                    w.unsigned_integer(v.screen);
                } else if constexpr (std::is_same_v<V, request::File>) {
                    command(v.command);
                } else if constexpr (std::is_same_v<V, request::Audio>) {
                    w.key("request");
                    json::Codec<AudioRequest>::write(w, v.request);
                }
            },
            variant());
        if (!written) return fail(std::move(written.error()));
        w.end_object();
        return w.take();
    } catch (const std::bad_alloc&) {
        return fail("Out of memory");
    }
}

Result<Request> parse_request(std::span<const std::uint8_t> bytes) {
    const std::string_view text = text_of(bytes);
    Parser p(text);
    Frame frame;
    std::size_t index = 0;
    if (!read_frame(p, index, frame) || !p.end()) return std::unexpected(p.error().to_error());
    Parser held(text, json::Source::Held);
    Request out;
    if (!kKindReaders[index](held, frame, out)) return std::unexpected(held.error().to_error());
    return out;
}

Result<std::vector<std::uint8_t>> encode_request(const Request& request) {
    auto text = request.serialize();
    if (!text) return fail(std::move(text.error()));
    const session::Command::FileWrite* write = nullptr;
    if (const auto* file = std::get_if<request::File>(&request.variant()))
        write = std::get_if<session::Command::FileWrite>(&file->command.variant());
    if (write == nullptr || !write->raw_data) return std::vector<std::uint8_t>(text->begin(), text->end());
    if (text->size() > UINT32_MAX) return fail("out of range integral type conversion attempted");
    std::vector<std::uint8_t> out(5 + text->size() + write->raw_data->size());
    out[0] = kBinaryRequest;
    put_le<std::uint32_t>(out.data() + 1, static_cast<std::uint32_t>(text->size()));
    std::copy(text->begin(), text->end(), out.begin() + 5);
    std::copy(write->raw_data->begin(), write->raw_data->end(), out.begin() + 5 + static_cast<std::ptrdiff_t>(text->size()));
    return out;
}

Result<Request> decode_request(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes[0] != kBinaryRequest) return parse_request(bytes);
    if (bytes.size() < 5) return fail("Invalid binary IPC packet");
    const std::uint32_t json_size = get_le<std::uint32_t>(bytes.data() + 1);
    if (json_size > bytes.size() - 5) return fail("Invalid binary IPC packet");
    auto request = parse_request(bytes.subspan(5, json_size));
    if (!request) return request;
    auto* file = std::get_if<request::File>(&request->variant());
    if (file == nullptr) return fail("Only file requests carry raw data");
    const auto raw = bytes.subspan(5 + json_size);
    auto attached = session::attach_file_write_data(std::move(file->command), {raw.begin(), raw.end()});
    if (!attached) return fail(std::move(attached.error()));
    file->command = std::move(*attached);
    return request;
}

Result<desktop::Screen> deserialize_screen(std::string_view text) { return json::read<desktop::Screen>(text); }

Channel channel_of(const session::Command& command) noexcept {
    return ((kInputCommands >> command.index()) & 1) != 0 ? Channel::Input : Channel::Operations;
}

Channel channel_of(const Request& request) noexcept {
    switch (request.index()) {
        case 0:
        case 1:
        case 5: return Channel::Capture;
        case 2: return channel_of(std::get<request::Command>(request.variant()).command);
        case 3: return Channel::Input;
        default: return Channel::Operations;
    }
}

Status check_channel(const Request& request, Channel arrived) {
    if (channel_of(request) != arrived) {
        switch (request.index()) {
            case 0:
            case 1: return fail("Capture on wrong IPC channel");
            case 2: return fail("Operation on wrong IPC channel");
            case 3: return fail("Release on wrong IPC channel");
            case 4: return fail("File operation on wrong IPC channel");
            default: return fail("Sound on wrong IPC channel");
        }
    }
    if (const auto* file = std::get_if<request::File>(&request.variant())) {
        const auto& c = file->command.variant();
        if (!std::holds_alternative<session::Command::FileWrite>(c) && !std::holds_alternative<session::Command::FileRead>(c))
            return fail("Unsupported file request");
    }
    return {};
}

}  // namespace velmora::ipc
