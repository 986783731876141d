/*
 * Builds the request that redeems a launch link, reads the server's answer and prepares what the
 * front-end is shown. Reading is all or nothing for the members a connection needs, while those
 * that are only displayed may be missing and become null. The remaining functions decide from
 * their arguments alone whether another server or another tenant is involved and how an error is
 * worded. No state is shared between them.
 */
#include "desktop/launch/redemption.hpp"

#include "engine/transport/origin.hpp"

namespace velmora::desktop::launch {
namespace {

// Accepts a null or non-object parent, so lookups can be chained without checks in between. The
// pointer refers into the parsed answer and is good only as long as that answer lives.
const std::string* text_member(const json::Value* object, std::string_view key) {
    const json::Value* v = object != nullptr && object->is_object() ? object->find(key) : nullptr;
    return v != nullptr ? v->as_string() : nullptr;
}

// Gives a copy, so the result can outlive the answer. An absent member and one that is null look
// the same to the caller.
json::Value member_or_null(const json::Value* object, std::string_view key) {
    const json::Value* v = object != nullptr && object->is_object() ? object->find(key) : nullptr;
    return v != nullptr ? *v : json::Value();
}

}  // namespace

json::Value redeem_request_body(const LaunchLink& link, std::string_view viewer_key) {
    return json::Object{{"reference", link.ref}, {"tenantId", link.tenant}, {"viewerKey", std::string(viewer_key)}};
}

Result<RedeemedLaunch> read_launch_redeem(const json::Value& answer) {
    const json::Value* session = answer.is_object() ? answer.find("session") : nullptr;
    const std::string* id = text_member(session, "id");
    const std::string* grant = text_member(session, "grant");
    const std::string* issuer_key = text_member(&answer, "issuerKey");
    const std::string* ticket = text_member(&answer, "ticket");
    const std::string* token = text_member(&answer, "token");
    // The id must be 32 hexadecimal digits and the token exactly 64 bytes long; grant, issuer key
    // and ticket need only be strings. The output is filled after this test, so no half-read
    // launch leaves the function.
    if (session == nullptr || !session->is_object() || id == nullptr || !hex_digits(*id, 32) || grant == nullptr ||
        issuer_key == nullptr || ticket == nullptr || token == nullptr || token->size() != 64) {
        return fail(std::string(kLaunchNotUnderstood));
    }
    RedeemedLaunch out;
    out.session_id = *id;
    out.grant = *grant;
    out.issuer_key = *issuer_key;
    out.ticket = *ticket;
    out.token = SecretBytes(std::string_view(*token));
    out.host_id = member_or_null(session, "hostId");
    out.reason = member_or_null(session, "reason");
    out.permissions = member_or_null(session, "permissions");
    out.name = member_or_null(&answer, "hostName");
    // The answer is known to be an object here, since otherwise the session would have been null
    // and refused above. A missing actor gives a null name.
    out.technician = member_or_null(answer.find("actor"), "name");
    return out;
}

std::optional<std::string> other_server_text(std::string_view link_server, std::string_view viewer_server) {
    // The comparison is left to the transport's own rule for servers, not to equality of the two
    // texts.
    if (transport::same_server(link_server, viewer_server)) return std::nullopt;
    return "This link is for " + std::string(link_server) + ", but this Viewer connects to " + std::string(viewer_server) +
           ". Change the server in this Viewer first, then open the session again.";
}

std::string redeem_error_text(std::string_view error) {
    constexpr std::string_view kPrefix = "API_ERROR:";
    if (!error.starts_with(kPrefix)) return std::string(error);
    // The search starts after the prefix, so it finds the colon that ends the status.
    // "API_ERROR:403:Denied: no access" gives "Denied: no access", as later colons belong to the
    // message. Without that second colon the text is returned whole.
    const std::size_t colon = error.find(':', kPrefix.size());
    if (colon == std::string_view::npos) return std::string(error);
    return std::string(error.substr(colon + 1));
}

// No tenant gives true, "" against "a" gives true, and "a" against "a" gives false. The comparison
// is exact, including case.
bool needs_confirmation(const std::optional<std::string>& front_end_tenant, std::string_view link_tenant) {
    // A front-end that does not know its tenant cannot tell whose link it is: any web page could
    // put the technician into another organisation's session.
    return !front_end_tenant || *front_end_tenant != link_tenant;
}

// Grant, issuer key, ticket and token are left out, so the front-end receives only what it shows
// or needs to identify the session.
json::Value launch_object(const RedeemedLaunch& launch, std::string_view tenant, bool confirm) {
    return json::Object{{"confirm", confirm},           {"hostId", launch.host_id},
                        {"id", launch.session_id},      {"name", launch.name},
                        {"permissions", launch.permissions}, {"reason", launch.reason},
                        {"technician", launch.technician},   {"tenant", std::string(tenant)}};
}

}  // namespace velmora::desktop::launch
