/*
 * Answers HEAD requests under /downloads/ from a table of offers that can change while the server
 * runs. wants picks the requests and serve writes the reply straight to the stream; serve relies
 * on wants having said yes, as it cuts off the prefix without checking it. The table is reached
 * through the lock of offers_.
 */
#include "tools/devserver/download_routes.hpp"

#include <boost/asio/write.hpp>

#include "engine/transport/async.hpp"

namespace velmora::devserver {

namespace {
constexpr std::string_view kPrefix = "/downloads/";
}  // namespace

void DownloadRoutes::offer(std::string name, DownloadOffer offer) { (*offers_.lock())[std::move(name)] = std::move(offer); }

void DownloadRoutes::withdraw(const std::string& name) { offers_.lock()->erase(name); }

bool DownloadRoutes::wants(const Request& request) {
    const std::string_view target = request.target();
    return request.method() == http::verb::head && target.starts_with(kPrefix) &&
           !target.starts_with("/downloads/updates/") && !target.starts_with("/downloads/releases/");
}

asio::awaitable<unsigned> DownloadRoutes::serve(Stream& stream, const Request& request) {
    std::string_view name = request.target().substr(kPrefix.size());
    // A query is not part of the name: "/downloads/a.exe?x=1" looks up "a.exe".
    if (const auto q = name.find('?'); q != std::string_view::npos) name = name.substr(0, q);
    DownloadOffer answer{404, std::string("application/json")};
    {
        // The offer is copied and the lock released at the end of this block, so it is not held
        // while the write below is suspended.
        auto offers = offers_.lock();
        if (auto it = offers->find(name); it != offers->end()) answer = it->second;
    }
    // Written by hand: the published type goes out byte for byte, in whatever case it was given.
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(answer.status))) + "\r\n";
    if (answer.content_type) head += "content-type: " + *answer.content_type + "\r\n";
    if (answer.status != 204) head += "content-length: 0\r\n";
    head += "connection: close\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), transport::use_tuple);
    // Zero tells the caller that the answer could not be written.
    co_return ec ? 0 : answer.status;
}

}  // namespace velmora::devserver
