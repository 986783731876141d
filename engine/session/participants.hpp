#pragma once
// Who takes part in a Host session: the primary viewer and the colleagues who
// joined by a watcher grant, with their display names and who holds control.
// It is the source of the "participants" message that every link receives.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/guarded.hpp"
#include "engine/json/value.hpp"

namespace velmora::session {

inline constexpr std::size_t kParticipantNameLimit = 80;

struct Participant {
    std::string id{};    // compared byte for byte
    std::string name{};  // cleaned on entry
    bool primary = false;
    bool controlling = false;
    friend bool operator==(const Participant&, const Participant&) = default;
};

struct NewPrimary {
    std::string id{};
    std::string name{};
    friend bool operator==(const NewPrimary&, const NewPrimary&) = default;
};

// The session's participants in the order of joining, behind one lock. Each
// operation takes the lock once; on a poisoned lock it changes nothing and
// answers its neutral value.
class Participants {
public:
    // Adds a participant; for a known id only `controlling` changes.
    void join(std::string_view id, std::string_view name, bool primary, bool controlling);
    // Removes the participant; when it was the primary, the first remaining
    // one that holds control (else the first remaining one) becomes primary
    // and is returned.
    std::optional<NewPrimary> leave(std::string_view id);
    std::size_t count();
    bool is_empty();
    // A copy of the list (empty when poisoned).
    std::vector<Participant> list();

    Guarded<std::vector<Participant>>& guarded() noexcept { return entries_; }

private:
    Guarded<std::vector<Participant>> entries_;
};

// Control characters and hidden format characters (utf8::is_hidden_format)
// dropped and at most 80 characters kept.
std::string clean_participant_name(std::string_view name);

// {"type":"participants","participants":[{id, name, primary, controlling}, ...]}
json::Value participants_message(Participants& participants);

}  // namespace velmora::session
