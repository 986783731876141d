#pragma once
// What every file request of the Viewer shares: the Host's file-transfer
// capability, the reading of a request's reply, the request function the
// transfers send through, progress, cancellation, and a queue of requests in
// flight whose answers are taken in the order they were sent.

// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/desktop/channel.hpp"
#include "engine/json/value.hpp"

namespace velmora::files::client {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kMaxWindow = 32;
inline constexpr int kBusyRetries = 8;
inline constexpr auto kBusyStep = std::chrono::milliseconds(200);

// The Host's file-transfer capability as the Viewer uses it.
struct FileTransferCaps {
    std::uint64_t window = 1;     // chunk requests in flight, 1..32
    std::uint64_t chunk = 32768;  // bytes per chunk request
    bool poll = false;            // fileFinish answers with progress while verifying
    bool discard = false;         // fileCancel understands "discard"
    bool binary = false;          // chunks travel as raw bytes in file frames
    friend bool operator==(const FileTransferCaps&, const FileTransferCaps&) = default;
};

// The capability of the Host's "ready" message; the defaults when it has no
// usable "fileTransfer" record (version 2 or later). Never fails.
FileTransferCaps transfer_caps(const json::Value& ready);

// A failed file request: the Host's error text with its code, or the
// request's own failure (the session ended, no answer in time), without one.
struct ReplyError {
    Error error;
    std::optional<std::string> code;
    // "busy" asks for another try after a pause; every other failure is final.
    bool busy() const { return code == "busy"; }
    static ReplyError of(std::string message) { return ReplyError{Error(std::move(message)), std::nullopt}; }
};

using Reply = std::expected<json::Value, ReplyError>;

inline constexpr std::string_view kNoReasonGiven = "The Host reported a failure without a reason";

// A reply's "value" (null when it has none or is no object), or its "error"
// text (kNoReasonGiven for a blank one) and "code" when "error" is a string.
Reply reply_result(const json::Value& reply);
// The same, taking the value out of the reply rather than copying it (a chunk's data, say).
Reply reply_result(json::Value&& reply);

// Sends one file command (the request function adds "requestId"), with the
// chunk's raw bytes for a binary file frame, and waits for its answer.
using RequestFunction = std::function<asio::awaitable<Reply>(json::Object command, std::optional<Bytes> raw)>;

struct TransferProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool verifying = false;  // the Host (or the kept bytes) are being checked
};
using ProgressSink = std::function<void(const TransferProgress&)>;

inline void report_progress(const ProgressSink& sink, std::uint64_t done, std::uint64_t total, bool verifying) {
    if (sink) sink(TransferProgress{done, total, verifying});
}

// Set by the caller from anywhere to stop the transfer at its next check.
using CancelToken = std::shared_ptr<std::atomic<bool>>;

// Requests sent one after another whose answers are taken strictly in
// sending order, each with what the sender remembered of it.
template <class Meta>
class InFlight {
public:
    // Starts the request at once on the current executor.
    asio::awaitable<void> send(const RequestFunction& request, json::Object command, std::optional<Bytes> raw,
                               Meta meta) {
        const auto executor = co_await asio::this_coro::executor;
        desktop::OneShot<Reply> reply(executor);
        asio::co_spawn(
            executor,
            [request, command = std::move(command), raw = std::move(raw),
             sender = reply.sender()]() mutable -> asio::awaitable<void> {
                auto pending = request(std::move(command), std::move(raw));
                Reply got = co_await std::move(pending);
                sender.send(std::move(got));
            },
            asio::detached);
        queue_.push_back({std::move(reply), std::move(meta)});
    }
    std::size_t size() const noexcept { return queue_.size(); }
    bool empty() const noexcept { return queue_.empty(); }

    // The oldest request's answer and its memo.
    asio::awaitable<std::pair<Reply, Meta>> next() {
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        std::optional<Reply> got = co_await entry.reply.wait();
        if (!got) got = Reply(std::unexpected(ReplyError{Error("The file request was dropped"), std::nullopt}));
        co_return std::pair<Reply, Meta>(std::move(*got), std::move(entry.meta));
    }

private:
    struct Entry {
        desktop::OneShot<Reply> reply;
        Meta meta;
    };
    std::deque<Entry> queue_;
};

// One request on its own.
asio::awaitable<Reply> request_once(const RequestFunction& request, json::Object command);

asio::awaitable<void> pause(std::chrono::milliseconds duration);

inline bool is_cancelled(const CancelToken& token) { return token && token->load(); }

// An object's member as an unsigned integer or a text, when it is one.
std::optional<std::uint64_t> u64_member(const json::Value& value, std::string_view key);
const std::string* text_member(const json::Value& value, std::string_view key);

}  // namespace velmora::files::client
