// Reading a command happens in two passes over the one text. The first pass
// reads the frame (an object or an array), takes the tag the moment it is met
// and checks every other value thoroughly without interpreting it, noting
// where it starts; faults of this pass are faults of the text and name their
// place. The second pass reads the noted values as the tagged variant's
// record; its faults concern values and name no place.
//
// A command whose tag comes first (as every writer puts it) is first read in
// a single pass straight into its record. That pass accepts no text the two
// passes would refuse; when it fails for any reason the two passes run and
// give the fault, so faults are reported the same whichever way is tried.

#include <array>
#include <string>
#include <utility>

#include "engine/core/utf8.hpp"
#include "engine/json/tagged.hpp"

#include "engine/session/command.hpp"
#include "engine/session/command_passes.hpp"
#include "engine/session/command_schema.hpp"

namespace velmora::session {
namespace {

using json::HeldMember;
using json::Parser;

constexpr std::string_view kTagName = "type";

using Frame = json::TaggedFrame;

bool read_frame(Parser& p, json::TagReader read_tag, std::size_t& index, Frame& frame) {
    return json::read_tagged_frame(p, kTagName, "internally tagged enum Command", read_tag, index, frame);
}

std::unexpected<Error> value_fault(const Parser& h) { return std::unexpected(h.error().to_error()); }

// The manage command has no array form: its request's members stand beside
// "requestId" by name, and are handed to the request reader in their order.
Result<Command> read_manage(Parser& h, const Frame& frame) {
    if (!frame.object_form) {
        h.fail_value(json::invalid_type_text("sequence", "struct variant Command::Manage"));
        return value_fault(h);
    }
    command::Manage out;
    bool seen = false;
    std::vector<manage::RequestMember> rest;
    rest.reserve(frame.members.size());
    for (const HeldMember& m : frame.members) {
        h.seek(m.value);
        if (m.key == "requestId") {
            if (seen) {
                h.fail_value("duplicate field `requestId`");
                return value_fault(h);
            }
            seen = true;
            if (!json::Codec<std::string>::read(h, out.request_id)) return value_fault(h);
            continue;
        }
        h.peek_ws();
        const std::size_t start = h.index();
        if (!h.skip_value()) return value_fault(h);
        rest.push_back({m.key, std::string(h.text().substr(start, h.index() - start))});
    }
    if (!seen) {
        h.fail_value("missing field `requestId`");
        return value_fault(h);
    }
    auto request = manage::deserialize_request(rest);
    if (!request) return std::unexpected(std::move(request.error()));
    out.request = std::move(*request);
    return Command(std::in_place_type<command::Manage>, std::move(out));
}

template <std::size_t I>
Result<Command> read_variant(Parser& h, const Frame& frame) {
    using V = std::variant_alternative_t<I, command::Variant>;
    if constexpr (std::is_same_v<V, command::Manage>) {
        return read_manage(h, frame);
    } else if constexpr (command::UnitVariant<V>) {
        // Further members are ignored; further elements are not.
        if (!frame.object_form && !frame.elements.empty()) {
            h.fail_value(json::invalid_length_text(frame.elements.size(), json::elements_in_sequence(0)));
            return value_fault(h);
        }
        return Command(std::in_place_index<I>);
    } else {
        static constexpr auto schema = json::schema_of<V>();
        Command out(std::in_place_index<I>);
        V& v = std::get<I>(out);
        bool ok;
        if (frame.object_form) {
            json::HeldObject src(h, frame.members);
            ok = json::read_record_members(h, schema, v, src);
        } else {
            json::HeldArray src(h, frame.elements);
            ok = json::read_record_elements(h, schema, v, src);
        }
        if (!ok) return value_fault(h);
        return out;
    }
}

using VariantReader = Result<Command> (*)(Parser&, const Frame&);

template <std::size_t... I>
constexpr std::array<VariantReader, sizeof...(I)> variant_readers(std::index_sequence<I...>) {
    return {&read_variant<I>...};
}

constexpr auto kVariantReaders = variant_readers(std::make_index_sequence<kCommandVariants>{});

// The members after a leading tag, read straight from the text. A second
// "type" is left to the two passes, which refuse it.
class RestOfObject {
public:
    explicit RestOfObject(Parser& p) : members_(p, true) {}
    bool next(bool& has, std::string_view& key) { return members_.next(has, key) && (!has || key != kTagName); }
    bool to_value() { return members_.to_value(); }
    bool skip() { return members_.skip(); }
    bool finish() { return members_.finish(); }

private:
    json::TextObject members_;
};

template <std::size_t I>
bool read_rest(Parser& p, bool object_form, Command& out) {
    using V = std::variant_alternative_t<I, command::Variant>;
    if constexpr (std::is_same_v<V, command::Manage>) {
        return false;
    } else if constexpr (command::UnitVariant<V>) {
        out.emplace<I>();
        if (!object_form) {
            json::TextArray src(p, true);
            bool has = false;
            return src.next(has) && !has;
        }
        RestOfObject src(p);
        for (;;) {
            bool has = false;
            std::string_view key;
            if (!src.next(has, key)) return false;
            if (!has) return src.finish();
            if (!src.skip()) return false;
        }
    } else {
        static constexpr auto schema = json::schema_of<V>();
        V& v = out.emplace<I>();
        if (object_form) {
            RestOfObject src(p);
            return json::read_record_members(p, schema, v, src);
        }
        json::TextArray src(p, true);
        return json::read_record_elements(p, schema, v, src);
    }
}

using RestReader = bool (*)(Parser&, bool, Command&);

template <std::size_t... I>
constexpr std::array<RestReader, sizeof...(I)> rest_readers(std::index_sequence<I...>) {
    return {&read_rest<I>...};
}

constexpr auto kRestReaders = rest_readers(std::make_index_sequence<kCommandVariants>{});

}  // namespace

std::optional<std::size_t> command_index(std::string_view wire_name) noexcept {
    for (std::size_t i = 0; i < kCommandWireNames.size(); ++i) {
        if (kCommandWireNames[i] == wire_name) return i;
    }
    return std::nullopt;
}

bool deserialize_command_tag(Parser& p, std::size_t& index) {
    return json::read_tag_name(p, kCommandWireNames, index);
}

Result<std::size_t> command_tag_from_bytes(std::span<const std::uint8_t> bytes) {
    const std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const auto found = command_index(name)) return *found;
    return fail(json::unknown_variant_text(utf8::sanitized(name), kCommandWireNames.data(), kCommandWireNames.size()));
}

Result<std::size_t> command_tag_from_index(std::uint64_t n) {
    if (n < kCommandVariants) return static_cast<std::size_t>(n);
    return fail(json::invalid_value_text("integer `" + std::to_string(n) + "`", "variant index 0 <= i < 47"));
}

bool deserialize_command_variant(Parser& p, std::size_t& index) {
    const int c = p.peek_ws();
    if (c == '"') return deserialize_command_tag(p, index);
    if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t start = p.index();
        json::Number n;
        if (!p.parse_number(n)) return false;
        if (n.kind == json::Number::Kind::Unsigned) {
            auto found = command_tag_from_index(n.u);
            if (!found) return p.fail_value(found.error().message());
            index = *found;
            return true;
        }
        p.seek(start);
    }
    if (c == -1) return p.fail_peek("EOF while parsing a value");
    return p.invalid_type("variant identifier");
}

Result<Command> read_nested_command(Parser& held) {
    Frame frame;
    std::size_t index = 0;
    if (!read_frame(held, &deserialize_command_variant, index, frame)) return value_fault(held);
    return kVariantReaders[index](held, frame);
}

namespace detail {

std::optional<Command> read_in_one_pass(std::string_view text) {
    Parser p(text);
    const int c = p.peek_ws();
    if ((c != '{' && c != '[') || !p.enter()) return std::nullopt;
    p.bump();
    bool first = true, has = false;
    std::size_t index = 0;
    if (c == '{') {
        std::string_view key;
        std::string scratch;
        if (!p.object_next_key(first, has, key, scratch) || !has || key != kTagName || !p.object_colon()) return std::nullopt;
    } else if (!p.array_next(first, has) || !has) {
        return std::nullopt;
    }
    Command out;
    if (!deserialize_command_tag(p, index) || !kRestReaders[index](p, c == '{', out)) return std::nullopt;
    p.leave();
    if (!p.end()) return std::nullopt;
    return out;
}

Result<Command> read_in_two_passes(std::string_view text) {
    Parser p(text);
    Frame frame;
    std::size_t index = 0;
    if (!read_frame(p, &deserialize_command_tag, index, frame)) return std::unexpected(p.error().to_error());
    Parser held(text, json::Source::Held);
    auto command = kVariantReaders[index](held, frame);
    if (command && !p.end()) return std::unexpected(p.error().to_error());
    return command;
}

}  // namespace detail

Result<Command> parse_command(std::string_view text) {
    if (text.size() > kCommandLimit) return fail("Command too large");
    auto command = [&]() -> Result<Command> {
        if (auto read = detail::read_in_one_pass(text)) return std::move(*read);
        return detail::read_in_two_passes(text);
    }();
    if (!command) return command;
    if (auto checked = validate_command(*command); !checked) return std::unexpected(std::move(checked.error()));
    return command;
}

}  // namespace velmora::session
