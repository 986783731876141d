// One exchange at the server on socket pairs (its waits recorded and
// shortened), the server loop over real Unix sockets, and the supervisor with
// a fake serve function on a manual clock.

#include "host/status/server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/little_endian.hpp"
#include "engine/json/json.hpp"
#include "engine/transport/async.hpp"
#include "host/worker/pipes.hpp"
#include "support/async.hpp"
#include "support/process.hpp"
#include "support/recording_log.hpp"

namespace velmora::status {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Every peer is the same requester; sessions are handed out by `session_of_next`.
struct FixedPeers final : PeerIdentifier {
    std::function<std::uint32_t()> session_of_next = [] { return 7u; };
    std::optional<std::string> target_error;
    Result<std::uint32_t> client_session(int) override { return session_of_next(); }
    Result<security::WindowsTarget> client_target(int) override {
        if (target_error) return fail(*target_error);
        return security::WindowsTarget{7, "epoch"};
    }
    Result<Account> client_account(int) override { return Account{"S-1-5-21-1", false}; }
};

struct Context {
    test::TempDir dir;
    os::SessionTableProvider sessions{dir / "sessions"};
    FixedPeers peers;
    std::pair<async::Sender<daemon::LocalRequest>, async::Receiver<daemon::LocalRequest>> queue =
        async::channel<daemon::LocalRequest>(4);
    StatusContext context{std::make_shared<daemon::StatusRecord>(), queue.first, &sessions, &peers};
};

// What the client end of a connection got.
struct Got {
    std::optional<std::string> reply;  // none: the connection ended before a reply length
    bool closed_after = false;         // the server closed after the reply
};

asio::awaitable<Got> read_reply(Socket& socket, bool acknowledge) {
    Got got;
    std::array<std::uint8_t, 4> length{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(length), transport::use_tuple);
    if (ec) co_return got;
    std::string body(get_le<std::uint32_t>(length.data()), '\0');
    auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(body), transport::use_tuple);
    if (ec2) co_return got;
    got.reply = body;
    if (acknowledge) {
        const std::uint8_t zero = 0;
        co_await asio::async_write(socket, asio::buffer(&zero, 1), transport::use_tuple);
    }
    std::uint8_t more = 0;
    auto [ec3, n3] = co_await socket.async_read_some(asio::buffer(&more, 1), transport::use_tuple);
    got.closed_after = ec3 == asio::error::eof;
    co_return got;
}

std::string packet(std::string_view body, std::optional<std::uint32_t> length = std::nullopt) {
    std::string out(4, '\0');
    put_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(out.data()),
                          length ? *length : static_cast<std::uint32_t>(body.size()));
    return out + std::string(body);
}

struct Exchange {
    std::string sent;  // bytes the client writes at once
    bool acknowledge = true;
};

// Serves one connection of a socket pair; the waits are recorded and shortened tenfold.
struct Served {
    Got got;
    std::vector<Steady::duration> waits;
};
Served serve_one(Context& c, const Exchange& e) {
    testing::Runtime runtime;
    Served out;
    StatusTimes times;
    times.wait = [&out](Steady::duration d) {
        out.waits.push_back(d);
        return d / 10;
    };
    auto slots = std::make_shared<SlotTable>();
    out.got = runtime.run([&]() -> asio::awaitable<Got> {
        Socket server(runtime.io()), client(runtime.io());
        asio::local::connect_pair(server, client);
        if (!e.sent.empty()) co_await asio::async_write(client, asio::buffer(e.sent), transport::use_tuple);
        async::CancellationToken service;
        co_return co_await (serve_client(std::move(server), std::move(*acquire_client_slot(slots, 7)), c.context,
                                         service, service.child(), times) &&
                            read_reply(client, e.acknowledge));
    }());
    EXPECT_EQ(slots->count(7), 0u) << "the slot is given back";
    return out;
}

// Runs a coroutine without a result to its end.
void run_to_end(testing::Runtime& runtime, asio::awaitable<void> op) {
    runtime.run([](asio::awaitable<void> o) -> asio::awaitable<bool> {
        co_await std::move(o);
        co_return true;
    }(std::move(op)));
}
void run_to_end(asio::awaitable<void> op) {
    testing::Runtime runtime;
    run_to_end(runtime, std::move(op));
}

bool asked(const Served& s, Steady::duration d) { return std::find(s.waits.begin(), s.waits.end(), d) != s.waits.end(); }

TEST(StatusExchange, AClientThatSendsNothingIsClosedWithoutAReply) {
    Context c;
    const Served s = serve_one(c, {});
    EXPECT_FALSE(s.got.reply);
    EXPECT_EQ(s.waits.front(), Steady::duration(kFirstByteLimit));
    EXPECT_EQ(s.waits.size(), 1u) << "nothing after the first wait";
}

TEST(StatusExchange, APartialBodyTimesOut) {
    Context c;
    const Served s = serve_one(c, {packet("\"stat", 8)});
    ASSERT_TRUE(s.got.reply);
    EXPECT_EQ(*s.got.reply, "{\"error\":\"Host status request timed out\"}");
    EXPECT_TRUE(asked(s, kHandleLimit));
}

TEST(StatusExchange, TheAcknowledgementEndsTheConnectionOrTwoSecondsDo) {
    for (bool acknowledge : {true, false}) {
        Context c;
        const Served s = serve_one(c, {packet("\"status\""), acknowledge});
        ASSERT_TRUE(s.got.reply);
        EXPECT_NE(s.got.reply->find("{\"status\":{"), std::string::npos);
        EXPECT_TRUE(s.got.closed_after);
        EXPECT_TRUE(asked(s, kAcknowledgeLimit));
    }
}

TEST(StatusExchange, BodyLengths) {
    struct Case {
        std::string sent;
        std::string reply_start;
    };
    std::string largest = "\"status\"";
    largest.resize(kPacketLimit, ' ');
    const std::vector<Case> cases = {
        {packet("", 0), "{\"error\":\"IPC packet exceeds its channel limit\"}"},
        {packet("\"status\"", 61025), "{\"error\":\"IPC packet exceeds its channel limit\"}"},
        {packet(largest), "{\"status\":{"},
        {packet("\"chatSend\""), "{\"error\":\"invalid type: unit variant, expected struct variant"},
    };
    for (const Case& k : cases) {
        Context c;
        const Served s = serve_one(c, {k.sent});
        ASSERT_TRUE(s.got.reply);
        EXPECT_EQ(s.got.reply->substr(0, k.reply_start.size()), k.reply_start);
    }
}

TEST(StatusExchange, APeerOutsideTheActiveSessionIsAnsweredUnread) {
    Context c;
    c.peers.target_error = std::string(kInactiveSession);
    const Served s = serve_one(c, {packet("not even JSON")});
    ASSERT_TRUE(s.got.reply);
    EXPECT_EQ(*s.got.reply, "{\"error\":\"Host controls are available only in the active session on this PC\"}");
}

TEST(StatusExchange, AReplyTooLargeEvenWithoutItsChatIsDropped) {
    Context c;
    c.context.status->lock()->problem = std::string(kPacketLimit, 'p');
    const Served s = serve_one(c, {packet("\"status\"")});
    EXPECT_FALSE(s.got.reply) << "the connection ends before a reply length";
}

// --------------------------------------------------------------- the loop

// A client of a real socket: connects, writes `sent`, reads a reply if one comes.
asio::awaitable<Got> client_exchange(const std::filesystem::path& path, std::string sent) {
    Socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.connect(asio::local::stream_protocol::endpoint(path.string()), ec);
    if (ec) co_return Got{};
    co_await asio::async_write(socket, asio::buffer(sent), transport::use_tuple);
    co_return co_await read_reply(socket, true);
}

asio::awaitable<void> pause(Steady::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(transport::use_tuple);
}

// Waits that are recorded and move a manual clock instead of passing.
struct ManualTimes {
    ManualClock clock;
    std::vector<Steady::duration> waits;
    StatusTimes times() {
        StatusTimes t;
        t.clock = &clock;
        t.wait = [this](Steady::duration d) {
            waits.push_back(d);
            clock.advance(d);
            return Steady::duration::zero();
        };
        return t;
    }
};

struct Loop {
    Context c;
    std::filesystem::path path = c.dir / "VelmoraHostStatus";
    async::CancellationToken cancel;
    testing::RecordingLog log;
    ServerSetup setup() {
        ServerSetup s;
        s.socket = path;
        s.log = &log;
        // Requests stay in handling as long as the test needs them to.
        s.times.wait = [](Steady::duration d) { return d == Steady::duration(kHandleLimit) ? Steady::duration(60s) : d; };
        return s;
    }
};

// Connections that hold a request open (their body never comes) until the loop stops.
asio::awaitable<std::vector<std::unique_ptr<Socket>>> hold(const std::filesystem::path& path, std::size_t n) {
    std::vector<std::unique_ptr<Socket>> held;
    for (std::size_t i = 0; i < n; ++i) {
        auto s = std::make_unique<Socket>(co_await asio::this_coro::executor);
        s->connect(asio::local::stream_protocol::endpoint(path.string()));
        co_await asio::async_write(*s, asio::buffer(packet("\"sta", 8)), transport::use_tuple);
        held.push_back(std::move(s));
    }
    co_return held;
}

TEST(StatusServer, AFifthConnectionOfOneSessionIsClosedUnansweredUntilOneEnds) {
    Loop l;
    testing::Runtime runtime;
    run_to_end(runtime, [&]() -> asio::awaitable<void> {
        auto test = [&]() -> asio::awaitable<void> {
            co_await pause(20ms);
            auto held = co_await hold(l.path, 4);
            Got fifth = co_await client_exchange(l.path, packet("\"status\""));
            EXPECT_FALSE(fifth.reply);
            held.front()->close();
            bool served = false;
            for (int i = 0; i < 200 && !served; ++i) {
                Got again = co_await client_exchange(l.path, packet("\"status\""));
                served = again.reply.has_value();
                if (!served) co_await pause(10ms);
            }
            EXPECT_TRUE(served) << "a slot came free";
            l.cancel.cancel();
            for (std::size_t i = 1; i < held.size(); ++i) {
                Got cut = co_await read_reply(*held[i], false);
                EXPECT_FALSE(cut.reply) << "stopping cuts off a client before its reply";
            }
        };
        EXPECT_TRUE(co_await (serve_socket(l.setup(), l.c.context, l.cancel) && test()));
    }());
    EXPECT_FALSE(std::filesystem::exists(l.path)) << "the socket goes with its server";
}

TEST(StatusServer, The49thClientIsClosedUnanswered) {
    Loop l;
    std::uint32_t admitted = 0;
    l.c.peers.session_of_next = [&admitted] { return admitted++ / 4 + 1; };
    testing::Runtime runtime;
    run_to_end(runtime, [&]() -> asio::awaitable<void> {
        auto test = [&]() -> asio::awaitable<void> {
            co_await pause(20ms);
            auto held = co_await hold(l.path, kMaxClients);
            Got last = co_await client_exchange(l.path, packet("\"status\""));
            EXPECT_FALSE(last.reply);
            l.cancel.cancel();
        };
        EXPECT_TRUE(co_await (serve_socket(l.setup(), l.c.context, l.cancel) && test()));
    }());
    EXPECT_EQ(admitted, kMaxClients + 1);
}

TEST(StatusServer, ASecondServerFailsWhileTheFirstServes) {
    Loop l;
    testing::Runtime runtime;
    run_to_end(runtime, [&]() -> asio::awaitable<void> {
        auto test = [&]() -> asio::awaitable<void> {
            co_await pause(20ms);
            async::CancellationToken other;
            Status second = co_await serve_socket(l.setup(), l.c.context, other);
            EXPECT_FALSE(second);
            if (!second) {
                EXPECT_NE(second.error().message().find("Another process already serves"), std::string::npos);
            }
            Got still = co_await client_exchange(l.path, packet("\"status\""));
            EXPECT_TRUE(still.reply) << "the first keeps its clients";
            l.cancel.cancel();
        };
        EXPECT_TRUE(co_await (serve_socket(l.setup(), l.c.context, l.cancel) && test()));
    }());
}

TEST(StatusServer, ASocketLeftByAKilledServerIsTakenOver) {
    Loop l;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, l.path.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        for (;;) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(std::filesystem::exists(l.path));

    testing::Runtime runtime;
    run_to_end(runtime, [&]() -> asio::awaitable<void> {
        auto test = [&]() -> asio::awaitable<void> {
            co_await pause(20ms);
            Got got = co_await client_exchange(l.path, packet("\"status\""));
            EXPECT_TRUE(got.reply);
            l.cancel.cancel();
        };
        EXPECT_TRUE(co_await (serve_socket(l.setup(), l.c.context, l.cancel) && test()));
    }());
    EXPECT_EQ(std::filesystem::status(l.path).type(), std::filesystem::file_type::not_found);
}

// The status pipe's server makes the service's folder 0711 as the worker pipes need it, or sets
// an existing folder so, whoever comes first: another account reaches a socket it knows by name
// and lists none.
TEST(StatusServer, ThePipeFolderIsMade0711OrSetSoWhoeverComesFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's view of the folder needs root";
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "an existing 0755 folder" : "no folder yet");
        Loop l;
        ::chmod(l.c.dir.path().c_str(), 0755);
        const std::filesystem::path folder = l.c.dir / "run-velmora";
        if (existed) {
            std::filesystem::create_directory(folder);
            ::chmod(folder.c_str(), 0755);
        }
        l.path = folder / "VelmoraHostStatus";
        const mode_t umask_was = ::umask(022);  // as under systemd
        const auto mode = [&] {
            struct stat st {};
            ::lstat(folder.c_str(), &st);
            return st.st_mode & 07777;
        };
        testing::Runtime runtime;
        run_to_end(runtime, [&]() -> asio::awaitable<void> {
            auto test = [&]() -> asio::awaitable<void> {
                co_await pause(20ms);
                EXPECT_EQ(mode(), 0711u);
                auto runner = ipc::create_worker_pipe(folder, "VelmoraCommand-0123abcd", "S-1-5-18");
                EXPECT_TRUE(runner) << runner.error().chain();
                EXPECT_EQ(mode(), 0711u);
                const int other = test::run_in_child([&] {
                    if (::setresgid(1, 1, 1) != 0 || ::setresuid(1, 1, 1) != 0) return 2;
                    if (::opendir(folder.c_str()) != nullptr || errno != EACCES) return 3;
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un a{};
                    a.sun_family = AF_UNIX;
                    std::strncpy(a.sun_path, l.path.c_str(), sizeof a.sun_path - 1);
                    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 4;
                });
                EXPECT_EQ(other, 0) << "2: no account change, 3: the folder was listed, 4: no connection";
                l.cancel.cancel();
            };
            EXPECT_TRUE(co_await (serve_socket(l.setup(), l.c.context, l.cancel) && test()));
        }());
        ::umask(umask_was);
    }
}

TEST(StatusServer, FailingInstancesBackOffAndAreLoggedAtThe1st60thAnd120th) {
    Loop l;
    ManualTimes manual;
    std::vector<Steady::duration>& waits = manual.waits;
    ServerSetup setup = l.setup();
    setup.times = manual.times();
    int made = 0;
    setup.make_instance = [&]() -> Status {
        if (++made == 125) l.cancel.cancel();
        return fail("no more instances", Error("the system said no"));
    };
    testing::Runtime runtime;
    EXPECT_TRUE(runtime.run(serve_socket(std::move(setup), l.c.context, l.cancel)));
    ASSERT_GE(waits.size(), 8u);
    const std::vector<Steady::duration> first(waits.begin(), waits.begin() + 8);
    EXPECT_EQ(first, (std::vector<Steady::duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
    ASSERT_EQ(l.log.lines.size(), 3u);
    EXPECT_EQ(l.log.lines[0],
              "Host status pipe: another instance could not be created (no more instances: the system said no); "
              "trying again");
}

TEST(StatusServer, OneSuccessResetsTheSpacing) {
    Loop l;
    ManualTimes manual;
    std::vector<Steady::duration>& waits = manual.waits;
    ServerSetup setup = l.setup();
    setup.times = manual.times();
    int made = 0;
    setup.make_instance = [&]() -> Status {
        ++made;
        if (made == 8) l.cancel.cancel();
        if (made == 3) return {};
        return fail("refused");
    };
    testing::Runtime runtime;
    EXPECT_TRUE(runtime.run(serve_socket(std::move(setup), l.c.context, l.cancel)));
    ASSERT_GE(waits.size(), 4u);
    EXPECT_EQ(std::vector<Steady::duration>(waits.begin(), waits.begin() + 4),
              (std::vector<Steady::duration>{1s, 2s, 1s, 2s}));
    EXPECT_EQ(l.log.lines.size(), 2u) << "a success starts a new run of failures";
}

TEST(StatusServer, AnEmbeddedHostServesTheEmbeddedPipeBesideAnInstalledService) {
    Loop l;
    testing::Runtime runtime;
    run_to_end(runtime, [&]() -> asio::awaitable<void> {
        auto test = [&]() -> asio::awaitable<void> {
            co_await pause(20ms);
            EXPECT_TRUE(embedded_status_pipe());
            EXPECT_TRUE(embedded_status_served());
            Got got = co_await client_exchange(l.c.dir / "VelmoraEmbeddedStatus", packet("\"status\""));
            EXPECT_TRUE(got.reply);
            EXPECT_FALSE(std::filesystem::exists(l.path));
            l.cancel.cancel();
        };
        co_await (serve_embedded(l.c.context, l.cancel, l.log, true, l.c.dir.path()) && test());
    }());
    EXPECT_FALSE(embedded_status_served());
    EXPECT_TRUE(l.log.lines.empty()) << "a cancelled run writes nothing";
}

TEST(StatusServer, AnEmbeddedHostWhosePipeIsTakenSaysSoAndServesNothing) {
    Loop l;
    testing::Runtime runtime;
    run_to_end(runtime, [&]() -> asio::awaitable<void> {
        auto test = [&]() -> asio::awaitable<void> {
            co_await pause(20ms);
            async::CancellationToken never;
            co_await serve_embedded(l.c.context, never, l.log, false, l.c.dir.path());
            EXPECT_FALSE(embedded_status_pipe());
            EXPECT_FALSE(embedded_status_served());
            l.cancel.cancel();
        };
        EXPECT_TRUE(co_await (serve_socket(l.setup(), l.c.context, l.cancel) && test()));
    }());
    ASSERT_EQ(l.log.lines.size(), 1u);
    EXPECT_EQ(l.log.lines[0], "Embedded Host status pipe stopped: Another process already serves " + l.path.string());
}

// --------------------------------------------------------------- supervisor

struct Supervised : ManualTimes {
    testing::RecordingLog log;
    async::CancellationToken cancel;
    int runs = 0;
};

TEST(StatusSupervisor, ShortRunsBackOffUpToAMinute) {
    Supervised s;
    ServeRun serve = [&]() -> asio::awaitable<Status> {
        if (++s.runs == 9) s.cancel.cancel();
        co_return fail("Another process already serves /run/velmora/VelmoraHostStatus");
    };
    run_to_end(supervise(serve, s.log, s.cancel, s.times()));
    EXPECT_EQ(s.waits, (std::vector<Steady::duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
    ASSERT_EQ(s.log.lines.size(), 1u);
    EXPECT_EQ(s.log.lines[0],
              "Host status pipe: Another process already serves /run/velmora/VelmoraHostStatus; serving it again");
}

TEST(StatusSupervisor, NoticesAtThe1st60thAnd120thShortRun) {
    Supervised s;
    ServeRun serve = [&]() -> asio::awaitable<Status> {
        if (++s.runs == 121) s.cancel.cancel();
        co_return Status{};
    };
    run_to_end(supervise(serve, s.log, s.cancel, s.times()));
    ASSERT_EQ(s.log.lines.size(), 3u);
    EXPECT_EQ(s.log.lines[0], "Host status pipe: it stopped; serving it again");
}

TEST(StatusSupervisor, ATenMinuteRunResetsTheCount) {
    Supervised s;
    ServeRun serve = [&]() -> asio::awaitable<Status> {
        ++s.runs;
        if (s.runs == 4) s.clock.advance(600s);
        if (s.runs == 6) s.cancel.cancel();
        co_return fail("gone");
    };
    run_to_end(supervise(serve, s.log, s.cancel, s.times()));
    EXPECT_EQ(s.waits, (std::vector<Steady::duration>{1s, 2s, 4s, 1s, 2s}));
    EXPECT_EQ(s.log.lines.size(), 2u);
}

TEST(StatusSupervisor, AFaultInsideTheServerIsItsReason) {
    Supervised s;
    ServeRun serve = [&]() -> asio::awaitable<Status> {
        if (++s.runs == 2) s.cancel.cancel();
        throw std::runtime_error("the loop broke");
        co_return Status{};
    };
    run_to_end(supervise(serve, s.log, s.cancel, s.times()));
    ASSERT_EQ(s.log.lines.size(), 1u);
    EXPECT_EQ(s.log.lines[0], "Host status pipe: the loop broke; serving it again");
}

TEST(StatusSupervisor, ACancelDuringTheBackOffEndsWithoutAnotherRun) {
    Supervised s;
    StatusTimes times = s.times();
    times.wait = [&](Steady::duration) {
        s.cancel.cancel();
        return Steady::duration(std::chrono::hours(1));
    };
    ServeRun serve = [&]() -> asio::awaitable<Status> {
        ++s.runs;
        co_return fail("gone");
    };
    run_to_end(supervise(serve, s.log, s.cancel, times));
    EXPECT_EQ(s.runs, 1);
}

TEST(StatusSupervisor, StoppingWhileTheServerRunsWritesNoNotice) {
    Supervised s;
    ServeRun serve = [&]() -> asio::awaitable<Status> {
        ++s.runs;
        s.cancel.cancel();
        co_return Status{};
    };
    run_to_end(supervise(serve, s.log, s.cancel, s.times()));
    EXPECT_EQ(s.runs, 1);
    EXPECT_TRUE(s.log.lines.empty());
}

TEST(StatusBackOff, Delays) {
    const std::vector<std::uint32_t> n = {1, 2, 3, 4, 5, 6, 7, 8, 1000};
    const std::vector<std::chrono::seconds> want = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
    for (std::size_t i = 0; i < n.size(); ++i) {
        EXPECT_EQ(retry_delay(n[i]), want[i]) << n[i];
    }
}

}  // namespace
}  // namespace velmora::status
