/*
 * Stands in for a PSA that clients are mapped to, sessions link tickets from and texts are sent
 * to, all kept in one locked state. A session leads to its PC's client, the client through the
 * mapping to an organisation, and that to the tickets a session may link. Sends are recorded and
 * deduplicated by request key but go nowhere: their state changes only through resolve or the test
 * routes, which also load the organisations. With no organisations the feature counts as off.
 * Handlers hold the lock from their last checks through the change, and none of them awaits while
 * holding it.
 */
#include "tools/devserver/psa_routes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <expected>

#include "engine/json/json.hpp"

namespace velmora::devserver {
namespace {

// Answered as not found by the handlers that need a PSA while no organisations are loaded; enabled
// reports false instead.
constexpr std::string_view kOff = "The organisation has no PSA";

// Accepts 1 to 64 letters, digits, hyphens and colons. The cast to unsigned char is needed because
// isalnum is undefined for negative values, which a plain char holding a non-ASCII byte can have.
bool key_text(std::string_view v) {
    return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':';
    });
}

// Works byte by byte and is applied to both the name and the search text, which is what makes the
// search ignore case. The cast serves the same need as in key_text.
std::string lower(std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A ticket id as the console sends it: a JSON integer of one to fifteen digits.
std::optional<std::uint64_t> ticket_member(const json::Value& body, std::string_view key) {
    const json::Value* v = body.find(key);
    const auto id = v != nullptr ? v->as_u64() : std::nullopt;
    // Zero, a missing member, null and other types all give no value, so callers that allow null
    // have to test for it themselves. The upper limit is below 2^53, so an id also survives a JSON
    // reader that keeps numbers as doubles.
    if (!id || *id == 0 || *id > 999'999'999'999'999ULL) return std::nullopt;
    return id;
}

// Gives nullptr both for a missing member and for one that is not a string, so one test covers the
// two. The pointer refers into the body.
const std::string* text_member(const json::Value& body, std::string_view key) {
    const json::Value* v = body.find(key);
    return v != nullptr ? v->as_string() : nullptr;
}

}  // namespace

// The pointer refers into the organisations vector and is good only while the state stays locked,
// since the test route replaces the vector as a whole.
const PsaRoutes::Organisation* PsaRoutes::State::organisation(std::string_view id) const {
    for (const Organisation& o : organisations)
        if (o.id == id) return &o;
    return nullptr;
}

// Takes two steps, client to organisation id and id to organisation, and gives nullptr if either
// finds nothing. Callers need only one test for "not mapped".
const PsaRoutes::Organisation* PsaRoutes::State::mapped(std::string_view client) const {
    const auto it = mapping.find(client);
    return it == mapping.end() ? nullptr : organisation(it->second);
}

// The common entry for routes about one session: it reads the request and its user, checks that a
// PSA is present, finds the session among that user's own and works out the client of its PC. The
// state is locked only for the second step, so callers that go on to use an organisation look it
// up again under their own lock.
std::expected<PsaRoutes::OwnSession, Response> PsaRoutes::own_session(const Request& request, const RouteParams& params,
                                                                     std::initializer_list<std::string_view> allowed,
                                                                     bool with_body) {
    auto read = console_.read_request(request, allowed, with_body);
    if (!read) return std::unexpected(std::move(read.error()));
    if (state_.lock()->organisations.empty()) return std::unexpected(json_error(request, http::status::not_found, kOff));
    const std::string_view id = params["session"];
    auto s = console_.own_session(read->user, std::string(id));
    // The lookup is made for the signed-in user, so a session of someone else and one that does
    // not exist get the same answer.
    if (!s) return std::unexpected(json_error(request, http::status::not_found, "session not found"));
    const auto noise = remote_.host_noise(s->host);
    // A PC without noise records falls back to the default client of HostNoise, so a session
    // always has some client to look up in the mapping.
    std::string client = noise ? noise->client_id : HostNoise{}.client_id;
    return OwnSession{std::move(read->user), std::move(*s), std::move(client)};
}

// What the console sees of a send. The text, the request key, the session and the organisation are
// kept back. ticketId is null for a new ticket until resolve learns its id.
json::Value PsaRoutes::send_value(const Send& s) {
    return json::Value(json::Object{{"id", s.id},
                                    {"action", s.action},
                                    {"ticketId", s.ticket ? json::Value(*s.ticket) : json::Value()},
                                    {"message", s.message},
                                    {"state", s.state},
                                    {"sendAgain", s.send_again}});
}

// Builds everything the console shows for one session under a single lock, so the link, the
// tickets and the sends belong to the same moment.
json::Value PsaRoutes::state_value(const OwnSession& own) const {
    auto state = state_.lock();
    const Organisation* org = state->mapped(own.client);
    // All members are present from the start with empty values, so the answer has the same shape
    // for an unmapped client, which returns just below, and a mapped one. closed stays null in
    // both cases.
    json::Object out{{"mapped", org != nullptr}, {"closed", nullptr},     {"linked", nullptr},
                     {"suggestions", json::Array{}}, {"psaOrgName", nullptr}, {"psaOrgId", nullptr},
                     {"canCreate", false},           {"ticketsUnavailable", false}, {"sends", json::Array{}}};
    if (org == nullptr) return json::Value(std::move(out));
    out["psaOrgName"] = org->name;
    out["psaOrgId"] = org->id;
    out["canCreate"] = true;
    const auto link = state->links.find(own.session.id);
    json::Array suggestions;
    for (const Ticket& t : org->tickets) {
        json::Object ticket{{"id", t.id}, {"number", t.number}, {"subject", t.subject}};
        // Copied before thisPc is added, so the linked ticket has only id, number and subject. The
        // link holds just an id; if the mapped organisation has no such ticket, linked stays null.
        if (link != state->links.end() && link->second == t.id) out["linked"] = ticket;
        // Every ticket of the organisation is listed, whichever PC it concerns; this flag marks
        // those that name the session's own PC.
        ticket["thisPc"] = t.host_id == own.session.host.second;
        // When tickets are unavailable the suggestions stay empty, but the loop still runs in full
        // so that the linked ticket is found.
        if (!state->tickets_unavailable) suggestions.emplace_back(std::move(ticket));
    }
    out["suggestions"] = std::move(suggestions);
    out["ticketsUnavailable"] = state->tickets_unavailable;
    json::Array sends;
    for (const Send& s : state->sends)
        if (s.session == own.session.id) sends.push_back(send_value(s));
    out["sends"] = std::move(sends);
    return json::Value(std::move(out));
}

// Answers even when the PSA is off, which is how the console can find out without getting an
// error.
asio::awaitable<Response> PsaRoutes::enabled(const Request& request) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    const bool on = !state_.lock()->organisations.empty();
    co_return json_response(request, http::status::ok, json::to_text(json::Value(json::Object{{"enabled", on}})));
}

asio::awaitable<Response> PsaRoutes::clients(const Request& request) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    auto state = state_.lock();
    if (state->organisations.empty()) co_return json_error(request, http::status::not_found, kOff);
    json::Array out;
    for (const std::string& id : tenant_clients(accounts_, remote_, actor_.tenant_id)) {
        const Organisation* org = state->mapped(id);
        // Unmapped clients are listed too, with a null psaOrgName, so that they can be given a
        // mapping.
        out.emplace_back(json::Object{
            {"clientId", id}, {"name", client_name(id)}, {"psaOrgName", org ? json::Value(org->name) : json::Value()}});
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

// The search parameter must be given but may be empty: an empty text is found in every name, so it
// lists all organisations.
asio::awaitable<Response> PsaRoutes::organisations(const Request& request) {
    auto read = console_.read_request(request, {"search"});
    if (!read) co_return std::move(read.error());
    const auto search = read->query.find("search");
    if (search == read->query.end() || search->second.size() > 100)
        co_return json_error(request, http::status::bad_request, "Expected a search of at most 100 characters");
    auto state = state_.lock();
    if (state->organisations.empty()) co_return json_error(request, http::status::not_found, kOff);
    const std::string wanted = lower(search->second);
    json::Array out;
    for (const Organisation& o : state->organisations)
        if (lower(o.name).find(wanted) != std::string::npos) out.emplace_back(json::Object{{"id", o.id}, {"name", o.name}});
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

// Sets or replaces the organisation of one client. Links and sends already made are not touched,
// so a session keeps its linked ticket id across the change.
asio::awaitable<Response> PsaRoutes::map_client(const Request& request, const RouteParams& params) {
    auto read = console_.read_request(request, {}, true);
    if (!read) co_return std::move(read.error());
    if (!actor_.is_admin) co_return json_error(request, http::status::forbidden, "Only administrators map clients");
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const std::string* org_id = text_member(*body, "psaOrgId");
    // One member in all, and psaOrgId present as a string, together mean that the body has nothing
    // else.
    if (body->as_object()->size() != 1 || org_id == nullptr)
        co_return json_error(request, http::status::bad_request, "Expected the PSA organisation's psaOrgId");
    const std::string client(params["client"]);
    // Checked before the state is locked, since it asks only the accounts and the remote API.
    if (!tenant_clients(accounts_, remote_, actor_.tenant_id).contains(client))
        co_return json_error(request, http::status::not_found, "client not found");
    auto state = state_.lock();
    if (state->organisations.empty()) co_return json_error(request, http::status::not_found, kOff);
    // Only ids of loaded organisations get into the mapping, so an entry made here can be resolved
    // by mapped.
    if (state->organisation(*org_id) == nullptr)
        co_return json_error(request, http::status::not_found, "No such PSA organisation");
    state->mapping[client] = *org_id;
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> PsaRoutes::session_state(const Request& request, const RouteParams& params) {
    auto own = own_session(request, params, {}, false);
    if (!own) co_return std::move(own.error());
    co_return json_response(request, http::status::ok, json::to_text(state_value(*own)));
}

// Serves both PUT and DELETE on the same path: PUT takes the ticket from the body, DELETE from the
// query. Both require a mapped client, and a session has one linked ticket at most.
asio::awaitable<Response> PsaRoutes::link(const Request& request, const RouteParams& params) {
    const bool unlink = request.method() == http::verb::delete_;
    auto own = unlink ? own_session(request, params, {"ticketId"}, false) : own_session(request, params, {}, true);
    if (!own) co_return std::move(own.error());
    std::optional<std::uint64_t> ticket;
    if (unlink) {
        // Read a second time because own_session keeps the user but not the query values.
        auto read = console_.read_request(request, {"ticketId"});
        if (!read) co_return std::move(read.error());
        const auto given = read->query.find("ticketId");
        // The query text is parsed as JSON, so only a plain non-negative integer gives a number. A
        // text that does not parse becomes null and ends in the same error as a missing parameter.
        if (given != read->query.end()) ticket = json::from_text<json::Value>(given->second).value_or(json::Value()).as_u64();
        if (!ticket) co_return json_error(request, http::status::bad_request, "Expected the linked ticket's ticketId");
    } else {
        auto body = json_object_body(request);
        if (!body) co_return std::move(body.error());
        ticket = ticket_member(*body, "ticketId");
        if (body->as_object()->size() != 1 || !ticket)
            co_return json_error(request, http::status::bad_request, "Expected a ticketId of one to fifteen digits");
    }
    auto state = state_.lock();
    const Organisation* org = state->mapped(own->client);
    if (org == nullptr)
        co_return json_error(request, http::status::conflict, "This client is not mapped to a PSA organisation");
    const auto linked = state->links.find(own->session.id);
    if (unlink) {
        // The caller has to name the ticket it believes is linked. If the link has changed
        // meanwhile, say from 12 to 15, a request to unlink 12 is refused and 15 stays. The ticket
        // need not still be among the organisation's tickets.
        if (linked == state->links.end() || linked->second != *ticket)
            co_return json_error(request, http::status::conflict, "The session is not linked to that ticket");
        state->links.erase(linked);
        co_return json_response(request, http::status::ok, "{}");
    }
    // Only the mapped organisation's tickets can be linked, so an id that exists in another
    // organisation is answered as not found.
    if (std::none_of(org->tickets.begin(), org->tickets.end(), [&](const Ticket& t) { return t.id == *ticket; }))
        co_return json_error(request, http::status::not_found, org->name + " has no ticket with id " + std::to_string(*ticket));
    // Linking the same ticket again passes and changes nothing, so a repeated PUT succeeds.
    // Another ticket needs a DELETE first, so a link is not replaced unnoticed.
    if (linked != state->links.end() && linked->second != *ticket)
        co_return json_error(request, http::status::conflict, "The session is linked to another ticket: unlink it first");
    state->links[own->session.id] = *ticket;
    co_return json_response(request, http::status::ok, "{}");
}

// Records a note for the linked ticket or a new ticket for the organisation. The checks run from
// the body's shape, through which ids belong to which action, to agreement with the present link
// and mapping; only then does the request key decide between a repeat and a new send.
asio::awaitable<Response> PsaRoutes::queue(const Request& request, const RouteParams& params) {
    auto own = own_session(request, params, {}, true);
    if (!own) co_return std::move(own.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const std::string* action = text_member(*body, "action");
    const std::string* text = text_member(*body, "text");
    const std::string* key = text_member(*body, "requestKey");
    const std::string* source = text_member(*body, "source");
    const json::Value* ticket_v = body->find("ticketId");
    const json::Value* org_v = body->find("psaOrgId");
    // Six members in all and each of the six names found together rule out unknown ones. The two
    // ids must be present even where they are null. The text is measured in UTF-8 characters, not
    // bytes.
    if (body->as_object()->size() != 6 || action == nullptr || (*action != "note" && *action != "create") ||
        text == nullptr || text->empty() || utf8_characters(*text) > kPsaTextMost || key == nullptr || !key_text(*key) ||
        source == nullptr || *source != "summary" || ticket_v == nullptr || org_v == nullptr ||
        !(org_v->is_null() || org_v->is_string()))
        co_return json_error(request, http::status::bad_request,
                             "Expected action (note or create), a text of 1 to 4000 characters, a requestKey, "
                             "ticketId, psaOrgId and source summary");
    const bool note = *action == "note";
    const auto ticket = ticket_member(*body, "ticketId");
    // A note goes to the linked ticket; a new ticket to the client's organisation.
    if (note ? (!ticket || !org_v->is_null()) : (!ticket_v->is_null() || !org_v->is_string()))
        co_return json_error(request, http::status::bad_request,
                             "A note names its ticketId and no psaOrgId; a new ticket its psaOrgId and no ticketId");
    auto state = state_.lock();
    const Organisation* org = state->mapped(own->client);
    if (org == nullptr)
        co_return json_error(request, http::status::conflict, "This client is not mapped to a PSA organisation");
    const auto linked = state->links.find(own->session.id);
    // The console names the ticket it showed the user. Comparing it with the link under the lock
    // keeps a note from being recorded for a ticket that was unlinked or exchanged in the
    // meantime.
    if (note && (linked == state->links.end() || linked->second != *ticket))
        co_return json_error(request, http::status::conflict, "The session is not linked to that ticket");
    // The same guard for a new ticket: if the client was mapped to another organisation after the
    // console read the state, the send is refused.
    if (!note && *org_v->as_string() != org->id)
        co_return json_error(request, http::status::conflict, "The client is mapped to another PSA organisation");
    Send wanted;
    wanted.session = own->session.id;
    wanted.action = *action;
    wanted.text = *text;
    wanted.key = *key;
    wanted.ticket = ticket;
    // Left empty for a note, whose target is the ticket; for a new ticket it takes part in the
    // comparison of repeats below.
    wanted.org = note ? std::string() : org->id;
    // Keys are compared across all sessions and users, not just this one. A key seen before either
    // returns the earlier send or is refused, so one key stands for one send at most. A discarded
    // send is gone from the list and its key can be used again.
    for (const Send& s : state->sends)
        if (s.key == *key) {
            // The same intent again (a second click, a reload) is the send it made.
            if (s.session == wanted.session && s.action == wanted.action && s.text == wanted.text &&
                s.ticket == wanted.ticket && s.org == wanted.org)
                co_return json_response(request, http::status::ok, json::to_text(send_value(s)));
            co_return json_error(request, http::status::conflict, "That request key was used for another send");
        }
    // The counter only goes up and is changed under the lock, so an id is not given out twice,
    // even after resolve has removed a send.
    wanted.id = "send-" + std::to_string(++state->next_send);
    state->sends.push_back(wanted);
    co_return json_response(request, http::status::ok, json::to_text(send_value(wanted)));
}

// Lets the user settle a send whose outcome the PSA left open: it arrived, it is to go again, or
// it is dropped. Only the state unconfirmed can be resolved, so a second decision on the same send
// is refused once the first has changed it.
asio::awaitable<Response> PsaRoutes::resolve(const Request& request, const RouteParams& params) {
    auto read = console_.read_request(request, {}, true);
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const std::string* decision = text_member(*body, "decision");
    const json::Value* ticket_v = body->find("ticketId");
    const json::Value* risk = body->find("acceptDuplicateRisk");
    if (body->as_object()->size() != 3 || decision == nullptr ||
        (*decision != "arrived" && *decision != "again" && *decision != "discard") || ticket_v == nullptr ||
        !(ticket_v->is_null() || ticket_member(*body, "ticketId")) || risk == nullptr || !risk->is_bool() ||
        *risk->as_bool() != (*decision != "arrived"))
        co_return json_error(request, http::status::bad_request,
                             "Expected decision (arrived, again or discard), ticketId and acceptDuplicateRisk "
                             "(true unless it arrived)");
    // Fetched before the state is locked, so the call into the remote API is not made while
    // holding it.
    const std::vector<SessionSummary> sessions = remote_.sessions();
    auto state = state_.lock();
    if (state->organisations.empty()) co_return json_error(request, http::status::not_found, kOff);
    // A send matches only if its session belongs to the signed-in user. One made by somebody else
    // is answered exactly like an unknown id.
    const auto send = std::find_if(state->sends.begin(), state->sends.end(), [&](const Send& s) {
        return s.id == params["send"] && std::any_of(sessions.begin(), sessions.end(), [&](const SessionSummary& own) {
                   return own.id == s.session && own.user == read->user;
               });
    });
    if (send == state->sends.end()) co_return json_error(request, http::status::not_found, "send not found");
    if (send->state != "unconfirmed")
        co_return json_error(request, http::status::conflict, "Only a send the PSA did not confirm is resolved");
    const auto ticket = ticket_member(*body, "ticketId");
    // A note already knows its ticket, but a new ticket's id is known only to the PSA, so the user
    // has to supply it.
    if (*decision == "arrived" && send->action == "create" && !ticket)
        co_return json_error(request, http::status::bad_request, "A new ticket that arrived names its ticketId");
    if (*decision == "discard") {
        // The iterator is not valid after the erase; this branch does not touch it again.
        state->sends.erase(send);
    } else if (*decision == "again") {
        // Back in the queue under the same id and key. As pending it can no longer be resolved
        // until its state is set to unconfirmed again.
        send->state = "pending";
        send->message = "Waiting for the PSA";
    } else {
        send->state = "done";
        send->message = "Arrived";
        // For a note the ticketId in the request is ignored and the ticket it was made for stays.
        if (send->action == "create") send->ticket = ticket;
    }
    co_return json_response(request, http::status::ok, "{}");
}

void PsaRoutes::add_routes(Router& router) {
    // The object must be owned by a shared_ptr, otherwise shared_from_this throws. Each handler
    // holds its own copy of self, so the object lives as long as the router keeps any of them.
    auto self = shared_from_this();
    router.add(http::verb::get, "/v1/remote/psa", [self](const Request& r, const RouteParams&) { return self->enabled(r); });
    router.add(http::verb::get, "/v1/remote/psa/clients",
               [self](const Request& r, const RouteParams&) { return self->clients(r); });
    router.add(http::verb::get, "/v1/remote/psa/organisations",
               [self](const Request& r, const RouteParams&) { return self->organisations(r); });
    router.add(http::verb::put, "/v1/remote/psa/clients/{client}",
               [self](const Request& r, const RouteParams& p) { return self->map_client(r, p); });
    router.add(http::verb::get, "/v1/remote/sessions/{session}/psa",
               [self](const Request& r, const RouteParams& p) { return self->session_state(r, p); });
    // Both verbs go to the same handler, which tells them apart by the request's method.
    for (const http::verb verb : {http::verb::put, http::verb::delete_})
        router.add(verb, "/v1/remote/sessions/{session}/psa/ticket",
                   [self](const Request& r, const RouteParams& p) { return self->link(r, p); });
    router.add(http::verb::post, "/v1/remote/sessions/{session}/psa/sends",
               [self](const Request& r, const RouteParams& p) { return self->queue(r, p); });
    router.add(http::verb::post, "/v1/remote/psa/sends/{send}/resolve",
               [self](const Request& r, const RouteParams& p) { return self->resolve(r, p); });
}

// Lets a test play the PSA's part: the first route loads organisations, tickets and mappings, the
// second sets the state of a send. They read only the body and ask for no sign-in of their own.
void PsaRoutes::add_test_routes(Router& router) {
    auto self = shared_from_this();
    router.add(http::verb::post, "/v1/test/psa",
               [self](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto body = json_object_body(request);
                   if (!body) co_return std::move(body.error());
                   const json::Value* orgs = body->find("organisations");
                   const json::Value* unavailable = body->find("ticketsUnavailable");
                   const json::Value* clients = body->find("clients");
                   const auto refused = [&] {
                       return json_error(request, http::status::bad_request,
                                         "Expected organisations [{id, name, tickets: [{id, number, subject, hostId}]}], "
                                         "ticketsUnavailable and clients {clientId: organisation id}");
                   };
                   if (body->as_object()->size() != 3 || orgs == nullptr || !orgs->is_array() || unavailable == nullptr ||
                       !unavailable->is_bool() || clients == nullptr || !clients->is_object())
                       co_return refused();
                   // Everything is built in locals and checked before the state is locked, so a
                   // refused body leaves the earlier organisations and mappings as they were.
                   std::vector<Organisation> made;
                   for (const json::Value& o : *orgs->as_array()) {
                       const std::string* id = text_member(o, "id");
                       const std::string* name = text_member(o, "name");
                       const json::Value* tickets = o.find("tickets");
                       if (id == nullptr || id->empty() || name == nullptr || tickets == nullptr || !tickets->is_array())
                           co_return refused();
                       Organisation org{*id, *name, {}};
                       for (const json::Value& t : *tickets->as_array()) {
                           const auto ticket = ticket_member(t, "id");
                           const std::string* number = text_member(t, "number");
                           const std::string* subject = text_member(t, "subject");
                           const std::string* host = text_member(t, "hostId");
                           if (!ticket || number == nullptr || subject == nullptr || host == nullptr) co_return refused();
                           org.tickets.push_back(Ticket{*ticket, *number, *subject, *host});
                       }
                       made.push_back(std::move(org));
                   }
                   // The transparent comparator lets the map be searched with a string_view
                   // without making a string.
                   std::map<std::string, std::string, std::less<>> mapping;
                   for (const auto& [client, org] : *clients->as_object()) {
                       const std::string* id = org.as_string();
                       // Each client must point to an organisation from this same body, so no
                       // mapping is left dangling. An empty organisations list turns the PSA off
                       // and is accepted only with an empty clients object.
                       if (id == nullptr || std::none_of(made.begin(), made.end(), [&](const Organisation& o) { return o.id == *id; }))
                           co_return refused();
                       mapping[client] = *id;
                   }
                   auto state = self->state_.lock();
                   // Replaces all three together under one lock, so no handler sees new
                   // organisations with the old mapping. Links and sends are left in place.
                   state->organisations = std::move(made);
                   state->tickets_unavailable = *unavailable->as_bool();
                   state->mapping = std::move(mapping);
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::post, "/v1/test/psa/sends/{send}",
               [self](const Request& request, const RouteParams& params) -> asio::awaitable<Response> {
                   auto body = json_object_body(request);
                   if (!body) co_return std::move(body.error());
                   const std::string* state_text = text_member(*body, "state");
                   const std::string* message = text_member(*body, "message");
                   const json::Value* again = body->find("sendAgain");
                   // The states a test may set. Only unconfirmed opens a send to resolve; the
                   // others are just shown to the console.
                   static constexpr std::array<std::string_view, 6> kStates{"pending", "sending",  "held",
                                                                            "done",    "failed", "unconfirmed"};
                   if (body->as_object()->size() != 3 || state_text == nullptr ||
                       std::find(kStates.begin(), kStates.end(), *state_text) == kStates.end() || message == nullptr ||
                       again == nullptr || !again->is_bool())
                       co_return json_error(request, http::status::bad_request, "Expected state, message and sendAgain");
                   auto state = self->state_.lock();
                   // Finds the send by id alone, whichever session or user it belongs to, and sets
                   // state, message and sendAgain together.
                   for (Send& s : state->sends)
                       if (s.id == params["send"]) {
                           s.state = *state_text;
                           s.message = *message;
                           s.send_again = *again->as_bool();
                           co_return json_response(request, http::status::ok, "{}");
                       }
                   co_return json_error(request, http::status::not_found, "send not found");
               });
}

}  // namespace velmora::devserver
