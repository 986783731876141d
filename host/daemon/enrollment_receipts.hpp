#pragma once
// The enrolment step of the heartbeat answer: an approved offer (or accepted
// assignment) kept in approved-enrollment.dpapi is re-posted as approved until
// the server's signed receipt turns the pending Host into an enrolled one, or
// until the offer expires; and a pending Host with nothing approved takes a
// direct assignment of the server's. Every storage failure ends the main loop.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/daemon/daemon.hpp"
#include "host/enrollment/enrollment.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kReceiptRejected = "Enrollment receipt rejected: ";
inline constexpr std::string_view kAssignmentRejected = "Assignment rejected: ";
inline constexpr std::string_view kMissingAssignment = "Missing assignment";

// POST {"approved": true} to ".../enrollment/{offer id}"; the answer and any failure are
// dropped, since the next answer posts again while the offer lasts.
boost::asio::awaitable<void> post_enrollment_approval(Daemon& daemon, const enrollment::EnrollmentOffer& offer);

// `enrollment` is the answer's member (null when absent or not an object). An error ends the loop.
boost::asio::awaitable<Status> advance_enrollment(Daemon& daemon, const json::Value* enrollment);

}  // namespace velmora::daemon
