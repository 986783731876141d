/*
 * Reads the Host's JSON for the transfer code: members that come back empty when absent or of
 * another type, the limits a Host announces, and replies turned into either a value or an error.
 * Announced limits are clamped here, so the window and chunk sizes used later stay in range
 * whatever the Host sent. Requests and waits are thin coroutines beside this.
 */
#include "engine/files/client/transfer.hpp"

#include <algorithm>
#include <utility>

namespace velmora::files::client {
namespace {

std::uint64_t clamp_chunk(const json::Value& caps, std::string_view key, std::uint64_t high, std::uint64_t fallback) {
    const std::optional<std::uint64_t> asked = u64_member(caps, key);
    if (!asked) return fallback;
    // An announced size is pulled into range, not refused: with a high of 43008, 1000 becomes 4096
    // and 100000 becomes 43008.
    return std::clamp<std::uint64_t>(*asked, 4096, high);
}

bool flag(const json::Value& caps, std::string_view key) {
    const json::Value* v = caps.find(key);
    return v != nullptr && v->as_bool() != nullptr && *v->as_bool();
}

}  // namespace

std::optional<std::uint64_t> u64_member(const json::Value& value, std::string_view key) {
    const json::Value* v = value.find(key);
    if (v == nullptr) return std::nullopt;
    return v->as_u64();
}

const std::string* text_member(const json::Value& value, std::string_view key) {
    const json::Value* v = value.find(key);
    return v == nullptr ? nullptr : v->as_string();
}

FileTransferCaps transfer_caps(const json::Value& ready) {
    const json::Value* caps = ready.find("fileTransfer");
    if (caps == nullptr || !caps->is_object()) return {};
    const std::optional<std::uint64_t> version = u64_member(*caps, "version");
    // Older versions get the defaults as a whole, even if they name single limits.
    if (!version || *version < 2) return {};
    FileTransferCaps out;
    out.window = std::clamp<std::uint64_t>(u64_member(*caps, "window").value_or(1), 1, kMaxWindow);
    out.binary = flag(*caps, "binary");
    out.chunk = out.binary ? clamp_chunk(*caps, "binaryChunk", 57344, 43008) : clamp_chunk(*caps, "chunk", 43008, 32768);
    out.poll = flag(*caps, "poll");
    out.discard = flag(*caps, "discard");
    return out;
}

Reply reply_result(const json::Value& reply) {
    // A text error member makes the reply a failure, even beside a value.
    if (const std::string* error = text_member(reply, "error")) {
        const std::string* code = text_member(reply, "code");
        // A failure never reads as nothing, whatever the Host sent.
        const bool blank = error->find_first_not_of(" \t\r\n") == std::string::npos;
        return std::unexpected(ReplyError{Error(blank ? std::string(kNoReasonGiven) : *error),
                                          code ? std::optional<std::string>(*code) : std::nullopt});
    }
    const json::Value* value = reply.is_object() ? reply.find("value") : nullptr;
    return value ? *value : json::Value(nullptr);
}

Reply reply_result(json::Value&& reply) {
    // Failures share the copying overload; a success is moved out below, which spares copying a
    // large chunk text.
    if (text_member(reply, "error") != nullptr) return reply_result(std::as_const(reply));
    json::Object* root = reply.as_object();
    if (root == nullptr) return json::Value(nullptr);
    const auto value = root->find("value");
    if (value == root->end()) return json::Value(nullptr);
    return std::move(value->second);
}

asio::awaitable<Reply> request_once(const RequestFunction& request, json::Object command) {
    auto pending = request(std::move(command), std::nullopt);
    Reply got = co_await std::move(pending);
    co_return got;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    // The timer lives in the coroutine frame, so it exists until the wait ends.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmora::files::client
