#pragma once
// The keys of the server's requests this Host has already taken, kept in the
// identity record so that a repeated delivery, also after a restart, is passed
// over; and the acknowledgement failures after which a request is taken as done.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/daemon/daemon.hpp"

namespace velmora::daemon {

inline bool has_consumed(const identity::Config& c, std::string_view key) {
    return std::any_of(c.consumed.begin(), c.consumed.end(), [&](const identity::Consumed& e) { return e.key == key; });
}

// Adds the key until `until` and saves the identity; the save's failure ends the main loop.
inline Status consume_key(Daemon& d, std::string key, std::uint64_t until) {
    d.config.consumed.push_back({std::move(key), until});
    if (!d.steps.save_identity) return fail("No identity store to save to");
    return d.steps.save_identity(d);
}

// A refusal the server will give again: a 4xx other than "too many requests".
inline bool refused_for_good(const std::string& error_text) {
    return error_text.find("HTTP 4") != std::string::npos && !error_text.ends_with("HTTP 429");
}

}  // namespace velmora::daemon
