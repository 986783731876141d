#include "desktop/runtime/retry.hpp"

namespace velmora::desktop::retry {

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        default: return "<unknown status code>";
    }
}

std::string debug_text(const HostPostError& e) {
    if (const auto* t = std::get_if<Transient>(&e)) return "Transient(" + t->error.chain() + ")";
    if (const auto* r = std::get_if<Rejected>(&e)) return "Rejected(" + std::to_string(r->status) + ")";
    const auto& d = std::get<RetryAfter>(e).delay;
    return "RetryAfter(" + std::to_string(std::chrono::duration<double>(d).count()) + "s)";
}

std::string failure_message(const HostPostError& e) {
    if (const auto* t = std::get_if<Transient>(&e)) return t->error.message();
    if (const auto* r = std::get_if<Rejected>(&e)) return "Host server rejected request (" + std::to_string(r->status) + ")";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::get<RetryAfter>(e).delay).count();
    return "Host server asked to wait " + std::to_string(seconds) + " s";
}

std::expected<json::Value, HostPostError> classify_host_reply(const Result<HostReply>& reply) {
    if (!reply) return std::unexpected(HostPostError(Transient{reply.error()}));
    if (auto delay = velmora::retry::retry_after_delay(reply->status, reply->retry_after)) {
        return std::unexpected(HostPostError(RetryAfter{*delay}));
    }
    if (reply->status >= 200 && reply->status <= 299) {
        auto body = json::read<json::Value>(reply->body);
        if (!body) return std::unexpected(HostPostError(Transient{body.error()}));
        return std::move(*body);
    }
    if (reply->status == 401 || reply->status == 403 || reply->status == 404 || reply->status == 410) {
        return std::unexpected(HostPostError(Rejected{reply->status}));
    }
    return std::unexpected(HostPostError(Transient{Error("Host server returned " + std::to_string(reply->status) + " " +
                                                         std::string(reason_phrase(reply->status)))}));
}

}  // namespace velmora::desktop::retry
