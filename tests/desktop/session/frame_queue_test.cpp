// The frame queue's rules as a table: each row queues some frames, offers one more, and names
// what is queued afterwards, how many drops that one offer counted, the two flags, and whether
// a waiting pull was woken.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "desktop/session/frame_queue.hpp"

namespace velmora::desktop {
namespace {

enum class Kind { plain, short_frame, layout, invalid_version, invalid_width, key, delta };

// A frame of the kind whose `tag` can be read back from its bytes.
std::vector<std::uint8_t> make(Kind kind, std::uint8_t tag) {
    if (kind == Kind::plain) return {'p', tag, 0};
    if (kind == Kind::short_frame) {
        std::vector<std::uint8_t> f(26, 0);
        std::memcpy(f.data(), "KZ4H", 4);
        return f;
    }
    std::vector<std::uint8_t> f(kind == Kind::layout ? 39 : 48, 0);
    std::memcpy(f.data(), "KZ4H", 4);
    f[4] = kind == Kind::invalid_version ? 2 : 1;
    f[5] = kind == Kind::key ? 1 : 0;
    const std::uint16_t width = kind == Kind::invalid_width ? 3841 : 1920;
    f[6] = width & 0xFF;
    f[7] = width >> 8;
    f[8] = 1080 & 0xFF;
    f[9] = 1080 >> 8;
    if (kind == Kind::layout) {
        std::memcpy(f.data() + 10, "KZ4LAYOU", 8);
        std::memcpy(f.data() + 26, "KZ4LAYOUT", 9);
        f[35] = tag;
    } else {
        f.back() = tag;
    }
    return f;
}

int tag_of(const QueuedFrame& f) {
    if (f.bytes.size() == 3) return f.bytes[1];
    if (f.bytes.size() == 39) return f.bytes[35];
    return f.bytes.back();
}

struct Offered {
    Kind kind;
    std::uint8_t tag;        // also the frame number
    std::optional<bool> continuity = std::nullopt;
};

std::vector<Offered> run_of(Kind kind, int from, int to) {
    std::vector<Offered> out;
    for (int n = from; n <= to; ++n) out.push_back({kind, static_cast<std::uint8_t>(n)});
    return out;
}

std::vector<Offered> join(std::vector<Offered> a, const std::vector<Offered>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Row {
    std::string name;
    std::vector<Offered> before;
    Offered offered;
    std::vector<int> pending;  // tags, oldest first
    std::uint32_t drops;       // counted by the offered frame alone
    bool awaiting, wanted, wakes;
};

void offer(FrameQueue& q, const Offered& o) {
    video::queue_frame(q, QueuedFrame{make(o.kind, o.tag), {}, o.tag, false, 0}, o.continuity);
}

TEST(FrameQueueRules, EachClassAndRule) {
    const std::vector<Row> rows = {
        {"a first delta is no gap", {}, {Kind::delta, 1}, {1}, 0, false, false, true},
        {"a delta after the one before it", {{Kind::key, 4}}, {Kind::delta, 5}, {4, 5}, 0, false, false, true},
        {"numbers 5 then 7 are a gap", {{Kind::key, 5}}, {Kind::delta, 7}, {5}, 1, true, true, true},
        {"a screen frame trusts the task's continuity", {{Kind::key, 5}}, {Kind::delta, 9, false}, {5, 9}, 0, false,
         false, true},
        {"continuity true is a gap", {{Kind::key, 5}}, {Kind::delta, 6, true}, {5}, 1, true, true, true},
        {"a delta after a layout waits for a key", {{Kind::layout, 1}}, {Kind::delta, 2}, {1}, 1, true, true, true},
        {"a layout keeps only layouts and counts the rest",
         {{Kind::key, 1}, {Kind::delta, 2}},
         {Kind::layout, 3},
         {3},
         2,
         true,
         false,
         true},
        {"a key keeps the layouts and clears both flags",
         {{Kind::layout, 1}, {Kind::key, 2}, {Kind::delta, 3}},
         {Kind::key, 4},
         {1, 4},
         2,
         false,
         false,
         true},
        {"a key takes the plain frame out too", {{Kind::plain, 1}}, {Kind::key, 2}, {2}, 1, false, false, true},
        {"eight queued and a delta flush to the layouts",
         join({{Kind::layout, 1}, {Kind::key, 2}}, run_of(Kind::delta, 3, 9)),
         {Kind::delta, 10},
         {1},
         9,
         true,
         true,
         true},
        {"seven queued and a delta still queue", join({{Kind::key, 1}}, run_of(Kind::delta, 2, 7)), {Kind::delta, 8},
         {1, 2, 3, 4, 5, 6, 7, 8}, 0, false, false, true},
        {"ten layouts leave eight, the trimmed ones uncounted", run_of(Kind::layout, 1, 9), {Kind::layout, 10},
         {3, 4, 5, 6, 7, 8, 9, 10}, 0, true, false, true},
        {"a 26-byte header frame is dropped and wakes nobody", {{Kind::key, 1}}, {Kind::short_frame, 2}, {1}, 1, false,
         false, false},
        {"a bad version is dropped and wakes nobody", {{Kind::key, 1}}, {Kind::invalid_version, 2}, {1}, 1, false,
         false, false},
        {"a width above 3840 is dropped", {{Kind::key, 1}}, {Kind::invalid_width, 2}, {1}, 1, false, false, false},
        {"a 3-byte frame is a plain frame and queued", {}, {Kind::plain, 1}, {1}, 0, false, false, true},
        {"a second plain frame replaces the first", {{Kind::key, 1}, {Kind::plain, 2}}, {Kind::plain, 3}, {1, 3}, 1,
         false, false, true},
        {"a plain frame is no gap and breaks nothing", {{Kind::key, 1}}, {Kind::plain, 9}, {1, 9}, 0, false, false,
         true},
    };
    boost::asio::io_context io;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FrameQueue q;
        for (const Offered& o : row.before) offer(q, o);
        // Takes the wake the earlier frames left.
        q.waiters().withdraw(q.waiters().enlist(io.get_executor()));
        const FrameQueueState before = q.with_state([](const FrameQueueState& s) { return s; });
        offer(q, row.offered);
        const auto waiter = q.waiters().enlist(io.get_executor());
        EXPECT_EQ(waiter->woken(), row.wakes);
        q.waiters().withdraw(waiter);
        q.with_state([&](const FrameQueueState& s) {
            std::vector<int> tags;
            for (const QueuedFrame& f : s.pending) tags.push_back(tag_of(f));
            EXPECT_EQ(tags, row.pending);
            EXPECT_EQ(s.frames_dropped - before.frames_dropped, row.drops);
            EXPECT_EQ(s.awaiting_key_frame, row.awaiting);
            EXPECT_EQ(s.key_frame_wanted, row.wanted);
            // Every offer counts as received, kept or not.
            EXPECT_EQ(s.frames_received, before.frames_received + 1);
            EXPECT_EQ(s.bytes_received, before.bytes_received + make(row.offered.kind, row.offered.tag).size());
            EXPECT_EQ(s.last_number, row.offered.tag);
            EXPECT_EQ(s.prev_number, row.offered.tag);
        });
    }
}

TEST(FrameQueueRules, ClassesOfTheEdges) {
    EXPECT_EQ(video::classify_frame(std::vector<std::uint8_t>{}), FrameClass::plain);
    EXPECT_EQ(video::classify_frame(std::vector<std::uint8_t>{'K', 'Z', '4'}), FrameClass::plain);
    EXPECT_EQ(video::classify_frame(make(Kind::short_frame, 0)), FrameClass::short_frame);
    auto f = make(Kind::delta, 0);
    f.resize(27);
    EXPECT_EQ(video::classify_frame(f), FrameClass::delta);
    f[5] = 4;  // flags above 3
    EXPECT_EQ(video::classify_frame(f), FrameClass::invalid);
    f[5] = 3;
    EXPECT_EQ(video::classify_frame(f), FrameClass::key);
    f[8] = 1;
    f[9] = 0;  // height 1
    EXPECT_EQ(video::classify_frame(f), FrameClass::invalid);
    // A 39-byte frame without both markers is an ordinary frame.
    auto layout = make(Kind::layout, 0);
    EXPECT_EQ(video::classify_frame(layout), FrameClass::layout);
    layout[30] = 'x';
    EXPECT_EQ(video::classify_frame(layout), FrameClass::delta);
    auto bad_layout = make(Kind::layout, 0);
    bad_layout[4] = 2;
    EXPECT_EQ(video::classify_frame(bad_layout), FrameClass::invalid);
}

TEST(FrameQueueRules, ReceivedSaturatesAndDroppedWraps) {
    FrameQueue q;
    q.with_state([](FrameQueueState& s) {
        s.frames_received = std::numeric_limits<std::uint32_t>::max();
        s.frames_dropped = std::numeric_limits<std::uint32_t>::max();
    });
    offer(q, {Kind::short_frame, 1});
    q.with_state([](const FrameQueueState& s) {
        EXPECT_EQ(s.frames_received, std::numeric_limits<std::uint32_t>::max());
        EXPECT_EQ(s.frames_dropped, 0u);
    });
}

TEST(FrameQueueReset, ANewGenerationWithTheLayoutFirstAndEveryPullWoken) {
    boost::asio::io_context io;
    FrameQueue q;
    offer(q, {Kind::layout, 1});
    offer(q, {Kind::key, 2});
    offer(q, {Kind::delta, 3});
    offer(q, {Kind::plain, 4});
    // The layout went out with an earlier pull; only its copy is left.
    q.with_state([](FrameQueueState& s) { s.pending.pop_front(); });
    q.waiters().withdraw(q.waiters().enlist(io.get_executor()));
    const auto a = q.waiters().enlist(io.get_executor());
    const auto b = q.waiters().enlist(io.get_executor());
    video::reset_for_window(q);
    EXPECT_TRUE(a->woken());
    EXPECT_TRUE(b->woken());
    q.with_state([](const FrameQueueState& s) {
        EXPECT_EQ(s.generation, 1u);
        ASSERT_EQ(s.pending.size(), 2u);
        EXPECT_EQ(s.pending[0].bytes, make(Kind::layout, 1));
        EXPECT_EQ(s.pending[0].frame_number, 1u);
        EXPECT_EQ(tag_of(s.pending[1]), 4);  // a plain frame stays
        EXPECT_EQ(s.frames_dropped, 2u);
        EXPECT_TRUE(s.awaiting_key_frame);
        EXPECT_TRUE(s.key_frame_wanted);
    });
    // With a layout still queued, no second copy.
    video::reset_for_window(q);
    q.with_state([](const FrameQueueState& s) {
        EXPECT_EQ(s.generation, 2u);
        EXPECT_EQ(s.pending.size(), 2u);
    });
    // Nobody waiting: nothing is remembered for a later pull.
    const auto later = q.waiters().enlist(io.get_executor());
    EXPECT_FALSE(later->woken());
}

}  // namespace
}  // namespace velmora::desktop
