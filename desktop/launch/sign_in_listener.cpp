/*
 * Waits on a loopback port for the browser to return from a sign-in and delivers the resulting
 * link once. Starting opens the socket and a thread that polls for a stop signal, a finished
 * result and new connections. Each connection is served on a thread of its own, which checks the
 * request, stores a valid link in a shared, mutex-guarded channel and wakes the poll through an
 * eventfd. The first link ends the wait; so do the time limit and a stop. A new start replaces the
 * earlier wait, and destruction stops the current one.
 */
#include "desktop/launch/sign_in_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "desktop/launch/url_parts.hpp"
#include "engine/core/fd.hpp"
#include "engine/core/thread.hpp"
#include "engine/core/utf8.hpp"

namespace velmora::desktop::launch {
namespace {

using Clock = std::chrono::steady_clock;

// The bytes \xC2\xB7 are a middle dot in UTF-8. The space after them matters, because a
// hexadecimal escape runs on for as long as hexadecimal digits follow.
constexpr std::string_view kSignedInPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>Signed in \xC2\xB7 Velmora</title><style>"
    "body{font-family:system-ui,sans-serif;max-width:32rem;margin:15vh auto;padding:0 16px;color:#1d2433;"
    "background:#fff}@media (prefers-color-scheme: dark){body{color:#e8ecf3;background:#12161f}}</style></head>"
    "<body><h1>You're signed in</h1><p>Go back to the Velmora Viewer. You can close this tab.</p></body></html>";
constexpr std::string_view kNotWaitingPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velmora</title></head><body><p>This "
    "sign-in is not the one the Velmora Viewer is waiting for. Start again in the Viewer.</p></body></html>";

// Folds A to Z only and does not depend on the locale, which suits header names.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Gives at least one piece, even for empty text, so the caller may use the first without a check.
// Two separators in a row give an empty piece between them.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t at = text.find(separator);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + separator.size());
    }
}

// Milliseconds left until `deadline`, for poll(); 0 when it has passed.
int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast drops the fraction, so one is added to keep poll() from waking early: 5.7 ms left
    // gives 6. The cap keeps a long wait within int.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// True means that poll() reported something, which can also be an error or a hang-up; the recv or
// send that follows finds out which. After an interruption the time left is worked out anew, so
// signals cannot stretch the wait.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    while (true) {
        const int ms = left_ms(deadline);
        if (ms == 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

}  // namespace

// Where connections leave the accepted result; the listener takes at most one.
struct Channel {
    // Guards the link and the closed flag, which the connection threads and the listener's thread
    // both use.
    std::mutex mutex;
    std::optional<SignInLink> link;
    // Set once, when the listener's thread stops waiting; a request that finishes later then
    // stores nothing.
    bool closed = false;
    Fd ready;  // an eventfd the listener polls
};

// One wait from start to end. Its thread holds a bare pointer to it, so the task must be halted,
// and the thread joined, before it is destroyed. Connection threads hold the channel and copies of
// the values instead, and may outlive it.
struct SignInListener::Task {
    Fd listener;
    Fd stop;  // eventfd: written to stop the task
    std::shared_ptr<Channel> channel;
    std::string server;
    std::string login;
    std::uint16_t port = 0;
    SignInDelivery deliver;
    ListenerTiming timing;
    std::thread thread;

    void run();
    void halt() {
        // Nobody reads this eventfd, so once written it stays readable and the thread sees the
        // stop at its next poll at the latest. The join also waits for a delivery in progress. As
        // the delivery runs on that same thread, it must not restart or destroy the listener, or
        // the thread would be joining itself.
        const std::uint64_t one = 1;
        (void)!::write(stop.get(), &one, sizeof one);
        if (thread.joinable()) thread.join();
    }
};

// Accepts only the one request the Viewer waits for and gives its code; any deviation gives
// nothing, without saying which.
std::optional<std::string> read_callback_request(std::string_view bytes, std::uint16_t port, std::string_view login) {
    const std::string text = utf8::sanitized(bytes);
    const std::vector<std::string_view> lines = split(text, "\r\n");
    const std::vector<std::string_view> request = split(lines[0], " ");
    // The request line must have exactly three pieces, as in "GET /signin?login=…&code=…
    // HTTP/1.1". A doubled space makes a fourth, empty piece and is refused.
    if (request.size() != 3 || request[0] != "GET" || !request[1].starts_with('/') || !request[2].starts_with("HTTP/1.")) {
        return std::nullopt;
    }
    // The Host header must name the loopback address and this port literally. "localhost" with the
    // right port is refused, so a page that reached the port under another name gets no result.
    const std::string host = "127.0.0.1:" + std::to_string(port);
    int hosts = 0;
    bool host_matches = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        if (!ascii_iequals(utf8::trim_white_space(lines[i].substr(0, colon)), "host")) continue;
        ++hosts;
        host_matches = utf8::trim_white_space(lines[i].substr(colon + 1)) == host;
    }
    // The loop keeps the verdict on the last Host line, which is sound only because exactly one is
    // allowed.
    if (hosts != 1 || !host_matches) return std::nullopt;
    // The request target is only a path and query, so it is completed to a full URL that the
    // shared parser can split.
    const auto url = parse_url("http://" + host + std::string(request[1]));
    if (!url || url->path != "/signin" || url->fragment) return std::nullopt;
    std::optional<std::string> got_login, code;
    for (auto& [name, value] : form_pairs(url->query.value_or(""))) {
        auto* slot = name == "login" ? &got_login : name == "code" ? &code : nullptr;
        // An unknown name and a repeated one both end here; the order of the two parameters does
        // not matter.
        if (slot == nullptr || *slot) return std::nullopt;
        *slot = std::move(value);
    }
    // The login must equal the expected one exactly, including the case of its letters, which ties
    // the request to the sign-in in progress.
    if (!got_login || *got_login != login || !code || !hex_digits(*code, 64)) return std::nullopt;
    return code;
}

std::string callback_reply(bool accepted) {
    const std::string_view body = accepted ? kSignedInPage : kNotWaitingPage;
    std::string out = accepted ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    out += "Content-Type: text/html; charset=utf-8\r\n";
    // The length counts bytes, as HTTP requires, so the two-byte dot in the title counts as two.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The address of this page carries the sign-in code. This header keeps the reply out of
    // caches, and the next keeps the address out of Referer headers.
    out += "Cache-Control: no-store\r\n";
    out += "Referrer-Policy: no-referrer\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    // The page needs its inline style and nothing else, so all other content stays blocked.
    out += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

namespace {

// One connection: the head read, the request judged, the result offered, the reply written,
// all within the limit; a failure of any kind just closes the connection.
void serve_callback(Fd connection, std::shared_ptr<Channel> channel, std::string server, std::string login,
                    std::uint16_t port, std::chrono::milliseconds limit) {
    // One deadline covers reading, replying and draining, so a slow peer cannot hold the thread
    // longer than the limit by sending a little at a time.
    const auto deadline = Clock::now() + limit;
    std::string bytes;
    std::array<char, kCallbackReadChunk> buffer{};
    while (bytes.find("\r\n\r\n") == std::string::npos) {
        if (bytes.size() >= kMaxCallbackHead) return;  // a head that needs more than the limit
        if (!wait_for(connection.get(), POLLIN, deadline)) return;
        // Asking for no more than the room left keeps the collected bytes from ever passing the
        // maximum.
        const std::size_t want = std::min(buffer.size(), kMaxCallbackHead - bytes.size());
        const ssize_t n = ::recv(connection.get(), buffer.data(), want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const auto code = read_callback_request(bytes, port, login);
    if (code) {
        std::lock_guard lock(channel->mutex);
        // The first valid request wins. A second one, or one that comes after the wait has ended,
        // leaves the channel as it is.
        if (!channel->closed && !channel->link) {
            channel->link = SignInLink{std::move(server), std::move(login), *code};
            // Written after the link is stored and under the same lock, so a listener that wakes
            // finds the link in place.
            const std::uint64_t one = 1;
            (void)!::write(channel->ready.get(), &one, sizeof one);
        }
    }
    // The page depends on the request being valid, not on whether its link was the one stored.
    const std::string reply = callback_reply(code.has_value());
    std::string_view rest = reply;
    while (!rest.empty()) {
        if (!wait_for(connection.get(), POLLOUT, deadline)) return;
        // Without MSG_NOSIGNAL a peer that has already closed would raise SIGPIPE, which by
        // default ends the process. A send may take only part of the reply; the rest goes out in
        // the next round.
        const ssize_t n = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    (void)::shutdown(connection.get(), SHUT_WR);
    // What the peer still sends is read and dropped until it closes, so the close sends no reset
    // that could cut the reply short.
    while (wait_for(connection.get(), POLLIN, deadline) && ::recv(connection.get(), buffer.data(), buffer.size(), 0) > 0) {
    }
}

}  // namespace

void SignInListener::Task::run() {
    const auto deadline = Clock::now() + timing.life;
    std::minstd_rand pick(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()));
    std::optional<SignInLink> result;
    while (!result) {
        // The order is fixed, since the tests below go by index: 0 stop, 1 result, 2 new
        // connection.
        std::array<pollfd, 3> fds = {pollfd{stop.get(), POLLIN, 0}, pollfd{channel->ready.get(), POLLIN, 0},
                                     pollfd{listener.get(), POLLIN, 0}};
        const int ms = left_ms(deadline);
        if (ms == 0) break;
        const int n = ::poll(fds.data(), fds.size(), ms);
        if (n < 0 && errno == EINTR) continue;
        // Stop is tested before the others, so a result that becomes ready together with it is not
        // delivered.
        if (n < 0 || (fds[0].revents & POLLIN) != 0) break;
        // A timeout goes back to the top, where the deadline check ends the loop.
        if (n == 0) continue;
        // Of a result and a connection ready together, either may be looked at first.
        const bool result_first = (pick() & 1) != 0;
        for (int turn = 0; turn < 2 && !result; ++turn) {
            // With result_first true, turn 0 looks at the result and turn 1 at the connection;
            // with false it is the other way round. Both get a look in each pass unless a result
            // has already been found.
            const bool look_at_result = (turn == 0) == result_first;
            if (look_at_result && (fds[1].revents & POLLIN) != 0) {
                std::lock_guard lock(channel->mutex);
                // Moving from an optional leaves it engaged, so the channel still counts as filled
                // and no later request stores a second link.
                result = std::move(channel->link);
            } else if (!look_at_result && (fds[2].revents & POLLIN) != 0) {
                // The listening socket does not block, so a connection that vanished between poll
                // and accept gives an error here and does not hang the thread.
                Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!connection) continue;  // a failed accept is no reason to stop
                (void)spawn_named_thread("signin-callback",
                                         [c = std::move(connection), ch = channel, s = server, l = login, p = port,
                                          limit = timing.connection]() mutable {
                                             serve_callback(std::move(c), std::move(ch), std::move(s), std::move(l), p, limit);
                                         });
            }
        }
    }
    {
        // Taken under the lock, so a connection thread either stored its link before this point or
        // sees the flag and stores none.
        std::lock_guard lock(channel->mutex);
        channel->closed = true;
    }
    listener = Fd();  // later connections are refused
    // Runs without the lock and after the port is closed. A wait that ended by time limit or stop
    // has no result and delivers nothing.
    if (result && deliver) deliver(*result);
}

SignInListener::~SignInListener() {
    std::shared_ptr<Task> task;
    {
        // The task is taken out under the lock but halted after it, as the join may have to wait
        // for a delivery.
        std::lock_guard lock(mutex_);
        task = std::move(task_);
    }
    if (task) task->halt();
}

Result<std::uint16_t> SignInListener::start(std::string server, std::string login, SignInDelivery deliver,
                                            ListenerTiming timing) {
    auto task = std::make_shared<Task>();
    // Until the exchange near the end, a failure returns with only the new task discarded, so an
    // earlier wait goes on undisturbed.
    task->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!task->listener) return fail(Error::platform(std::string("Could not open the sign-in listener: ") + std::strerror(errno), errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Only programs on this machine can connect. Port 0 lets the system pick a free one, which
    // getsockname reads back below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(task->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(task->listener.get(), 16) != 0) {
        return fail(Error::platform(std::string("Could not bind the sign-in listener: ") + std::strerror(errno), errno));
    }
    socklen_t size = sizeof address;
    if (::getsockname(task->listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return fail(Error::platform(std::string("Could not read the sign-in listener's port: ") + std::strerror(errno), errno));
    }
    task->port = ntohs(address.sin_port);
    task->stop = Fd(::eventfd(0, EFD_CLOEXEC));
    task->channel = std::make_shared<Channel>();
    task->channel->ready = Fd(::eventfd(0, EFD_CLOEXEC));
    if (!task->stop || !task->channel->ready) {
        return fail(Error::platform(std::string("Could not start the sign-in listener: ") + std::strerror(errno), errno));
    }
    task->server = std::move(server);
    task->login = std::move(login);
    task->deliver = std::move(deliver);
    task->timing = timing;
    try {
        // The thread starts last, when all the fields it reads are set; nothing writes to them
        // from outside afterwards.
        task->thread = std::thread([t = task.get()] { t->run(); });
    } catch (const std::system_error& e) {
        return fail(Error::platform(std::string("Could not start the sign-in listener: ") + e.what(), e.code().value()));
    }
    // Read before the task is moved into the member, after which the local pointer is empty.
    const std::uint16_t port = task->port;
    std::shared_ptr<Task> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(task_, std::move(task));
    }
    // The new wait is already running when the old one is stopped, and the caller gets the port
    // only after the old thread has ended.
    if (previous) previous->halt();
    return port;
}

}  // namespace velmora::desktop::launch
