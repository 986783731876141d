#include "engine/transport/websocket_packets.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace velmora::transport {

Error packet_error(const boost::system::error_code& ec) {
    if (ec == boost::beast::websocket::error::closed) return Error(std::string(kPeerClosed));
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return Error(std::string(kPeerDisconnected));
    return net_error(ec);
}

}  // namespace velmora::transport
