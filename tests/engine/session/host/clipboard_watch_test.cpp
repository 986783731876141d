// The clipboard watch on virtual time: each check of a script sets the
// session's state (watching, paused, in control, the Viewer's own write) and
// the PC's answer, and the test sees which changes were announced.

#include "engine/session/host/clipboard_watch.hpp"

#include <boost/asio/post.hpp>

#include "session_harness.hpp"

namespace velmora::session::host::test {
namespace {

using namespace std::chrono_literals;

// One check of the script.
struct Tick {
    std::string answer;  // the PC's answer as JSON text; empty: it fails
    bool watching = true;
    bool paused = false;
    bool controlling = true;
    bool viewer_wrote = false;  // a Viewer's write landed since the last check
    bool queue_full = false;    // ViewerQueue is full at this check
};

Tick seq(std::uint64_t n) { return Tick{R"({"private":false,"sequence":)" + std::to_string(n) + "}"}; }
Tick with(Tick t, bool Tick::*flag, bool value = true) {
    t.*flag = value;
    return t;
}

// Sets the state of the next check, then moves the clock to the deadline;
// after the last check it waits until the test ends the run.
class ScriptTimer final : public PumpTimer {
public:
    ScriptTimer(ManualClock& clock, HostSession& s, std::vector<Tick> ticks)
        : clock_(clock), s_(s), ticks_(std::move(ticks)) {}
    asio::awaitable<void> wait_until(Instant deadline) override {
        deadlines.push_back(deadline);
        for (int i = 0; i < 8; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // Whatever the last check left is dropped before the next one.
        while (auto p = s_.viewer_queue_receiver.try_receive()) {
            if (!filler(*p)) notices.push_back(text_of(*p));
        }
        if (next >= ticks_.size()) {
            done = true;
            co_await wait_for_end(s_);
        }
        const Tick& t = ticks_[next++];
        s_.clipboard_watch = t.watching;
        s_.pause->value = t.paused;
        s_.controlling->store(t.controlling);
        if (t.viewer_wrote) s_.viewer_wrote_clipboard.store(true);
        if (t.queue_full) {
            while (s_.viewer_queue.try_send(Packet{0}) == async::Offer::queued) {
            }
        }
        const Instant now = clock_.steady_now();
        if (deadline > now) clock_.advance(deadline - now);
    }
    const Tick& current() const { return ticks_[next - 1]; }
    static bool filler(const Packet& p) { return p == Packet{0}; }

    std::vector<Instant> deadlines;
    std::vector<std::string> notices;
    std::size_t next = 0;
    bool done = false;

private:
    ManualClock& clock_;
    HostSession& s_;
    std::vector<Tick> ticks_;
};

class ClipboardWatch : public SessionHarness {
protected:
    void SetUp() override { build(kAllPermissions); }
    void rebuild() {
        desktop = std::make_shared<FakeDesktop>(runtime.io().get_executor());
        build(kAllPermissions);
    }

    // Runs the watch over the script; the notices sent, as JSON texts.
    std::vector<std::string> watch(std::vector<Tick> ticks) {
        ScriptTimer timer(clock, *s, std::move(ticks));
        desktop->answer = [&timer](const Command&, std::uint64_t) -> Result<json::Value> {
            const std::string& text = timer.current().answer;
            if (text.empty()) return fail("The clipboard is held by another program");
            return json::read<json::Value>(text);
        };
        const Status ended = run([&]() -> asio::awaitable<Status> {
            auto watching = watch_clipboard_sequence(*s, timer);
            auto result = co_await (std::move(watching) || until_done(timer));
            co_return result.index() == 0 ? std::get<0>(result) : std::get<1>(result);
        }());
        EXPECT_TRUE(ended) << ended.error().message();
        deadlines = timer.deadlines;
        desktop->answer = {};  // the timer goes with this frame
        return timer.notices;
    }
    static asio::awaitable<Status> until_done(const ScriptTimer& timer) {
        while (!timer.done) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return Status{};
    }
    static std::string notice(std::uint64_t n) {
        return R"({"sequence":)" + std::to_string(n) + R"(,"type":"clipboardChanged"})";
    }

    std::vector<Instant> deadlines;
};

TEST_F(ClipboardWatch, AnnouncesOnlyChangesThePersonAtThePcMadeAndMayBeShown) {
    const Tick priv{R"({"private":true,"sequence":6})"};
    struct Case {
        std::string name;
        std::vector<Tick> ticks;
        std::vector<std::uint64_t> announced;
    } cases[] = {
        {"unchanged", {seq(5), seq(5), seq(5), seq(5)}, {}},
        {"a change", {seq(5), seq(5), seq(6), seq(6)}, {6}},
        {"several changes between two checks", {seq(5), seq(9), seq(9)}, {9}},
        {"private content", {seq(5), priv, seq(6), seq(7)}, {7}},
        {"the viewer's own write", {seq(5), with(seq(6), &Tick::viewer_wrote), seq(7)}, {7}},
        {"paused and resumed", {seq(5), with(seq(6), &Tick::paused), seq(7), seq(8)}, {8}},
        {"control lost", {seq(5), with(seq(6), &Tick::controlling, false), seq(7), seq(8)}, {8}},
        {"watching switched off", {seq(5), with(seq(6), &Tick::watching, false), seq(7), seq(8)}, {8}},
        {"errors and odd answers keep the known sequence",
         {seq(5), Tick{""}, Tick{"[]"}, Tick{R"({"sequence":"6"})"}, Tick{R"({"sequence":-1})"}, seq(5), seq(6)},
         {6}},
        {"a full queue loses the notice for good", {seq(5), with(seq(6), &Tick::queue_full), seq(6)}, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        std::vector<std::string> expected;
        for (std::uint64_t n : c.announced) expected.push_back(notice(n));
        EXPECT_EQ(watch(c.ticks), expected);
    }
}

TEST_F(ClipboardWatch, ChecksEverySevenHundredMillisecondsAndAsksOnlyWhileItMay) {
    const Instant start = clock.steady_now();
    watch({seq(5), with(seq(6), &Tick::paused), with(seq(6), &Tick::controlling, false),
           with(seq(6), &Tick::watching, false), seq(7)});
    ASSERT_EQ(deadlines.size(), 6u);
    for (std::size_t i = 0; i < deadlines.size(); ++i) EXPECT_EQ(deadlines[i], start + (i + 1) * 700ms);
    // Paused, without control or not watching: the PC side is not asked.
    EXPECT_EQ(desktop->call_types(), (std::vector<std::string>{"clipboardSequence", "clipboardSequence"}));
}

TEST_F(ClipboardWatch, StaysIdleWithoutTheFormatsCapability) {
    s->capabilities.clipboard_formats = false;
    s->clipboard_watch = true;
    ScriptTimer timer(clock, *s, {seq(5), seq(6)});
    const Status ended = run([&]() -> asio::awaitable<Status> {
        auto watching = watch_clipboard_sequence(*s, timer);
        auto settle = [&]() -> asio::awaitable<Status> {
            for (int i = 0; i < 100; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return Status{};
        };
        auto result = co_await (std::move(watching) || settle());
        co_return result.index() == 0 ? std::get<0>(result) : std::get<1>(result);
    }());
    EXPECT_TRUE(ended);
    EXPECT_TRUE(timer.deadlines.empty());
    EXPECT_TRUE(desktop->calls.empty());
}

}  // namespace
}  // namespace velmora::session::host::test
