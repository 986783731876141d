// The session's audit writer against a caller side that answers true, false,
// never, or drops the request; the reply limit starts once the request is
// queued, and two audits at once each get their own answer.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/session/host/audit.hpp"
#include "support/async.hpp"

namespace velmora::session::host::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

enum class Answer { yes, no, drop, never };

class HostSessionAudit : public ::testing::Test {
protected:
    HostSessionAudit() { std::tie(sink, requests) = async::channel<AuditRequest>(1); }

    asio::awaitable<Status> record(std::string name, milliseconds limit = milliseconds(100)) {
        auto op = audit(std::move(name), "detail", sink, limit);
        co_return co_await std::move(op);
    }
    // The caller's side, answering the first request after `delay`.
    asio::awaitable<void> answer_one(Answer answer, milliseconds delay = {}) {
        if (delay.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, delay);
            co_await t.async_wait(transport::use_tuple);
        }
        auto request = co_await requests.receive();
        if (!request) co_return;
        names.push_back(request->name);
        switch (answer) {
            case Answer::yes: request->reply.send(true); break;
            case Answer::no: request->reply.send(false); break;
            case Answer::drop: break;
            case Answer::never: kept.push_back(std::move(request->reply)); break;
        }
    }

    testing::Runtime runtime;
    AuditSink sink;
    async::Receiver<AuditRequest> requests;
    std::vector<std::string> names;
    std::vector<direct::OneShotSender<bool>> kept;
};

TEST_F(HostSessionAudit, TheCallersAnswerDecides) {
    const std::vector<std::pair<Answer, std::string>> cases = {
        {Answer::yes, ""},
        {Answer::no, std::string(kAuditUnavailable)},
        {Answer::drop, std::string(kAuditReplyDropped)},
        {Answer::never, std::string(kTimedOut)},
    };
    for (const auto& [answer, text] : cases) {
        SCOPED_TRACE(text);
        const Status r = runtime.run([&]() -> asio::awaitable<Status> {
            auto recording = record("session.audio_on");
            auto answering = answer_one(answer);
            auto both = co_await (std::move(recording) && std::move(answering));
            co_return both;
        }());
        if (text.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), text);
        }
    }
    EXPECT_EQ(names.size(), 4u);
}

TEST_F(HostSessionAudit, WaitingForRoomInAFullSinkDoesNotCountTowardsTheReplyLimit) {
    // The sink holds one request already; the caller drains it only after three reply limits.
    const milliseconds limit(500);
    sink.try_send(AuditRequest{"session.earlier", "", direct::OneShotSender<bool>{}});
    const Status r = runtime.run([&]() -> asio::awaitable<Status> {
        auto recording = record("session.later", limit);
        auto drain = [&]() -> asio::awaitable<void> {
            co_await answer_one(Answer::yes, 3 * limit);
            co_await answer_one(Answer::yes);
        };
        auto draining = drain();
        auto all = co_await (std::move(recording) && std::move(draining));
        co_return all;
    }());
    EXPECT_TRUE(r) << r.error().chain();
    EXPECT_EQ(names, (std::vector<std::string>{"session.earlier", "session.later"}));
}

TEST_F(HostSessionAudit, AClosedSinkFailsAtOnce) {
    requests.reset();
    const Status r = runtime.run(record("session.audio_on"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kAuditSinkClosed);
}

TEST_F(HostSessionAudit, TwoAuditsAtOnceGetTheirOwnAnswers) {
    std::tie(sink, requests) = async::channel<AuditRequest>(16);
    auto [a, b] = runtime.run([&]() -> asio::awaitable<std::tuple<Status, Status>> {
        auto first = record("session.first");
        auto second = record("session.second");
        auto answer_both = [&]() -> asio::awaitable<Status> {
            auto one = co_await requests.receive();
            auto two = co_await requests.receive();
            // Answered in the other order: the second true, the first false.
            two->reply.send(true);
            one->reply.send(false);
            co_return Status{};
        };
        auto answering = answer_both();
        auto all = co_await (std::move(first) && std::move(second) && std::move(answering));
        co_return std::tuple<Status, Status>{std::get<0>(all), std::get<1>(all)};
    }());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), kAuditUnavailable);
    EXPECT_TRUE(b);
}

}  // namespace
}  // namespace velmora::session::host::test
