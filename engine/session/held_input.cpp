#include "engine/session/held_input.hpp"

#include <algorithm>

namespace velmora::session {
namespace {

struct HeldSets {
    KeyedSet<KeyIdentity> keys;
    KeyedSet<std::uint8_t> buttons;
};

// Takes out of `record` what `others` already hold, and adds the rest to them.
void keep_first_holder(HeldInput& record, HeldSets& others) {
    std::erase_if(record.held_keys, [&](const KeyIdentity& k) { return !others.keys.insert(k).second; });
    std::erase_if(record.held_buttons, [&](std::uint8_t b) { return !others.buttons.insert(b).second; });
}

}  // namespace

HeldInputRecord HeldInput::register_in(HeldInputList& list) {
    auto record = std::make_shared<Guarded<HeldInput>>();
    if (auto records = list.lock_sound()) (*records)->push_back(record);
    return record;
}

void HeldInput::unregister(HeldInputList& list, const HeldInputRecord& record) {
    if (auto records = list.lock_sound()) std::erase((**records), record);
}

void HeldInput::note(const Command& command, std::uint64_t screen) {
    last_screen = screen;
    if (const auto* pointer = std::get_if<Command::Pointer>(&command.variant())) {
        last_x = pointer->x;
        last_y = pointer->y;
        if (pointer->button == 0) return;
        if (pointer->down)
            held_buttons.insert(pointer->button);
        else
            held_buttons.erase(pointer->button);
    } else if (const auto* key = std::get_if<Command::Key>(&command.variant())) {
        const KeyIdentity id{key->code, key->scan, key->extended};
        if (key->down)
            held_keys.insert(id);
        else
            held_keys.erase(id);
    }
}

std::vector<Command> release_events(HeldInput& record) {
    std::vector<Command> releases;
    releases.reserve(record.held_keys.size() + record.held_buttons.size());
    for (const KeyIdentity& k : record.held_keys)
        releases.emplace_back(Command::Key{.code = k.code, .down = false, .scan = k.scan, .extended = k.extended});
    for (const std::uint8_t b : record.held_buttons)
        releases.emplace_back(Command::Pointer{.x = record.last_x, .y = record.last_y, .button = b, .down = false});
    record.held_keys.clear();
    record.held_buttons.clear();
    return releases;
}

std::vector<std::pair<Command, std::uint64_t>> release_all_held_input(HeldInputList& list) {
    std::vector<std::pair<Command, std::uint64_t>> releases;
    auto records = list.lock_sound();
    if (!records) return releases;
    HeldSets released;
    for (const HeldInputRecord& record : **records) {
        auto held = record->lock_sound();
        if (!held) continue;
        keep_first_holder(**held, released);
        for (Command& c : release_events(**held)) releases.emplace_back(std::move(c), (*held)->last_screen);
    }
    return releases;
}

ViewerRelease release_input_of(HeldInputList& list, const HeldInputRecord& record) {
    auto records = list.lock_sound();
    auto own = record->lock_sound();
    if (!own) return {};
    HeldSets others;
    if (records) {
        for (const HeldInputRecord& other : **records) {
            if (other == record) continue;
            auto held = other->lock_sound();
            if (!held) continue;
            others.keys.insert((*held)->held_keys.begin(), (*held)->held_keys.end());
            others.buttons.insert((*held)->held_buttons.begin(), (*held)->held_buttons.end());
        }
    }
    std::erase_if((*own)->held_keys, [&](const KeyIdentity& k) { return others.keys.contains(k); });
    std::erase_if((*own)->held_buttons, [&](std::uint8_t b) { return others.buttons.contains(b); });
    return {release_events(**own), (*own)->last_screen};
}

}  // namespace velmora::session
