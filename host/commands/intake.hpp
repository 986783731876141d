#pragma once
// Taking in the server's signed command offers: whether this PC refuses one and
// why, the bodies that report a start or a skip, the registry of running
// commands with their cancellation, the offers whose start the server has not
// answered yet (kept in memory and retried), and the audit line of a run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/commands/command_offer.hpp"
#include "engine/core/cancel_token.hpp"
#include "engine/json/value.hpp"
#include "engine/security/policy.hpp"

namespace velmora::commands {

inline constexpr std::string_view kRefusedEmbedded =
    "This PC's Host is run by an integration (Quessar), which runs its own tasks";
inline constexpr std::string_view kRefusedPaused = "Remote access is paused on this PC";
inline constexpr std::string_view kRefusedStopped = "Remote access to this client is stopped";
inline constexpr std::string_view kRefusedPermissions =
    "The client's policy does not allow commands (it needs view, control and elevation)";
inline constexpr std::string_view kRefusedZsh = "This PC runs PowerShell or Command Prompt, not zsh";

// View, control and elevation.
inline constexpr std::uint32_t kCommandPermissions = 0x43;
inline constexpr std::size_t kMaxKeptOffers = 16;

struct Refusal {
    std::string reason;
    std::string code;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The first test that holds: embedded, paused, stopped (or mode "Off" exactly), permissions, zsh.
std::optional<Refusal> refusal(CommandShell shell, const security::Policy& policy, bool paused, bool embedded);

// {"expiresAt", "id", "notice", "policyVersion", "sha256" of the envelope text}.
json::Value start_report_body(const CommandOffer& offer, std::string_view envelope);
// {"reason", "reasonCode", "state": "skipped"}.
json::Value skipped_report_body(std::string_view reason, std::string_view code);

using ActiveRuns = std::shared_ptr<std::atomic<std::uint32_t>>;
using RunFinished = std::shared_ptr<std::atomic<bool>>;

struct RunEntry {
    async::CancellationToken token;
    RunFinished finished;
    std::uint64_t policy_version = 0;
};

// The daemon's running commands. Only its main loop touches the list; the counter and the
// finished flags are shared with the run tasks, which lower and set them as a run ends.
struct RunRegistry {
    std::vector<RunEntry> runs;
    ActiveRuns active = std::make_shared<std::atomic<std::uint32_t>>(0);
};

struct RegisteredRun {
    ActiveRuns active;
    RunFinished finished;
    async::CancellationToken token;
};

RegisteredRun register_run(RunRegistry& registry, std::uint64_t policy_version);
// Paused, stopped or mode "Off" cancels every run; otherwise the runs of another revision.
void cancel_runs(RunRegistry& registry, bool paused, const security::Policy& policy);
// Without a policy that could be trusted every run stops.
void cancel_every_run(RunRegistry& registry);

struct KeptOffer {
    std::string id;
    std::string envelope;
    friend bool operator==(const KeptOffer&, const KeptOffer&) = default;
};
using KeptOffers = std::vector<KeptOffer>;

std::string deferred_offer_or(const KeptOffers& kept, std::string_view id, std::string_view envelope);
// Keeps the first envelope of an id, and at most kMaxKeptOffers offers.
void defer_offer(KeptOffers& kept, std::string_view id, std::string_view envelope);
void forget_deferred_offer(KeptOffers& kept, std::string_view id);
void forget_offers_with_text(KeptOffers& kept, std::string_view envelope);
std::vector<std::string> deferred_offer_texts(const KeptOffers& kept);

// "manage." + the tool's name, or "manage.command" for console text.
std::string audit_event_name(const CommandOffer& offer);
std::string audit_text(std::string_view host_id, const CommandOffer& offer);
// The display text within `max_chars`, then backslashes and double quotes escaped, in double quotes.
std::string audit_quote(std::string_view text, std::size_t max_chars);

}  // namespace velmora::commands
