/*
 * Streams whole files between a folder and a connection without holding them in memory. The caller
 * reads only a request's header, asks wants() and, if it says yes, hands the stream, the read
 * buffer and the parser to serve(), which deals with the body itself. Both turn the target into a
 * path through file_of, and the folder behind it sits under a lock.
 */
#include "tools/devserver/file_route.hpp"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>

#include "engine/transport/async.hpp"

namespace velmora::devserver {
namespace {

constexpr std::string_view kPrefix = "/v1/test/files/";
// Holds 256 KiB, the most that one pass of the upload loop reads and writes.
constexpr std::size_t kPiece = 256 * 1024;
using transport::use_tuple;

}  // namespace

std::optional<std::filesystem::path> FileRoute::file_of(std::string_view target) const {
    if (!target.starts_with(kPrefix)) return std::nullopt;
    // What is left after the prefix must be a single name: "/v1/test/files/a.bin" gives "a.bin".
    // Percent signs and queries are refused because nothing here decodes or strips them.
    const std::string_view name = target.substr(kPrefix.size());
    // One plain name inside the folder, nothing that climbs out of it.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\?%") != std::string_view::npos)
        return std::nullopt;
    // The path is built under the lock and returned by value, so a later serve_folder does not
    // change a transfer already under way.
    auto folder = folder_.lock();
    if (!*folder) return std::nullopt;
    return **folder / std::string(name);
}

bool FileRoute::wants(const http::request_parser<http::string_body>& parser) const {
    const auto& header = parser.get();
    return (header.method() == http::verb::get || header.method() == http::verb::put) &&
           file_of(header.target()).has_value();
}

asio::awaitable<bool> FileRoute::serve(Stream& stream, boost::beast::flat_buffer& buffer,
                                       http::request_parser<http::string_body>& parser) {
    // The path is dereferenced below without a test. That holds only after wants() accepted the
    // same target, and because serve_folder can replace the folder but never clear it.
    const auto path = file_of(parser.get().target());
    // Read now because the parser is moved from before the upload's answer is built.
    const unsigned version = parser.get().version();
    if (parser.get().method() == http::verb::get) {
        http::response<http::file_body> response(http::status::ok, version);
        boost::beast::error_code ec;
        response.body().open(path->c_str(), boost::beast::file_mode::scan, ec);
        if (ec) {
            Response missing = json_error(parser.get(), http::status::not_found, "No such file");
            missing.keep_alive(false);
            missing.prepare_payload();
            auto [written, n] = co_await http::async_write(stream, missing, use_tuple);
            // The first value is an error code, so its negation means success. A 404 that was sent
            // in full therefore counts as a transfer that worked.
            co_return !written;
        }
        response.set(http::field::content_type, "application/octet-stream");
        response.keep_alive(false);
        response.prepare_payload();
        auto [written, n] = co_await http::async_write(stream, response, use_tuple);
        co_return !written;
    }
    // Beast can change a parser's body type only while no body bytes have been parsed, which is
    // why the caller must stop at the header. Bytes that arrived along with the header are still
    // in buffer, so the reads below must use that same buffer.
    http::request_parser<http::buffer_body> body(std::move(parser));
    // Lifts Beast's default limit on a request body, which large uploads would exceed.
    body.body_limit(boost::none);
    std::FILE* file = std::fopen(path->c_str(), "wb");
    std::vector<char> piece(kPiece);
    bool ok = file != nullptr;
    while (ok && !body.is_done()) {
        // The body has to be pointed at the whole piece again on each pass, because a read moves
        // data and size forward.
        body.get().body().data = piece.data();
        body.get().body().size = piece.size();
        auto [ec, n] = co_await http::async_read(stream, buffer, body, use_tuple);
        // need_buffer only says that the piece is full and the body goes on, so it is no failure.
        if (ec && ec != http::error::need_buffer) ok = false;
        // After a read, size is the room left over. A body of 300000 bytes gives 262144 on the
        // first pass and 37856 on the second.
        const std::size_t got = piece.size() - body.get().body().size;
        if (ok && got > 0 && std::fwrite(piece.data(), 1, got, file) != got) ok = false;
    }
    // stdio may hold back the last bytes until the close, so a full disk can first show here.
    if (file != nullptr && std::fclose(file) != 0) ok = false;
    Response answer(ok ? http::status::ok : http::status::internal_server_error, version);
    answer.set(http::field::content_type, "application/json");
    answer.body() = "{}";
    answer.keep_alive(false);
    answer.prepare_payload();
    auto [written, n] = co_await http::async_write(stream, answer, use_tuple);
    co_return ok && !written;
}

}  // namespace velmora::devserver
