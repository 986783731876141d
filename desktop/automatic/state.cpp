/*
 * Turns the update record into registry bytes and back, and keeps it under one machine-wide key.
 * Writing passes through state_text, state_value and write_state, which add the JSON, the UTF-16LE
 * form and the storage in turn. Reading undoes this in read_state and state_from_value, where
 * every failure becomes an empty result, whereas write_state reports its errors. Opening, creating
 * and deleting all ask for the 64-bit view, so they meet at the same key.
 */
#include "desktop/automatic/state.hpp"

#include <chrono>

#include "engine/clipboard/formats.hpp"
#include "engine/core/utf16le.hpp"
#include "engine/core/utf8.hpp"
#include "platform/registry/values.hpp"

namespace velmora::desktop::automatic {
namespace {

// An absent text passes. The count is discarded; only whether the bytes could be counted as UTF-8
// matters.
bool is_utf8(const std::optional<std::string>& text) {
    std::size_t scalars = 0;
    return !text || utf8::count(*text, scalars);
}

registry::Key machine() { return registry::Store::predefined(registry::Predefined::local_machine); }

}  // namespace

State State::make(std::string word, std::optional<std::string> version) {
    State s;
    s.state = std::move(word);
    s.version = std::move(version);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time, so 0 is stored instead.
    s.changed = now.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count())
                                : 0;
    return s;
}

std::optional<State> state_from_value(std::string_view data) {
    // The limit applies to the raw bytes before conversion: 16384 are accepted, 16385 are not.
    if (data.size() > kMaxStateBytes) return std::nullopt;
    std::string text = utf8::utf16le_text(data);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // One object: the record's members are named, never given by position.
    json::Parser p(text);
    if (p.peek_ws() != '{') return std::nullopt;
    State state;
    // The end check refuses trailing text, so a valid object followed by a second one gives
    // nothing.
    if (!json::Codec<State>::read(p, state) || !p.end()) return std::nullopt;
    return state;
}

Result<std::string> state_text(const State& state) {
    // Linux file names may hold bytes that are not UTF-8, so the two paths are checked before they
    // go into the JSON.
    if (!is_utf8(state.staging) || !is_utf8(state.scratch)) return fail(std::string(kPathNotUnicode));
    return json::to_text(state);
}

Result<std::string> state_value(const State& state) {
    auto text = state_text(state);
    if (!text) return std::unexpected(std::move(text.error()));
    return registry::reg_sz_bytes(clipboard::to_utf16(*text));
}

std::optional<State> read_state(const registry::Store& store) {
    registry::Key key;
    if (store.open_key(machine(), kStateKey, registry::kQueryValue | registry::kWow64_64Key, key) !=
        registry::kSuccess)
        return std::nullopt;
    std::string data(kMaxStateBytes, '\0');
    std::uint32_t type = 0;
    // Passed in as the room in the buffer and read back as the length of the data, to which the
    // buffer is then cut.
    std::uint32_t size = static_cast<std::uint32_t>(data.size());
    if (store.query_value(key, kStateValue, &type, reinterpret_cast<std::uint8_t*>(data.data()), &size) !=
            registry::kSuccess ||
        type != registry::kRegSz)
        return std::nullopt;
    data.resize(size);
    return state_from_value(data);
}

Status write_state(const registry::Store& store, const State& state) {
    registry::Key key;
    std::uint32_t disposition = 0;
    if (const std::uint32_t s = store.create_key(machine(), kStateKey, registry::kSetValue | registry::kWow64_64Key,
                                                 key, disposition);
        s != registry::kSuccess)
        return fail(std::string(kCannotRecordState), registry::status_error(s));
    // Nothing is stored unless the whole record can be.
    auto data = state_value(state);
    if (!data) return std::unexpected(std::move(data.error()));
    if (const std::uint32_t s = store.set_value(key, kStateValue, registry::kRegSz, *data); s != registry::kSuccess)
        return fail(registry::status_error(s));
    return {};
}

void delete_state(const registry::Store& store) {
    (void)store.delete_key(machine(), kStateKey, registry::kWow64_64Key);
}

}  // namespace velmora::desktop::automatic
