#pragma once
// The keys and mouse buttons that each viewer has pressed on the PC and not
// yet released, so that the Host can lift them when the release may never
// come: the viewer leaves, loses control, or the picture moves to another
// screen.
//
// Each viewer's record sits behind its own lock and is shared between the
// viewer's connection and the session's list of records, which has a lock of
// its own. The list's lock is always taken before a record's; records are told
// apart by identity, never by content.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/core/guarded.hpp"
#include "engine/session/command.hpp"
#include "engine/session/keyed_hash.hpp"

namespace velmora::session {

// A key as its press named it.
struct KeyIdentity {
    std::uint16_t code = 0;
    std::uint16_t scan = 0;
    bool extended = false;
    friend bool operator==(const KeyIdentity&, const KeyIdentity&) = default;
};
inline std::array<std::uint8_t, 5> hash_bytes(const KeyIdentity& k) noexcept {
    return {static_cast<std::uint8_t>(k.code), static_cast<std::uint8_t>(k.code >> 8),
            static_cast<std::uint8_t>(k.scan), static_cast<std::uint8_t>(k.scan >> 8),
            static_cast<std::uint8_t>(k.extended)};
}

class HeldInput;
using HeldInputRecord = std::shared_ptr<Guarded<HeldInput>>;
using HeldInputList = Guarded<std::vector<HeldInputRecord>>;

class HeldInput {
public:
    KeyedSet<KeyIdentity> held_keys;
    KeyedSet<std::uint8_t> held_buttons;  // 1..5 as in `pointer`
    std::int32_t last_x = 0;              // the viewer's last pointer position
    std::int32_t last_y = 0;
    std::uint64_t last_screen = 0;  // the screen the viewer's last input went to

    // A new empty record, entered in the session's list (not entered when the
    // list's lock is poisoned) and returned for the viewer's connection.
    static HeldInputRecord register_in(HeldInputList& list);
    // Takes this very record out of the list; nothing when the list's lock is poisoned.
    static void unregister(HeldInputList& list, const HeldInputRecord& record);

    // One input command of the viewer going to `screen`; the caller holds the record's lock.
    void note(const Command& command, std::uint64_t screen);
};

// The releases of everything the record holds (keys first, then buttons at
// the last pointer position); both sets end empty.
std::vector<Command> release_events(HeldInput& record);

// Every key and button that any viewer holds, released once, by the first
// viewer in list order that holds it, paired with that viewer's last screen.
// Every record ends empty.
std::vector<std::pair<Command, std::uint64_t>> release_all_held_input(HeldInputList& list);

struct ViewerRelease {
    std::vector<Command> commands;
    std::uint64_t screen = 0;
};
// The releases of what this viewer holds and no other viewer in the list
// holds, with this viewer's last screen; the viewer's record ends empty.
ViewerRelease release_input_of(HeldInputList& list, const HeldInputRecord& record);

}  // namespace velmora::session
