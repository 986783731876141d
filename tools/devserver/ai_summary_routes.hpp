#pragma once
// The AI assistant's ticket summary of a session. The development server has no AI provider to
// ask: it writes the summary itself, deterministically, from the session's entries in the audit
// ledger (the server's own and the Host's posted events) and the chat the technician chose to
// include, so the console's whole path (asking, showing, keeping the summary) runs for real and
// a test can say exactly what comes back. The console's rules hold: X-Tarnis: 1, a sign-in, no
// query, a strict body.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/devserver/audit_ledger.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

// The chat the page sends: at most this many messages and this many bytes of sender and text.
inline constexpr std::size_t kSummaryChatMessages = 200;
inline constexpr std::size_t kSummaryChatBytes = 48 * 1024;
inline constexpr std::size_t kSummarySenderCharacters = 40;

struct ChatLine {
    std::string from;  // "technician" or "customer"
    std::string text;
};

// What the summariser reads of a session, and what it writes.
struct SummaryInput {
    std::string host, reason;
    bool ended = false;
    std::vector<AuditEntry> events;  // the session's, oldest first
    std::vector<ChatLine> chat;      // empty when not included
};
struct WrittenSummary {
    std::string summary;               // paragraphs separated by blank lines
    std::vector<std::string> changes;  // what the events say changed on the PC
};
// The same input always gives the same summary.
WrittenSummary write_summary(const SummaryInput& input);

class AiSummaryRoutes : public std::enable_shared_from_this<AiSummaryRoutes> {
public:
    // `ai_enabled`: whether the organisation's AI assistant is on now.
    AiSummaryRoutes(ConsoleRoutes& console, RemoteApi& remote, std::function<bool()> ai_enabled)
        : console_(console), remote_(remote), ai_enabled_(std::move(ai_enabled)) {}

    //   POST /v1/remote/sessions/{session}/summary {chat?: [{from, text}]}
    //        -> {summary, changes, model, chatIncluded, generatedAt}; 409 while the assistant is off
    // The routes hold this object, so it lives as long as the router.
    void add_routes(Router& router);

private:
    asio::awaitable<Response> summarise(const Request& request, const RouteParams& params);

    ConsoleRoutes& console_;
    RemoteApi& remote_;
    std::function<bool()> ai_enabled_;
};

}  // namespace velmora::devserver
