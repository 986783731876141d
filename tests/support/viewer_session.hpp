#pragma once
// A session for the program's own Viewer with a Host the development server knows, made as the
// console makes one: the server's session for the Viewer's key, then connect_viewer through the
// dispatcher. Header-only: the test support library does not link the desktop program; the tests
// and benchmarks that include this do.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/commands/call_and_wait.hpp"
#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/runtime.hpp"
#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/security/envelope.hpp"
#include "engine/security/grant.hpp"

namespace velmora::testing {

struct ViewerSessionOffer {
    security::Grant grant;     // opened with the issuer key that came with it: the Host starts with it
    json::Value connect_args;  // {"grant", "issuer", "ticket"}, as connect_viewer takes them
};

// The server's answer of a new session (its grant, the issuer key and the ticket) as the offer
// connect_viewer takes.
inline Result<ViewerSessionOffer> viewer_session_offer(const json::Value& answer) {
    const json::Value* session = answer.find("session");
    const json::Value* grant = session != nullptr ? session->find("grant") : nullptr;
    const json::Value* issuer = answer.find("issuerKey");
    const json::Value* ticket = answer.find("ticket");
    if (grant == nullptr || !grant->as_string() || issuer == nullptr || !issuer->as_string() || ticket == nullptr ||
        !ticket->as_string())
        return fail("the server's session answer lacks its grant, issuer or ticket");
    auto opened = security::open_signed_grant(*grant->as_string(), *issuer->as_string());
    if (!opened) return fail(std::move(opened.error()));
    return ViewerSessionOffer{
        std::move(*opened),
        json::Object{{"grant", *grant->as_string()}, {"issuer", *issuer->as_string()}, {"ticket", *ticket->as_string()}}};
}

// Posts `body` to `path` for the signed-in Viewer of `rt` (through `api`), with the Viewer's
// key as "viewerKey": the session the server made for that key.
inline Result<ViewerSessionOffer> post_for_viewer_session(desktop::runtime::Runtime& rt,
                                                          const desktop::runtime::ApiTransport& api,
                                                          std::string_view path, json::Object body) {
    auto key = rt.viewer_public_key();
    if (!key) return fail(std::move(key.error()));
    body["viewerKey"] = *key;
    auto answer = desktop::runtime::call_api(rt, api, "POST", path, json::Value(std::move(body)));
    if (!answer) return fail("the server made no session: " + answer.error().message());
    return viewer_session_offer(*answer);
}

// Asks the server of `rt` (its signed-in Viewer, through `api`) for a session with `host_id`.
inline Result<ViewerSessionOffer> ask_for_viewer_session(desktop::runtime::Runtime& rt,
                                                         const desktop::runtime::ApiTransport& api,
                                                         std::string_view host_id, std::uint32_t permissions) {
    return post_for_viewer_session(rt, api, "/v1/remote/sessions",
                                   json::Object{{"hostId", std::string(host_id)}, {"permissions", permissions}});
}

// connect_viewer with `offer` as the page of `window` calls it: the session's id, or the command's error.
inline Result<std::string> connect_viewer_session(desktop::Dispatcher& dispatcher, const ViewerSessionOffer& offer,
                                                  std::string window = "main") {
    const desktop::Reply connected =
        desktop::test::call_and_wait(dispatcher, "connect_viewer", offer.connect_args, std::move(window));
    if (connected.kind != desktop::Reply::Kind::json) return fail("connect_viewer: " + connected.error);
    const std::string* id = connected.value.as_string();
    if (id == nullptr) return fail("connect_viewer answered no session id: " + json::to_text(connected.value));
    return *id;
}

}  // namespace velmora::testing
