#pragma once
// The development server's error reports and feedback: the switches that
// /auth/config adds ({"feedbackLoop", "feedback"}, both off until a test turns
// them on, or the server's option turns feedback on), POST /v1/feedback-loop/errors with a front-end error report or
// {"crash": summary}, and POST /v1/feedback-loop/feedback from a signed-in
// technician. What it takes is kept for tests.

#include <cstdint>
#include <vector>

#include "engine/core/guarded.hpp"
#include "engine/json/value.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

class FeedbackLoopRoutes {
public:
    explicit FeedbackLoopRoutes(Accounts& accounts) : accounts_(accounts) {}

    void add_routes(Router& router);
    // The test hooks over HTTP (only for a server with test hooks):
    //   POST /v1/test/feedback-loop {"feedbackLoop", "feedback"}   sets the switches: {}
    //   GET  /v1/test/feedback-loop   {"errors": [...], "crashes": [...], "feedback": [...]} as taken
    void add_test_routes(Router& router);

    // The members /auth/config carries for the switches that are on.
    void add_config(json::Object& config) const;
    // Takes the technicians' feedback from now on, as the test hook's "feedback" does.
    void take_feedback() { state_.lock()->feedback = true; }

private:
    asio::awaitable<Response> error_report(const Request& request);
    asio::awaitable<Response> feedback(const Request& request);

    struct State {
        bool loop = false;
        bool feedback = false;
        std::vector<json::Value> errors;
        std::vector<json::Value> crashes;
        std::vector<json::Value> feedback_kept;
        std::uint64_t references = 0;
    };
    Accounts& accounts_;
    mutable Guarded<State> state_;
};

}  // namespace velmora::devserver
