// A heartbeat answer on arbitrary JSON through the answer dispatch, with a
// fixed identity, a storage that only counts saves and handlers that only
// record; behind the selector byte, the registration's and the enrolment's
// answer checks and the key rotation's challenge check. No crash; no handler
// past the enrolment step reached by an answer whose policy is not one this
// run's issuer signed and that still holds; `consumed` only ever loses
// entries, and only those its pruning rule drops; no registration or
// challenge accepted that breaks its rules.
//
// Input: a selector byte (its low two bits choose the check, bits 4 and 5 the
// dispatch's pending and live-session variants), then JSON text in which
// "$POLICY", "$STOPPED" and "$EXPIRED" (with their quotes) stand for envelopes of a valid, a stopped and
// an expired policy for the identity, and "$ISSUER" for the issuer's key.

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/json/value.hpp"
#include "fuzz/support/fixed_daemon.hpp"
#include "fuzz/support/host_policy.hpp"
#include "fuzz/support/marks.hpp"
#include "fuzz/support/run_issuer.hpp"
#include "host/daemon/dispatch.hpp"
#include "host/daemon/key_rotation.hpp"
#include "host/daemon/registration.hpp"

namespace {

using namespace velmora;
namespace asio = boost::asio;

constexpr std::uint64_t kNow = 1'000'000;

struct Envelopes {
    std::string valid, stopped, expired;
};
const Envelopes& envelopes() {
    static const Envelopes e{
        fuzzing::signed_host_policy("AskFirst", false, kNow + 60),
        fuzzing::signed_host_policy("AskFirst", true, kNow + 60),
        fuzzing::signed_host_policy("AskFirst", false, kNow),
    };
    return e;
}

std::string substitute(std::string text) {
    const fuzzing::Mark marks[] = {{"\"$POLICY\"", &envelopes().valid},
                                   {"\"$STOPPED\"", &envelopes().stopped},
                                   {"\"$EXPIRED\"", &envelopes().expired},
                                   {"\"$ISSUER\"", &fuzzing::run_issuer().key_text}};
    return fuzzing::replace_marks(std::move(text), marks);
}

const std::vector<identity::Consumed> kConsumed = {
    {"job:1", kNow - 1},    {"job:2", kNow + 1}, {"cmd:1", kNow - 5},   {"s-1", kNow - 1},       {"s-2", 10},
    {"rename:1", kNow - 1}, {"power-job:1", 1},  {"pw:1", kNow},        {"action:1", 0},         {"power:1", kNow + 100}};

void dispatch(const json::Value& answer, bool pending, bool live) {
    daemon::Daemon d;
    static ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kNow)}};
    fuzzing::fixed_daemon(d, clock);
    d.config.pending = pending;
    d.config.grant_watermark = 5;
    d.config.consumed = kConsumed;
    if (live) d.session.emplace().id = "s-1";
    int saves = 0;
    d.steps.save_identity = [&](daemon::Daemon&) -> Status {
        ++saves;
        return {};
    };
    int past_policy = 0;
    const auto note = [&](daemon::Daemon&, const json::Value*) -> asio::awaitable<Status> {
        ++past_policy;
        co_return Status{};
    };
    auto& h = d.handlers;
    h.enrollment = [](daemon::Daemon&, const json::Value*) -> asio::awaitable<Status> { co_return Status{}; };
    h.wakes = h.jobs = h.power = h.renames = h.power_jobs = note;
    h.session_upkeep = h.enrollment_offer = h.actions = h.key_rotation = h.session_requests = note;
    h.commands = [&](daemon::Daemon&, std::vector<std::string>, std::set<std::string>&) -> asio::awaitable<Status> {
        ++past_policy;
        co_return Status{};
    };

    asio::io_context io;
    fuzzing::run_to_end(io, [&]() -> asio::awaitable<void> { (void)co_await daemon::dispatch_answer(d, answer); });

    const json::Value* sent = answer.find("policy");
    const bool holds = sent != nullptr && sent->is_string() &&
                       (*sent->as_string() == envelopes().valid || *sent->as_string() == envelopes().stopped);
    if ((past_policy > 0 || saves > 0) && !holds) std::abort();
    // Only the pruning rule takes entries away, and nothing adds any.
    if (fuzzing::kept_consumed(kConsumed, d.config, kNow) != d.config.consumed.size()) std::abort();
}

void registration(const json::Value& answer, bool enrol) {
    static const transport::StaticKeyPair keys = *transport::generate_static_keypair();
    enrollment::RmmEnrollment by_name;
    by_name.from_installer_name = true;
    const enrollment::InstallerPin pin{"https://127.0.0.1:1", "t", "c", fuzzing::run_issuer().key_text};
    daemon::Registration r{pin, enrol ? &by_name : nullptr, &keys, std::nullopt, kNow};
    auto config = daemon::identity_from_answer(answer, r);
    if (!config) return;
    if (config->credential.size() != 64 || config->issuer != pin.issuer_key) std::abort();
    if (enrol) {
        if (config->pending || config->client_id.empty() || config->client_id.size() > 120) std::abort();
        return;
    }
    if (!config->pending || !config->code || config->code->size() != 9) std::abort();
    for (const char c : *config->code)
        if (c < '0' || c > '9') std::abort();
    // The only policy that can pass expires at kNow + 60 (the expired one too, at kNow).
    if (config->code_expires <= kNow || config->code_expires > kNow + 60 + 1800) std::abort();
}

// The key rotation's challenge answer: accepted only with both texts as sent and a lifetime of at
// most 600 s.
void challenge(const json::Value& answer) {
    auto offered = daemon::read_key_challenge(answer);
    if (!offered) return;
    const json::Value* challenge = answer.find("challenge");
    const json::Value* server_key = answer.find("serverKey");
    if (challenge == nullptr || challenge->as_string() == nullptr || *challenge->as_string() != offered->challenge)
        std::abort();
    if (server_key == nullptr || server_key->as_string() == nullptr ||
        *server_key->as_string() != offered->server_key)
        std::abort();
    if (offered->lifetime > daemon::kMaxChallengeLifetime) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    auto parsed = json::from_text<json::Value>(
        substitute(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
    if (!parsed) return 0;
    switch (selector % 4) {
        case 0:
            dispatch(*parsed, (selector & 0x10) != 0, (selector & 0x20) != 0);
            break;
        case 1:
            registration(*parsed, false);
            break;
        case 2:
            registration(*parsed, true);
            break;
        default:
            challenge(*parsed);
            break;
    }
    return 0;
}
