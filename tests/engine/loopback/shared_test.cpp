#include <gtest/gtest.h>

#include <thread>

#include "engine/loopback/shared.hpp"

namespace velmora::loopback {
namespace {

using namespace std::chrono_literals;

TEST(SoundShared, TheQueueKeepsTheNewest32) {
    ManualClock clock;
    SoundShared shared(clock);
    std::vector<Packet> packets;
    for (std::uint8_t i = 0; i < 40; ++i) packets.push_back(Packet{i});
    shared.push_packets(std::vector<Packet>(packets.begin(), packets.begin() + 30));
    shared.push_packets(std::vector<Packet>(packets.begin() + 30, packets.end()));
    EXPECT_EQ(shared.take_packets(), std::vector<Packet>(packets.begin() + 8, packets.end()));
    EXPECT_TRUE(shared.take_packets().empty());
}

TEST(SoundShared, EachStatusIsHandedOutOnceAndTheNewestWins) {
    ManualClock clock;
    SoundShared shared(clock);
    EXPECT_FALSE(shared.take_status());
    shared.set_status(false, "first");
    shared.set_status(true, "");
    EXPECT_EQ(shared.take_status(), (SoundStatus{true, ""}));
    EXPECT_FALSE(shared.take_status());
}

TEST(SoundShared, StopsFiveWholeSecondsAfterTheLastDemand) {
    ManualClock clock;
    SoundShared shared(clock);
    clock.advance(4999ms);
    EXPECT_FALSE(shared.should_stop());
    clock.advance(1ms);
    EXPECT_TRUE(shared.should_stop());
    shared.demand();
    EXPECT_FALSE(shared.should_stop());
    shared.request_stop();
    EXPECT_TRUE(shared.should_stop());
}

TEST(SoundShared, AWakeUpWaitsForTheNextWaiter) {
    ManualClock clock;
    SoundShared shared(clock);
    EXPECT_FALSE(shared.wait_for(0ms));
    shared.push_packets({});  // nothing to tell
    EXPECT_FALSE(shared.wait_for(0ms));
    shared.push_packets({Packet{1}});
    shared.set_status(true, "");
    EXPECT_TRUE(shared.wait_for(0ms));
    EXPECT_FALSE(shared.wait_for(0ms));  // one wake-up is kept, not two
}

TEST(SoundShared, TheEndWakesEveryWaiter) {
    ManualClock clock;
    SoundShared shared(clock);
    std::atomic<int> woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (shared.wait_for(60s)) ++woken;
        });
    shared.finish();  // before some waiters begin, after others: it wakes them all the same
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 3);
    EXPECT_FALSE(shared.running());
    EXPECT_TRUE(shared.wait_for(60s));
}

}  // namespace
}  // namespace velmora::loopback
