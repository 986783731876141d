/*
 * Answers a request for a session summary with text built by fixed rules from the session's ledger
 * entries and the chat in the request body. summarise checks the request step by step, picks the
 * entries that carry the session's id and hands them with the chat to write_summary, which reads
 * no clock and no shared state. The paragraphs and the list of changes go out as JSON with the
 * model name and the time. Nothing is stored here, so a second request writes the summary afresh
 * from the ledger as it then stands.
 */
#include "tools/devserver/ai_summary_routes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "engine/json/json.hpp"

namespace velmora::devserver {
namespace {

// The events that change something on the PC, and how the list of changes names them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kChanges{{
    {"file.received", "File placed on the PC"},
    {"clipboard.write", "The PC's clipboard set"},
    {"tool.run", "Tool run"},
    {"host.reboot", "PC restarted"},
    {"session.resolution", "Screen resolution changed"},
    {"session.safe_mode_restart", "Restarted in Safe Mode"},
    {"manage.process.end", "Process ended"},
    {"manage.service.control", "Service changed"},
    {"manage.app.uninstall", "App uninstalled"},
    {"manage.printer", "Printer changed"},
    {"manage.registry.write", "Registry changed"},
    {"manage.cleanup", "Cleaned up"},
    {"manage.command", "Command run"},
    {"manage.script", "Script run"},
}};
// Caps only the "Recorded in order" paragraph; the count in the opening and the list of changes
// still cover every event. With 15 events, 12 are spelled out and the paragraph ends in "; and 3
// more".
constexpr std::size_t kListedEvents = 12;
constexpr std::size_t kDetailCharacters = 120;
constexpr std::string_view kModel = "the development server's summariser";

// At most `most` characters of one line of UTF-8: line breaks and tabs become spaces, and a cut
// text ends in an ellipsis.
std::string one_line(std::string_view text, std::size_t most) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A UTF-8 continuation byte has the form 10xxxxxx, so any other byte begins a character.
        // Only those are counted and only there can the text be cut, which keeps a multi-byte
        // character whole.
        const bool lead = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        // The cut waits for the character after the limit, so a text of exactly `most` characters
        // comes back without an ellipsis. With a limit of 3, "abc" stays as it is and "abcd"
        // becomes "abc…".
        if (lead && characters++ == most) return out + "…";
        out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
    }
    return out;
}

// Turns a dotted kind into words: "session.safe_mode_restart" becomes "session safe mode restart".
std::string phrase_of(std::string_view kind) {
    std::string out(kind);
    std::replace(out.begin(), out.end(), '.', ' ');
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

std::string time_text(std::uint64_t ms) {
    std::string t = iso_time(ms);  // "YYYY-MM-DDTHH:MM:SS.mmmZ"
    return t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
}

// The chat of a request: a list of at most 200 {from, text}, 48 KiB of sender and text in all.
std::optional<std::vector<ChatLine>> chat_of(const json::Value& v) {
    const json::Array* list = v.as_array();
    // One bad message refuses the whole chat, so a partly good list is never used. An empty list
    // passes and gives an empty vector.
    if (list == nullptr || list->size() > kSummaryChatMessages) return std::nullopt;
    std::vector<ChatLine> out;
    std::size_t bytes = 0;
    for (const json::Value& m : *list) {
        const json::Value* from = m.is_object() ? m.find("from") : nullptr;
        const json::Value* text = m.is_object() ? m.find("text") : nullptr;
        // Two members in all, both found by name, leaves no room for an unknown one. The size is
        // read only after both were found, which needs m to be an object, so as_object() is not
        // null there.
        if (from == nullptr || text == nullptr || m.as_object()->size() != 2 || !from->is_string() || !text->is_string())
            return std::nullopt;
        if (utf8_characters(*from->as_string()) > kSummarySenderCharacters) return std::nullopt;
        bytes += from->as_string()->size() + text->as_string()->size();
        // The total is tested after each message, so copying stops at the first one that goes
        // over; exactly 49152 bytes still passes.
        if (bytes > kSummaryChatBytes) return std::nullopt;
        out.push_back(ChatLine{*from->as_string(), *text->as_string()});
    }
    return out;
}

}  // namespace

// Collects the paragraphs first and joins them last, so one that is left out leaves no gap. The
// events must come oldest first, because the opening takes its time span from the first and the
// last of them.
WrittenSummary write_summary(const SummaryInput& input) {
    WrittenSummary out;
    std::vector<std::string> paragraphs;
    std::string opening = "Remote support session with " + input.host;
    if (!input.reason.empty()) opening += " (reason: " + one_line(input.reason, kDetailCharacters) + ")";
    opening += ".";
    // An empty list has to take this branch: front() and back() below are undefined on an empty
    // vector.
    if (input.events.empty()) opening += " The audit trail holds no events for it.";
    else
        opening += " The audit trail holds " + std::to_string(input.events.size()) +
                   (input.events.size() == 1 ? " event" : " events") + ", from " + time_text(input.events.front().at) +
                   " to " + time_text(input.events.back().at) + ".";
    opening += input.ended ? " The session has ended." : " The session is still open.";
    paragraphs.push_back(std::move(opening));

    if (!input.events.empty()) {
        std::string recorded = "Recorded in order:";
        for (std::size_t i = 0; i < input.events.size() && i < kListedEvents; ++i) {
            const AuditEntry& e = input.events[i];
            recorded += (i == 0 ? " " : "; ") + phrase_of(e.kind) + " by " + one_line(e.actor, kDetailCharacters);
            if (!e.detail.empty()) recorded += " (" + one_line(e.detail, kDetailCharacters) + ")";
        }
        if (input.events.size() > kListedEvents)
            recorded += "; and " + std::to_string(input.events.size() - kListedEvents) + " more";
        paragraphs.push_back(recorded + ".");
    }

    for (const AuditEntry& e : input.events) {
        // The kind must match a table entry in full. An event such as "session.started" therefore
        // counts in the opening but adds no change, and two "tool.run" events give two changes, in
        // event order.
        const auto it = std::find_if(kChanges.begin(), kChanges.end(), [&](const auto& c) { return c.first == e.kind; });
        if (it == kChanges.end()) continue;
        out.changes.push_back(e.detail.empty() ? std::string(it->second)
                                               : std::string(it->second) + ": " + one_line(e.detail, kDetailCharacters));
    }

    if (!input.chat.empty()) {
        // Only the exact sender "customer" counts as the customer; chat_of does not restrict the
        // names, and every other sender falls to the technician. Five messages with two from
        // "customer" give three from the technician.
        const auto customer = std::count_if(input.chat.begin(), input.chat.end(),
                                            [](const ChatLine& m) { return m.from == "customer"; });
        const std::size_t technician = input.chat.size() - static_cast<std::size_t>(customer);
        std::string chat = "The chat holds " + std::to_string(input.chat.size()) +
                           (input.chat.size() == 1 ? " message: " : " messages: ") + std::to_string(technician) +
                           " from the technician and " + std::to_string(customer) + " from the customer.";
        // Searching from the back finds the customer's latest message; when there is none the
        // sentence is left out.
        const auto last = std::find_if(input.chat.rbegin(), input.chat.rend(),
                                       [](const ChatLine& m) { return m.from == "customer"; });
        if (last != input.chat.rend()) chat += " The customer's last message: \"" + one_line(last->text, 200) + "\".";
        paragraphs.push_back(std::move(chat));
    }

    for (std::size_t i = 0; i < paragraphs.size(); ++i) out.summary += (i == 0 ? "" : "\n\n") + paragraphs[i];
    return out;
}

asio::awaitable<Response> AiSummaryRoutes::summarise(const Request& request, const RouteParams& params) {
    // The first check that fails decides the answer, so a malformed chat gets a 400 even while the
    // assistant is off.
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const std::string id(params["session"]);
    const auto session = console_.own_session(read->user, id);
    if (!session) co_return json_error(request, http::status::not_found, "session not found");
    const json::Object& members = *body->as_object();
    const json::Value* chat = body->find("chat");
    std::optional<std::vector<ChatLine>> lines = chat == nullptr ? std::vector<ChatLine>{} : chat_of(*chat);
    // No members without a chat and exactly one with it rules out any other member. A missing chat
    // became an empty list above, not nullopt, so it passes.
    if (members.size() != (chat == nullptr ? 0u : 1u) || !lines)
        co_return json_error(request, http::status::bad_request,
                             "Expected nothing, or the chat: at most 200 messages of {from, text}, 48 KiB in all");
    if (!ai_enabled_())
        co_return json_error(request, http::status::conflict,
                             "AI summaries are off. An administrator can set up the AI assistant in Settings.");

    SummaryInput input{session->host.second, session->reason, session->ended, {}, std::move(*lines)};
    // standings() keeps arrival order, which gives write_summary the order it needs. The valid and
    // linked flags are not looked at, so an entry that fails the chain check is summarised too.
    for (const AuditStanding& s : remote_.ledger().standings())
        if (s.entry.session == id) input.events.push_back(s.entry);
    WrittenSummary written = write_summary(input);
    json::Array changes;
    for (std::string& c : written.changes) changes.push_back(std::move(c));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // chatIncluded tells whether there were messages, so an empty "chat" list answers false just
    // as a missing one does.
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{{"summary", std::move(written.summary)},
                                                                   {"changes", std::move(changes)},
                                                                   {"model", std::string(kModel)},
                                                                   {"chatIncluded", !input.chat.empty()},
                                                                   {"generatedAt", iso_time(static_cast<std::uint64_t>(now.count()))}})));
}

void AiSummaryRoutes::add_routes(Router& router) {
    // shared_from_this() needs this object to be owned by a shared_ptr already, otherwise it
    // throws std::bad_weak_ptr.
    router.add(http::verb::post, "/v1/remote/sessions/{session}/summary",
               [self = shared_from_this()](const Request& r, const RouteParams& p) { return self->summarise(r, p); });
}

}  // namespace velmora::devserver
