// File requests against a scripted Host on the session's command channel, and the registry of
// running transfers.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/transfers/fake_host.hpp"
#include "desktop/transfers/registry.hpp"
#include "support/async.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using files::client::Reply;

const std::string kId(32, 'a');

json::Object list_command() { return json::object({{"type", "fileList"}, {"path", nullptr}, {"after", nullptr}}); }

class FileRequests : public ::testing::Test {
protected:
    // `io` outlives the sessions, whose command channels wake it as they go.
    testing::Runtime io;
    runtime::Runtime rt;
    test::FakeHost host{rt, kId, 16 | 32, true};

    Reply request(json::Object command) { return io.run(transfers::file_request(rt, kId, std::move(command))); }
};

TEST_F(FileRequests, AnAnswerGivenAtOnceIsKeptAndTheSlotGoes) {
    host.start(io.io().get_executor(), [](const json::Value&) {
        return test::value_reply(json::object({{"entries", json::Array{}}}));
    });
    Reply got = request(list_command());
    ASSERT_TRUE(got) << got.error().error.message();
    EXPECT_EQ(json::to_text(*got), R"({"entries":[]})");
    ASSERT_EQ(host.seen().size(), 1u);
    const json::Value first = host.seen()[0];
    const std::string* id = first.find("requestId")->as_string();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->size(), 64u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(rt.file_replies.lock()->empty());
}

TEST_F(FileRequests, EachRequestHasItsOwnId) {
    host.start(io.io().get_executor(), [](const json::Value&) { return test::value_reply(nullptr); });
    ASSERT_TRUE(request(list_command()));
    ASSERT_TRUE(request(list_command()));
    EXPECT_NE(*host.seen()[0].find("requestId"), *host.seen()[1].find("requestId"));
}

TEST_F(FileRequests, AnswersAreReadAsTheHostMeantThem) {
    struct Row {
        std::string answer;
        std::string value_or_error;
        std::optional<std::string> code;
    };
    const Row rows[] = {
        {R"({"value":{"a":1}})", R"({"a":1})", std::nullopt},
        {R"({})", "null", std::nullopt},
        {R"({"error":"No such folder","code":"missing","value":{"a":1}})", "No such folder", "missing"},
        {R"({"error":"Busy","code":"busy"})", "Busy", "busy"},
        {R"({"error":"   "})", std::string(files::client::kNoReasonGiven), std::nullopt},
    };
    const Row* current = nullptr;
    host.start(io.io().get_executor(),
               [&](const json::Value&) { return json::read<json::Value>(current->answer).value(); });
    for (const Row& row : rows) {
        current = &row;
        Reply got = request(list_command());
        if (got) {
            EXPECT_EQ(json::to_text(*got), row.value_or_error) << row.answer;
            EXPECT_EQ(row.code, std::nullopt) << row.answer;
        } else {
            EXPECT_EQ(got.error().error.message(), row.value_or_error) << row.answer;
            EXPECT_EQ(got.error().code, row.code) << row.answer;
        }
    }
}

TEST_F(FileRequests, AnAnswerAfterTheLimitIsDroppedAndLaterRequestsStillWork) {
    rt.file_reply_limit = 100ms;
    std::vector<json::Value> held;
    bool answer = false;
    host.start(io.io().get_executor(), [&](const json::Value& command) -> std::optional<json::Value> {
        if (!answer) {
            held.push_back(command);
            return std::nullopt;
        }
        return test::value_reply("second");
    });
    Reply late = request(list_command());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().error.message(), "deadline has elapsed");
    EXPECT_TRUE(rt.file_replies.lock()->empty());
    // The first request's answer comes now: nobody waits for it.
    json::Value stale = json::object({{"type", "fileResult"}, {"requestId", *held.at(0).find("requestId")}, {"value", "first"}});
    transfers::deliver_file_reply(rt, kId, stale);
    answer = true;
    Reply next = request(list_command());
    ASSERT_TRUE(next);
    EXPECT_EQ(json::to_text(*next), R"("second")");
}

TEST_F(FileRequests, TheSessionsEndWakesTheWaiterAtOnce) {
    // Only the session's end can finish the wait.
    rt.file_reply_limit = 24h;
    host.start(io.io().get_executor(), [&](const json::Value&) -> std::optional<json::Value> {
        host.control().cancel.cancel();
        return std::nullopt;
    });
    Reply got = request(list_command());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error.message(), "Session ended");
    EXPECT_TRUE(rt.file_replies.lock()->empty());
}

TEST_F(FileRequests, AnAnswerForAnotherSessionCompletesNothing) {
    rt.file_reply_limit = 200ms;
    host.start(io.io().get_executor(), [&](const json::Value& command) -> std::optional<json::Value> {
        transfers::deliver_file_reply(rt, std::string(32, 'b'),
                                      json::object({{"requestId", *command.find("requestId")}, {"value", 1}}));
        return std::nullopt;
    });
    Reply got = request(list_command());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error.message(), "deadline has elapsed");
}

TEST_F(FileRequests, ACommandTheHostWouldRefuseIsNeverSent) {
    host.start(io.io().get_executor(), [](const json::Value&) { return test::value_reply(nullptr); });
    Reply got = request(json::object({{"type", "fileList"}, {"path", 7}}));
    EXPECT_FALSE(got);
    EXPECT_TRUE(host.seen().empty());
    EXPECT_TRUE(rt.file_replies.lock()->empty());
}

TEST_F(FileRequests, ASessionThatIsGoneRegistersNothing) {
    Reply got = io.run(transfers::file_request(rt, std::string(32, 'c'), list_command()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error.message(), "Session has ended");
    EXPECT_TRUE(rt.file_replies.lock()->empty());
}

TEST_F(FileRequests, TheFolderRequestsCheckPermissionBeforeTheFileBrowser) {
    struct Row {
        std::uint32_t permissions;
        bool browser;
        std::optional<std::string> path;
        std::string expected;  // the error, or "sent"
    };
    const Row rows[] = {
        {16, false, std::nullopt, std::string(transfers::kNotGranted)},
        {16, false, "C:\\x", std::string(transfers::kNotGranted)},
        {32, false, std::nullopt, "Update the remote app to copy folders"},
        {32, false, "C:\\x", std::string(transfers::kNoBrowser)},
        {32, true, std::nullopt, "sent"},
        {48, true, "C:\\x", "sent"},
    };
    host.start(io.io().get_executor(),
               [](const json::Value&) { return test::value_reply(json::object({{"path", "C:\\x\\new"}})); });
    for (const Row& row : rows) {
        host.control().current_permissions = row.permissions;
        host.control().file_browser = row.browser;
        const std::size_t before = host.seen().size();
        auto made = io.run(transfers::make_remote_folder(rt, kId, row.path, "new"));
        if (row.expected == "sent") {
            ASSERT_TRUE(made) << made.error().message();
            EXPECT_EQ(*made, "C:\\x\\new");
            ASSERT_EQ(host.seen().size(), before + 1);
            EXPECT_EQ(json::to_text(*host.seen().back().find("name")), R"("new")");
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().message(), row.expected);
            EXPECT_EQ(host.seen().size(), before);
        }
    }
}

TEST_F(FileRequests, ListingNeedsTheFileBrowserEvenForAnEmptyPath) {
    host.control().file_browser = false;
    auto listed = io.run(transfers::list_remote_folder(rt, kId, "", std::nullopt));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), transfers::kNoBrowser);
}

TEST_F(FileRequests, AMadeFolderWithoutAPathIsAnError) {
    host.start(io.io().get_executor(), [](const json::Value&) { return test::value_reply(json::object({{"name", "x"}})); });
    auto made = io.run(transfers::make_remote_folder(rt, kId, std::nullopt, "x"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "The remote PC did not say where it made the folder");
}

// ---- the registry

TEST(TransferRegistry, CancelTwiceAnotherSessionAndAfterTheEnd) {
    auto registered = transfers::register_transfer(kId);
    ASSERT_TRUE(registered);
    std::optional<transfers::TransferRegistration> made(std::move(*registered));
    std::string id = made->id();
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(transfers::cancel_transfer(std::string(32, 'b'), id).error().message(),
              "This transfer has already finished");
    EXPECT_FALSE(made->cancelled());
    EXPECT_TRUE(transfers::cancel_transfer(kId, id));
    EXPECT_TRUE(transfers::cancel_transfer(kId, id));
    EXPECT_TRUE(made->cancelled());
    EXPECT_TRUE(transfers::is_registered(id));
    made.reset();
    EXPECT_FALSE(transfers::is_registered(id));
    EXPECT_EQ(transfers::cancel_transfer(kId, id).error().message(), "This transfer has already finished");
}

TEST(TransferRegistry, TwoTransfersOfOneSessionHaveTheirOwnIds) {
    auto a = transfers::register_transfer(kId);
    auto b = transfers::register_transfer(kId);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id(), b->id());
    ASSERT_TRUE(transfers::cancel_transfer(kId, a->id()));
    EXPECT_TRUE(a->cancelled());
    EXPECT_FALSE(b->cancelled());
}

TEST(TransferRegistry, ADroppedTaskTakesItsEntryWithIt) {
    std::string id;
    {
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto made = transfers::register_transfer(kId);
                id = made->id();
                boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 1h);
                co_await forever.async_wait(boost::asio::use_awaitable);
            },
            boost::asio::detached);
        io.run_for(50ms);
        ASSERT_FALSE(id.empty());
        EXPECT_TRUE(transfers::is_registered(id));
    }
    EXPECT_FALSE(transfers::is_registered(id));
}

TEST(TransferRegistry, ProgressEventsCarryTheSevenMembers) {
    std::vector<std::pair<std::string, json::Value>> events;
    auto sink = transfers::progress_reporter(
        [&](const std::string& e, const json::Value& p) { events.emplace_back(e, p); }, kId, "0123456789abcdef01234567",
        "report.pdf", "download");
    sink(files::client::TransferProgress{5, 10, true});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "file-progress");
    const json::Value& p = events[0].second;
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p.as_object()->size(), 7u);
    EXPECT_EQ(*p.find("sessionId"), json::Value(kId));
    EXPECT_EQ(*p.find("transfer"), json::Value("0123456789abcdef01234567"));
    EXPECT_EQ(*p.find("name"), json::Value("report.pdf"));
    EXPECT_EQ(p.find("offset")->as_u64(), 5u);
    EXPECT_EQ(p.find("total")->as_u64(), 10u);
    EXPECT_EQ(*p.find("direction"), json::Value("download"));
    EXPECT_EQ(*p.find("verifying"), json::Value(true));
}

}  // namespace
}  // namespace velmora::desktop
