/*
 * Turns a request text into an Action and back, and a reply value into text that fits one packet.
 * Reading finds the request's position in kActionNames, and the same position picks the
 * alternative of Action, so the name tables, the index checks here and the variant must keep one
 * order. A reader that fails returns false and leaves the fault in the parser, from which
 * read_action builds its error. A reply that is too long loses chat messages and is written again
 * until it fits or has none left to lose.
 */
#include "host/status/pipe/protocol.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "engine/json/json.hpp"
#include "engine/json/tagged.hpp"

namespace velmora::status {

constexpr auto json_schema(std::type_identity<ChatSnapshot>) {
    return json::record<ChatSnapshot>("struct variant Action::ChatSnapshot",
                                      json::field("session_id", &ChatSnapshot::session_id));
}
constexpr auto json_schema(std::type_identity<ChatSend>) {
    return json::record<ChatSend>("struct variant Action::ChatSend", json::field("session_id", &ChatSend::session_id),
                                  json::field("text", &ChatSend::text));
}
constexpr auto json_schema(std::type_identity<EndSession>) {
    return json::record<EndSession>("struct variant Action::EndSession",
                                    json::field("session_id", &EndSession::session_id));
}
constexpr auto json_schema(std::type_identity<SetPcPassword>) {
    return json::record<SetPcPassword>("struct variant Action::SetPcPassword",
                                       json::field("password", &SetPcPassword::password));
}

namespace {

using json::Parser;

// In the order of kActionNames: an index found there is used here to word the fault for a request
// that lacks its fields.
constexpr std::array<std::string_view, 8> kVariantNames = {"Status",  "ChatSnapshot", "ChatSend",   "RefreshCode",
                                                           "Pause",   "Resume",       "EndSession", "SetPcPassword"};

// Positions in kActionNames of the requests that carry fields: 1 chatSnapshot, 2 chatSend, 6
// endSession, 7 setPcPassword. Moving a request in the variant changes these numbers and the two
// switches below.
bool has_fields(std::size_t index) { return index == 1 || index == 2 || index == 6 || index == 7; }

// Call it with an index for which has_fields is false; of those, 5 (resume) is the one left to the
// default branch.
Action unit_action(std::size_t index) {
    switch (index) {
        case 0: return StatusRequest{};
        case 3: return RefreshCode{};
        case 4: return Pause{};
        default: return Resume{};
    }
}

template <class T>
bool read_fields(Parser& p, Action& out) {
    // Filled apart from `out`, so a failed read leaves `out` as it was.
    T v{};
    if (!json::Codec<T>::read(p, v)) return false;
    out = std::move(v);
    return true;
}

// The value of the one member named by `index`: null for a request without fields, the
// fields' object or array otherwise.
bool read_member_value(Parser& p, std::size_t index, Action& out) {
    if (!has_fields(index)) {
        const int c = p.peek_ws();
        if (c != 'n') return p.invalid_type("unit variant");
        // The peeked n is consumed here, which leaves the rest of null to match.
        p.bump();
        if (!p.parse_ident("ull")) return false;
        out = unit_action(index);
        return true;
    }
    switch (index) {
        case 1: return read_fields<ChatSnapshot>(p, out);
        case 2: return read_fields<ChatSend>(p, out);
        case 6: return read_fields<EndSession>(p, out);
        default: return read_fields<SetPcPassword>(p, out);
    }
}

bool read_action_value(Parser& p, Action& out) {
    const int c = p.peek_ws();
    if (c == -1) return p.fail_peek("EOF while parsing a value");
    if (c == '"') {
        std::size_t index = 0;
        if (!json::read_tag_name(p, kActionNames, index)) return false;
        // "chatSend" alone is a known name without its fields and so a fault, while "pause" alone
        // is a complete request.
        if (has_fields(index))
            return p.fail_value("invalid type: unit variant, expected struct variant Action::" +
                                std::string(kVariantNames[index]));
        out = unit_action(index);
        return true;
    }
    if (c != '{') return p.invalid_type("enum Action");
    if (!p.enter()) return false;
    p.bump();
    bool first = true;
    bool has = false;
    std::string_view key;
    std::string scratch;
    if (!p.object_next_key(first, has, key, scratch)) return false;
    // An empty object {} ends up here, as it has no member to name a request.
    if (!has) return p.fail_value("invalid type: map, expected enum Action");
    const auto* found = std::find(std::begin(kActionNames), std::end(kActionNames), key);
    if (found == std::end(kActionNames))
        return p.fail_value(json::unknown_variant_text(key, kActionNames, std::size(kActionNames)));
    const auto index = static_cast<std::size_t>(found - std::begin(kActionNames));
    if (!p.object_colon() || !read_member_value(p, index, out)) return false;
    // Exactly one member.
    const int after = p.peek_ws();
    if (after == -1) return p.fail_peek("EOF while parsing an object");
    // A comma is refused here too, so {"pause":null,"resume":null} fails after its first member.
    if (after != '}') return p.fail_peek("expected value");
    p.bump();
    // Pairs with enter() above. The failing returns skip it, since read_action gives up the parser
    // then.
    p.leave();
    return true;
}

// Overwrites the characters in place first, because clear() sets the length to zero and need not
// touch the bytes.
void wipe_text(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    // The writes above must not be dropped as dead stores.
    asm volatile("" : : "r"(text.data()) : "memory");
    text.clear();
}

// Finds the list that encode_reply may shorten. A chat inside "status" wins over one at the top
// level. The pointer leads into `reply`, so erasing through it changes the reply itself; null
// means there is no messages array.
json::Value* chat_messages(json::Value& reply) {
    json::Value* chat = nullptr;
    if (json::Object* top = reply.as_object()) {
        if (auto it = top->find("chat"); it != top->end()) chat = &it->second;
        if (auto it = top->find("status"); it != top->end())
            if (json::Object* status = it->second.as_object())
                if (auto c = status->find("chat"); c != status->end()) chat = &c->second;
    }
    if (chat == nullptr) return nullptr;
    json::Object* object = chat->as_object();
    if (object == nullptr) return nullptr;
    auto messages = object->find("messages");
    if (messages == object->end() || !messages->second.is_array()) return nullptr;
    return &messages->second;
}

}  // namespace

Result<Action> read_action(std::string_view text) {
    Parser p(text);
    Action out;
    if (!read_action_value(p, out) || !p.end()) {
        // `out` may already hold the request when a later check fails, as with text after the
        // closing brace, so a password in it is overwritten before the error goes back.
        wipe_action(out);
        return std::unexpected(p.error().to_error());
    }
    return out;
}

std::string write_action(const Action& action) {
    const std::string_view name = kActionNames[action.index()];
    return std::visit(
        [&](const auto& a) -> std::string {
            using A = std::decay_t<decltype(a)>;
            std::string out;
            json::append_quoted(out, name);
            // A type with a schema above becomes {"endSession":{"session_id":"a"}}; one without is
            // just its quoted name, such as "pause".
            if constexpr (json::Record<A>) return "{" + out + ":" + json::to_text(a) + "}";
            return out;
        },
        action);
}

void wipe_password(SetPcPassword& set) {
    if (!set.password) return;
    wipe_text(*set.password);
    set.password.reset();
}

void wipe_action(Action& action) {
    if (auto* set = std::get_if<SetPcPassword>(&action)) wipe_password(*set);
}

json::Value error_reply(std::string_view message) { return json::object({{"error", std::string(message)}}); }

// Works on its own copy of the reply. A pass that finds the text too long removes at least one
// message before the next, so the loop ends.
std::optional<std::string> encode_reply(json::Value reply) {
    for (;;) {
        std::string text = json::to_text(reply);
        if (!text.empty() && text.size() <= kPacketLimit) return text;
        json::Value* messages = chat_messages(reply);
        if (messages == nullptr || messages->as_array()->empty()) return std::nullopt;
        json::Array& list = *messages->as_array();
        // Drop roughly what is over, at least one message, oldest first.
        const std::size_t over = text.size() - kPacketLimit;
        std::size_t drop = 0;
        // The 1 stands for the comma after a message. With 300 bytes over and messages of 120, 150
        // and 200 bytes, freed goes 121, 272, 473 and three are dropped. The next pass measures
        // the real text again.
        for (std::size_t freed = 0; drop < list.size() && (drop == 0 || freed < over); ++drop)
            freed += json::to_text(list[drop]).size() + 1;
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

}  // namespace velmora::status
