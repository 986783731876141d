#include "host/worker/channels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <algorithm>
#include <utility>

#include "engine/core/little_endian.hpp"
#include "engine/json/codec.hpp"
#include "host/ipc/framing.hpp"
#include "host/ipc/records.hpp"
#include "host/ipc/reply.hpp"

namespace velmora::ipc {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;
// Both the channel task and its reader hold the pipe; one read and one write may be under
// way on it at once.
using Pipe = std::shared_ptr<Socket>;
using Packets = async::Receiver<Reply>;

Pipe adopt(const asio::any_io_executor& executor, Fd fd) {
    auto socket = std::make_shared<Socket>(executor);
    boost::system::error_code ec;
    socket->assign(asio::local::stream_protocol(), fd.get(), ec);
    // A descriptor that cannot be taken stays closed by its Fd: the channel then fails at
    // once with the socket's error, as a broken pipe would.
    if (!ec) fd.release();
    return socket;
}

void answer(async::Sender<Reply>& slot, Reply reply) { (void)slot.try_send(std::move(reply)); }

// Reads packets into the one-place queue until a read fails (that error is the last item) or
// the channel has gone.
asio::awaitable<void> forward_packets(Pipe pipe, std::size_t limit, async::Sender<Reply> packets) {
    for (;;) {
        Reply outcome = co_await read_packet(*pipe, limit);
        const bool failed = !outcome;
        if (!co_await packets.send(std::move(outcome)) || failed) co_return;
    }
}

Packets start_reader(const asio::any_io_executor& executor, const Pipe& pipe, std::size_t limit) {
    auto [to, from] = async::channel<Reply>(1);
    asio::co_spawn(executor, forward_packets(pipe, limit, std::move(to)), asio::detached);
    return std::move(from);
}

// Closing the pipe ends a read the reader has under way; refusing the queue ends a reader that
// waits for room, and answers every queued job "Desktop channel stopped".
void shut(Socket& pipe, async::Receiver<Job>& jobs) {
    boost::system::error_code ignored;
    pipe.close(ignored);
    jobs.close();
}

struct Exchanged {
    Reply reply;
    bool stop = false;  // the pipe failed: the channel ends after answering
};

asio::awaitable<void> run_serial_channel(Pipe pipe, Clock::duration limit, std::optional<Clock::duration> owed_limit,
                                         async::CancellationToken token, async::Receiver<Job> jobs) {
    const auto executor = co_await asio::this_coro::executor;
    const bool file_channel = owed_limit.has_value();
    Packets packets = start_reader(executor, pipe, kChannelLimit);
    std::size_t late = 0;
    Clock::time_point owed_until;  // while a late reply is owed: when the worker counts as stuck
    asio::steady_timer owed_timer(executor);
    std::optional<Error> read_failure;  // the reader's error while idle, for the next job
    bool failed = false;
    bool stuck = false;  // the late reply never came: the worker is renewed

    auto exchange = [&](const Request& request) -> asio::awaitable<Exchanged> {
        auto payload = encode_request(request);
        if (!payload) co_return Exchanged{fail(std::move(payload.error())), true};
        if (auto wrote = co_await write_packet(*pipe, *payload, kChannelLimit); !wrote)
            co_return Exchanged{fail(std::move(wrote.error())), true};
        if (read_failure) co_return Exchanged{fail(*read_failure), true};
        auto outcome = co_await packets.receive();
        if (!outcome) co_return Exchanged{fail(std::string(kChannelClosed)), true};
        if (!*outcome) co_return Exchanged{std::move(*outcome), true};
        co_return Exchanged{check_reply(std::move(**outcome)), false};
    };

    for (;;) {
        if (token.is_cancelled()) break;
        if (!read_failure) {
            if (auto outcome = packets.try_receive()) {
                if (!*outcome) {
                    if (late > 0) {
                        failed = true;
                        break;
                    }
                    read_failure = std::move(outcome->error());
                } else if (late > 0) {
                    --late;  // the reply of a file operation that ran past its time
                } else {
                    // No request waits for it: taking it as the next one's answer would pair
                    // that request with the wrong reply.
                    std::fprintf(stderr, "Unasked worker packet of %zu bytes dropped\n", (*outcome)->size());
                }
                continue;
            }
            if (packets.finished()) {
                if (late > 0) {
                    failed = true;
                    break;
                }
                read_failure = Error(std::string(kChannelClosed));
            }
        }
        // A worker that never finishes the operation would refuse every file job for the rest
        // of its life.
        if (late > 0 && Clock::now() >= owed_until) {
            std::fprintf(stderr, "A late file reply never came: the worker's channels stop\n");
            stuck = true;
            break;
        }
        if (auto job = jobs.try_receive()) {
            if (late > 0) {
                answer(job->slot, fail(std::string(kFileStillRunning)));
                continue;
            }
            asio::steady_timer deadline(executor, limit);
            auto first = co_await (token.wait() || exchange(job->request) || deadline.async_wait(transport::use_tuple));
            if (first.index() == 0) break;  // the job's slot goes unanswered: "Desktop channel stopped"
            if (first.index() == 1) {
                auto& done = std::get<1>(first);
                answer(job->slot, std::move(done.reply));
                if (done.stop) {
                    failed = true;
                    break;
                }
                continue;
            }
            if (file_channel) {
                ++late;
                owed_until = Clock::now() + *owed_limit;
                answer(job->slot, fail(std::string(kFileTimedOut)));
                continue;
            }
            answer(job->slot, fail(std::string(kResponseTimedOut)));
            failed = true;
            break;
        }
        if (jobs.finished()) break;
        if (read_failure) {
            co_await (token.wait() || jobs.ready());
        } else if (late > 0) {
            owed_timer.expires_at(owed_until);
            co_await (token.wait() || jobs.ready() || packets.ready() || owed_timer.async_wait(transport::use_tuple));
        } else {
            co_await (token.wait() || jobs.ready() || packets.ready());
        }
    }
    shut(*pipe, jobs);
    if ((failed && !file_channel) || stuck) token.cancel();
}

asio::awaitable<void> run_capture_channel(Pipe pipe, Clock::duration limit, Clock::duration sweep,
                                          async::CancellationToken token, async::Receiver<Job> jobs) {
    const auto executor = co_await asio::this_coro::executor;
    Packets packets = start_reader(executor, pipe, kCaptureReplyLimit);
    CaptureTable pending;
    std::optional<std::string_view> failure;
    auto next_tick = Clock::now();  // the first tick comes at once
    asio::steady_timer timer(executor);

    for (;;) {
        if (token.is_cancelled()) break;
        if (auto outcome = packets.try_receive()) {
            if (!*outcome) {
                failure = kChannelClosed;
                break;
            }
            const auto opened = open_envelope(**outcome);
            if (!opened) {
                failure = "Invalid capture reply";
                break;
            }
            auto slot = pending.take(opened->id);
            if (!slot) {
                failure = "Unexpected capture reply";
                break;
            }
            answer(*slot, check_reply({opened->body.begin(), opened->body.end()}));
            continue;
        }
        if (packets.finished()) {
            failure = kChannelClosed;
            break;
        }
        if (auto job = jobs.try_receive()) {
            if (pending.size() >= kMaxPendingCaptures) {
                answer(job->slot, fail("Too many captures at once"));
                continue;
            }
            auto payload = encode_request(job->request);
            if (!payload) {
                answer(job->slot, fail(std::move(payload.error())));
                continue;
            }
            const std::uint32_t id = pending.next_id();
            const auto packet = envelope(id, *payload);
            auto wrote = co_await transport::with_timeout(write_packet(*pipe, packet, kCaptureRequestLimit), limit);
            if (!wrote || !*wrote) {
                // A pipe whose worker is gone refuses the write at once: that is the channel's loss,
                // not a worker too slow to take it.
                failure = wrote ? kChannelClosed : kResponseTimedOut;
                answer(job->slot, fail(std::string(*failure)));
                break;
            }
            pending.add(id, std::move(job->slot), Clock::now());
            continue;
        }
        if (jobs.finished()) break;
        if (const auto now = Clock::now(); now >= next_tick) {
            next_tick += sweep;
            if (next_tick <= now) next_tick = now + sweep;
            if (pending.overdue(now, limit)) {
                failure = kResponseTimedOut;
                break;
            }
            continue;
        }
        timer.expires_at(next_tick);
        co_await (token.wait() || packets.ready() || jobs.ready() || timer.async_wait(transport::use_tuple));
    }
    pending.fail_all(failure.value_or(kChannelStopped));
    shut(*pipe, jobs);
    if (failure) token.cancel();
}

std::span<const std::uint8_t> after_kind(const std::vector<std::uint8_t>& reply) {
    return std::span(reply).subspan(1);
}

Result<json::Value> read_value(std::span<const std::uint8_t> bytes) {
    return json::read<json::Value>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

constexpr std::uint8_t kind_of(ReplyKind kind) { return static_cast<std::uint8_t>(kind); }

}  // namespace

void CaptureTable::add(std::uint32_t id, async::Sender<Reply> slot, Clock::time_point written) {
    entries_.insert_or_assign(id, Entry{std::move(slot), written});
}

std::optional<async::Sender<Reply>> CaptureTable::take(std::uint32_t id) {
    const auto entry = entries_.find(id);
    if (entry == entries_.end()) return std::nullopt;
    auto slot = std::move(entry->second.slot);
    entries_.erase(entry);
    return slot;
}

bool CaptureTable::overdue(Clock::time_point now, Clock::duration limit) const {
    return std::ranges::any_of(entries_, [&](const auto& e) { return now - e.second.written >= limit; });
}

void CaptureTable::fail_all(std::string_view text) {
    for (auto& [id, entry] : entries_) answer(entry.slot, fail(std::string(text)));
    entries_.clear();
}

asio::awaitable<Reply> call_channel(DesktopChannel channel, Request request) {
    auto [slot, answer_of] = async::channel<Reply>(1);
    if (channel.try_send(Job{std::move(request), std::move(slot)}) != async::Offer::queued)
        co_return fail(std::string(kChannelUnavailable));
    auto answered = co_await answer_of.receive();
    if (!answered) co_return fail(std::string(kChannelStopped));
    co_return std::move(*answered);
}

DesktopChannel spawn_serial_channel(const asio::any_io_executor& executor, Fd pipe, Clock::duration limit,
                                    std::optional<Clock::duration> owed_limit, async::CancellationToken token) {
    auto [channel, jobs] = async::channel<Job>(kSerialQueue);
    asio::co_spawn(executor,
                   run_serial_channel(adopt(executor, std::move(pipe)), limit, owed_limit, std::move(token),
                                      std::move(jobs)),
                   asio::detached);
    return std::move(channel);
}

DesktopChannel spawn_capture_channel(const asio::any_io_executor& executor, Fd pipe, Clock::duration limit,
                                     Clock::duration sweep, async::CancellationToken token) {
    auto [channel, jobs] = async::channel<Job>(kCaptureQueue);
    asio::co_spawn(executor,
                   run_capture_channel(adopt(executor, std::move(pipe)), limit, sweep, std::move(token),
                                       std::move(jobs)),
                   asio::detached);
    return std::move(channel);
}

Channels Channels::start(const asio::any_io_executor& executor, Fd capture_pipe, Fd input_pipe, Fd commands_pipe,
                         std::vector<desktop::Screen> screens, const ChannelTimes& times) {
    Channels made;
    made.screens = std::move(screens);
    made.capture_channel = spawn_capture_channel(executor, std::move(capture_pipe), times.capture, times.sweep, made.cancel);
    made.input_channel = spawn_serial_channel(executor, std::move(input_pipe), times.input, std::nullopt, made.cancel);
    made.commands_channel =
        spawn_serial_channel(executor, std::move(commands_pipe), times.commands, times.owed_file_reply, made.cancel);
    return made;
}

asio::awaitable<Result<std::optional<session::Bytes>>> Channels::frame(std::uint64_t screen) const {
    Request sent = request::Frame{screen};
    auto reply = co_await call_channel(capture_channel, std::move(sent));
    if (!reply) co_return fail(std::move(reply.error()));
    if (reply->size() > 1 && (*reply)[0] == kind_of(ReplyKind::Frame))
        co_return std::optional<session::Bytes>(std::in_place, reply->begin() + 1, reply->end());
    if (reply->size() == 1 && (*reply)[0] == kind_of(ReplyKind::NoFrame)) co_return std::optional<session::Bytes>();
    co_return fail("Invalid capture reply");
}

asio::awaitable<Result<capture::CaptureMeta>> Channels::capture(std::uint64_t screen,
                                                                capture::CaptureRequest request) const {
    Request sent = request::Capture{screen, std::move(request)};
    auto reply = co_await call_channel(capture_channel, std::move(sent));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return read_capture_reply(*reply);
}

asio::awaitable<Result<session::SoundTake>> Channels::audio(bool on, std::uint32_t wait_ms) const {
    const AudioRequest settings{on, wait_ms};
    if (auto fine = check_audio_request(settings); !fine) co_return fail(std::move(fine.error()));
    Request sent = request::Audio{settings};
    auto reply = co_await call_channel(capture_channel, std::move(sent));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return read_sound_reply(*reply);
}

asio::awaitable<Status> Channels::release() const {
    Request sent = request::Release{};
    auto reply = co_await call_channel(input_channel, std::move(sent));
    if (!reply) co_return fail(std::move(reply.error()));
    static constexpr std::uint8_t kNull[] = {kind_of(ReplyKind::Json), 'n', 'u', 'l', 'l'};
    if (!std::ranges::equal(*reply, kNull)) co_return fail("Invalid input release acknowledgement");
    co_return Status{};
}

asio::awaitable<Result<session::DataAnswer>> Channels::file(session::Command command) const {
    Request sent = request::File{std::move(command)};
    auto reply = co_await call_channel(commands_channel, std::move(sent));
    if (!reply) co_return fail(std::move(reply.error()));
    const std::vector<std::uint8_t>& bytes = *reply;
    session::DataAnswer out;
    if (bytes[0] == kind_of(ReplyKind::FileData)) {
        if (bytes.size() < 5 || get_le<std::uint32_t>(bytes.data() + 1) > bytes.size() - 5)
            co_return fail("Invalid binary IPC packet");
        const std::size_t head = get_le<std::uint32_t>(bytes.data() + 1);
        auto value = read_value(std::span(bytes).subspan(5, head));
        if (!value) co_return fail(std::move(value.error()));
        out.answer = std::move(*value);
        out.data.emplace(bytes.begin() + 5 + static_cast<std::ptrdiff_t>(head), bytes.end());
        co_return out;
    }
    if (bytes[0] != kind_of(ReplyKind::Json)) co_return fail("Invalid file reply");
    auto value = read_value(after_kind(bytes));
    if (!value) co_return fail(std::move(value.error()));
    out.answer = std::move(*value);
    co_return out;
}

asio::awaitable<Result<json::Value>> Channels::command(session::Command command, std::uint64_t screen) const {
    const DesktopChannel& channel = channel_of(command) == Channel::Input ? input_channel : commands_channel;
    Request sent = request::Command{std::move(command), screen};
    auto reply = co_await call_channel(channel, std::move(sent));
    if (!reply) co_return fail(std::move(reply.error()));
    if ((*reply)[0] != kind_of(ReplyKind::Json)) co_return fail("Invalid operation reply");
    co_return read_value(after_kind(*reply));
}

}  // namespace velmora::ipc
