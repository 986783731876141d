// The questions put to the person at the PC: the exact texts built from a
// grant's server texts (cleaned and cut), the titles and time limits the box
// is asked with, and a wait that gives up when the session ends first while
// the box stays open.

#include "host/daemon/prompts.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "tests/host/daemon/prompt_fixture.hpp"

namespace velmora::daemon {
namespace {

// Compares the prompt texts with whole expected strings, then runs the ask functions against a
// GatedBroker on a real thread pool. The table test sets the broker's `always`, so each box is
// answered at once and the result can be read straight away. The cancellation test leaves it
// empty, so the box holds a pool thread until the test itself answers.
security::Grant grant(std::string name, std::string reason, std::uint32_t permissions) {
    security::Grant g;
    g.technician_name = std::move(name);
    g.reason = std::move(reason);
    g.permissions = permissions;
    return g;
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// The cut counts the ellipsis: a 250-character reason keeps 199 characters plus "…", making 200,
// and an 81-character name keeps 79 plus "…", making 80. A reason of exactly 200 stays whole.
// Permission bits without a wording, such as 128, leave the list empty but keep its label.
TEST(ConsentPrompts, SupportRequestGoldenTexts) {
    struct Case {
        const char* what;
        security::Grant grant;
        std::string message;
    } cases[] = {
        {"a 250-character reason", grant("Ana", repeat("r", 250), 3),
         "Ana requests remote support.\n\nPermissions: view screen, control keyboard and mouse\n\nReason: " +
             repeat("r", 199) + "\u2026\n\nAllow this session?"},
        {"a reason of exactly 200", grant("Ana", repeat("\u00e9", 200), 1),
         "Ana requests remote support.\n\nPermissions: view screen\n\nReason: " + repeat("\u00e9", 200) +
             "\n\nAllow this session?"},
        {"a name of controls and zero-width characters", grant("\x01\x7f\u200b\u2060\u00ad", "help", 0),
         " requests remote support.\n\nPermissions: \n\nReason: help\n\nAllow this session?"},
        {"a right-to-left override", grant("Ana\u202eBob", "help", 128),
         "Ana Bob requests remote support.\n\nPermissions: \n\nReason: help\n\nAllow this session?"},
        {"a tab and a line feed in the reason", grant("Ana", "fix\tthe\nprinter", 3),
         "Ana requests remote support.\n\nPermissions: view screen, control keyboard and mouse\n\nReason: fix the "
         "printer\n\nAllow this session?"},
        {"a long name", grant(repeat("n", 81), "x", 64),
         repeat("n", 79) + "\u2026 requests remote support.\n\nPermissions: elevated applications, secure desktop "
                           "and restart\n\nReason: x\n\nAllow this session?"},
    };
    for (const Case& c : cases) EXPECT_EQ(support_request_message(c.grant), c.message) << c.what;
}

// `permissions` stays 1 in each row, so only `control` can switch the wording. Control 1 still
// reads as watching; control 2 gives the join text, which lists keyboard and mouse although
// `permissions` lacks that bit.
TEST(ConsentPrompts, ColleagueWordingsByControl) {
    const std::string watch =
        "Bea asks to watch this support session.\n\nThey would see your screen only and could not control "
        "anything.\n\nReason: audit\n\nAllow them to watch?";
    struct Case {
        std::uint32_t control;
        std::string message;
    } cases[] = {
        {0, watch},
        {1, watch},
        {2,
         "Bea asks to join this support session.\n\nThey would see your screen, and could take control too: view "
         "screen, control keyboard and mouse.\n\nReason: audit\n\nAllow them to join?"},
    };
    for (const Case& c : cases) {
        security::Grant g = grant("Bea", "audit", 1);
        g.control = c.control;
        EXPECT_EQ(colleague_message(g), c.message) << c.control;
    }
}

// A box that times out counts as a No, while a box that could not be shown stays an error.
TEST(ConsentPrompts, EachPromptAsksOnceWithItsTitleAndLimitAndGivesItsAnswer) {
    boost::asio::thread_pool threads{2};
    const async::BlockingPool pool = async::blocking_pool(threads);
    testing::Runtime runtime;
    struct Case {
        PromptHandle (*ask)(const async::BlockingPool&, std::shared_ptr<os::PromptBroker>, std::uint32_t, std::string);
        std::string_view title;
        std::uint32_t seconds;
        Result<int> box;
        std::optional<bool> answer;  // none: an error
    } cases[] = {
        {ask_support_request, "Velmora \u2014 support request", 90, os::kIdYes, true},
        {ask_colleague_watch, "Velmora \u2014 a colleague asks to watch", 90, os::kIdNo, false},
        {ask_enroll_this_pc, "Velmora \u2014 enroll this PC", 45, os::kIdTimeout, false},
        {ask_support_request, "Velmora \u2014 support request", 90,
         fail(Error::platform("The message box could not be shown", 5)), std::nullopt},
    };
    for (const Case& c : cases) {
        // A new broker for each row keeps the count of one question below about that row alone.
        auto broker = std::make_shared<test::GatedBroker>();
        broker->always = c.box;
        PromptAnswer got = runtime.run(c.ask(pool, broker, 3, "May we?").join());
        // Two layers are checked: the outer optional says whether the wait ended with an answer,
        // the inner result whether the box worked.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->has_value(), c.answer.has_value());
        // The EXPECT above does not stop the test on a mismatch, so both sides are tested before
        // either is dereferenced.
        if (c.answer && *got) {
            EXPECT_EQ(**got, *c.answer);
        }
        const auto asked = broker->asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].title, c.title);
        EXPECT_EQ(asked[0].timeout, c.seconds);
        EXPECT_EQ(asked[0].session, 3u);
        EXPECT_EQ(asked[0].style, os::kQuestionStyle);
        EXPECT_EQ(asked[0].text, "May we?");
    }
}

TEST(ConsentPrompts, ACancelledSessionStopsTheWaitAndALaterAnswerIsDropped) {
    boost::asio::thread_pool threads{1};
    testing::Runtime runtime;
    auto broker = std::make_shared<test::GatedBroker>();
    async::CancellationToken cancel;
    PromptHandle handle = ask_support_request(async::blocking_pool(threads), broker, 1, "May we?");
    // Cancelling only after the broker has recorded the question makes sure that the box is really
    // open and holds the pool's one thread.
    broker->wait_asked(1);
    cancel.cancel();
    EXPECT_FALSE(runtime.run(answer_unless_cancelled(std::move(handle), cancel)).has_value());
    broker->answer(os::kIdYes);  // the box is still open; its Yes goes nowhere
    // Without an answer the pool thread would stay inside send_message and the join below would
    // never return. The join also lets the work after the late answer finish before the test ends.
    broker->wait_answered(1);
    threads.join();
}

}  // namespace
}  // namespace velmora::daemon
