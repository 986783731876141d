// The loopback sign-in listener, judged request by request and then for real over raw sockets.

#include "desktop/launch/sign_in_listener.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/fd.hpp"

namespace velmora::desktop::launch {
namespace {

// Sixty-four characters with one capital, B. The login case row changes the last letter to C as
// well, which would pass if the comparison ignored case.
const std::string kLogin = std::string(62, 'a') + "Bc";
// 22 characters and 42 sevens make 64, the length the rows with 63 and 65 characters miss by one.
const std::string kCode = "0123456789abcdefABCDEF" + std::string(42, '7');

// The headers argument must bring its own line ends. With an empty one the result is the request
// line and the blank line, a complete head without a Host.
std::string head(const std::string& request_line, const std::string& headers = "Host: 127.0.0.1:5000\r\n") {
    return request_line + "\r\n" + headers + "\r\n";
}

TEST(SignInCallback, RequestsAreJudgedAsTheRulesSay) {
    const std::string q = "/signin?login=" + kLogin + "&code=" + kCode;
    struct Row {
        std::string bytes;
        bool accepted;
        const char* why;
    };
    // The rows are judged against port 5000 and kLogin, so a Host with 5001 fails on the port
    // alone. The path is compared after dot segments are resolved: /x/%2e%2E/signin becomes
    // /signin and passes, while /signin/ and /Signin stay different paths.
    const std::vector<Row> rows = {
        {head("GET " + q + " HTTP/1.1"), true, "the callback"},
        {head("GET /signin?code=" + kCode + "&login=" + kLogin + " HTTP/1.1"), true, "code before login"},
        {head("GET " + q + " HTTP/1.0"), true, "HTTP/1.0"},
        {head("get " + q + " HTTP/1.1"), false, "a lower-case method"},
        {head("POST " + q + " HTTP/1.1"), false, "POST"},
        {head("GET  " + q + " HTTP/1.1"), false, "a double space"},
        {head("GET " + q + " HTTP/1.1 "), false, "a space after the version"},
        {head("GET " + q + " HTTP/2"), false, "another version"},
        {head("GET " + q + " HTTP/1.1", "HOST: 127.0.0.1:5000\r\n"), true, "a Host name in capitals"},
        {head("GET " + q + " HTTP/1.1", "host:127.0.0.1:5000\r\n"), true, "a Host name in lower case"},
        {head("GET " + q + " HTTP/1.1", "Host:   127.0.0.1:5000  \r\n"), true, "white space around the value"},
        {head("GET " + q + " HTTP/1.1", "Host: localhost:5000\r\n"), false, "localhost"},
        {head("GET " + q + " HTTP/1.1", "Host: 127.0.0.1:5001\r\n"), false, "another port"},
        {head("GET " + q + " HTTP/1.1", ""), false, "no Host"},
        {head("GET " + q + " HTTP/1.1", "Host: 127.0.0.1:5000\r\nHost: 127.0.0.1:5000\r\n"), false, "two Hosts"},
        {head("GET " + q + " HTTP/1.1") + "Host: 127.0.0.1:5000\r\n", false, "a second Host after the blank line"},
        {head("GET /signin/?login=" + kLogin + "&code=" + kCode + " HTTP/1.1"), false, "a trailing /"},
        {head("GET /./signin?login=" + kLogin + "&code=" + kCode + " HTTP/1.1"), true, "a dot segment"},
        {head("GET /x/%2e%2E/signin?login=" + kLogin + "&code=" + kCode + " HTTP/1.1"), true, "an encoded dot-dot"},
        {head("GET /Signin?login=" + kLogin + "&code=" + kCode + " HTTP/1.1"), false, "another path"},
        {head("GET " + q + "#x HTTP/1.1"), false, "a fragment"},
        {head("GET " + q + "&x=1 HTTP/1.1"), false, "a third parameter"},
        {head("GET " + q + "&code=" + kCode + " HTTP/1.1"), false, "a repeated code"},
        {head("GET /signin?login=" + kLogin + " HTTP/1.1"), false, "no code"},
        {head("GET /signin?login=" + std::string(62, 'a') + "BC&code=" + kCode + " HTTP/1.1"), false, "login case"},
        {head("GET /signin?login=" + kLogin + "&code=" + kCode.substr(1) + " HTTP/1.1"), false, "a code of 63"},
        {head("GET /signin?login=" + kLogin + "&code=" + kCode + "0 HTTP/1.1"), false, "a code of 65"},
        {head("GET * HTTP/1.1"), false, "a target that is no path"},
        {head("GET \xFF" + q + " HTTP/1.1"), false, "invalid UTF-8 is replaced, not dropped"},
    };
    for (const Row& row : rows) {
        const auto code = read_callback_request(row.bytes, 5000, kLogin);
        EXPECT_EQ(code.has_value(), row.accepted) << row.why;
        if (code) {
            // The returned value is the code itself, also when it stands before the login in the
            // query.
            EXPECT_EQ(*code, kCode) << row.why;
        }
    }
}

TEST(SignInCallback, RepliesCarryTheirExactLengthAndHeaders) {
    for (bool accepted : {true, false}) {
        const std::string reply = callback_reply(accepted);
        const std::size_t split = reply.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        // The split adds 4 to step over the blank line, so the head compared below includes it and
        // the body starts at its first byte. Because the whole head is compared, an extra, missing
        // or reordered header fails.
        const std::string body = reply.substr(split + 4);
        EXPECT_EQ(reply.substr(0, split + 4),
                  std::string(accepted ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: "
                      "nosniff\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\nConnection: "
                      "close\r\n\r\n");
        EXPECT_TRUE(body.starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"));
        EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos);
    }
    // The middle dot is two bytes, and counted so: 480 characters, 481 bytes.
    const std::string ok = callback_reply(true);
    EXPECT_NE(ok.find("<title>Signed in \xC2\xB7 Velmora</title>"), std::string::npos);
    EXPECT_NE(ok.find("Content-Length: 481\r\n"), std::string::npos) << ok;
}

// What the peer saw: the bytes it got before the listener closed, and whether it did close.
struct Exchange {
    std::string reply;
    // Set on an orderly end of stream and also on a receive error such as a reset. It stays false
    // when the wait runs out with the connection still open.
    bool closed = false;
    // Set when connect fails with ECONNREFUSED, which means nothing listens on the port; another
    // connect failure leaves both flags false.
    bool refused = false;
};

// Plays the browser: connects over loopback, sends the whole request, then collects bytes until
// the listener closes or the wait has passed. A test that expects no answer therefore has to check
// closed as well as the empty reply.
Exchange talk(std::uint16_t port, const std::string& request, std::chrono::seconds wait = std::chrono::seconds(15)) {
    Exchange out;
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        out.refused = errno == ECONNREFUSED;
        return out;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // The listener may close while bytes are still being sent, as with an oversized head.
        // MSG_NOSIGNAL turns the resulting SIGPIPE, which would end the test process, into an
        // ordinary error. A failed send stops the sending but not the reading below, so a reply
        // already on its way is still collected.
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    const auto end = std::chrono::steady_clock::now() + wait;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd.get(), POLLIN, 0};
        // Polls in slices of 100 ms so that the deadline is looked at again even when nothing
        // arrives; recv is called once there is something to read, and does not block past the
        // deadline.
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            out.closed = true;
            break;
        }
        out.reply.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Results as the program would receive them.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SignInLink> links;
    // The returned function keeps a pointer to this object, so Deliveries has to outlive the
    // listener. The tests declare it first, which makes the listener go away before it.
    SignInDelivery sink() {
        return [this](const SignInLink& link) {
            std::lock_guard lock(mutex);
            links.push_back(link);
            changed.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        // The condition is checked before waiting, so a delivery made before this call is not
        // missed. After 15 seconds without n results it returns false.
        return changed.wait_for(lock, std::chrono::seconds(15), [&] { return links.size() >= n; });
    }
};

std::string callback(std::uint16_t port, const std::string& login = kLogin, const std::string& code = kCode) {
    return "GET /signin?login=" + login + "&code=" + code + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n\r\n";
}

TEST(SignInListener, TheFirstAcceptedResultIsDeliveredOnceAndThePortThenRefuses) {
    Deliveries got;
    SignInListener listener;
    auto port = listener.start("https://127.0.0.1:9", kLogin, got.sink());
    ASSERT_TRUE(port) << port.error().message();
    // A wrong request is answered 404 and the listener goes on waiting.
    const Exchange wrong = talk(*port, callback(*port, std::string(64, 'f')));
    EXPECT_TRUE(wrong.closed);
    EXPECT_EQ(wrong.reply, callback_reply(false));
    const Exchange right = talk(*port, callback(*port));
    EXPECT_TRUE(right.closed);
    EXPECT_EQ(right.reply, callback_reply(true));
    // The browser's answer can arrive before the result is handed over, so the test waits here
    // before it looks at the links.
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.links[0], (SignInLink{"https://127.0.0.1:9", kLogin, kCode}));
    // The delivery comes after the port closed.
    EXPECT_TRUE(talk(*port, callback(*port)).refused);
    EXPECT_EQ(got.links.size(), 1u);
}

TEST(SignInListener, ABodyAfterTheHeadDoesNotCountAndStillGetsItsAnswer) {
    Deliveries got;
    SignInListener listener;
    auto port = listener.start("https://s.test", kLogin, got.sink());
    ASSERT_TRUE(port);
    const std::string request = callback(*port);
    // A head that ends exactly at the limit, with a body of its own after it.
    const std::string padded = request.substr(0, request.size() - 2) + "X-Pad: " +
                               std::string(kMaxCallbackHead - request.size() - 9, 'p') + "\r\n\r\n";
    // The padded head drops the final CRLF (2), then adds the header name with its colon and space
    // (7), the filler and two line ends (4). With a request of R bytes that is R - 2 + 7 + (limit
    // - R - 9) + 4, exactly the limit.
    ASSERT_EQ(padded.size(), kMaxCallbackHead);
    // The 5000 bytes lie beyond the limit yet must not count as head. Closing a TCP socket with
    // unread input can reset the connection and lose the reply, so receiving the full answer here
    // shows that the body does not cost the browser its page.
    const Exchange e = talk(*port, padded + std::string(5000, 'b'));
    EXPECT_EQ(e.reply, callback_reply(true));
    EXPECT_TRUE(got.wait_for(1));
}

TEST(SignInListener, OversizedAndUnfinishedHeadsAreClosedWithoutAnAnswer) {
    Deliveries got;
    SignInListener listener;
    auto port = listener.start("https://s.test", kLogin, got.sink());
    ASSERT_TRUE(port);
    const std::string request = callback(*port);
    const std::string oversized = request.substr(0, request.size() - 2) + "X-Pad: " +
                                  std::string(kMaxCallbackHead - request.size() - 8, 'p') + "\r\n\r\n";
    // The same sum with one filler byte more (minus 8 instead of minus 9), so the two tests
    // together pin the limit to the byte.
    ASSERT_EQ(oversized.size(), kMaxCallbackHead + 1);
    const Exchange big = talk(*port, oversized);
    EXPECT_TRUE(big.closed);
    // An oversized head gets no bytes at all, unlike a wrong but complete request, which gets the
    // 404 page.
    EXPECT_EQ(big.reply, "");
    // Lines ending in a bare LF never finish a head: the five-second limit closes it unanswered.
    std::string bare = request;
    // Erasing one character at the position found removes the CR and leaves the LF, and the loop
    // ends when no CRLF is left.
    for (std::size_t at; (at = bare.find("\r\n")) != std::string::npos;) bare.erase(at, 1);
    const auto started = std::chrono::steady_clock::now();
    const Exchange slow = talk(*port, bare, std::chrono::seconds(30));
    EXPECT_TRUE(slow.closed);
    EXPECT_EQ(slow.reply, "");
    // The lower bound, with 100 ms of slack, proves that the time limit closed the connection and
    // not an early refusal of the bare line ends.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
    // The listener still waits.
    EXPECT_EQ(talk(*port, callback(*port)).reply, callback_reply(true));
    EXPECT_TRUE(got.wait_for(1));
}

TEST(SignInListener, ANewListenerClosesThePortOfTheOneBefore) {
    Deliveries got;
    SignInListener listener;
    auto first = listener.start("https://s.test", kLogin, got.sink());
    ASSERT_TRUE(first);
    const std::string second_login = std::string(64, 'd');
    auto second = listener.start("https://s.test", second_login, got.sink());
    ASSERT_TRUE(second);
    // Calling start again on the same object closes the earlier port before it returns; no waiting
    // is needed here.
    EXPECT_TRUE(talk(*first, callback(*first)).refused);
    EXPECT_EQ(talk(*second, callback(*second)).reply, callback_reply(false));  // the first login is not waited for
    EXPECT_EQ(talk(*second, callback(*second, second_login)).reply, callback_reply(true));
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.links.size(), 1u);
    // One result with the second login: the callback for the first login left nothing behind.
    EXPECT_EQ(got.links[0].login, second_login);
}

TEST(SignInListener, AtTheEndOfItsLifeThePortClosesAndNothingIsDelivered) {
    Deliveries got;
    SignInListener listener;
    // The listener's life is cut to 300 ms so the test need not wait out the default.
    auto port = listener.start("https://s.test", kLogin, got.sink(), ListenerTiming{std::chrono::milliseconds(300)});
    ASSERT_TRUE(port);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool refused = false;
    // Tries a bare connect about every 100 ms until it is refused. Sending nothing keeps a
    // connection made while the port is still open from counting as a callback, and talk would
    // stay to wait for the close.
    while (!refused && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(*port);
        refused = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(got.links.empty());
}

}  // namespace
}  // namespace velmora::desktop::launch
