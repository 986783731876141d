#pragma once
// A technician's offer, made during a support session on a Host that is not
// enrolled, to enrol this PC for good. The heartbeat answer lists the offer
// signed by the server; the main loop checks it against this Host and this
// session and, once per offer and only once the session is running, puts the
// question to the person at the PC. Their answer goes to the server; a Yes is
// kept on disk first, since the server's receipt is checked against it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/blocking.hpp"
#include "engine/core/cancel_token.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"
#include "engine/json/value.hpp"
#include "host/daemon/daemon.hpp"
#include "host/daemon/live_session.hpp"
#include "host/daemon/prompts.hpp"
#include "host/enrollment/enrollment.hpp"
#include "host/os/session_messages.hpp"
#include "host/state/storage.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kEnrollmentOfferRejected = "Enrollment request rejected: ";
inline constexpr std::string_view kMissingEnrollmentOffer = "Missing enrollment offer";
inline constexpr std::string_view kEndedBeforeApproval = "Support session ended before enrollment approval";
inline constexpr std::string_view kEnrollmentFailed = "Enrollment: ";

// Passes an earlier error on unchanged; else the offer as verified for this Host and session now.
Result<enrollment::EnrollmentOffer> verify_enrollment_offer_now(const Result<std::string>& signed_text,
                                                               const identity::Config& identity,
                                                               std::string_view session_id, const Clock& clock);

// The question put to the person at the PC.
std::string enrollment_question(const enrollment::EnrollmentOffer& offer);

// What the approval task takes with it from the main loop and the live session.
struct EnrollmentApproval : PromptPlace {
    enrollment::EnrollmentOffer offer;
    // For the Host id and the server's credentials; holds no private key.
    identity::Config identity;
    HttpClient client;
    const state::HostStorage* storage = nullptr;
    // A child of the session's token: the session's end ends the wait for the answer.
    async::CancellationToken cancel;
};

// Asks, keeps a Yes, and posts {"approved": answer} for the offer. No answer in time is a No.
// Posts nothing when the session ends first or a Yes cannot be kept.
boost::asio::awaitable<Status> ask_enrollment_approval(EnrollmentApproval task);

// What the main loop gives every prompt it starts.
struct EnrollmentPromptSetup {
    std::shared_ptr<os::PromptBroker> prompts;
    HoldLimits hold_limits;
};

// The pass's offer step, with the answer's `enrollment` member (null when absent or not an
// object). Sets the status text for an offer that fails its check; starts at most one prompt.
boost::asio::awaitable<Status> consider_enrollment_offer(Daemon& daemon, const json::Value* enrollment,
                                                         EnrollmentPromptSetup setup);

// Clears a finished prompt's handle; its error, if any, becomes the status text.
void reap_enrollment_prompt(Daemon& daemon);

}  // namespace velmora::daemon
