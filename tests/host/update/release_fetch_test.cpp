// The release client's time limits against servers that stall: a limit that passes ends the
// read with the rule's own text, whether the wait in progress would see a cancellation or not,
// over a socket pair and against the development server's stalling release answers.

#include "host/update/release_fetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>

#include "host/update/release_reader.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"

namespace velmora::updates {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;

constexpr std::string_view kLimitPassed = "The release server kept the client waiting";

// A socket whose reads never see a cancellation: what the next inner read of a composed read is
// when the cancellation came in the same turn as the inner completion before it.
class MissesCancellation {
public:
    using executor_type = Socket::executor_type;
    using next_layer_type = Socket;
    explicit MissesCancellation(Socket& socket) : socket_(socket) {}
    executor_type get_executor() { return socket_.get_executor(); }
    Socket& next_layer() { return socket_; }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers,
                                       asio::bind_cancellation_slot(asio::cancellation_slot(), std::forward<Token>(token)));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    Socket& socket_;
};

std::string outcome(const Result<std::vector<std::uint8_t>>& answer) {
    return answer ? "body of " + std::to_string(answer->size()) : answer.error().message();
}

TEST(ReleaseReadLimits, AStalledServerEndsTheReadWithTheLimitsText) {
    struct Row {
        const char* name;
        std::string sent;  // then the server sends nothing more and keeps the connection
        bool per_wait;     // the rule's limit on each wait, or a deadline over the whole answer
    };
    const Row rows[] = {
        {"nothing at all", "", true},
        {"half a header", "HTTP/1.1 200 OK\r\ncontent-le", true},
        {"part of an announced body", "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nabc", true},
        {"part of a chunked body", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab", true},
        {"a deadline over half a header", "HTTP/1.1 200 OK\r\ncontent-le", false},
        {"a deadline over part of a body", "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nabc", false},
    };
    for (const Row& row : rows) {
        testing::Runtime runtime;
        Socket server(runtime.io()), client(runtime.io());
        asio::local::connect_pair(server, client);
        ASSERT_EQ(asio::write(server, asio::buffer(row.sent)), row.sent.size()) << row.name;
        FetchRule rule;
        rule.max_bytes = 1000;
        rule.timed_out = kLimitPassed;
        if (row.per_wait) rule.read_limit = 50ms;
        const Deadline deadline = row.per_wait ? kNoDeadline : std::chrono::steady_clock::now() + 50ms;
        MissesCancellation stream(client);
        // The runtime's own limit only keeps a read that never ends from holding the test.
        auto answer = runtime.run(read_release_answer(stream, rule, deadline), 20s);
        EXPECT_EQ(outcome(answer), kLimitPassed) << row.name;
        // The stream was closed, so nothing waits on it any more.
        EXPECT_FALSE(client.is_open()) << row.name;
    }
}

TEST(ReleaseReadLimits, AnAnswerWithinTheLimitsIsRead) {
    testing::Runtime runtime;
    Socket server(runtime.io()), client(runtime.io());
    asio::local::connect_pair(server, client);
    const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc";
    ASSERT_EQ(asio::write(server, asio::buffer(answer)), answer.size());
    FetchRule rule;
    rule.max_bytes = 1000;
    rule.read_limit = 60s;
    MissesCancellation stream(client);
    auto read = runtime.run(read_release_answer(stream, rule, std::chrono::steady_clock::now() + 60s));
    EXPECT_EQ(outcome(read), "body of 3");
}

TEST(ReleaseFetchLimits, TheDevelopmentServersStallEndsWithTheLimitsText) {
    auto server = testing::start_devserver(testing::with_hooks());
    const std::string path = "/downloads/updates/stalled.json";
    devserver::ReleaseServing stalled;
    stalled.stall = 3s;
    server->releases().publish(path, std::vector<std::uint8_t>(10, 'A'), stalled);
    auto client = release_client();
    ASSERT_TRUE(client) << client.error().chain();
    struct Row {
        const char* name;
        std::chrono::steady_clock::duration limit;
        std::chrono::steady_clock::duration read_limit;
    };
    const Row rows[] = {
        {"the limit on each wait", std::chrono::steady_clock::duration::zero(), 100ms},
        {"the whole fetch's limit", 300ms, std::chrono::steady_clock::duration::zero()},
        {"both", 2s, 100ms},
    };
    for (const Row& row : rows) {
        FetchRule rule;
        rule.max_bytes = 1000;
        rule.limit = row.limit;
        rule.read_limit = row.read_limit;
        rule.timed_out = kLimitPassed;
        auto answer = testing::run_async(fetch_release(*client, server->origin() + path, rule), 20s);
        EXPECT_EQ(outcome(answer), kLimitPassed) << row.name;
    }
}

}  // namespace
}  // namespace velmora::updates
