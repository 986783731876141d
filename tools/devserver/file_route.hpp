#pragma once
// A test route that serves and takes whole files over HTTPS, streamed, for measuring a file's
// plain trip over the same loopback TLS as the program's: GET /v1/test/files/{name} sends the
// file of that name from the served folder, PUT /v1/test/files/{name} writes the request's body
// there. Only with test hooks, and only once a folder is set.

#include <filesystem>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "engine/core/guarded.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

class FileRoute {
public:
    void serve_folder(std::filesystem::path folder) { *folder_.lock() = std::move(folder); }

    // Whether the request, of which only the header was read, is this route's.
    bool wants(const http::request_parser<http::string_body>& parser) const;
    // Answers it, reading the body itself; the connection ends after the answer. False when the
    // transfer failed.
    asio::awaitable<bool> serve(Stream& stream, boost::beast::flat_buffer& buffer,
                                http::request_parser<http::string_body>& parser);

private:
    std::optional<std::filesystem::path> file_of(std::string_view target) const;

    mutable Guarded<std::optional<std::filesystem::path>> folder_;
};

}  // namespace velmora::devserver
