#pragma once
// The daemon's blocking jobs: the PC password set and check, which burn
// processor time in the key derivation, and the failure form of the jobs that
// start processes. Each job owns what it is given; the password text is wiped
// when the job is done with it, whatever the outcome.

#include <string>
#include <variant>

#include "engine/core/blocking.hpp"
#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/pc_password/verifier.hpp"

namespace velmora::daemon {

// A process start that failed, by its error's display text.
struct SpawnFailed {
    static constexpr std::string_view kCode = "spawn_failed";
    std::string text;
    friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
};
template <class T>
using SpawnOutcome = std::variant<T, SpawnFailed>;

// A start's result as an outcome: its value, or its error as SpawnFailed.
template <class T>
SpawnOutcome<T> spawn_outcome(Result<T> started) {
    if (started) return SpawnOutcome<T>(std::in_place_index<0>, std::move(*started));
    return SpawnFailed{started.error().chain()};
}

// A new verifier for `password` (600000 iterations), set now by `set_by`; the password rules'
// and the derivation's errors unchanged.
async::JoinHandle<Result<pc_password::Verifier>> set_pc_password(const async::BlockingPool& pool,
                                                                 SecretBytes password, std::string set_by);
// Whether `password` matches the stored verifier (a copy the job owns); a wrong password is
// false, a damaged record an error.
async::JoinHandle<Result<bool>> check_pc_password(const async::BlockingPool& pool, pc_password::Verifier stored,
                                                  SecretBytes password);

}  // namespace velmora::daemon
