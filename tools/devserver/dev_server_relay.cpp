// The relay's two routes: where the relay is, and a session end's opening of its WebSocket; apart
// from the connections' code, so that neither source takes as much memory to compile as both did.

#include "tools/devserver/dev_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "engine/json/json.hpp"
#include "engine/transport/websocket_packets.hpp"

namespace velmora::devserver {
namespace {

namespace websocket = boost::beast::websocket;
using transport::use_tuple;

// Waits until the server stops.
asio::awaitable<void> forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(use_tuple);
}

Response refusal(const Request& request, http::status status, std::string_view text) {
    Response response = json_error(request, status, text);
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

}  // namespace

asio::awaitable<Response> DevServer::relay_origin(const Request& request) {
    ++lookups_;
    Config config = *config_.lock();
    if (config.faults.stall_lookup) co_await forever();
    if (config.lookup) {
        Response response(static_cast<http::status>(config.lookup->status), request.version());
        response.set(http::field::content_type, "application/json");
        if (!config.lookup->location.empty()) response.set(http::field::location, config.lookup->location);
        response.body() = config.lookup->body;
        response.keep_alive(request.keep_alive());
        co_return response;
    }
    json::Object answer;
    answer["relay"] = options_.relay_origin ? json::Value(*options_.relay_origin) : json::Value(nullptr);
    answer["reflector"] = options_.reflector ? json::Value(*options_.reflector) : json::Value(nullptr);
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

asio::awaitable<void> DevServer::relay_opening(Stream stream, Request request, RouteParams params) {
    ++relay_openings_;
    const Faults faults = config_.lock()->faults;
    if (faults.stall_relay) co_await forever();

    auto refuse = [&](http::status status, std::string_view text) -> asio::awaitable<void> {
        Response response = refusal(request, status, text);
        log_answer(request, response.result_int());
        co_await http::async_write(stream, response, use_tuple);
        co_await stream.async_shutdown(use_tuple);
    };
    if (faults.refuse_relay != 0) {
        const auto status = static_cast<http::status>(faults.refuse_relay);
        co_return co_await refuse(status, http::obsolete_reason(status));
    }
    const std::string session(params["session"]);
    if (!valid_id(session)) co_return co_await refuse(http::status::bad_request, "Invalid session id");
    auto side = accounts_.authorize_relay(request, session);
    if (!side) co_return co_await refuse(side.error(), http::obsolete_reason(side.error()));
    // A session its Host refused, or whose run-once PC ended support, has nobody at the other end.
    if (remote_)
        if (auto word = remote_->final_word(session)) co_return co_await refuse(http::status::gone, *word);
    auto ticket = hub_.reserve(session, *side, co_await asio::this_coro::executor);
    if (!ticket) co_return co_await refuse(http::status::conflict, "This end of the session is already connected");

    RelaySocket socket(std::move(stream));
    transport::configure_packet_socket(socket);
    boost::beast::get_lowest_layer(socket).expires_never();
    socket.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
    // Also given the handshake's own refusals (a missing or wrong Sec-WebSocket-Key or
    // version), whose text it turns into the server's JSON refusal.
    socket.set_option(websocket::stream_base::decorator([this, &request](websocket::response_type& response) {
        response.set(http::field::server, "velmora-devserver");
        if (response.result() != http::status::switching_protocols) {
            response.set(http::field::content_type, "application/json");
            response.body() = error_body(response.body());
            response.prepare_payload();
        }
        log_answer(request, response.result_int());
    }));
    if (auto [ec] = co_await socket.async_accept(request, use_tuple); ec) co_return;
    co_await hub_.serve(std::move(*ticket), socket);
}

}  // namespace velmora::devserver
