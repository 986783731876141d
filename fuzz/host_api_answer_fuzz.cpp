// A Host API answer on arbitrary bytes: its status, Retry-After and body
// chunks through the answer reader, then the long poll's version reader and
// the key query's and the support code's readers on what it gave. No crash, never more than 1 MiB held, and
// nothing accepted that breaks a rule (a support code that is not nine digits
// or an expiry outside the PC's window never passes).
//
// Input: two bytes of status, a byte n and n bytes of Retry-After, then
// chunks, each a byte k and k bytes (with k's high bit set the chunk is
// given 512 times, so answers also pass the limit).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/daemon/api_client.hpp"
#include "host/daemon/long_poll.hpp"
#include "host/daemon/support_code.hpp"

namespace {

using namespace velmora;
namespace asio = boost::asio;

constexpr std::uint64_t kNow = 1'700'000'000;

struct Input {
    std::string_view rest;
    std::uint8_t byte() {
        if (rest.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest.front());
        rest.remove_prefix(1);
        return b;
    }
    std::string_view take(std::size_t n) {
        const std::string_view out = rest.substr(0, n);
        rest.remove_prefix(out.size());
        return out;
    }
};

template <class T>
T run(asio::awaitable<T> op) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
    io.run();
    if (!out) std::abort();
    return std::move(*out);
}

daemon::ApiAnswer answer_of(std::uint16_t status, std::optional<std::string> retry_after,
                            std::vector<std::string> chunks) {
    daemon::ApiAnswer a;
    a.status = status;
    a.retry_after = std::move(retry_after);
    auto list = std::make_shared<std::vector<std::string>>(std::move(chunks));
    auto next = std::make_shared<std::size_t>(0);
    a.body = [list, next]() -> asio::awaitable<Result<std::optional<std::string>>> {
        if (*next == list->size()) co_return std::optional<std::string>();
        co_return std::optional<std::string>((*list)[(*next)++]);
    };
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
    const std::uint16_t status = static_cast<std::uint16_t>((in.byte() | in.byte() << 8) % 1000);
    std::optional<std::string> retry_after;
    if (const std::uint8_t n = in.byte(); n != 0) retry_after = std::string(in.take(n - 1u));
    std::vector<std::string> chunks;
    std::size_t total = 0;
    while (!in.rest.empty()) {
        const std::uint8_t k = in.byte();
        const std::string chunk(in.take(k & 0x7f));
        for (int i = 0; i < ((k & 0x80) != 0 ? 512 : 1); ++i) {
            chunks.push_back(chunk);
            total += chunk.size();
        }
    }

    auto raw = answer_of(status, retry_after, chunks);
    auto body = run(daemon::read_api_body(raw));
    if (total > daemon::kMaxApiResponse) {
        if (body || body.error().message() != daemon::kResponseTooLarge) std::abort();
    } else if (!body || body->size() != total) {
        std::abort();
    }

    auto read = run(daemon::read_api_response(answer_of(status, retry_after, chunks)));
    if (read) {
        if (status < 200 || status > 299 || total > daemon::kMaxApiResponse) std::abort();
    } else if (const auto& s = read.error().status()) {
        if (s->status != status || (s->retry_after && *s->retry_after > retry::kMaxRetryAfter)) std::abort();
        if (s->retry_after && status != 429 && status != 503) std::abort();
    }

    const daemon::RegisteredKey key = daemon::registered_key_of(status, read);
    if (const auto* k = std::get_if<daemon::RegisteredPublicKey>(&key); k != nullptr && !read) std::abort();

    if (read) {
        // A version is only ever an integer member "version" within 64 signed bits.
        if (const auto version = daemon::wait_version(*read)) {
            const json::Value* member = read->find("version");
            if (member == nullptr || !member->is_number() || member->as_i64() != version) std::abort();
        }
        auto code = daemon::check_support_code_answer(*read, kNow);
        if (code) {
            if (code->code.size() != 9) std::abort();
            for (const char c : code->code)
                if (c < '0' || c > '9') std::abort();
            if (code->expires_at <= kNow || code->expires_at > kNow + 1830) std::abort();
        }
    }
    return 0;
}
