/*
 * Lets signed-in technicians list colleagues, ask to join a live session, invite someone to watch
 * it or take it over, and accept such an invitation, which grants a new session. Requests,
 * invitations, names and the standby status are shared in kept_ behind one lock, held only for
 * short blocks because name_of takes it too. Sessions are looked up in remote_ on each call, so
 * one that has ended drops out of the lists without any clean-up here. The test routes supply the
 * names and the standby status that the other routes show.
 */
#include "tools/devserver/colleague_routes.hpp"

#include <algorithm>
#include <chrono>

#include "engine/json/json.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {
namespace {

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Both times are in milliseconds, hence the factor. The boundary counts as expired: an invitation
// made at 5000 ms is gone from exactly 5000 plus the lifetime, the same moment the answers give as
// "expires".
bool expired(std::uint64_t created, std::uint64_t now) { return now >= created + kInvitationSeconds * 1000; }

Response empty_object_or(const Request& request, const std::expected<json::Value, Response>& body) {
    // The failed parse must be handled first, since the body holds an object only when parsing
    // succeeded. The error is copied because the body comes in as const.
    if (!body) return body.error();
    if (!body->as_object()->empty()) return json_error(request, http::status::bad_request, "Expected an empty JSON object");
    return json_response(request, http::status::ok, "{}");
}

// What a new request to join or invitation is told: its id and when it expires.
Response standing(const Request& request, const std::string& id, std::uint64_t created) {
    // The expiry is worked out from the creation time and never stored, so the lists must add the
    // same lifetime to agree with this answer.
    return json_response(request, http::status::ok,
                         json::to_text(json::Value(json::Object{
                             {"id", id}, {"expires", iso_time(created + kInvitationSeconds * 1000)}})));
}

// Null stands both for a missing member and for one that is not a string, so callers need a single
// test. The pointer leads into the body, which must outlive it.
const std::string* text_member(const json::Value& body, std::string_view key) {
    const json::Value* m = body.find(key);
    return m != nullptr ? m->as_string() : nullptr;
}

}  // namespace

std::string ColleagueRoutes::name_of(const std::string& user) const {
    // actor_ is not kept in names, so it is answered apart. An id without a name comes back
    // unchanged, which gives the lists and the ledger something to show. The lookup locks kept_,
    // so callers must not hold that lock when they call.
    if (user == actor_.id) return actor_.name;
    auto kept = kept_.lock();
    const auto it = kept->names.find(user);
    return it == kept->names.end() ? user : it->second;
}

// Unlike name_of, this looks in names alone: actor_ and an unknown id both give nullopt.
std::optional<std::string> ColleagueRoutes::colleague_name(const std::string& id) const {
    auto kept = kept_.lock();
    const auto it = kept->names.find(id);
    return it == kept->names.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<SessionSummary> ColleagueRoutes::live_session(const std::string& id) const {
    // A session counts when it has not ended and either its Host belongs to actor_'s tenant or it
    // was opened by code. Callers add their own test of who runs it.
    for (SessionSummary& s : remote_.sessions())
        if (s.id == id && !s.ended && (s.host.first == actor_.tenant_id || s.by_code)) return std::move(s);
    return std::nullopt;
}

asio::awaitable<Response> ColleagueRoutes::colleagues(const Request& request) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    json::Array out;
    // actor_ has no entry in names, so it is added by hand. The caller is left out here and in the
    // loop below, so nobody is listed as their own colleague.
    if (read->user != actor_.id) out.push_back(json::Object{{"id", actor_.id}, {"name", actor_.name}});
    {
        auto kept = kept_.lock();
        for (const auto& [id, name] : kept->names)
            if (id != read->user) out.push_back(json::Object{{"id", id}, {"name", name}});
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

asio::awaitable<Response> ColleagueRoutes::ask_to_join(const Request& request, const RouteParams& params) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (!body->as_object()->empty()) co_return json_error(request, http::status::bad_request, "Expected an empty JSON object");
    const std::string id(params["session"]);
    const auto session = live_session(id);
    if (!session) co_return json_error(request, http::status::not_found, "No such live session");
    // This comes after the lookup, so an ended session gets a 404 even from the technician who ran
    // it.
    if (session->user == read->user)
        co_return json_error(request, http::status::conflict, "You already run this session");
    auto made = random_hex(16);
    // One reading of the clock serves both the kept request and the answer, so the expiry told
    // here equals the one join_requests lists later.
    const std::uint64_t now = now_ms();
    {
        auto kept = kept_.lock();
        // One standing request per technician and session: asking again renews it.
        std::erase_if(kept->requests, [&](const JoinRequest& r) { return r.session == id && r.from == read->user; });
        // Erasing and adding under the same lock keeps one request per pair even when two arrive
        // together. The renewed request has a new id and is not dismissed, so it shows up again
        // after an earlier one was dismissed, and the old id no longer matches anything.
        kept->requests.push_back(JoinRequest{made, id, read->user, now, false});
    }
    // name_of locks kept_, so the entry is recorded after the block above has let go of it.
    remote_.ledger().record("session.join.requested", read->user, id, id, name_of(read->user) + " asked to join");
    co_return standing(request, made, now);
}

asio::awaitable<Response> ColleagueRoutes::join_requests(const Request& request) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    std::vector<JoinRequest> requests;
    {
        auto kept = kept_.lock();
        // An expired request stays listed for an hour, so the page can say it expired.
        const std::uint64_t now = now_ms();
        // Old requests are cleared when somebody asks for the list, and this clears everyone's,
        // not just the caller's.
        std::erase_if(kept->requests, [&](const JoinRequest& r) { return now >= r.created + 3600 * 1000; });
        // Copied so that live_session and name_of can be called below without holding the lock.
        requests = kept->requests;
    }
    json::Array out;
    for (const JoinRequest& r : requests) {
        // A dismissed request is skipped, not erased; it goes when its hour is over or when the
        // same technician asks again.
        if (r.dismissed) continue;
        const auto session = live_session(r.session);
        // Requests are shown to the technician who runs the session, and no longer once it has
        // ended.
        if (!session || session->user != read->user) continue;
        out.push_back(json::Object{{"id", r.id},
                                   {"sessionId", r.session},
                                   {"fromId", r.from},
                                   {"fromName", name_of(r.from)},
                                   {"created", iso_time(r.created)},
                                   {"expires", iso_time(r.created + kInvitationSeconds * 1000)}});
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

asio::awaitable<Response> ColleagueRoutes::dismiss(const Request& request, const RouteParams& params) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    // The order matters: an unparsed body has no object to look into. empty_object_or then chooses
    // between the parser's own error and the plain 400.
    if (!body || !body->as_object()->empty()) co_return empty_object_or(request, body);
    const std::string id(params["request"]);
    std::optional<std::string> session;
    {
        auto kept = kept_.lock();
        // Only the session's id is taken out under the lock; the session itself is looked up after
        // the lock is released.
        for (const JoinRequest& r : kept->requests)
            if (r.id == id && !r.dismissed) session = r.session;
    }
    // Only the technician who runs the session answers its requests.
    const auto live = session ? live_session(*session) : std::nullopt;
    // An unknown id, a request already dismissed, an ended session and a session run by somebody
    // else all get the same 404. Dismissing the same request twice therefore succeeds once and
    // then answers 404.
    if (!live || live->user != read->user) co_return json_error(request, http::status::not_found, "No such request");
    {
        auto kept = kept_.lock();
        // The request is searched again by id because the list may have changed since the first
        // block; if it has gone meanwhile, nothing is marked and the answer is still 200.
        for (JoinRequest& r : kept->requests)
            if (r.id == id) r.dismissed = true;
    }
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> ColleagueRoutes::invite(const Request& request, const RouteParams& params) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const std::string* to = text_member(*body, "technicianId");
    const std::string* kind = text_member(*body, "kind");
    // Two members in all, with both names found, excludes unknown ones. The null tests come before
    // the comparisons that read *kind.
    if (body->as_object()->size() != 2 || to == nullptr || kind == nullptr || (*kind != "watch" && *kind != "handoff"))
        co_return json_error(request, http::status::bad_request, "Expected technicianId and kind (watch or handoff)");
    const std::string id(params["session"]);
    const auto session = live_session(id);
    if (!session || session->user != read->user) co_return json_error(request, http::status::not_found, "No such live session");
    // actor_ can be invited although it is not in names, so it is tested first.
    bool known = *to == actor_.id;
    // The lock is a temporary that ends with this statement, so it is free again for the block
    // that stores the invitation.
    if (!known) known = kept_.lock()->names.contains(*to);
    // Inviting oneself gets the same answer as naming an unknown id.
    if (!known || *to == read->user) co_return json_error(request, http::status::bad_request, "No such colleague");
    auto made = random_hex(16);
    const std::uint64_t now = now_ms();
    {
        auto kept = kept_.lock();
        // A new invitation of the same colleague to the same session replaces the one before.
        std::erase_if(kept->invitations, [&](const Invitation& i) { return i.session == id && i.to == *to; });
        // The replacement holds for either kind: a "handoff" sent after a "watch" takes its place
        // instead of standing beside it, and the earlier id can no longer be accepted.
        kept->invitations.push_back(Invitation{made, id, read->user, *to, *kind, now, false});
    }
    // The inviter is the entry's actor and the colleague appears by name in the detail. It is
    // written under the session's id, so it belongs to that session's history.
    remote_.ledger().record("session.invited", read->user, id, id,
                            name_of(*to) + (*kind == "watch" ? " invited to watch" : " invited to take over"));
    co_return standing(request, made, now);
}

asio::awaitable<Response> ColleagueRoutes::invitations(const Request& request) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    std::vector<Invitation> listed;
    {
        auto kept = kept_.lock();
        const std::uint64_t now = now_ms();
        // Unlike a join request, an invitation is erased as soon as it expires, so the page gets
        // no chance to list it as expired.
        std::erase_if(kept->invitations, [&](const Invitation& i) { return expired(i.created, now); });
        listed = kept->invitations;
    }
    json::Array out;
    for (const Invitation& i : listed) {
        if (i.accepted || i.to != read->user) continue;
        const auto session = live_session(i.session);
        // The invitation stays in kept_ until it expires, but is not shown once its session has
        // ended.
        if (!session) continue;
        // The permissions shown foretell what accept will ask for: 1 alone for "watch", whatever
        // the session allows, and the session's present permissions for a handoff.
        out.push_back(json::Object{{"id", i.id},
                                   {"sessionId", i.session},
                                   {"hostId", session->host.second},
                                   {"hostName", console_.host_name(session->host)},
                                   {"reason", session->reason},
                                   {"kind", i.kind},
                                   {"fromId", i.from},
                                   {"fromName", name_of(i.from)},
                                   {"permissions", permission_names(i.kind == "watch" ? 1u : session->permissions)},
                                   {"created", iso_time(i.created)},
                                   {"expires", iso_time(i.created + kInvitationSeconds * 1000)}});
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

asio::awaitable<Response> ColleagueRoutes::accept(const Request& request, const RouteParams& params) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const std::string* key = text_member(*body, "viewerKey");
    // The key is kept to between 1 and 256 bytes, and it must be the only member.
    if (body->as_object()->size() != 1 || key == nullptr || key->empty() || key->size() > 256)
        co_return json_error(request, http::status::bad_request, "Expected viewerKey");
    const std::string id(params["invite"]);
    std::optional<Invitation> found;
    {
        auto kept = kept_.lock();
        const std::uint64_t now = now_ms();
        // Expiry is tested again because erasing happens only when a list is asked for, so an
        // expired invitation can still be here. The match is copied, since the lock is released
        // before the grant is made.
        for (const Invitation& i : kept->invitations)
            if (i.id == id && i.to == read->user && !i.accepted && !expired(i.created, now)) found = i;
    }
    if (!found) co_return json_error(request, http::status::not_found, "No such invitation");
    const auto session = live_session(found->session);
    // The invitation itself was good, so this answers 410 and not the 404 given for an unknown,
    // used or expired one.
    if (!session) co_return json_error(request, http::status::gone, "The session has ended");
    // Accepting opens a new session on the same Host and for the same reason, under the accepting
    // technician's own id, name and key.
    SessionAsk ask;
    ask.tenant_id = session->host.first;
    ask.host_id = session->host.second;
    ask.user = read->user;
    ask.viewer_key = *key;
    ask.reason = session->reason;
    ask.technician_name = name_of(read->user);
    if (found->kind == "watch") {
        ask.permissions = 1;  // View alone
        ask.observer_of = session->id;
        // A Host that asks before a session asks before a watcher too; only an unattended one
        // lets a colleague watch without the person at the PC agreeing.
        const auto policy = remote_.policy(session->host);
        // A Host without a known policy is treated as one that asks, so a missing policy leads to
        // a question and not to silent watching.
        ask.consent_required = !policy || policy->mode != security::kModeUnattended;
    } else {
        // A handoff passes on the permissions the session has now, not those at the time of the
        // invitation. consent_required is left at the value SessionAsk starts with.
        ask.permissions = session->permissions;
        ask.handoff_of = session->id;
        ask.handed_over_by = name_of(session->user);
    }
    // The grant comes before the invitation is marked as accepted, so a refused grant leaves the
    // invitation open for another try.
    auto granted = remote_.grant_session(ask);
    if (!granted) co_return json_error(request, granted.error().status, granted.error().message);
    {
        auto kept = kept_.lock();
        // Found again by id, because `found` is a copy and marking it would leave the kept list
        // unchanged.
        for (Invitation& i : kept->invitations)
            if (i.id == id) i.accepted = true;
    }
    // Recorded under the session that was joined, not the newly granted one, so the event appears
    // in the first session's trail; the new id is named only in the detail.
    remote_.ledger().record("session.joined", read->user, session->id, session->id,
                            name_of(read->user) + (found->kind == "watch" ? " watches" : " takes over") + " in session " +
                                granted->id);
    // observerOf holds the watched session's id for "watch" and an empty JSON value for a handoff,
    // where observer_of is not set here.
    json::Object described{{"id", granted->id},
                           {"hostId", granted->host.second},
                           {"grant", granted->grant},
                           {"permissions", granted->permissions},
                           {"observerOf", ask.observer_of ? json::Value(*ask.observer_of) : json::Value()}};
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{{"session", std::move(described)},
                                                                   {"issuerKey", remote_.signer().issuer_key()},
                                                                   {"ticket", granted->ticket},
                                                                   {"joined", false}})));
}

void ColleagueRoutes::add_routes(Router& router) {
    // Each handler holds `self`, which keeps this object alive as long as the handler exists,
    // while `this` allows the plain member calls. The object must already be owned by a shared_ptr
    // when the routes are added.
    router.add(http::verb::get, "/v1/identity/colleagues", [this, self = shared_from_this()](const Request& r, const RouteParams&) { return colleagues(r); });
    router.add(http::verb::post, "/v1/remote/sessions/{session}/join-request",
               [this, self = shared_from_this()](const Request& r, const RouteParams& p) { return ask_to_join(r, p); });
    router.add(http::verb::get, "/v1/remote/join-requests", [this, self = shared_from_this()](const Request& r, const RouteParams&) { return join_requests(r); });
    router.add(http::verb::post, "/v1/remote/join-requests/{request}/dismiss",
               [this, self = shared_from_this()](const Request& r, const RouteParams& p) { return dismiss(r, p); });
    router.add(http::verb::post, "/v1/remote/sessions/{session}/invite",
               [this, self = shared_from_this()](const Request& r, const RouteParams& p) { return invite(r, p); });
    router.add(http::verb::get, "/v1/remote/invites", [this, self = shared_from_this()](const Request& r, const RouteParams&) { return invitations(r); });
    router.add(http::verb::post, "/v1/remote/invites/{invite}/accept",
               [this, self = shared_from_this()](const Request& r, const RouteParams& p) { return accept(r, p); });
    // This lambda is itself a coroutine, and its captures belong to the lambda object, not to the
    // coroutine's frame. The handler must therefore stay in place until its answer is finished.
    router.add(http::verb::get, "/v1/remote/standby/status",
               [this, self = shared_from_this()](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto read = console_.read_request(request, {});
                   if (!read) co_return std::move(read.error());
                   // Copied in one statement, so the lock is already released when the value is
                   // turned into text.
                   const json::Value standby = kept_.lock()->standby;
                   co_return json_response(request, http::status::ok, json::to_text(standby));
               });
}

void ColleagueRoutes::add_test_routes(Router& router) {
    router.add(http::verb::post, "/v1/test/colleagues",
               [this, self = shared_from_this()](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto body = json_object_body(request);
                   if (!body) co_return std::move(body.error());
                   const std::string* id = text_member(*body, "id");
                   const std::string* name = text_member(*body, "name");
                   const std::string* token = text_member(*body, "token");
                   // actor_'s id is refused so that it stays out of names; otherwise colleagues
                   // would list it twice. The token's length is counted in bytes.
                   if (body->as_object()->size() != 3 || id == nullptr || name == nullptr || token == nullptr ||
                       id->empty() || name->empty() || token->size() < 16 || *id == actor_.id)
                       co_return json_error(request, http::status::bad_request,
                                            "Expected id, name and a token of at least 16 characters");
                   // The account is added before the name, so a colleague who can be listed or
                   // invited already has a token registered. Posting the same id again replaces
                   // the name.
                   accounts_.add_viewer(*id, SecretBytes(std::string_view(*token)));
                   kept_.lock()->names.insert_or_assign(*id, *name);
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::post, "/v1/test/standby",
               [this, self = shared_from_this()](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto body = json_object_body(request);
                   if (!body) co_return std::move(body.error());
                   const std::string* state = text_member(*body, "state");
                   // state must be present and text. The other three members may be left out, and
                   // only their names are checked here, not their values.
                   if (state == nullptr ||
                       std::any_of(body->as_object()->begin(), body->as_object()->end(), [](const auto& m) {
                           return m.first != "state" && m.first != "behindMinutes" && m.first != "lastStreamingAt" &&
                                  m.first != "checkedAt";
                       }))
                       co_return json_error(request, http::status::bad_request,
                                            "Expected state, and behindMinutes, lastStreamingAt or checkedAt");
                   // The whole body replaces the status before it, so a member left out now
                   // disappears instead of keeping its old value. The status route returns it as
                   // posted.
                   kept_.lock()->standby = *body;
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::post, "/v1/test/database-unavailable",
               [self = shared_from_this()](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto body = json_object_body(request);
                   if (!body) co_return std::move(body.error());
                   const json::Value* seconds = body->find("seconds");
                   const auto n = seconds != nullptr ? seconds->as_u64() : std::nullopt;
                   // The upper limit keeps a test's outage to ten minutes; 0 is allowed and has a
                   // meaning of its own below.
                   if (body->as_object()->size() != 1 || !n || *n > 600)
                       co_return json_error(request, http::status::bad_request, "Expected seconds, at most 600");
                   // The length is turned into a moment in Unix milliseconds: 30 seconds becomes
                   // the present time plus 30000. For 0 the moment passed on is 0 itself, not the
                   // present time.
                   refuse_console_until(*n == 0 ? 0 : now_ms() + *n * 1000);
                   co_return json_response(request, http::status::ok, "{}");
               });
}

}  // namespace velmora::devserver
