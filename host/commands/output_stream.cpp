#include "host/commands/output_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>

#include "engine/core/base64.hpp"
#include "engine/manage/list.hpp"

namespace velmora::commands {

namespace asio = boost::asio;

namespace {

using namespace boost::asio::experimental::awaitable_operators;

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

bool member_is_true(const json::Value& body, std::string_view key) {
    const json::Value* m = body.find(key);
    return m != nullptr && m->as_bool() != nullptr && *m->as_bool();
}

enum class Send : std::uint8_t { idle, sent, resynced, given_up, stop };

// Under the lock: the server took the chunk and expects `next`.
Send accepted(RunOutput& output, const OutputChunk& chunk, const json::Value& reply) {
    const json::Value* named = reply.find("nextOffset");
    const std::optional<std::uint64_t> next_offset = named != nullptr ? named->as_u64() : std::nullopt;
    std::lock_guard lock(output.lock);
    OutputBuffer& b = output.buffer;
    b.pending = false;
    const std::uint64_t next = next_offset.value_or(chunk.offset + chunk.bytes.size());
    b.sent = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(next, b.sent), b.bytes.size()));
    if (member_is_true(reply, "truncated")) {
        b.stopped = true;
        return Send::stop;
    }
    return Send::sent;
}

// A gap the server names is followed when it lies within what is held; anything else ends the stream.
Send gap(RunOutput& output, const json::Value& reply) {
    const json::Value* error = reply.find("error");
    if (error == nullptr || error->as_string() == nullptr || *error->as_string() != "command_gap") return Send::stop;
    const std::optional<std::uint64_t> offset = server_output_offset(reply);
    if (!offset) return Send::stop;
    std::lock_guard lock(output.lock);
    OutputBuffer& b = output.buffer;
    if (*offset > b.bytes.size()) return Send::stop;
    b.pending = false;
    b.sent = static_cast<std::size_t>(*offset);
    return Send::resynced;
}

asio::awaitable<Send> send_chunk(const std::string& path, const CommandTimings& timings, const daemon::HostApi& api,
                                 RunOutput& output, const Sleep& sleep) {
    std::optional<OutputChunk> chunk;
    {
        std::lock_guard lock(output.lock);
        chunk = next_output_chunk(output.buffer);
    }
    if (!chunk) co_return Send::idle;
    const json::Value body(json::Object{{"data", base64::encode(chunk->bytes)},
                                        {"offset", static_cast<unsigned long long>(chunk->offset)}});
    for (std::size_t attempt = 0;; ++attempt) {
        auto answer = co_await api.post_json(path, body);
        if (answer) {
            const std::uint16_t status = answer->first;
            if (is_2xx(status)) co_return accepted(output, *chunk, answer->second);
            if (status == 401 || status == 403 || status == 404 || status == 413) co_return Send::stop;
            if (status == 409) co_return gap(output, answer->second);
        }
        // The chunk stays pending, so a later send offers the same bytes again.
        if (attempt == timings.send_delays.size()) co_return Send::given_up;
        co_await sleep(timings.send_delays[attempt]);
    }
}

}  // namespace

Verdict control_answer(std::uint32_t& failures, const ControlRead& read) {
    if (read) {
        const std::uint16_t status = read->first;
        if (is_2xx(status)) {
            failures = 0;
            return member_is_true(read->second, "cancel") ? Verdict::stopped : Verdict::keep_running;
        }
        if (status == 401 || status == 403 || status == 404) return Verdict::revoked;
        if (status == 409 || status == 410) return Verdict::stopped;
    }
    ++failures;
    return failures >= kLostContactReads ? Verdict::lost_contact : Verdict::keep_running;
}

LaunchAnswer launch_answer(const ControlRead& read) {
    if (!read) return LaunchRefused{std::string(kLaunchUnconfirmed) + ": " + read.error().message(), kCodeOther};
    const std::uint16_t status = read->first;
    if (status == 409 || status == 410) return LaunchCancelled{};
    if (!is_2xx(status)) return LaunchRefused{"The server answered HTTP " + std::to_string(status)};
    const json::Value& body = read->second;
    if (member_is_true(body, "cancel")) return LaunchCancelled{};
    if (member_is_true(body, "launch")) return Launch{};
    const json::Value* reason = body.find("reason");
    if (reason != nullptr && reason->as_string() != nullptr)
        return LaunchRefused{manage::display_text(*reason->as_string(), 300)};
    return LaunchRefused{std::string(kLaunchNotAllowed)};
}

asio::awaitable<ControlRead> read_control(const daemon::HostApi& api, const std::string& path,
                                          std::chrono::milliseconds limit) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    auto read = co_await (api.get_json(path) || deadline.async_wait(asio::use_awaitable));
    if (read.index() == 1) co_return fail(std::string(kControlReadTimedOut));
    co_return std::move(std::get<0>(read));
}

std::optional<std::uint64_t> server_output_offset(const json::Value& body) {
    const json::Value* message = body.find("message");
    if (message == nullptr || message->as_string() == nullptr) return std::nullopt;
    const std::string& text = *message->as_string();
    const std::size_t at = text.find("byte ");
    if (at == std::string::npos) return std::nullopt;
    std::string_view number = std::string_view(text).substr(at + 5);
    while (number.ends_with('.')) number.remove_suffix(1);
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

asio::awaitable<void> real_sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> output_stream(std::string path, CommandTimings timings, daemon::HostApi api,
                                    std::shared_ptr<RunOutput> output, async::CancellationToken token, Sleep sleep) {
    for (;;) {
        if (token.is_cancelled()) co_return;
        bool done = false;
        {
            std::lock_guard lock(output->lock);
            OutputBuffer& b = output->buffer;
            // A chunk looked at here is only marked pending, and taken again by the send.
            done = b.stopped || (b.finished && !next_output_chunk(b));
        }
        if (done) co_return;
        auto sent = co_await (token.wait() || send_chunk(path, timings, api, *output, sleep));
        if (sent.index() == 0 || std::get<1>(sent) == Send::stop) co_return;
        auto paused = co_await (token.wait() || sleep(timings.output_period));
        if (paused.index() == 0) co_return;
    }
}

asio::awaitable<void> control_reads(std::string path, CommandTimings timings, async::CancellationToken token,
                                    daemon::HostApi api, async::Sender<ControlRead> sender, Sleep sleep) {
    for (;;) {
        auto paused = co_await (token.wait() || sleep(timings.control_interval));
        if (paused.index() == 0) co_return;
        ControlRead read = co_await read_control(api, path, timings.control_read_timeout);
        if (sender.try_send(std::move(read)) == async::Offer::closed) co_return;
    }
}

asio::awaitable<void> watch_control(std::string path, CommandTimings timings, async::CancellationToken token,
                                    daemon::HostApi api, Sleep sleep) {
    for (;;) {
        auto paused = co_await (token.wait() || sleep(timings.control_interval));
        if (paused.index() == 0) co_return;
        const ControlRead read = co_await read_control(api, path, timings.control_read_timeout);
        if (!read || read->first == 429 || read->first >= 500) continue;
        if (std::holds_alternative<Launch>(launch_answer(read))) continue;
        token.cancel();
        co_return;
    }
}

}  // namespace velmora::commands
