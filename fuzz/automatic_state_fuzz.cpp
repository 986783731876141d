// The reader of the automatic update's record on arbitrary value data (UTF-16LE bytes, as the
// registry hands them over): no crash, nothing held beyond a small multiple of the input, and a
// record it accepts is written back to a value it reads again as the same record.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "desktop/automatic/state.hpp"
#include "fuzz/held_memory.hpp"

using namespace velmora;
using desktop::automatic::State;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<State> state;
    {
        fuzzing::HeldMemory held;
        state = desktop::automatic::state_from_value(input);
        // The most held is the reader's fault text, which quotes a refused value escaped.
        fuzzing::check_held(held, size, 32);
    }
    if (size > desktop::automatic::kMaxStateBytes && state) std::abort();
    if (!state) return 0;

    // What was read is text throughout, so it can always be written.
    auto text = desktop::automatic::state_text(*state);
    auto value = desktop::automatic::state_value(*state);
    if (!text || !value) std::abort();
    if (value->size() < 4 || value->compare(value->size() - 2, 2, std::string_view("\0\0", 2)) != 0) std::abort();
    // The writer keeps no limit: a record near it may come back a little longer than it was read.
    if (value->size() <= desktop::automatic::kMaxStateBytes) {
        const auto again = desktop::automatic::state_from_value(*value);
        if (!again || *again != *state) std::abort();
    }
    auto reread = json::from_text<State>(*text);
    if (!reread || *reread != *state || desktop::automatic::state_text(*reread) != *text) std::abort();
    return 0;
}
