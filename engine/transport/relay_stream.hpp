#pragma once
// The stream under a relay WebSocket: TLS, and on the client the credential
// headers of the opening. The WebSocket layer builds and writes its upgrade
// request without them; this stream adds them as the request goes out, in
// storage that is wiped once it has been written, and hands the TLS layer the
// whole request as one buffer. The WebSocket layer's request and the TLS
// layer's coalescing buffer (which lives as long as the connection) therefore
// never hold a credential.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <string>
#include <vector>

#include "engine/core/secret.hpp"
#include "engine/transport/tls.hpp"

namespace velmora::transport {

// An extra header of the WebSocket opening. Values carry credentials (the
// Host's secret, the Viewer's token): every copy of them is wiped when
// released, and they are never written to logs or error texts.
struct Header {
    std::string name;
    SecretBytes value;
};
using Headers = std::vector<Header>;

class RelayStream {
public:
    using executor_type = TlsStream::executor_type;
    using next_layer_type = TlsStream;

    explicit RelayStream(TlsStream tls) : tls_(std::move(tls)) {}

    executor_type get_executor() noexcept { return tls_.get_executor(); }
    TlsStream& next_layer() noexcept { return tls_; }
    const TlsStream& next_layer() const noexcept { return tls_; }

    // The headers that the upgrade request written next carries, after the
    // WebSocket layer's own fields; of two with the same name (in any case)
    // the later one is sent. Their names must not be among the request's own
    // fields, which the caller removes instead (see relay.cpp).
    void add_to_opening(Headers headers) { opening_ = std::move(headers); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return tls_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& given) {
                if (opening_.empty()) {
                    tls_.async_write_some(given, std::move(handler));
                    return;
                }
                const std::size_t size = take_request_part(given);
                asio::async_compose<decltype(handler), void(boost::system::error_code, std::size_t)>(
                    OpeningWrite{*this, size, request_complete()}, handler, tls_);
            },
            token, buffers);
    }

private:
    // Writes the request once its last part has come; reports every part as written.
    struct OpeningWrite {
        RelayStream& stream;
        std::size_t size;
        bool last;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            if (!started) {
                started = true;
                if (!last) {
                    asio::post(stream.tls_.get_executor(), std::move(self));
                    return;
                }
                stream.add_headers();
                asio::async_write(stream.tls_, asio::buffer(stream.request_.data(), stream.request_.size()),
                                  std::move(self));
                return;
            }
            if (last) stream.request_.wipe();
            self.complete(ec, ec ? 0 : size);
        }
    };

    template <class ConstBuffers>
    std::size_t take_request_part(const ConstBuffers& given) {
        std::size_t size = 0;
        for (auto it = asio::buffer_sequence_begin(given); it != asio::buffer_sequence_end(given); ++it) {
            const asio::const_buffer b(*it);
            request_.append({static_cast<const std::uint8_t*>(b.data()), b.size()});
            size += b.size();
        }
        return size;
    }
    // The request has no body: it ends with the blank line after its fields.
    bool request_complete() const noexcept { return request_.view().ends_with("\r\n\r\n"); }
    // Puts the headers before the request's blank line and forgets them.
    void add_headers();

    TlsStream tls_;
    Headers opening_;
    SecretBytes request_;
};

// The WebSocket layer's closing handshake ends with this; it ends the TLS stream.
template <class Handler>
void async_teardown(boost::beast::role_type role, RelayStream& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace velmora::transport
