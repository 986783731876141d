#include "tools/devserver/release_routes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>

#include "engine/transport/async.hpp"

namespace velmora::devserver {
namespace {

using transport::use_tuple;
constexpr std::size_t kPiece = 65536;

asio::awaitable<bool> send(Stream& stream, const void* data, std::size_t size) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data, size), use_tuple);
    co_return !ec;
}

asio::awaitable<bool> send(Stream& stream, const std::string& text) { co_return co_await send(stream, text.data(), text.size()); }

}  // namespace

void ReleaseRoutes::publish(std::string path, std::vector<std::uint8_t> bytes, ReleaseServing serving) {
    (*published_.lock())[std::move(path)] = Published{std::move(bytes), serving};
}

void ReleaseRoutes::set_serving(const std::string& path, ReleaseServing serving) {
    auto published = published_.lock();
    if (auto it = published->find(path); it != published->end()) it->second.serving = serving;
}

void ReleaseRoutes::withdraw(const std::string& path) { published_.lock()->erase(path); }

bool ReleaseRoutes::wants(const Request& request) {
    const std::string_view target = request.target();
    return request.method() == http::verb::get &&
           (target.starts_with("/downloads/updates/") || target.starts_with("/downloads/releases/"));
}

asio::awaitable<unsigned> ReleaseRoutes::serve(Stream& stream, const Request& request) {
    std::string_view target = request.target();
    if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    std::optional<Published> found;
    {
        auto published = published_.lock();
        if (auto it = published->find(target); it != published->end()) {
            if (it->second.serving.not_found_first > 0) {
                --it->second.serving.not_found_first;
            } else {
                found = it->second;
            }
        }
    }
    if (!found) {
        const std::string body = error_body(kNoSuchRelease);
        co_await send(stream, "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\ncontent-length: " +
                                  std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
        co_return 404;
    }
    const ReleaseServing& how = found->serving;
    if (how.stall.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, how.stall);
        co_await timer.async_wait(use_tuple);
    }
    if (how.drop) co_return 0;
    auto& bytes = found->bytes;
    if (how.flip_byte && !bytes.empty()) bytes[0] ^= 0x01;
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\nconnection: close\r\n";
    if (how.chunked) {
        head += "transfer-encoding: chunked\r\n\r\n";
    } else {
        head += "content-length: " + std::to_string(how.announced.value_or(bytes.size())) + "\r\n\r\n";
    }
    if (!co_await send(stream, head)) co_return 200;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, bytes.size() - at);
        if (how.chunked) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            if (!co_await send(stream, std::string(size))) co_return 200;
        }
        if (!co_await send(stream, bytes.data() + at, n)) co_return 200;
        if (how.chunked && !co_await send(stream, std::string("\r\n"))) co_return 200;
    }
    if (how.chunked) co_await send(stream, std::string("0\r\n\r\n"));
    co_return 200;
}

}  // namespace velmora::devserver
