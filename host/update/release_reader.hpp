#pragma once
// The answer of a release server read from any stream under a fetch's rule: the status first (a
// 3xx is a failure, no redirect is followed; so is any status outside 2xx), an announced length
// over the limit refused before a body byte is read, and a body that grows past the limit
// refused as it arrives, whatever length the server announced or however it chunks.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/transport/async.hpp"
#include "host/update/release_fetch.hpp"

namespace velmora::updates {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Closed under whatever waits on it: the transport's own socket, whatever layers lie above it.
template <class Stream>
void close_stream(Stream& stream) {
    auto& lowest = boost::beast::get_lowest_layer(stream);
    if constexpr (requires(boost::system::error_code& ec) { lowest.close(ec); }) {
        boost::system::error_code ignored;
        lowest.close(ignored);
    } else {
        lowest.close();
    }
}

// `op`, a wait on `stream`, within the rule's read limit and `deadline`: nothing when one passed
// first. A passing limit closes the stream rather than cancel `op`: a cancellation that comes in
// the same turn as the inner completion of a composed read misses it, and the read's next inner
// read would then wait on a stalled server for ever; on a closed stream it, and any read after
// it, fails at once.
template <class T, class Stream>
boost::asio::awaitable<std::optional<T>> within_limits(boost::asio::awaitable<T> op, Stream& stream,
                                                      const FetchRule& rule, Deadline deadline) {
    Deadline until = deadline;
    if (rule.read_limit > std::chrono::steady_clock::duration::zero()) {
        const auto now = std::chrono::steady_clock::now();
        if (rule.read_limit < deadline - now) until = now + rule.read_limit;
    }
    if (until == kNoDeadline) {
        T done = co_await std::move(op);
        co_return std::optional<T>(std::move(done));
    }
    // Shared with the timer's handler, which may still be queued when the wait has ended.
    struct Turn {
        bool waiting = true;
        bool passed = false;
    };
    auto turn = std::make_shared<Turn>();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, until);
    timer.async_wait([turn, &stream](const boost::system::error_code& ec) {
        if (ec || !turn->waiting) return;
        turn->passed = true;
        close_stream(stream);
    });
    T done = co_await std::move(op);
    turn->waiting = false;
    timer.cancel();
    if (turn->passed) co_return std::nullopt;
    co_return std::optional<T>(std::move(done));
}

// The answer on `stream`, each wait within the rule's read limit and all of them before
// `deadline`; a limit that passes closes the stream and fails with the rule's time-out text.
template <class Stream>
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_release_answer(Stream& stream, const FetchRule& rule,
                                                                               Deadline deadline) {
    namespace http = boost::beast::http;
    struct Reading {
        Reading() { parser.body_limit(boost::none); }
        boost::beast::flat_buffer buffer;
        http::response_parser<http::buffer_body> parser;
        // Of the body's own element type, so appending it is one block copy, not a byte-wise conversion.
        std::array<std::uint8_t, 65536> chunk{};  // also the piece read at a time of an announced body
    };
    // On the heap: a coroutine frame this large would weigh on every caller's stack of frames.
    auto r = std::make_unique<Reading>();
    auto header_read = http::async_read_header(stream, r->buffer, r->parser, transport::use_tuple);
    auto header = co_await within_limits(std::move(header_read), stream, rule, deadline);
    if (!header) co_return fail(std::string(rule.timed_out));
    if (auto [ec, n] = *header; ec) co_return fail(transport::net_error(ec));
    const unsigned status = r->parser.get().result_int();
    if (status >= 300 && status <= 399)
        co_return fail(std::string(rule.status_text) + std::to_string(status) + std::string(rule.redirect_note));
    if (status < 200 || status > 299) co_return fail(std::string(rule.status_text) + std::to_string(status));
    std::optional<std::uint64_t> total;
    if (auto length = r->parser.content_length()) total = *length;
    if (total && *total > rule.max_bytes) co_return fail(std::string(rule.too_large));

    std::vector<std::uint8_t> body;
    if (total && !r->parser.chunked()) {
        // A body of announced length is read straight into its place a piece at a time: past the
        // parser, and without copying each TLS record through two buffers on its way.
        const auto length = static_cast<std::size_t>(*total);
        body.reserve(length);
        // What the header's read already brought of the body comes first.
        body.resize(std::min(length, r->buffer.size()));
        boost::asio::buffer_copy(boost::asio::buffer(body), r->buffer.data());
        if (!body.empty() && rule.progress) rule.progress(body.size(), total);
        while (body.size() < length) {
            const std::size_t got = body.size();
            body.resize(got + std::min(length - got, r->chunk.size()));
            auto piece_read = boost::asio::async_read(
                stream, boost::asio::buffer(body.data() + got, body.size() - got), transport::use_tuple);
            auto piece = co_await within_limits(std::move(piece_read), stream, rule, deadline);
            if (!piece) co_return fail(std::string(rule.timed_out));
            auto [ec, n] = *piece;
            // A body cut short reads as the parser would have said it.
            if (ec == boost::asio::error::eof) ec = http::error::partial_message;
            if (ec) co_return fail(transport::net_error(ec));
            if (rule.progress) rule.progress(body.size(), total);
        }
        co_return body;
    }
    while (!r->parser.is_done()) {
        auto& b = r->parser.get().body();
        b.data = r->chunk.data();
        b.size = r->chunk.size();
        auto piece_read = http::async_read(stream, r->buffer, r->parser, transport::use_tuple);
        auto piece = co_await within_limits(std::move(piece_read), stream, rule, deadline);
        if (!piece) co_return fail(std::string(rule.timed_out));
        auto [ec, n] = *piece;
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return fail(transport::net_error(ec));
        const std::size_t got = r->chunk.size() - r->parser.get().body().size;
        if (got == 0) continue;
        if (got > rule.max_bytes - body.size()) co_return fail(std::string(rule.too_large));
        body.insert(body.end(), r->chunk.begin(), r->chunk.begin() + static_cast<std::ptrdiff_t>(got));
        if (rule.progress) rule.progress(body.size(), total);
    }
    co_return body;
}

// The same without a deadline: each wait within the rule's read limit, if it has one.
template <class Stream>
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_release_answer(Stream& stream, const FetchRule& rule) {
    auto reading = read_release_answer(stream, rule, kNoDeadline);
    co_return co_await std::move(reading);
}

}  // namespace velmora::updates
