#pragma once
// The automatic update's record: the one thing its runs as root, the installer and every
// signed-in user's Viewer share. It is a JSON text in the HKLM value `State`, which every
// account reads and only root writes, and every write replaces it whole. A reader takes a
// missing or unreadable record for "no update has run".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/codec.hpp"
#include "platform/registry/store.hpp"

namespace velmora::desktop::automatic {

inline constexpr std::string_view kStateKey = "SOFTWARE\\Morvath\\Velmora Viewer automatic updates";
inline constexpr std::string_view kStateValue = "State";
// What a reader takes of the value's data: 8192 UTF-16 units, the terminator included.
inline constexpr std::size_t kMaxStateBytes = 16384;
inline constexpr std::string_view kCannotRecordState = "Cannot record the automatic update's state";
inline constexpr std::string_view kPathNotUnicode = "path contains invalid UTF-8 characters";

struct State {
    std::string state;                   // the state word: "checking", "current", "downloading", ...
    std::optional<std::string> version;  // the Viewer version the state speaks of
    std::optional<std::string> detail;   // an explanation for the user
    std::uint64_t changed = 0;           // Unix seconds at which the record was made for its word
    std::vector<std::uint32_t> relaunch;  // sessions whose Viewer is started again after the update, ascending
    std::optional<std::string> staging;  // the folder holding the downloaded installer
    std::optional<std::string> scratch;  // the run's private "Velmora-setup-…" folder, the installer's TEMP
    // The installer process across later runs: the same id, created at the same time, in the same boot.
    std::optional<std::uint32_t> installer;
    std::optional<std::uint64_t> installer_started;
    std::optional<std::uint32_t> installer_boot;

    // A new record with that word and version, changed now, everything else empty.
    static State make(std::string word, std::optional<std::string> version = std::nullopt);
    friend bool operator==(const State&, const State&) = default;
};

// Written in this order; the empty text members as null, the empty installer members left out.
// A null `state`, `changed` or `relaunch` makes the record invalid; `relaunch` may be absent.
constexpr auto json_schema(std::type_identity<State>) {
    using json::field;
    return json::record<State>(
        "struct State", field("state", &State::state), field("version", &State::version),
        field("detail", &State::detail), field("changed", &State::changed),
        field("relaunch", &State::relaunch, json::kDefault), field("staging", &State::staging),
        field("scratch", &State::scratch), field("installer", &State::installer, json::kOmitEmpty),
        field("installerStarted", &State::installer_started, json::kOmitEmpty),
        field("installerBoot", &State::installer_boot, json::kOmitEmpty));
}

// The record in the value's data (REG_SZ bytes): nothing for data over kMaxStateBytes, or
// anything but one JSON object of the record, with blanks around it and NULs after it.
std::optional<State> state_from_value(std::string_view data);
// The record as compact JSON; fails when a path member is not UTF-8.
Result<std::string> state_text(const State& state);
// The value's data: the record's text in UTF-16LE and one NUL unit.
Result<std::string> state_value(const State& state);

// The stored record, nothing when there is none or it cannot be read. Never fails.
std::optional<State> read_state(const registry::Store& store);
// Replaces the stored record; only root may.
Status write_state(const registry::Store& store, const State& state);
// Removes the record's key with its value; failures are ignored.
void delete_state(const registry::Store& store);

}  // namespace velmora::desktop::automatic
