// The end of a live session as the server hears it: the event chosen from the
// stopped-by-Host flag, the session's error and its cancellation; the detail
// from the stop reason, the error or "Session closed"; the sign-in screen's
// second event; the chat closed and the reason taken out.

#include "host/daemon/session_task.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;
using Posted = std::vector<std::pair<std::string, std::string>>;

// The tests play a session's end through session_task with a fake run and a fake post. For each
// row the run sets the stop reason, the flag, the cancellation and the error on the shared
// control, and the post records the events that follow. The same control is then examined for what
// the task must tidy up. The last test calls end_events directly for a case in which there is no
// account to name.
TEST(SessionTask, EndEventTable) {
    struct Case {
        bool stopped_by_host;
        bool error;
        bool cancelled;
        bool reason;
        bool signin;
        Posted events;
    };
    const std::string reason = "Remote access paused locally by S-1-5-21-1";
    const std::string error = "The session's worker ended";
    // The Host's flag outranks the rest: with flag, error and cancellation all set, the event is
    // still session.ended. Without the flag, an error or a cancellation gives session.interrupted.
    // The detail takes the reason first, then the error, so the last row shows the error because
    // no reason was set.
    const Case cases[] = {
        {false, false, false, false, false, {{"session.ended", "Session closed"}}},
        {false, false, false, false, true,
         {{"session.ended", "Session closed"}, {"session.signin_screen.end", "Ended by technician"}}},
        {true, true, true, true, false, {{"session.ended", reason}}},
        {true, true, true, true, true, {{"session.ended", reason}, {"session.signin_screen.end", "Ended: " + reason}}},
        {true, false, true, false, true,
         {{"session.ended", "Session closed"}, {"session.signin_screen.end", "Ended by technician"}}},
        {false, true, false, false, false, {{"session.interrupted", error}}},
        {false, true, false, false, true,
         {{"session.interrupted", error}, {"session.signin_screen.end", "Someone signed in as PC\\alice"}}},
        {false, false, true, true, false, {{"session.interrupted", "Selected Windows session ended"}}},
        {false, false, true, false, false, {{"session.interrupted", "Session closed"}}},
        {true, true, false, false, true,
         {{"session.ended", error}, {"session.signin_screen.end", "Ended: " + error}}},
    };
    testing::Runtime runtime;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.stopped_by_host << c.error << c.cancelled << c.reason << c.signin);
        SessionTaskArgs args;
        args.grant.session_id = "session-1";
        // Bit 0x80 marks a sign-in screen session and brings the second event.
        args.grant.permissions = c.signin ? 0x83 : 0x03;
        args.control = std::make_shared<SessionControl>();
        args.control->chat = std::make_shared<chat::Hub>();
        (void)args.control->chat->open("session-1", "Ana");
        Posted posted;
        // Every post fails, yet both events are expected and the result depends on the run's error
        // alone, so a failed post must neither stop the next one nor become the session's error.
        args.post = [&](std::string kind, std::string detail) -> asio::awaitable<ApiResult<void>> {
            posted.emplace_back(kind, detail);
            co_return std::unexpected(ApiError(Error("Host API returned HTTP 503")));  // dropped
        };
        // A copy kept by the test, because args is moved into the task and the control is examined
        // afterwards.
        auto control = args.control;
        args.run = [&]() -> asio::awaitable<Status> {
            if (c.reason)
                *control->stop_reason.lock() = c.stopped_by_host ? reason : "Selected Windows session ended";
            if (c.stopped_by_host) control->stopped_by_host = true;
            if (c.cancelled) control->cancel.cancel();
            if (c.error) co_return fail(error);
            co_return Status{};
        };
        args.interactive_account = [] { return std::optional<std::string>("PC\\alice"); };
        const Status result = runtime.run(session_task(std::move(args)));
        EXPECT_EQ(result.has_value(), !c.error);
        EXPECT_EQ(posted, c.events);
        EXPECT_EQ(*control->stop_reason.lock(), "");
        // The chat was opened for this session above, so a refused message shows that the task
        // closed it.
        EXPECT_FALSE(control->chat->send("session-1", "still there?"));
    }
}

TEST(SessionTask, AnInterruptedSignInScreenSessionWithNobodySignedInGivesTheEndText) {
    const security::Grant grant = [] {
        security::Grant g;
        g.permissions = 0x83;
        return g;
    }();
    // With no account, the text "Someone signed in as" has nobody to name, so the second event
    // repeats the error "Relay closed".
    const EndEvents events = end_events(grant, fail("Relay closed"), std::nullopt, false, false, std::nullopt);
    EXPECT_EQ(events.name, "session.interrupted");
    EXPECT_EQ(events.signin_screen_detail, "Relay closed");
}

}  // namespace
}  // namespace velmora::daemon
