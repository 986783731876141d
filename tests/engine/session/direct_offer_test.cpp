// The failure rows of the offer and the accept that need no second PC: the
// session stays on the relay and the right reason comes back.

#include <gtest/gtest.h>

#include "engine/session/direct_path.hpp"
#include "engine/session/idle_relay.hpp"
#include "support/async.hpp"


namespace velmora::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::Packet;

using testing::IdleRelay;

enum class Reply { none, dropped, refusal };

asio::awaitable<Result<std::string>> offer_with(Reply reply, async::Receiver<Command>& sent) {
    auto ex = co_await asio::this_coro::executor;
    auto path = direct::switchable_path(std::make_shared<IdleRelay>(), direct::PathSide::Viewer, ex);
    auto [commands, commands_rx] = async::channel<Command>(4);
    auto [slot, slot_rx] = direct::one_shot<json::Value>(ex);
    if (reply == Reply::refusal) slot.send(direct::refusal_reply());
    if (reply == Reply::dropped) { auto gone = std::move(slot); }
    OfferOptions options;
    options.reply_wait = 200ms;
    auto result = co_await offer_direct_path(std::move(path.path_switch), "https://localhost:8443", commands,
                                             std::move(slot_rx), options);
    sent = std::move(commands_rx);
    co_return result;
}

TEST(DirectOfferFailures, EachEndsOnTheRelayWithItsReason) {
    const std::vector<std::pair<Reply, std::string_view>> cases = {
        {Reply::none, kNoDirectAnswer},
        {Reply::dropped, kReplySlotClosed},
        {Reply::refusal, direct::kRefusedByPolicy},
    };
    for (const auto& [reply, reason] : cases) {
        testing::Runtime rt;
        async::Receiver<Command> sent;
        auto got = rt.run(offer_with(reply, sent));
        ASSERT_FALSE(got) << reason;
        EXPECT_EQ(got.error().message(), reason);
        // The direct command went out first, with the loopback candidate of a loopback server.
        auto command = sent.try_receive();
        ASSERT_TRUE(command);
        const auto& direct = std::get<command::Direct>(*command);
        ASSERT_EQ(direct.candidates.size(), 1u);
        EXPECT_EQ(direct.candidates[0].rfind("127.0.0.1:", 0), 0u);
    }
}

asio::awaitable<int> accept_with(bool allowed, std::vector<std::string> candidates, std::optional<Packet>& queued) {
    auto ex = co_await asio::this_coro::executor;
    auto path = direct::switchable_path(std::make_shared<IdleRelay>(), direct::PathSide::Host, ex);
    auto [outgoing, outgoing_rx] = async::channel<Packet>(4);
    auto [offer, offer_rx] = direct::one_shot<std::vector<std::string>>(ex);
    offer.send(std::move(candidates));
    int audits = 0;
    AuditSink audit = [&audits](std::string_view, std::string) -> asio::awaitable<Status> {
        ++audits;
        co_return Status{};
    };
    co_await accept_direct_path(std::move(offer_rx), "https://velmora.test", allowed, outgoing, audit,
                                std::move(path.path_switch));
    queued = outgoing_rx.try_receive();
    co_return audits;
}

TEST(DirectAcceptFailures, RelayOnlyAndBadCandidatesAreRefused) {
    const std::string refusal = "\x02" + json::to_text(direct::refusal_reply());
    for (const auto& [allowed, candidates] : std::vector<std::pair<bool, std::vector<std::string>>>{
             {false, {"10.0.0.2:5000"}}, {true, {"127.0.0.1:5000"}}, {true, {}}}) {
        testing::Runtime rt;
        std::optional<Packet> queued;
        EXPECT_EQ(rt.run(accept_with(allowed, candidates, queued)), 0);
        ASSERT_TRUE(queued);
        EXPECT_EQ(std::string(queued->begin(), queued->end()), refusal);
    }
}

TEST(DirectAcceptFailures, NoOfferDoesNothing) {
    testing::Runtime rt;
    const int audits = rt.run([]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto path = direct::switchable_path(std::make_shared<IdleRelay>(), direct::PathSide::Host, ex);
        auto [outgoing, outgoing_rx] = async::channel<Packet>(4);
        auto [offer, offer_rx] = direct::one_shot<std::vector<std::string>>(ex);
        { auto gone = std::move(offer); }
        co_await accept_direct_path(std::move(offer_rx), "https://velmora.test", true, outgoing, nullptr,
                                    std::move(path.path_switch));
        co_return outgoing_rx.try_receive() ? 1 : 0;
    }());
    EXPECT_EQ(audits, 0);
}

}  // namespace
}  // namespace velmora::session
