#include "engine/session/participants.hpp"

#include <algorithm>

#include "engine/core/utf8.hpp"

namespace velmora::session {

std::string clean_participant_name(std::string_view name) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < name.size() && kept < kParticipantNameLimit;) {
        const std::size_t start = at;
        const char32_t c = utf8::next(name, at);
        if (!utf8::is_control(c) && !utf8::is_hidden_format(c)) {
            utf8::append(out, name.substr(start, at - start), c);
            ++kept;
        }
    }
    return out;
}

void Participants::join(std::string_view id, std::string_view name, bool primary, bool controlling) {
    auto entries = entries_.lock_sound();
    if (!entries) return;
    for (Participant& p : **entries) {
        if (p.id == id) {
            p.controlling = controlling;
            return;
        }
    }
    (*entries)->push_back(Participant{std::string(id), clean_participant_name(name), primary, controlling});
}

std::optional<NewPrimary> Participants::leave(std::string_view id) {
    auto entries = entries_.lock_sound();
    if (!entries || (*entries)->empty()) return std::nullopt;
    std::vector<Participant>& list = **entries;
    const bool was_primary = std::ranges::any_of(list, [&](const Participant& p) { return p.id == id && p.primary; });
    if (std::erase_if(list, [&](const Participant& p) { return p.id == id; }) == 0) return std::nullopt;
    if (!was_primary || list.empty()) return std::nullopt;
    auto next = std::ranges::find_if(list, [](const Participant& p) { return p.controlling; });
    if (next == list.end()) next = list.begin();
    next->primary = true;
    return NewPrimary{next->id, next->name};
}

std::size_t Participants::count() {
    return entries_.with([](auto& list) { return list.size(); }).value_or(0);
}

bool Participants::is_empty() {
    return entries_.with([](auto& list) { return list.empty(); }).value_or(true);
}

std::vector<Participant> Participants::list() {
    return entries_.with([](auto& list) { return list; }).value_or(std::vector<Participant>{});
}

json::Value participants_message(Participants& participants) {
    json::Array listed;
    for (const Participant& p : participants.list()) {
        listed.emplace_back(
            json::object({{"id", p.id}, {"name", p.name}, {"primary", p.primary}, {"controlling", p.controlling}}));
    }
    return json::object({{"type", "participants"}, {"participants", std::move(listed)}});
}

}  // namespace velmora::session
