// The output stream and the control reads against the development server's
// command routes (with scripted answers where the server is to misbehave), and
// the readings of control, launch and gap answers.

#include "host/commands/output_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/async.hpp"
#include "support/devserver.hpp"
#include "tests/host/commands/server_api.hpp"

namespace velmora::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json::Value;

const std::string kId = "11111111-1111-1111-1111-111111111111";
const std::string kPath = "/v1/remote/hosts/host-1/commands/" + kId;

ControlRead answer(std::uint16_t status, Value body = Value()) {
    return std::pair<std::uint16_t, Value>(status, std::move(body));
}
ControlRead no_answer() { return fail(std::string(kControlReadTimedOut)); }

TEST(ControlAnswer, Table) {
    struct Step {
        ControlRead read;
        Verdict verdict;
        std::uint32_t failures;
    };
    const std::vector<Step> steps = {
        {answer(500), Verdict::keep_running, 1},
        {answer(500), Verdict::keep_running, 2},
        {no_answer(), Verdict::keep_running, 3},
        {answer(429), Verdict::keep_running, 4},
        {answer(200, Value("not an object")), Verdict::keep_running, 0},  // a 2xx resets the count
        {answer(500), Verdict::keep_running, 1},
        {answer(403), Verdict::revoked, 1},
        {answer(401), Verdict::revoked, 1},
        {answer(404), Verdict::revoked, 1},
        {answer(410), Verdict::stopped, 1},
        {answer(409), Verdict::stopped, 1},
        {answer(204, Value(json::Object{{"cancel", true}})), Verdict::stopped, 0},
        {answer(200, Value(json::Object{{"cancel", "true"}})), Verdict::keep_running, 0},
        {answer(502), Verdict::keep_running, 1},
        {answer(502), Verdict::keep_running, 2},
        {answer(502), Verdict::keep_running, 3},
        {no_answer(), Verdict::keep_running, 4},
        {answer(503), Verdict::lost_contact, 5},
    };
    std::uint32_t failures = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(control_answer(failures, steps[i].read), steps[i].verdict);
        EXPECT_EQ(failures, steps[i].failures);
    }
}

TEST(LaunchAnswer, Table) {
    std::string long_reason(400, 'r');
    long_reason[3] = '\t';
    const std::string cut = "rrr rrr" + std::string(292, 'r') + "…";
    struct Case {
        const char* name;
        ControlRead read;
        LaunchAnswer expected;
    };
    const Case cases[] = {
        // No answer is a failure of the network, never the server's refusal.
        {"no answer", no_answer(),
         LaunchRefused{"Could not confirm the launch with the server: The control read timed out", kCodeOther}},
        {"a transport error", ControlRead(fail("Connection refused")),
         LaunchRefused{"Could not confirm the launch with the server: Connection refused", kCodeOther}},
        {"410 without a body", answer(410), LaunchCancelled{}},
        {"409", answer(409, Value(json::Object{{"launch", true}})), LaunchCancelled{}},
        {"500", answer(500, Value(json::Object{{"launch", true}})), LaunchRefused{"The server answered HTTP 500"}},
        {"cancel and launch", answer(200, Value(json::Object{{"cancel", true}, {"launch", true}})), LaunchCancelled{}},
        {"launch", answer(200, Value(json::Object{{"cancel", false}, {"launch", true}})), Launch{}},
        {"not an object", answer(200, Value(json::Array{})), LaunchRefused{"The server did not allow the launch"}},
        {"a reason", answer(200, Value(json::Object{{"reason", long_reason}})), LaunchRefused{cut}},
        {"a reason that is no text", answer(200, Value(json::Object{{"reason", 5}})),
         LaunchRefused{"The server did not allow the launch"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(launch_answer(c.read), c.expected);
    }
}

TEST(ServerOutputOffset, Table) {
    const auto of = [](Value message) { return server_output_offset(Value(json::Object{{"message", message}})); };
    EXPECT_EQ(of("Expected byte 4096."), 4096u);
    EXPECT_EQ(of("The next byte +12..."), 12u);
    EXPECT_EQ(of("byte 18446744073709551615"), 18446744073709551615u);
    EXPECT_EQ(of("byte 18446744073709551616"), std::nullopt);
    EXPECT_EQ(of("byte 12 and byte 13"), std::nullopt);
    EXPECT_EQ(of("byte "), std::nullopt);
    EXPECT_EQ(of("byte +"), std::nullopt);
    EXPECT_EQ(of("byte -4"), std::nullopt);
    EXPECT_EQ(of("bytes 4"), std::nullopt);
    EXPECT_EQ(of(5), std::nullopt);
    EXPECT_EQ(server_output_offset(Value("byte 4")), std::nullopt);
}

class OutputStreamTest : public ::testing::Test {
protected:
    OutputStreamTest()
        : server(testing::start_devserver(testing::with_hooks())), api(devserver_host_api(*server)) {
        timings.control_read_timeout = 1500ms;
    }

    // Streams `bytes` as a finished run's output; gives the bytes the server took.
    std::size_t stream(std::vector<std::uint8_t> bytes) {
        output->buffer.bytes = std::move(bytes);
        output->buffer.finished = true;
        const Sleep sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            slept.push_back(d);
            co_return;
        };
        runtime.run([](std::string path, CommandTimings t, daemon::HostApi a, std::shared_ptr<RunOutput> o,
                       Sleep s) -> asio::awaitable<bool> {
            co_await output_stream(std::move(path), t, std::move(a), std::move(o), async::CancellationToken(), s);
            co_return true;
        }(kPath + "/output", timings, api, output, sleep));
        return output->buffer.sent;
    }
    void run_watch(async::CancellationToken token, const Sleep& sleep) {
        runtime.run([](std::string path, CommandTimings t, async::CancellationToken k, daemon::HostApi a,
                       Sleep s) -> asio::awaitable<bool> {
            co_await watch_control(std::move(path), t, std::move(k), std::move(a), std::move(s));
            co_return true;
        }(kPath + "/control", timings, std::move(token), api, sleep));
    }
    void script(std::vector<devserver::ScriptedAnswer> answers) {
        ASSERT_TRUE(server->script_answers("POST", kPath + "/output", std::move(answers)));
    }
    std::vector<std::uint64_t> offsets() {
        std::vector<std::uint64_t> out;
        const auto reports = server->work_reports("tenant-1", "host-1");
        EXPECT_TRUE(reports);
        if (!reports) return out;
        for (const auto& r : *reports)
            if (r.step == "output") out.push_back(*r.body.find("offset")->as_u64());
        return out;
    }
    std::vector<std::uint8_t> received() { return *server->command_output("tenant-1", "host-1", kId); }
    static devserver::ScriptedAnswer with(unsigned status, std::string body) {
        return devserver::ScriptedAnswer{status, std::move(body), {}, {}, {}};
    }

    std::unique_ptr<devserver::DevServer> server;
    testing::Runtime runtime;
    daemon::HostApi api;
    CommandTimings timings;
    std::shared_ptr<RunOutput> output = std::make_shared<RunOutput>();
    std::vector<std::chrono::milliseconds> slept;
};

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
    return b;
}

TEST_F(OutputStreamTest, HundredKibibytesGoAsTwoChunks) {
    const auto bytes = pattern(102400);
    EXPECT_EQ(stream(bytes), 102400u);
    EXPECT_EQ(offsets(), (std::vector<std::uint64_t>{0, 65536}));
    EXPECT_EQ(received(), bytes);
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{1000ms, 1000ms}));
}

TEST_F(OutputStreamTest, TwoMebibytesSendTheFirstInSixteenChunks) {
    const auto bytes = pattern(2 * 1048576);
    EXPECT_EQ(stream(bytes), 1048576u);
    ASSERT_EQ(offsets().size(), 16u);
    EXPECT_EQ(offsets().back(), 15u * 65536u);
    EXPECT_EQ(received(), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 1048576));
}

TEST_F(OutputStreamTest, ChunksNeverSplitACharacter) {
    std::vector<std::uint8_t> bytes = pattern(65535);
    for (std::uint8_t b : std::string("\xE2\x82\xAC")) bytes.push_back(b);  // a euro sign across 65,536
    for (std::uint8_t b : pattern(10)) bytes.push_back(b);
    stream(bytes);
    EXPECT_EQ(offsets(), (std::vector<std::uint64_t>{0, 65535}));
    EXPECT_EQ(received(), bytes);
}

TEST_F(OutputStreamTest, TheServersNextOffsetIsFollowed) {
    script({with(200, R"({"nextOffset":10})")});
    const auto bytes = pattern(100);
    EXPECT_EQ(stream(bytes), 100u);
    // From 10, which this server lacks: its gap answer takes the stream back to 0.
    EXPECT_EQ(offsets(), (std::vector<std::uint64_t>{10, 0}));
    EXPECT_EQ(received(), bytes);
}

TEST_F(OutputStreamTest, AGapWithinTheOutputResends) {
    script({with(409, R"({"error":"command_gap","message":"Expected byte 4096."})")});
    EXPECT_EQ(stream(pattern(8192)), 8192u);
    EXPECT_EQ(offsets(), (std::vector<std::uint64_t>{4096, 0}));
}

TEST_F(OutputStreamTest, AGapBeyondTheOutputEndsTheStream) {
    script({with(409, R"({"error":"command_gap","message":"Expected byte 4096."})")});
    EXPECT_EQ(stream(pattern(2000)), 0u);
    EXPECT_TRUE(offsets().empty());
}

TEST_F(OutputStreamTest, FailedAttemptsWaitThenTheChunkIsOfferedAgain) {
    script({with(500, "{}"), with(500, "{}"), with(500, "{}"), with(500, "{}"), with(500, "{}")});
    EXPECT_EQ(stream(pattern(100)), 100u);
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 5000ms, 10000ms, 1000ms, 1000ms}));
    EXPECT_EQ(offsets(), std::vector<std::uint64_t>{0});
}

TEST_F(OutputStreamTest, TheServerStopsTheStream) {
    for (const unsigned status : {401u, 403u, 404u, 413u}) {
        SCOPED_TRACE(status);
        output = std::make_shared<RunOutput>();
        script({with(status, "{}")});
        EXPECT_EQ(stream(pattern(100)), 0u);
        EXPECT_FALSE(output->buffer.stopped);
    }
    for (const char* body : {R"({"error":"other","message":"byte 0"})", R"({"error":"command_gap","message":"no"})"}) {
        SCOPED_TRACE(body);
        output = std::make_shared<RunOutput>();
        script({with(409, body)});
        EXPECT_EQ(stream(pattern(100)), 0u);
    }
    output = std::make_shared<RunOutput>();
    script({with(200, R"({"truncated":true})")});
    EXPECT_EQ(stream(pattern(70000)), 65536u);
    EXPECT_TRUE(output->buffer.stopped);
    EXPECT_TRUE(offsets().empty());
}

TEST_F(OutputStreamTest, ControlReadsSeeTheTechniciansStop) {
    auto [sender, receiver] = async::channel<ControlRead>(64);
    async::CancellationToken token;
    const Sleep no_pause = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    asio::co_spawn(runtime.io(), control_reads(kPath + "/control", timings, token, api, std::move(sender), no_pause),
                   asio::detached);
    const auto verdicts = runtime.run(
        [](async::Receiver<ControlRead> r, devserver::DevServer* s, async::CancellationToken t,
           std::string id) -> asio::awaitable<std::vector<Verdict>> {
            std::vector<Verdict> seen;
            std::uint32_t failures = 0;
            for (int i = 0; i < 20; ++i) {
                std::optional<ControlRead> read = co_await r.receive();
                if (!read) break;
                seen.push_back(control_answer(failures, *read));
                if (seen.size() == 2) (void)s->cancel_command("tenant-1", "host-1", id);
                if (seen.back() != Verdict::keep_running) break;
            }
            t.cancel();
            co_return seen;
        }(std::move(receiver), server.get(), token, kId));
    ASSERT_GE(verdicts.size(), 3u);
    EXPECT_EQ(verdicts[0], Verdict::keep_running);
    EXPECT_EQ(verdicts.back(), Verdict::stopped);
}

TEST_F(OutputStreamTest, TheToolWatchStopsAtTheServersWord) {
    const Sleep no_pause = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    const auto watch = [&](std::vector<devserver::ScriptedAnswer> answers, bool cancel_on_server) {
        EXPECT_TRUE(server->script_answers("GET", kPath + "/control", std::move(answers)));
        if (cancel_on_server) {
            EXPECT_TRUE(server->cancel_command("tenant-1", "host-1", kId));
        }
        async::CancellationToken token;
        run_watch(token, no_pause);
        return token.is_cancelled();
    };
    // Failed reads are read again: the go-ahead answers in between change nothing either.
    EXPECT_TRUE(watch({with(503, "{}"), with(429, "{}"), with(200, R"({"launch":true})"), with(404, "{}")}, false));
    EXPECT_TRUE(watch({with(200, R"({"launch":false,"reason":"Revoked"})")}, false));
    EXPECT_TRUE(watch({with(500, "{}")}, true));  // then the route's own answer, cancel
    // A cancelled token ends the watch without a read.
    async::CancellationToken cancelled;
    cancelled.cancel();
    run_watch(cancelled, no_pause);
}

}  // namespace
}  // namespace velmora::commands
