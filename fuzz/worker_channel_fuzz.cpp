// A scripted worker on the far side of the service's three worker channels. Each step of the
// input either makes the service ask something (frames, captures, sound, release, commands,
// file reads), lets the worker answer the request it read, sends a packet of the input's bytes,
// or closes a pipe. Every request the service sends carries who asked in it, and the worker's
// answers repeat that, so a reply handed to a request it does not answer shows. No crash; every
// call gets exactly one answer; no success but with its own answer.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/little_endian.hpp"
#include "host/ipc/framing.hpp"
#include "host/ipc/reply.hpp"
#include "host/worker/channels.hpp"

namespace {

using namespace velmora;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxSteps = 256;
constexpr std::size_t kMaxRawPacket = 4096;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    bool empty() const { return size == 0; }
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    Bytes take(std::size_t n) {
        n = std::min(n, size);
        Bytes out(data, data + n);
        data += n;
        size -= n;
        return out;
    }
};

// What a call was and what it came to.
struct Call {
    enum Kind : std::uint8_t { frame, capture, audio, text, command, file, release } kind = frame;
    std::string who;  // carried in the request
    bool answered = false;
    bool ok = false;
    std::string got;  // a success's answer, as text
};

// The worker's end of one pipe: the packets read from it so far.
struct WorkerEnd {
    int fd = -1;
    Bytes buffer;
    std::deque<Bytes> requests;  // read, not answered
    bool closed = false;

    void read_all() {
        if (closed) return;
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.insert(buffer.end(), chunk, chunk + n);
        }
        while (buffer.size() >= 4) {
            const std::uint32_t length = get_le<std::uint32_t>(buffer.data());
            if (buffer.size() < 4 + std::size_t{length}) break;
            requests.emplace_back(buffer.begin() + 4, buffer.begin() + 4 + length);
            buffer.erase(buffer.begin(), buffer.begin() + 4 + length);
        }
    }
};

std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Who asked, from a request as the worker decodes it.
std::string who_of(const ipc::Request& r) {
    if (const auto* f = std::get_if<ipc::request::Frame>(&r.variant())) return std::to_string(f->screen);
    if (const auto* c = std::get_if<ipc::request::Capture>(&r.variant())) return std::to_string(c->screen);
    const session::Command* command = nullptr;
    if (const auto* c = std::get_if<ipc::request::Command>(&r.variant())) command = &c->command;
    if (const auto* f = std::get_if<ipc::request::File>(&r.variant())) command = &f->command;
    if (command != nullptr) {
        if (const auto* t = std::get_if<session::Command::Text>(&command->variant())) return t->text;
        if (const auto* f = std::get_if<session::Command::FileRead>(&command->variant())) return f->name;
    }
    return {};
}

// The worker's right answer to a request.
Bytes answer_to(const ipc::Request& r) {
    const std::string who = who_of(r);
    const Bytes who_bytes(who.begin(), who.end());
    switch (r.index()) {
        case 0: {
            Bytes out{static_cast<std::uint8_t>(ipc::ReplyKind::Frame)};
            out.insert(out.end(), who.begin(), who.end());
            return out;
        }
        case 1: {
            const std::string head = "{\"frames\":[" + std::to_string(who.size()) + "],\"cursor\":null,\"screens\":null,\"info\":null}";
            return ipc::binary_packet(static_cast<std::uint8_t>(ipc::ReplyKind::Capture), Bytes(head.begin(), head.end()),
                                      who_bytes);
        }
        case 3: return {static_cast<std::uint8_t>(ipc::ReplyKind::Json), 'n', 'u', 'l', 'l'};
        case 5: {
            const std::string head = "{\"packets\":[1],\"status\":null}";
            return ipc::binary_packet(static_cast<std::uint8_t>(ipc::ReplyKind::Sound), Bytes(head.begin(), head.end()),
                                      Bytes{7});
        }
        default: {
            const std::string value = "\"" + who + "\"";
            Bytes out{static_cast<std::uint8_t>(ipc::ReplyKind::Json)};
            out.insert(out.end(), value.begin(), value.end());
            return out;
        }
    }
}

class Harness {
public:
    Harness() {
        std::array<Fd, 3> service;
        for (std::size_t i = 0; i < 3; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
            service[i] = Fd(fds[0]);
            worker_[i].fd = fds[1];
        }
        channels_ = ipc::Channels::start(io_.get_executor(), std::move(service[0]), std::move(service[1]),
                                         std::move(service[2]), {desktop::Screen{"s", 0, 0, 8, 8}});
    }
    ~Harness() {
        for (auto& w : worker_)
            if (!w.closed) ::close(w.fd);
    }

    void step(Input& in) {
        switch (in.byte() % 8) {
            case 0: ask(Call::frame, in); break;
            case 1: ask(Call::capture, in); break;
            case 2: ask(Call::audio, in); break;
            case 3: ask(in.byte() % 2 == 0 ? Call::text : Call::command, in); break;
            case 4: ask(in.byte() % 2 == 0 ? Call::file : Call::release, in); break;
            case 5: answer(in); break;
            case 6: raw(in); break;
            default: close(in.byte() % 3); break;
        }
        settle();
    }

    void finish() {
        settle();
        channels_.cancel.cancel();
        settle();
        channels_ = {};
        settle();
        for (const auto& c : *calls_) check(*c);
    }

private:
    // Runs what is ready, the worker's reads included, until nothing is left to run.
    void settle() {
        for (int round = 0; round < 64; ++round) {
            io_.restart();
            const std::size_t ran = io_.poll();
            for (auto& w : worker_) w.read_all();
            if (ran == 0) break;
        }
    }

    void ask(Call::Kind kind, Input& in) {
        auto call = std::make_shared<Call>();
        call->kind = kind;
        call->who = std::to_string(calls_->size());
        calls_->push_back(call);
        const ipc::Channels& ch = channels_;
        auto done = [call](bool ok, std::string got) {
            if (call->answered) std::abort();  // a second answer
            call->answered = true;
            call->ok = ok;
            call->got = std::move(got);
        };
        const std::uint64_t who = calls_->size() - 1;
        switch (kind) {
            case Call::frame:
                spawn([&ch, who, done]() -> asio::awaitable<void> {
                    auto r = co_await ch.frame(who);
                    done(r.has_value(), r && *r ? text_of(**r) : std::string());
                });
                break;
            case Call::capture:
                spawn([&ch, who, done]() -> asio::awaitable<void> {
                    auto r = co_await ch.capture(who, {});
                    done(r.has_value(), r && r->frames.size() == 1 ? text_of(r->frames[0]) : std::string("?"));
                });
                break;
            case Call::audio: {
                const std::uint32_t wait = in.byte() * 4u;
                spawn([&ch, wait, done]() -> asio::awaitable<void> {
                    auto r = co_await ch.audio(true, wait);
                    if (r && wait > ipc::kMaxAudioWaitMs) std::abort();
                    done(r.has_value(), {});
                });
                break;
            }
            case Call::text:
            case Call::command:
            case Call::file: {
                session::Command command = kind == Call::text
                                               ? session::Command(std::in_place_type<session::Command::Text>,
                                                                  session::Command::Text{call->who})
                                               : file_read(call->who);
                spawn([&ch, kind, command = std::move(command), done]() mutable -> asio::awaitable<void> {
                    if (kind == Call::file) {
                        auto r = co_await ch.file(std::move(command));
                        done(r.has_value(), r ? json::to_text(r->answer) : std::string());
                    } else {
                        auto r = co_await ch.command(std::move(command), 0);
                        done(r.has_value(), r ? json::to_text(*r) : std::string());
                    }
                });
                break;
            }
            case Call::release:
                spawn([&ch, done]() -> asio::awaitable<void> {
                    auto r = co_await ch.release();
                    done(r.has_value(), {});
                });
                break;
        }
    }

    static session::Command file_read(const std::string& name) {
        session::Command::FileRead read;
        read.request_id = "r";
        read.name = name;
        return session::Command(std::in_place_type<session::Command::FileRead>, std::move(read));
    }

    template <class F>
    void spawn(F body) {
        asio::co_spawn(io_, std::move(body), asio::detached);
    }

    // The right answer to a request the worker read: on -0 the one the input picks.
    void answer(Input& in) {
        const std::size_t pipe = in.byte() % 3;
        WorkerEnd& w = worker_[pipe];
        if (w.requests.empty()) return;
        const std::size_t at = pipe == 0 ? in.byte() % w.requests.size() : 0;
        const Bytes packet = w.requests[at];
        w.requests.erase(w.requests.begin() + static_cast<std::ptrdiff_t>(at));
        if (pipe == 0) {
            const auto opened = ipc::open_envelope(packet);
            if (!opened) std::abort();  // the service wrote it
            auto request = ipc::decode_request(opened->body);
            if (!request) std::abort();
            send(pipe, ipc::envelope(opened->id, answer_to(*request)));
        } else {
            auto request = ipc::decode_request(packet);
            if (!request) std::abort();
            send(pipe, answer_to(*request));
        }
    }

    // The input's own bytes as a packet. On -1 and -2 only while no request waits for an
    // answer: a worker that answers wrongly there cannot be told from one that answers rightly.
    // On -0 never a frame or capture reply, for the same reason; any number.
    void raw(Input& in) {
        const std::size_t pipe = in.byte() % 3;
        const std::size_t low = in.byte();
        const std::size_t length = (low | (std::size_t{in.byte()} << 8)) % kMaxRawPacket;
        Bytes body = in.take(length);
        if (pipe != 0) {
            if (!worker_[pipe].requests.empty() || body.empty()) return;
            send(pipe, body);
            return;
        }
        if (body.size() >= 6 && body[0] == ipc::kCaptureEnvelope &&
            (body[5] == static_cast<std::uint8_t>(ipc::ReplyKind::Frame) ||
             body[5] == static_cast<std::uint8_t>(ipc::ReplyKind::Capture)))
            body[5] = static_cast<std::uint8_t>(ipc::ReplyKind::Error);
        if (!body.empty()) send(pipe, body);
    }

    void close(std::size_t pipe) {
        WorkerEnd& w = worker_[pipe];
        if (w.closed) return;
        ::close(w.fd);
        w.closed = true;
        w.requests.clear();
    }

    // Writes one framed packet, letting the service read while the pipe is full.
    void send(std::size_t pipe, const Bytes& body) {
        WorkerEnd& w = worker_[pipe];
        if (w.closed) return;
        Bytes framed(4 + body.size());
        put_le<std::uint32_t>(framed.data(), static_cast<std::uint32_t>(body.size()));
        std::copy(body.begin(), body.end(), framed.begin() + 4);
        std::size_t sent = 0;
        for (int tries = 0; sent < framed.size() && tries < 1000; ++tries) {
            const ssize_t n = ::send(w.fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) return;  // the service has closed its end
            settle();
        }
    }

    static void check(const Call& c) {
        if (!c.answered) std::abort();
        if (!c.ok) return;
        switch (c.kind) {
            case Call::frame:
                // A one-byte "no frame" carries nobody; a frame is always the caller's own.
                if (!c.got.empty() && c.got != c.who) std::abort();
                break;
            case Call::capture:
                if (c.got != c.who) std::abort();
                break;
            case Call::text:
            case Call::command:
            case Call::file:
                if (c.got != "\"" + c.who + "\"") std::abort();
                break;
            default: break;
        }
    }

    asio::io_context io_{1};
    std::array<WorkerEnd, 3> worker_;
    // Shared with the spawned calls, which may outlive a step.
    std::shared_ptr<std::vector<std::shared_ptr<Call>>> calls_ = std::make_shared<std::vector<std::shared_ptr<Call>>>();
    ipc::Channels channels_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    {
        Harness harness;
        for (std::size_t steps = 0; steps < kMaxSteps && !in.empty(); ++steps) harness.step(in);
        harness.finish();
    }
    return 0;
}
