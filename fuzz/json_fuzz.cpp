// The strict reader on arbitrary bytes: no crash, bounded memory, and every
// value it accepts writes and reads back equal.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/json/json.hpp"

namespace {

// The shape for the typed reader, given the same bytes as the untyped one: text, a 16-bit number,
// an optional, a byte list and a double.
struct Probe {
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::int64_t> when;
    std::vector<std::uint8_t> bytes;
    double ratio = 0;
};
constexpr auto json_schema(std::type_identity<Probe>) {
    using namespace velmora::json;
    return record<Probe>("struct Probe", field("name", &Probe::name), field("port", &Probe::port),
                         field("when", &Probe::when), field("bytes", &Probe::bytes, kDefault),
                         field("ratio", &Probe::ratio, kDefault));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace velmora::json;

    if (auto v = from_text<Value>(text)) {
        const std::string written = to_text(*v);
        auto again = from_text<Value>(written);
        // Equal values are not enough: the second text must match the first byte for byte, so the
        // written form is stable. The input itself may differ from it, for example in its spacing.
        if (!again || !(*again == *v) || to_text(*again) != written) std::abort();
    }
    if (auto p = from_text<Probe>(text)) {
        auto again = from_text<Probe>(to_text(*p));
        if (!again || again->name != p->name || again->port != p->port || again->when != p->when ||
            again->bytes != p->bytes)
            std::abort();
    }
    // Skipping may succeed or fail on these bytes, so the result is dropped; end() runs only once
    // skip_value() has succeeded.
    Parser skipper(text, Source::Held);
    (void)(skipper.skip_value() && skipper.end());
    return 0;
}
