// The service's three worker channels over socket pairs, with the test playing the worker:
// numbering and pairing on the capture pipe, the limits, the time limits (shortened), late
// replies on the file pipe, stray packets, worker errors, broken pipes, the shared token,
// and the checks each operation makes of its reply.

#include "host/worker/channels.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>

#include "engine/capture/unavailable.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/little_endian.hpp"
#include "host/ipc/framing.hpp"
#include "host/ipc/reply.hpp"
#include "tests/support/async.hpp"

namespace velmora::ipc {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

// The vector is first filled with the kind and then everything behind the first byte is
// overwritten. bytes(1, "two") gives the byte 1 and three letters, and bytes(0) is the single byte
// 0.
Bytes bytes(std::uint8_t kind, std::string_view rest = {}) {
    Bytes out(1 + rest.size(), kind);
    std::copy(rest.begin(), rest.end(), out.begin() + 1);
    return out;
}

std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Success becomes "ok" whatever the value is, so one string comparison covers both outcomes and a
// failure prints the error that came instead.
template <class T>
std::string message(const Result<T>& r) {
    return r ? std::string("ok") : r.error().message();
}

// A frame's text, "none", or the error.
std::string frame_text(const Result<std::optional<session::Bytes>>& r) {
    // The error is looked at first, then the empty optional. A worker that has no frame is a
    // success and must not read like a failure.
    if (!r) return r.error().message();
    return *r ? text_of(**r) : std::string("none");
}

// gtest's fatal assertions return, which a coroutine may not.
#define CO_ASSERT_TRUE(condition)                              \
    if (!(condition)) {                                        \
        ADD_FAILURE();         \
        co_return;                                             \
    }

session::Command text_command(std::string text) {
    return session::Command(std::in_place_type<session::command::Text>, session::command::Text{std::move(text)});
}
// The tests use this command where a job for the third pipe is needed, and the text command where
// one for the input pipe is needed.
session::Command reboot_command() { return session::Command(std::in_place_type<session::command::Reboot>); }
// The request id is the same every time, so two of these requests differ by their name alone.
// Tests that compare requests need different names.
session::Command file_read(std::string name) {
    session::command::FileRead read;
    read.request_id = "r1";
    read.name = std::move(name);
    return session::Command(std::in_place_type<session::command::FileRead>, std::move(read));
}

// A result that a coroutine spawned on the test's runtime fills in.
template <class T>
using Later = std::shared_ptr<std::optional<T>>;

// Index 0 is the capture pipe, 1 the input pipe and 2 the pipe for commands and files. A test
// calls open first and then drive, and inside it plays both the callers, through start, and the
// worker, through take and give.
class WorkerChannels : public ::testing::Test {
protected:
    // The service keeps one end of each pair, the test's worker the other.
    void open(const ChannelTimes& times) {
        std::array<Fd, 3> service;
        for (std::size_t i = 0; i < 3; ++i) {
            int fds[2];
            // A fatal assertion returns from this function only. The test that called it would go
            // on without channels.
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            service[i] = Fd(fds[0]);
            // The socket object owns the descriptor from here on, so closing or replacing it is
            // how the worker's end goes away. A second call of open replaces all three ends and
            // the channels.
            worker[i] = std::make_unique<Socket>(runtime.io(), asio::local::stream_protocol(), fds[1]);
        }
        channels = Channels::start(runtime.io().get_executor(), std::move(service[0]), std::move(service[1]),
                                   std::move(service[2]), {desktop::Screen{"one", 0, 0, 640, 480}}, times);
    }

    // Runs the test's coroutine (the worker's side and the callers) to its end.
    void drive(asio::awaitable<void> body) {
        // The wrapper turns a coroutine without a result into one that returns a value. It
        // captures nothing and takes the body as a parameter, which the coroutine's frame keeps,
        // so the temporary closure may die early.
        runtime.run([](asio::awaitable<void> b) -> asio::awaitable<bool> {
            co_await std::move(b);
            co_return true;
        }(std::move(body)));
    }

    // Runs an operation beside the test's coroutine, so that the test can answer it as the worker.
    // Awaiting the operation directly would wait for a reply that the same coroutine has yet to
    // give.
    template <class T>
    Later<T> start(asio::awaitable<T> op) {
        // The slot is shared with the spawned coroutine, so it stays valid even if the test's own
        // handle goes first. It is empty until the operation ends.
        auto out = std::make_shared<std::optional<T>>();
        asio::co_spawn(
            runtime.io(), [out, op = std::move(op)]() mutable -> asio::awaitable<void> { out->emplace(co_await std::move(op)); },
            asio::detached);
        return out;
    }

    // Lets everything already posted run first.
    static asio::awaitable<void> yield() {
        // One turn of the queue only: work that those handlers post in their turn may still be
        // waiting afterwards.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
    }
    // Waits (in real time, as long as it takes) until `done` holds.
    static asio::awaitable<void> until(std::function<bool()> done) {
        while (!done()) co_await sleep(2ms);
    }

    // The worker's side: one packet in, one packet out.
    asio::awaitable<Bytes> take(std::size_t pipe) {
        // The same size limit serves all three pipes on the test's side.
        auto packet = co_await read_packet(*worker[pipe], kCaptureReplyLimit);
        EXPECT_TRUE(packet.has_value()) << packet.error().message();
        // After a failed read the test goes on with an empty packet, because the failure is
        // already recorded and a fatal assertion cannot be used in a coroutine.
        co_return packet ? std::move(*packet) : Bytes{};
    }
    // The packet is taken by value so that its bytes live in this coroutine's frame until the
    // write has ended.
    asio::awaitable<void> give(std::size_t pipe, Bytes packet) {
        auto wrote = co_await write_packet(*worker[pipe], packet, kCaptureReplyLimit);
        EXPECT_TRUE(wrote.has_value());
    }
    // A capture request: its number and the request it carries.
    asio::awaitable<std::pair<std::uint32_t, Request>> take_capture() {
        // Only the capture pipe wraps its requests in an envelope with a number. The other two
        // carry the bare request.
        const Bytes packet = co_await take(0);
        const auto opened = open_envelope(packet);
        EXPECT_TRUE(opened.has_value());
        if (!opened) co_return std::pair{0u, Request(request::Release{})};
        auto decoded = decode_request(opened->body);
        EXPECT_TRUE(decoded.has_value());
        co_return std::pair{opened->id, decoded ? std::move(*decoded) : Request(request::Release{})};
    }
    // The serial pipes carry no numbers. A reply belongs to the one request in hand, so the worker
    // must answer in the order it takes them.
    asio::awaitable<Request> take_serial(std::size_t pipe) {
        const Bytes packet = co_await take(pipe);
        auto decoded = decode_request(packet);
        EXPECT_TRUE(decoded.has_value());
        co_return decoded ? std::move(*decoded) : Request(request::Release{});
    }
    asio::awaitable<void> give_capture(std::uint32_t id, const Bytes& reply) { co_await give(0, envelope(id, reply)); }

    // Declared first and so destroyed last: the sockets and channels below use its executor.
    testing::Runtime runtime;
    std::array<std::unique_ptr<Socket>, 3> worker;
    Channels channels;
};

// Short limits for tests that wait for one to pass. An overdue capture is noticed at a sweep, so
// its error comes at the first sweep after 300 ms and not at that very moment. The limit for an
// owed file reply keeps its default.
const ChannelTimes kQuick{.input = 300ms, .commands = 300ms, .capture = 300ms, .sweep = 20ms};
// Long enough that an answer given at once is always in time.
const ChannelTimes kRoomy{.input = 20s, .commands = 20s, .capture = 20s, .sweep = 20ms};

TEST_F(WorkerChannels, CaptureNumbersStartAtOneAndRepliesPairByNumber) {
    open(kRoomy);
    // The closure is a temporary that lives until drive returns, and drive runs the coroutine to
    // its end, so the captured references hold. Keeping the coroutine to run it later would leave
    // them dangling.
    drive([&]() -> asio::awaitable<void> {
        auto first = start(channels.frame(0));
        auto second = start(channels.frame(1));
        // Both requests are taken before either is answered, so two captures are pending at once
        // and the pairing has something to confuse.
        auto [id1, r1] = co_await take_capture();
        auto [id2, r2] = co_await take_capture();
        EXPECT_EQ(id1, 1u);
        EXPECT_EQ(id2, 2u);
        EXPECT_EQ(r1, Request(request::Frame{0}));
        EXPECT_EQ(r2, Request(request::Frame{1}));
        // Answered the other way round; a one-byte 0 is "no frame".
        co_await give_capture(id2, bytes(1, "two"));
        co_await give_capture(id1, bytes(0));
        co_await until([&] { return first->has_value() && second->has_value(); });
        // Pairing by order of arrival would give "two" to the first caller and "none" to the
        // second.
        EXPECT_EQ(frame_text(**first), "none");
        EXPECT_EQ(frame_text(**second), "two");
    }());
}

TEST_F(WorkerChannels, SeventeenthCaptureIsRefusedWhileSixteenWait) {
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        std::vector<Later<Result<std::optional<session::Bytes>>>> waiting;
        for (int i = 0; i < 16; ++i) waiting.push_back(start(channels.frame(0)));
        std::vector<std::uint32_t> ids;
        // Reading all sixteen requests off the pipe makes sure that they are pending before the
        // next capture is asked for.
        for (int i = 0; i < 16; ++i) {
            auto [id, r] = co_await take_capture();
            ids.push_back(id);
        }
        // Awaited directly, without a worker's answer: the refusal has to come from the channel
        // itself.
        auto refused = co_await channels.frame(0);
        EXPECT_EQ(message(refused), "Too many captures at once");
        // Each reply carries its own number as text, so the check below can tell whether a caller
        // got the answer meant for it.
        for (const std::uint32_t id : ids) co_await give_capture(id, bytes(1, std::to_string(id)));
        co_await until([&] { return std::ranges::all_of(waiting, [](auto& w) { return w->has_value(); }); });
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(frame_text(**waiting[i]), std::to_string(ids[i]));
        }
        // The channel went on.
        auto next = start(channels.frame(0));
        auto [id, r] = co_await take_capture();
        // Sixteen captures took the numbers 1 to 16, so 17 here shows that the refused one used up
        // none.
        EXPECT_EQ(id, 17u);
        co_await give_capture(id, bytes(0));
        co_await until([&] { return next->has_value(); });
        EXPECT_EQ(message(**next), "ok");
    }());
}

TEST_F(WorkerChannels, AReplyForANumberNotPendingStopsAllThreeChannels) {
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        // Five answered captures use up the numbers 1 to 5, so 5 is a number that was given out
        // but is no longer pending.
        for (int i = 0; i < 5; ++i) {
            auto done = start(channels.frame(0));
            auto [id, r] = co_await take_capture();
            co_await give_capture(id, bytes(0));
            co_await until([&] { return done->has_value(); });
        }
        auto six = start(channels.frame(0));
        auto seven = start(channels.frame(0));
        auto file = start(channels.file(file_read("a.txt")));
        auto [id6, r6] = co_await take_capture();
        auto [id7, r7] = co_await take_capture();
        EXPECT_EQ(id6, 6u);
        EXPECT_EQ(id7, 7u);
        // Taking the file request off its pipe makes sure that the job is in hand when the
        // channels stop, and not still on its way.
        [[maybe_unused]] auto skipped1 = co_await take_serial(2);
        // After this the channel cannot tell which caller a reply belongs to, so it fails all
        // pending captures instead of passing on a wrong picture.
        co_await give_capture(5, bytes(0));
        co_await until([&] { return six->has_value() && seven->has_value() && file->has_value(); });
        EXPECT_EQ(message(**six), "Unexpected capture reply");
        EXPECT_EQ(message(**seven), "Unexpected capture reply");
        EXPECT_TRUE(channels.cancel.is_cancelled());
        // Callers on the capture channel hear the cause. Jobs on the other channels hear only that
        // they were stopped.
        EXPECT_EQ(message(**file), "Desktop channel stopped");
        {
            auto answered = co_await channels.frame(0);
            EXPECT_EQ(message(answered), "Desktop channel unavailable");
        }
        // The input channel ends at its own turn after the token is cancelled. Asking before it
        // has closed could bring the text for a stopped channel instead of the one for an
        // unavailable channel.
        co_await until([&] { return channels.input_channel.is_closed(); });
        {
            auto answered = co_await channels.release();
            EXPECT_EQ(message(answered), "Desktop channel unavailable");
        }
    }());
}

TEST_F(WorkerChannels, BadCaptureReplyBodiesStopTheChannel) {
    // Each body stops the channels for good, so each needs a fresh set.
    for (const Bytes& body : {Bytes{0xC7, 1, 0, 0, 0}, Bytes{0xC8, 1, 0, 0, 0, 1}}) {
        open(kRoomy);
        drive([&]() -> asio::awaitable<void> {
            auto pending = start(channels.frame(0));
            [[maybe_unused]] auto skipped2 = co_await take_capture();
            // Sent as it stands, without give_capture, because that would put a proper envelope
            // around it.
            co_await give(0, body);
            co_await until([&] { return pending->has_value(); });
            // The body's size, 5 or 6, tells in a failure message which of the two it was.
            EXPECT_EQ(message(**pending), "Invalid capture reply") << body.size();
            EXPECT_TRUE(channels.cancel.is_cancelled());
        }());
    }
}

TEST_F(WorkerChannels, AnUnansweredCaptureTimesOutEveryPendingOneAtTheSweep) {
    open(kQuick);
    drive([&]() -> asio::awaitable<void> {
        auto first = start(channels.frame(0));
        auto second = start(channels.capture(0, {}));
        // The number is kept for the late reply below.
        auto [id1, r1] = co_await take_capture();
        [[maybe_unused]] auto skipped3 = co_await take_capture();
        co_await until([&] { return first->has_value() && second->has_value(); });
        // Neither was answered, and both callers get the time limit's text, not the general one
        // for a stopped channel.
        EXPECT_EQ(message(**first), "Desktop response timed out");
        EXPECT_EQ(message(**second), "Desktop response timed out");
        EXPECT_TRUE(channels.cancel.is_cancelled());
        // A reply that comes after the limit reaches nobody (the service has closed its end),
        // and the channel takes nothing more.
        const Bytes late = envelope(id1, bytes(0));
        // The result is left unchecked, since the other end is closed and the write may fail.
        [[maybe_unused]] auto refused = co_await write_packet(*worker[0], late, kCaptureReplyLimit);
        {
            auto answered = co_await channels.frame(0);
            EXPECT_EQ(message(answered), "Desktop channel unavailable");
        }
    }());
}

TEST_F(WorkerChannels, CaptureErrorRepliesGoToTheirCallerAndTheChannelGoesOn) {
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        auto failed = start(channels.frame(0));
        auto [id, r] = co_await take_capture();
        // An error packet with no text behind its kind. The caller still gets the prefix, with
        // nothing after it.
        co_await give_capture(id, bytes(3));
        co_await until([&] { return failed->has_value(); });
        EXPECT_EQ(message(**failed), "Desktop worker: ");
        auto next = start(channels.frame(0));
        auto [id2, r2] = co_await take_capture();
        co_await give_capture(id2, bytes(1, "x"));
        co_await until([&] { return next->has_value(); });
        EXPECT_EQ(message(**next), "ok");
        // An error the worker reports is an answer like any other. Only a broken exchange cancels
        // the shared token.
        EXPECT_FALSE(channels.cancel.is_cancelled());
    }());
}

TEST(CaptureTable, NumbersWrapAndAReusedNumberReplacesTheOlderSlot) {
    // The argument is the last number given out, so the first one after 0xFFFFFFFE is 0xFFFFFFFF,
    // and then the 32-bit counter wraps to 0.
    CaptureTable table(0xFFFFFFFEu);
    EXPECT_EQ(table.next_id(), 0xFFFFFFFFu);
    EXPECT_EQ(table.next_id(), 0u);
    EXPECT_EQ(table.next_id(), 1u);
    auto [older, older_answer] = async::channel<Reply>(1);
    auto [newer, newer_answer] = async::channel<Reply>(1);
    const auto at = std::chrono::steady_clock::now();
    table.add(1, std::move(older), at);
    // The same number again: the new slot takes the older one's place, and the table still counts
    // one.
    table.add(1, std::move(newer), at);
    EXPECT_EQ(table.size(), 1u);
    // The older caller's slot is gone unanswered: it hears "Desktop channel stopped".
    EXPECT_TRUE(older_answer.finished());
    auto slot = table.take(1);
    ASSERT_TRUE(slot.has_value());
    // The channel has room for one value and nothing was sent on it yet, so the offer is taken
    // without waiting.
    EXPECT_EQ(slot->try_send(Bytes{0}), async::Offer::queued);
    EXPECT_TRUE(newer_answer.try_receive().has_value());
    // Taking a slot removes it, so a second reply with the same number finds nothing pending.
    EXPECT_FALSE(table.take(1).has_value());
}

// The time is passed in, so the limit can be tested to the millisecond without waiting.
TEST(CaptureTable, OverdueAtTheLimit) {
    CaptureTable table;
    const auto at = std::chrono::steady_clock::now();
    auto [slot, answer] = async::channel<Reply>(1);
    table.add(table.next_id(), std::move(slot), at);
    // The limit itself already counts as overdue: 9999 ms is still in time and 10 s is not.
    EXPECT_FALSE(table.overdue(at + 9999ms, 10s));
    EXPECT_TRUE(table.overdue(at + 10s, 10s));
    // Answers each waiting caller with the text and empties the table, so no slot can be answered
    // twice.
    table.fail_all("Desktop response timed out");
    auto got = answer.try_receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(message(*got), "Desktop response timed out");
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(WorkerChannels, AFileReplyPastItsLimitIsOwedAndRefusesJobsUntilItCame) {
    open(kQuick);
    drive([&]() -> asio::awaitable<void> {
        auto slow = start(channels.file(file_read("slow.bin")));
        // The request is taken but not answered, so after the 300 ms limit its reply is still
        // owed.
        const Request slow_request = co_await take_serial(2);
        co_await until([&] { return slow->has_value(); });
        EXPECT_EQ(message(**slow), "The remote computer did not finish this file operation in time");
        {
            // Refused without crossing the pipe. Serial replies have no number, so the late reply
            // would otherwise be taken for the answer to this job.
            auto answered = co_await channels.file(file_read("next.bin"));
            EXPECT_EQ(message(answered),
                  "The previous file operation is still running on the remote computer; try again shortly");
        }
        // Unlike a late input or capture reply, a late file reply leaves the other channels
        // running at first.
        EXPECT_FALSE(channels.cancel.is_cancelled());
        // The late reply is taken and discarded; then jobs run again.
        co_await give(2, bytes(2, "\"late\""));
        // The test cannot see the moment the channel discards the late reply, so it keeps asking.
        // A job is either refused, and then tried again after 2 ms, or its request shows up on the
        // worker's end.
        for (;;) {
            auto again = start(channels.file(file_read("after.bin")));
            // Waiting for the result alone would hang once a job is accepted, since that job needs
            // the worker's answer below.
            co_await until([&] { return again->has_value() || worker[2]->available() > 0; });
            if (again->has_value()) {
                EXPECT_EQ(message(**again),
                          "The previous file operation is still running on the remote computer; try again shortly");
                co_await sleep(2ms);
                continue;
            }
            const Request sent = co_await take_serial(2);
            EXPECT_EQ(sent, Request(request::File{file_read("after.bin")}));
            // The two requests differ by file name, so this is the new job and not the old one
            // sent again.
            EXPECT_NE(sent, slow_request);
            co_await give(2, bytes(2, "{\"ok\":true}"));
            co_await until([&] { return again->has_value(); });
            CO_ASSERT_TRUE(**again);
            EXPECT_EQ(json::to_text((**again)->answer), "{\"ok\":true}");
            // A plain value reply has no raw bytes with it, which differs from having an empty run
            // of bytes.
            EXPECT_FALSE((**again)->data.has_value());
            break;
        }
    }());
}

// A worker stuck in one file operation would refuse every later file job for the rest of its
// life: a reply still owed after the second limit stops all three channels, so that the
// session's workers are renewed.
TEST_F(WorkerChannels, AFileReplyThatNeverComesStopsAllThreeChannels) {
    // The caller gives up after 300 ms and the channels after about 300 ms more. Input and capture
    // have 20 s, so neither of their limits can be what stops the channels.
    open(ChannelTimes{.input = 20s, .commands = 300ms, .owed_file_reply = 300ms, .capture = 20s, .sweep = 20ms});
    drive([&]() -> asio::awaitable<void> {
        auto stuck = start(channels.file(file_read("stuck.bin")));
        [[maybe_unused]] const Request never_answered = co_await take_serial(2);
        co_await until([&] { return stuck->has_value(); });
        EXPECT_EQ(message(**stuck), "The remote computer did not finish this file operation in time");
        // A capture that nobody answers, kept waiting to show that the stop reaches a channel with
        // no fault of its own.
        auto capture = start(channels.frame(0));
        [[maybe_unused]] auto capture_taken = co_await take_capture();
        {
            auto refused = co_await channels.file(file_read("next.bin"));
            // Refused at once while the reply is owed, or unavailable once the channels stopped.
            EXPECT_TRUE(message(refused) == std::string(kFileStillRunning) ||
                        message(refused) == std::string(kChannelUnavailable))
                << message(refused);
        }
        co_await until([&] { return channels.cancel.is_cancelled() && capture->has_value(); });
        EXPECT_EQ(message(**capture), "Desktop channel stopped");
        {
            auto after = co_await channels.file(file_read("after.bin"));
            // By now the token is cancelled, so the refusal for a job still running has given way
            // to the one for a lost channel.
            EXPECT_EQ(message(after), "Desktop channel unavailable");
            // The input channel stops at its next turn: the call finds it stopping or stopped.
            auto input = co_await channels.release();
            EXPECT_TRUE(message(input) == std::string(kChannelStopped) ||
                        message(input) == std::string(kChannelUnavailable))
                << message(input);
        }
    }());
}

TEST_F(WorkerChannels, AnInputReplyPastItsLimitStopsAllThreeChannels) {
    // Only the input limit is short, so the stop can come from nowhere else.
    open(ChannelTimes{.input = 300ms, .commands = 20s, .capture = 20s, .sweep = 20ms});
    drive([&]() -> asio::awaitable<void> {
        auto capture = start(channels.frame(0));
        auto file = start(channels.file(file_read("a")));
        // Both requests are taken and left unanswered, so each channel has a job in hand when the
        // input limit passes.
        [[maybe_unused]] auto skipped4 = co_await take_capture();
        [[maybe_unused]] auto skipped5 = co_await take_serial(2);
        auto release = start(channels.release());
        {
            auto taken = co_await take_serial(1);
            EXPECT_EQ(taken, Request(request::Release{}));
        }
        co_await until([&] { return release->has_value() && capture->has_value() && file->has_value(); });
        EXPECT_EQ(message(**release), "Desktop response timed out");
        EXPECT_TRUE(channels.cancel.is_cancelled());
        EXPECT_EQ(message(**capture), "Desktop channel stopped");
        EXPECT_EQ(message(**file), "Desktop channel stopped");
        {
            // Text goes over the input channel, so this shows that the channel whose limit passed
            // takes no further jobs.
            auto answered = co_await channels.command(text_command("a"), 0);
            EXPECT_EQ(message(answered), "Desktop channel unavailable");
        }
    }());
}

TEST_F(WorkerChannels, AWorkerErrorReachesItsCallerAndTheChannelGoesOn) {
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        auto failed = start(channels.command(reboot_command(), 0));
        {
            auto taken = co_await take_serial(2);
            EXPECT_EQ(taken, Request(request::Command{reboot_command(), 0}));
        }
        // Kind 3 carries the worker's own error text, which reaches the caller behind the fixed
        // prefix.
        co_await give(2, bytes(3, "Access is denied."));
        co_await until([&] { return failed->has_value(); });
        EXPECT_EQ(message(**failed), "Desktop worker: Access is denied.");
        auto next = start(channels.command(reboot_command(), 0));
        [[maybe_unused]] auto skipped6 = co_await take_serial(2);
        co_await give(2, bytes(2, "{\"done\":1}"));
        co_await until([&] { return next->has_value(); });
        CO_ASSERT_TRUE(**next);
        // The three stars pass through the shared pointer, the optional and the result, so the
        // line above has to check the result first.
        EXPECT_EQ(json::to_text(***next), "{\"done\":1}");
        EXPECT_FALSE(channels.cancel.is_cancelled());
    }());
}

TEST_F(WorkerChannels, InputCommandsTravelOnTheInputPipeWithTheirScreen) {
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        // A screen other than 0, so that a lost or replaced screen number shows in the comparison.
        auto typed = start(channels.command(text_command("hello"), 3));
        {
            auto taken = co_await take_serial(1);
            EXPECT_EQ(taken, Request(request::Command{text_command("hello"), 3}));
        }
        co_await give(1, bytes(2, "null"));
        co_await until([&] { return typed->has_value(); });
        EXPECT_EQ(message(**typed), "ok");
    }());
}

TEST_F(WorkerChannels, APacketNobodyAskedForIsDroppedNotPairedWithTheNextJob) {
    // The test runs once for each serial pipe, with new channels for each.
    for (const std::size_t pipe : {1u, 2u}) {
        open(kRoomy);
        drive([&]() -> asio::awaitable<void> {
            // A well-formed reply that no job asked for. Taken as an answer, it would put every
            // later reply on this pipe one job behind.
            co_await give(pipe, bytes(2, "\"stray\""));
            // The channel is idle: it reads the stray packet now.
            co_await sleep(100ms);
            // The command decides the pipe: text goes to the input pipe and a reboot to the other
            // one.
            const session::Command command = pipe == 1 ? text_command("t") : reboot_command();
            auto asked = start(channels.command(command, 0));
            {
                auto taken = co_await take_serial(pipe);
                EXPECT_EQ(taken, Request(request::Command{command, 0}));
            }
            co_await give(pipe, bytes(2, "\"mine\""));
            co_await until([&] { return asked->has_value(); });
            CO_ASSERT_TRUE(**asked);
            EXPECT_EQ(json::to_text(***asked), "\"mine\"") << pipe;
        }());
    }
}

TEST_F(WorkerChannels, ABrokenInputPipeStopsEverythingABrokenFilePipeOnlyItself) {
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        auto file = start(channels.file(file_read("a")));
        [[maybe_unused]] auto skipped7 = co_await take_serial(2);
        // Closing the worker's end while the job waits for its reply makes the service's read meet
        // the end of the stream.
        worker[2]->close();
        co_await until([&] { return file->has_value(); });
        EXPECT_EQ(message(**file), "End of file");
        EXPECT_FALSE(channels.cancel.is_cancelled());
        // The job's error can arrive before the channel has finished closing, and the next call
        // needs it closed to get the expected text.
        co_await until([&] { return channels.commands_channel.is_closed(); });
        {
            auto answered = co_await channels.file(file_read("b"));
            EXPECT_EQ(message(answered), "Desktop channel unavailable");
        }
        // Capture and input go on.
        auto frame = start(channels.frame(0));
        auto [id, r] = co_await take_capture();
        co_await give_capture(id, bytes(0));
        co_await until([&] { return frame->has_value(); });
        EXPECT_EQ(message(**frame), "ok");

        auto release = start(channels.release());
        [[maybe_unused]] auto skipped8 = co_await take_serial(1);
        // The same break on the input pipe, this time with the token cancelled as a result.
        worker[1]->close();
        co_await until([&] { return release->has_value(); });
        EXPECT_EQ(message(**release), "End of file");
        EXPECT_TRUE(channels.cancel.is_cancelled());
    }());
}

TEST_F(WorkerChannels, ACaptureRequestThePipeRefusesIsTheChannelsLossNotATimeout) {
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        // The worker takes nothing more (as when it was killed, before its end is read): the
        // request's write fails at once, long before the time a reply is owed.
        CO_ASSERT_TRUE(::shutdown(worker[0]->native_handle(), SHUT_RD) == 0);
        // The capture limit is 20 s here. An answer with the channel's text and not the time
        // limit's shows that the failed write was noticed.
        auto frame = co_await channels.frame(0);
        EXPECT_EQ(message(frame), "Desktop channel closed");
        EXPECT_TRUE(channels.cancel.is_cancelled());
    }());
}

TEST_F(WorkerChannels, AnIdleInputPipeThatBrokeFailsTheNextJobAndStopsEverything) {
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        worker[1]->close();
        co_await sleep(50ms);
        // Noticed only with the next job: the write's error, or the read's kept from before.
        EXPECT_FALSE(channels.cancel.is_cancelled());
        auto release = co_await channels.release();
        // The text depends on which side of the exchange meets the closed socket first, so either
        // one is accepted.
        const std::string got = message(release);
        EXPECT_TRUE(got == "End of file" || got == "Broken pipe") << got;
        EXPECT_TRUE(channels.cancel.is_cancelled());
    }());
}

TEST_F(WorkerChannels, FiveJobsWaitOnASerialChannelTheSixthIsRefused) {
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        std::vector<Later<Result<json::Value>>> jobs;
        jobs.push_back(start(channels.command(reboot_command(), 0)));
        // Once its request is on the pipe, the first job is in hand and no longer takes up a place
        // in the queue. The next four then fill the queue.
        [[maybe_unused]] auto skipped9 = co_await take_serial(2);
        for (int i = 0; i < 4; ++i) jobs.push_back(start(channels.command(reboot_command(), 0)));
        // The four jobs were only spawned so far. This turn lets them reach the queue before the
        // sixth asks.
        co_await yield();
        {
            auto answered = co_await channels.command(reboot_command(), 0);
            EXPECT_EQ(message(answered), "Desktop channel unavailable");
        }
        for (int i = 0; i < 5; ++i) {
            // The request of job 0 was taken above. Each later one crosses the pipe only after the
            // reply before it, so it is taken here.
            if (i > 0) {
                [[maybe_unused]] auto skipped = co_await take_serial(2);
            }
            co_await give(2, bytes(2, std::to_string(i)));
        }
        co_await until([&] { return std::ranges::all_of(jobs, [](auto& j) { return j->has_value(); }); });
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            CO_ASSERT_TRUE(**jobs[i]);
            // Job i gets the number i, so the queue kept the order in which the jobs were asked.
            EXPECT_EQ(json::to_text(***jobs[i]), std::to_string(i));
        }
    }());
}

TEST_F(WorkerChannels, CancellingTheTokenStopsEveryJobInHand) {
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        auto capture = start(channels.frame(0));
        auto release = start(channels.release());
        auto file = start(channels.file(file_read("a")));
        // All three requests are off their pipes before the token is cancelled, so the stop meets
        // jobs that wait for a reply.
        [[maybe_unused]] auto skipped10 = co_await take_capture();
        [[maybe_unused]] auto skipped11 = co_await take_serial(1);
        [[maybe_unused]] auto skipped12 = co_await take_serial(2);
        channels.cancel.cancel();
        co_await until([&] { return capture->has_value() && release->has_value() && file->has_value(); });
        EXPECT_EQ(message(**capture), "Desktop channel stopped");
        EXPECT_EQ(message(**release), "Desktop channel stopped");
        EXPECT_EQ(message(**file), "Desktop channel stopped");
    }());
}

// The head of a capture reply with `frames`, then `body`.
Bytes capture_reply_of(std::string_view head, std::string_view body) {
    const Bytes h(head.begin(), head.end()), b(body.begin(), body.end());
    return binary_packet(static_cast<std::uint8_t>(ReplyKind::Capture), h, b);
}

std::string cursor_head(std::uint32_t side, std::uint32_t hx, std::uint32_t hy) {
    // Four bytes for each pixel: a side of 96 gives 96 * 96 * 4 = 36864 bytes before the base64
    // encoding. The size always fits the stated width and height, so only the hotspot can be
    // wrong.
    const std::string rgba = base64::encode(Bytes(std::size_t{side} * side * 4, 0x7F));
    return "{\"frames\":[],\"cursor\":{\"position\":{\"x\":0,\"y\":0,\"visible\":true,\"shape\":\"k\"},\"shape\":{\"width\":" + std::to_string(side) +
           ",\"height\":" + std::to_string(side) + ",\"hotspot\":[" + std::to_string(hx) + "," + std::to_string(hy) +
           "],\"rgba\":\"" + rgba + "\"}},\"screens\":null,\"info\":null}";
}

TEST_F(WorkerChannels, CaptureRepliesAreCheckedToTheirLastByte) {
    struct Row {
        Bytes reply;
        std::string expected;
    };
    // The head gives the length of each frame, 1 + 2 + 3 + 4 = 10 bytes in all. The rows send 10,
    // 11 and 9 bytes of body: an exact fit, one too many and one too few.
    const std::string four = "{\"frames\":[1,2,3,4],\"cursor\":null,\"screens\":null,\"info\":null}";
    const std::vector<Row> rows = {
        {capture_reply_of(four, "abbcccdddd"), "ok"},
        {capture_reply_of(four, "abbcccddddX"), "Trailing capture data"},
        {capture_reply_of(four, "abbcccddd"), "Invalid capture frame"},
        {capture_reply_of(cursor_head(96, 95, 95), ""), "ok"},
        {capture_reply_of(cursor_head(96, 96, 0), ""), "Invalid cursor shape"},
        {capture_reply_of(cursor_head(96, 0, 96), ""), "Invalid cursor shape"},
        {bytes(1, "frame"), "Invalid capture reply"},
    };
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        // The rows share one channel. A reply with a bad body fails its caller alone, because its
        // envelope was right.
        for (const Row& row : rows) {
            auto got = start(channels.capture(0, {}));
            auto [id, r] = co_await take_capture();
            co_await give_capture(id, row.reply);
            co_await until([&] { return got->has_value(); });
            // A hotspot has to lie inside the shape: with a side of 96, 95 is the last one taken
            // and 96 is refused, for each of the two coordinates.
            EXPECT_EQ(message(**got), row.expected) << row.reply.size();
        }
        EXPECT_FALSE(channels.cancel.is_cancelled());
    }());
}

TEST_F(WorkerChannels, ReleaseIsAcknowledgedOnlyByExactlyNull) {
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        // The text with a space behind it is also JSON for null, so its refusal shows that the
        // bytes themselves are compared. The last row's kind brings a fixed text in place of the
        // one it carries.
        for (const auto& [reply, expected] : std::vector<std::pair<Bytes, std::string>>{
                 {bytes(2, "null"), "ok"},
                 {bytes(2, "null "), "Invalid input release acknowledgement"},
                 {bytes(2, "true"), "Invalid input release acknowledgement"},
                 {bytes(4, "gone"), std::string(capture::kUnavailableText)}}) {
            auto got = start(channels.release());
            [[maybe_unused]] auto skipped13 = co_await take_serial(1);
            co_await give(1, reply);
            co_await until([&] { return got->has_value(); });
            EXPECT_EQ(message(**got), expected);
        }
    }());
}

TEST_F(WorkerChannels, ASoundWaitOver500IsRefusedBeforeAnythingIsSent) {
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        {
            // 500 is the longest wait that is taken, as the request below shows.
            auto answered = co_await channels.audio(true, 501);
            EXPECT_EQ(message(answered), "Invalid audio request");
        }
        auto got = start(channels.audio(true, 500));
        auto [id, sent] = co_await take_capture();
        // The refused request took no number and nothing crossed the pipe before this one.
        EXPECT_EQ(id, 1u);
        EXPECT_EQ(sent, Request(request::Audio{AudioRequest{true, 500}}));
        // The head announces one packet of 2 bytes, which is exactly the length of the sound that
        // follows it.
        const std::string head = "{\"packets\":[2],\"status\":{\"available\":true,\"message\":\"\"}}";
        const Bytes sound(2, 9);
        const Bytes reply = binary_packet(static_cast<std::uint8_t>(ReplyKind::Sound), Bytes(head.begin(), head.end()), sound);
        co_await give_capture(id, reply);
        co_await until([&] { return got->has_value(); });
        CO_ASSERT_TRUE(**got);
        CO_ASSERT_TRUE((**got)->packets.size() == 1u);
        EXPECT_EQ((**got)->packets[0], sound);
    }());
}

TEST_F(WorkerChannels, FileRepliesCarryAValueAndRawBytes) {
    struct Row {
        Bytes reply;
        std::string expected;  // the value's text and the bytes, or the error
    };
    const auto binary = [](std::string_view head, std::string_view body) {
        return binary_packet(static_cast<std::uint8_t>(ReplyKind::FileData), Bytes(head.begin(), head.end()),
                             Bytes(body.begin(), body.end()));
    };
    Bytes overlong = binary("{}", "");
    // The length of the head stands in the four bytes behind the kind. It now says 3 while only
    // the 2 bytes of the empty object follow, so the head would run past the packet's end.
    put_le<std::uint32_t>(overlong.data() + 1, 3);
    // A reply with raw data of length 0 ends in a bare bar, while a plain value ends in "none", so
    // the two cannot be confused. The three-byte packet is too short to hold even the length of
    // its head.
    const std::vector<Row> rows = {
        {binary("{\"n\":2}", "xy"), "{\"n\":2}|xy"},
        {binary("{\"n\":0}", ""), "{\"n\":0}|"},
        {bytes(2, "[1]"), "[1]|none"},
        {overlong, "Invalid binary IPC packet"},
        {Bytes{5, 0, 0}, "Invalid binary IPC packet"},
        {bytes(1, "x"), "Invalid file reply"},
    };
    open(kRoomy);
    drive([&]() -> asio::awaitable<void> {
        for (const Row& row : rows) {
            auto got = start(channels.file(file_read("f")));
            [[maybe_unused]] auto skipped14 = co_await take_serial(2);
            co_await give(2, row.reply);
            co_await until([&] { return got->has_value(); });
            const auto& r = **got;
            // Builds one string from the value and the bytes, or takes the error's text, so that a
            // row compares everything at once.
            const std::string seen =
                r ? json::to_text(r->answer) + "|" + (r->data ? text_of(*r->data) : std::string("none")) : message(r);
            EXPECT_EQ(seen, row.expected);
        }
    }());
}

}  // namespace
}  // namespace velmora::ipc
