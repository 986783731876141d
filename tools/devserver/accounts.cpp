/*
 * Keeps viewers, Hosts, enrolment tokens, technicians and session bindings in memory in one State
 * behind one lock, and answers who a credential stands for. Public calls lock the State, search
 * its lists in order and hand back copies or a result code, so no reference into the State leaves
 * the lock. The find_ helpers take a State and do not lock, so their caller must already hold it.
 * For a relay session, bind_session names the two parties first, set_session_token may then add a
 * token, and authorize_relay checks each end against both. load fills the same lists from a JSON
 * file through the add_ functions, and nothing is written back to it.
 */
#include "tools/devserver/accounts.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "engine/core/hex.hpp"
#include "engine/json/json.hpp"

namespace velmora::devserver {
namespace {

namespace http = boost::beast::http;

// Holds a token as a plain string only between parsing and load, which passes it through
// take_secret.
struct ViewerRecord {
    std::string user;
    std::string token;
};
// The argument carries no data; its type alone picks the overload for each record.
constexpr auto json_schema(std::type_identity<ViewerRecord>) {
    using namespace json;
    return record<ViewerRecord>("struct ViewerRecord", field("user", &ViewerRecord::user),
                                field("token", &ViewerRecord::token));
}

// Has no public key or registration, so a Host from the file starts with both empty, as add_host
// leaves them.
struct HostRecord {
    std::string tenant_id;
    std::string host_id;
    std::string secret;
};
constexpr auto json_schema(std::type_identity<HostRecord>) {
    using namespace json;
    return record<HostRecord>("struct HostRecord", field("tenantId", &HostRecord::tenant_id),
                              field("hostId", &HostRecord::host_id), field("secret", &HostRecord::secret));
}

// Carries no limits, so a token from the file gets the defaults of TokenLimits: one use, no expiry
// and an empty id.
struct EnrollmentRecord {
    std::string tenant_id;
    std::string client_id;
    std::string token;
};
constexpr auto json_schema(std::type_identity<EnrollmentRecord>) {
    using namespace json;
    return record<EnrollmentRecord>("struct EnrollmentRecord", field("tenantId", &EnrollmentRecord::tenant_id),
                                    field("clientId", &EnrollmentRecord::client_id),
                                    field("token", &EnrollmentRecord::token));
}

// The authenticator key is hex text here; load decodes it to the raw bytes that add_technician
// takes.
struct TechnicianRecord {
    std::string username;
    std::string password;
    std::string authenticator_key;
};
constexpr auto json_schema(std::type_identity<TechnicianRecord>) {
    using namespace json;
    return record<TechnicianRecord>("struct TechnicianRecord", field("username", &TechnicianRecord::username),
                                    field("password", &TechnicianRecord::password),
                                    field("authenticatorKey", &TechnicianRecord::authenticator_key));
}

// The whole accounts file in plain strings; load empties it list by list into the guarded State.
struct AccountsFile {
    std::vector<ViewerRecord> viewers;
    std::vector<HostRecord> hosts;
    std::vector<EnrollmentRecord> enrollments;
    std::vector<TechnicianRecord> technicians;
};
constexpr auto json_schema(std::type_identity<AccountsFile>) {
    using namespace json;
    return record<AccountsFile>("struct AccountsFile", field("viewers", &AccountsFile::viewers, kDefault),
                                field("hosts", &AccountsFile::hosts, kDefault),
                                field("enrollments", &AccountsFile::enrollments, kDefault),
                                field("technicians", &AccountsFile::technicians, kDefault));
}

// Takes a secret out of a plain string, wiping the string.
SecretBytes take_secret(std::string& text) {
    SecretBytes secret(std::string_view{text});
    // The wipe comes after the copy into secret and before clear(), which sets the size to 0
    // without overwriting the characters.
    secure_wipe(text.data(), text.size());
    text.clear();
    return secret;
}

// Only text is lowered, so prefix must be given in lower case. Only A to Z are folded, whatever
// the locale: for "Bearer abc" and "bearer ", 'B' becomes 'b' and the rest match as they are.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

void Accounts::add_viewer(std::string user, SecretBytes token) {
    state_.lock()->viewers.push_back(Viewer{std::move(user), std::move(token)});
}

bool Accounts::revoke_viewer(std::string_view authorization) {
    auto state = state_.lock();
    const Viewer* found = find_viewer(*state, authorization);
    if (found == nullptr) return false;
    // found points into the vector, so its distance from data() is the index to erase. That holds
    // only because the lock has been kept since find_viewer.
    state->viewers.erase(state->viewers.begin() + (found - state->viewers.data()));
    return true;
}

// The name must match exactly, case included; 0 means the user had no Viewer token.
std::size_t Accounts::revoke_user(std::string_view user) {
    auto state = state_.lock();
    return std::erase_if(state->viewers, [&](const Viewer& v) { return v.user == user; });
}

void Accounts::add_host(std::string tenant_id, std::string host_id, SecretBytes secret) {
    // The four empty braces are staged_secret, public_key, registration and rotation, in the order
    // Host declares them, so a field added to Host must be added here and in register_host too. An
    // entry with the same tenant and Host id is not replaced: find_host and query_host_key answer
    // from the first one.
    state_.lock()->hosts.push_back(Host{std::move(tenant_id), std::move(host_id), std::move(secret), {}, {}, {}, {}});
}

void Accounts::register_host(std::string tenant_id, std::string host_id, SecretBytes secret, std::string public_key,
                             Registration registration) {
    state_.lock()->hosts.push_back(Host{std::move(tenant_id), std::move(host_id), std::move(secret), {},
                                        std::move(public_key), std::move(registration), {}});
}

// Gives a copy, so changing it does not change the Host; the setters below do that.
std::optional<Accounts::Registration> Accounts::registration(std::string_view tenant_id, std::string_view host_id) {
    auto state = state_.lock();
    for (const Host& h : state->hosts)
        if (h.tenant_id == tenant_id && h.host_id == host_id) return h.registration;
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> Accounts::take_support_code(std::string_view code,
                                                                                std::uint64_t now) {
    auto state = state_.lock();
    for (Host& h : state->hosts) {
        Registration& r = h.registration;
        // Only a run-once or pending Host can match, and one without a code never does, since an
        // empty optional differs from any text. The expiry second itself is too late: with
        // code_expires 1000, a call at 999 succeeds and one at 1000 does not.
        if (!(r.pellwin || r.pending) || r.code != code || now >= r.code_expires) continue;
        // Finding and clearing the code under one lock means two callers with the same code cannot
        // both get the Host.
        r.code.reset();
        return std::pair{h.tenant_id, h.host_id};
    }
    return std::nullopt;
}

// Code, expiry and target change under one lock, so take_support_code cannot pair a new code with
// an old expiry. The kind of Host is not checked here; take_support_code does that when the code
// is used.
bool Accounts::set_support_code(std::string_view tenant_id, std::string_view host_id, std::string code,
                                std::uint64_t expires, std::string target) {
    auto state = state_.lock();
    for (Host& h : state->hosts) {
        if (h.tenant_id != tenant_id || h.host_id != host_id) continue;
        Registration& r = h.registration;
        r.code = std::move(code);
        r.code_expires = expires;
        r.code_target = std::move(target);
        return true;
    }
    return false;
}

bool Accounts::enroll_host(std::string_view tenant_id, std::string_view host_id, std::string client_id,
                           std::optional<std::string> name) {
    auto state = state_.lock();
    for (Host& h : state->hosts) {
        if (h.tenant_id != tenant_id || h.host_id != host_id) continue;
        Registration& r = h.registration;
        // Without a name the Host keeps the one it registered with.
        if (name) r.name = std::move(*name);
        r.client_id = std::move(client_id);
        // From here on take_support_code passes over the Host unless it is a run-once one, and
        // clearing the code below covers that case as well.
        r.pending = false;
        r.code.reset();
        r.code_expires = 0;
        r.code_target.reset();
        return true;
    }
    return false;
}

// The Host's current name stays as it is; a second call replaces a name still waiting.
bool Accounts::set_pending_rename(std::string_view tenant_id, std::string_view host_id, std::string name) {
    auto state = state_.lock();
    for (Host& h : state->hosts) {
        if (h.tenant_id != tenant_id || h.host_id != host_id) continue;
        h.registration.pending_rename = std::move(name);
        return true;
    }
    return false;
}

// Only the time is recorded. The entry stays in the list with its key and registration, unlike
// after remove_host.
bool Accounts::set_aside(std::string_view tenant_id, std::string_view host_id, std::uint64_t at) {
    auto state = state_.lock();
    for (Host& h : state->hosts) {
        if (h.tenant_id != tenant_id || h.host_id != host_id) continue;
        h.registration.set_aside_at = at;
        return true;
    }
    return false;
}

// Bindings in sessions that name the Host stay, but authorize_relay then finds no such Host and
// answers 401.
bool Accounts::remove_host(std::string_view tenant_id, std::string_view host_id) {
    auto state = state_.lock();
    return std::erase_if(state->hosts, [&](const Host& h) { return h.tenant_id == tenant_id && h.host_id == host_id; }) > 0;
}

void Accounts::add_technician(std::string username, SecretBytes password, SecretBytes authenticator_key) {
    state_.lock()->technicians.push_back(Technician{std::move(username), std::move(password), std::move(authenticator_key)});
}

std::optional<SecretBytes> Accounts::technician_key(std::string_view username, std::string_view password) {
    auto state = state_.lock();
    for (const Technician& t : state->technicians) {
        // Both compared whole, so a wrong name takes as long as a wrong password.
        const bool name = constant_time_equal(t.username, username);
        // The password comparison stands left of &&, so it runs even when the name is wrong. The
        // key is handed out as a copy, and the caller still has to check the authenticator code.
        if (constant_time_equal(t.password.view(), password) && name) return SecretBytes(t.authenticator_key.view());
    }
    return std::nullopt;
}

bool Accounts::has_technician(std::string_view username) {
    auto state = state_.lock();
    return std::ranges::any_of(state->technicians, [&](const Technician& t) { return t.username == username; });
}

// Changes the password only: the authenticator key stays, and Viewer tokens already issued count
// until revoke_user or revoke_viewer forgets them.
bool Accounts::set_technician_password(std::string_view username, SecretBytes password) {
    auto state = state_.lock();
    for (Technician& t : state->technicians) {
        if (t.username != username) continue;
        t.password = std::move(password);
        return true;
    }
    return false;
}

// Ends future password sign-ins only; Viewer tokens are kept in another list and need revoke_user.
bool Accounts::remove_technician(std::string_view username) {
    auto state = state_.lock();
    return std::erase_if(state->technicians, [&](const Technician& t) { return t.username == username; }) > 0;
}

void Accounts::add_enrollment_token(std::string tenant_id, std::string client_id, SecretBytes token,
                                    TokenLimits limits) {
    state_.lock()->enrollments.push_back(
        Enrollment{std::move(tenant_id), std::move(client_id), std::move(token), std::move(limits), 0, false});
}

// Checks the tenant, then the token, then whether it still counts. client_id is written only when
// the answer is accepted.
Accounts::TokenUse Accounts::use_enrollment_token(std::string_view tenant_id, std::string_view token,
                                                  std::string& client_id) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto state = state_.lock();
    bool tenant_known = false;
    for (Enrollment& e : state->enrollments) {
        if (e.tenant_id != tenant_id) continue;
        // A tenant counts as known when it has at least one enrolment token, even a revoked or
        // used-up one; its Hosts are not looked at.
        tenant_known = true;
        if (!constant_time_equal(e.token.view(), token)) continue;
        // Tested before the use count, so a token both used up and revoked or out of date is
        // reported as expired.
        if (e.revoked || (e.limits.expires_at != 0 && now >= e.limits.expires_at)) return TokenUse::expired;
        // With max_uses 1, the first call sees 0 uses, passes and raises the count to 1; the
        // second sees 1 >= 1 and gets used. A max_uses of 0 skips the test.
        if (e.limits.max_uses != 0 && e.uses >= e.limits.max_uses) return TokenUse::used;
        ++e.uses;
        client_id = e.client_id;
        return TokenUse::accepted;
    }
    return tenant_known ? TokenUse::unknown_token : TokenUse::unknown_tenant;
}

// An empty id finds nothing, because tokens without a name all have an empty id and would
// otherwise match it.
std::optional<std::uint64_t> Accounts::enrollment_uses(std::string_view tenant_id, std::string_view id) {
    auto state = state_.lock();
    for (const Enrollment& e : state->enrollments)
        if (!id.empty() && e.tenant_id == tenant_id && e.limits.id == id && !e.revoked) return e.uses;
    return std::nullopt;
}

bool Accounts::revoke_enrollment_token(std::string_view tenant_id, std::string_view id) {
    auto state = state_.lock();
    for (Enrollment& e : state->enrollments) {
        if (id.empty() || e.tenant_id != tenant_id || e.limits.id != id || e.revoked) continue;
        // The entry is marked rather than erased, so use_enrollment_token can still answer expired
        // instead of unknown_token. A second call for the same id skips it and returns false.
        e.revoked = true;
        return true;
    }
    return false;
}

// Binding a session again replaces both parties and drops the session's own token, so
// set_session_token must come after this call.
void Accounts::bind_session(std::string session, std::string viewer_user, std::string tenant_id, std::string host_id) {
    state_.lock()->sessions.insert_or_assign(
        std::move(session), Parties{std::move(viewer_user), std::move(tenant_id), std::move(host_id), {}});
}

bool Accounts::set_session_token(std::string_view session, SecretBytes token) {
    auto state = state_.lock();
    const auto bound = state->sessions.find(session);
    if (bound == state->sessions.end()) return false;
    bound->second.token = std::move(token);
    return true;
}

// A sign-in token is tried first and gives its own user, who need not be the one the session is
// bound to; authorize_relay makes that comparison itself.
std::optional<std::string> Accounts::find_session_user(const State& state, std::string_view authorization,
                                                       std::string_view session) {
    if (const Viewer* v = find_viewer(state, authorization)) return v->user;
    const auto bound = state.sessions.find(session);
    // The check for an empty token keeps a session without its own token from matching a bare
    // "Bearer " with nothing after it.
    if (bound == state.sessions.end() || bound->second.token.empty() || !iequals_prefix(authorization, "bearer "))
        return std::nullopt;
    if (!constant_time_equal(bound->second.token.view(), authorization.substr(7))) return std::nullopt;
    return bound->second.viewer_user;
}

// The pointer leads into state.viewers, so it is good only while the caller holds the lock and
// leaves that list alone.
const Accounts::Viewer* Accounts::find_viewer(const State& state, std::string_view authorization) {
    if (!iequals_prefix(authorization, "bearer ")) return nullptr;
    // 7 is the length of "bearer ", so "Bearer abc" leaves "abc".
    const std::string_view token = authorization.substr(7);
    // Every token is compared, so the time taken does not tell which one matched.
    const Viewer* found = nullptr;
    // If the same token was added twice, the last entry wins.
    for (const Viewer& v : state.viewers)
        if (constant_time_equal(v.token.view(), token)) found = &v;
    return found;
}

// Takes only the current secret, not a staged one. A null result means either an unknown Host or a
// wrong secret, and the pointer is good only under the caller's lock.
const Accounts::Host* Accounts::find_host(const State& state, std::string_view tenant_id, std::string_view host_id,
                                          std::string_view secret) {
    for (const Host& h : state.hosts) {
        if (h.tenant_id != tenant_id || h.host_id != host_id) continue;
        return constant_time_equal(h.secret.view(), secret) ? &h : nullptr;
    }
    return nullptr;
}

// Works out from the headers which side is asking, proves that credential, then compares the party
// with the session's binding. That last comparison applies only to a session bind_session has
// named.
std::expected<Side, http::status> Accounts::authorize_relay(const http::fields& headers, std::string_view session) {
    const std::string_view authorization = headers[http::field::authorization];
    const std::string_view tenant = headers["x-tenant-id"];
    const std::string_view host_id = headers["x-host-id"];
    const std::string_view secret = headers["x-host-secret"];
    const bool viewer_credentials = !authorization.empty();
    const bool host_credentials = !tenant.empty() || !host_id.empty() || !secret.empty();
    // Equal means both kinds or neither. An absent header reads as empty, and one x- header is
    // enough to count as Host credentials: a bearer together with only x-host-id gives true ==
    // true and a 401.
    if (viewer_credentials == host_credentials) return std::unexpected(http::status::unauthorized);

    auto state = state_.lock();
    const auto bound = state->sessions.find(session);
    if (viewer_credentials) {
        const auto user = find_session_user(*state, authorization, session);
        if (!user) return std::unexpected(http::status::unauthorized);
        // The credential is good but belongs to another user, hence 403 rather than 401.
        if (bound != state->sessions.end() && bound->second.viewer_user != *user)
            return std::unexpected(http::status::forbidden);
        return Side::viewer;
    }
    const Host* h = find_host(*state, tenant, host_id, secret);
    if (h == nullptr) return std::unexpected(http::status::unauthorized);
    // Both ids are compared, since two tenants may use the same Host id.
    if (bound != state->sessions.end() &&
        (bound->second.tenant_id != h->tenant_id || bound->second.host_id != h->host_id))
        return std::unexpected(http::status::forbidden);
    return Side::host;
}

// Takes sign-in tokens only; a session's own token is accepted by session_user, not here.
std::expected<std::string, http::status> Accounts::viewer_user(std::string_view authorization) {
    auto state = state_.lock();
    const Viewer* found = find_viewer(*state, authorization);
    if (found == nullptr) return std::unexpected(http::status::unauthorized);
    return found->user;
}

// A staged secret does not count here; query_host_key is the call that takes it.
bool Accounts::host_secret_matches(std::string_view tenant_id, std::string_view host_id, std::string_view secret) {
    auto state = state_.lock();
    return find_host(*state, tenant_id, host_id, secret) != nullptr;
}

// An unknown Host is passed over without a sign to the caller.
void Accounts::set_host_key(std::string_view tenant_id, std::string_view host_id, std::string public_key) {
    auto state = state_.lock();
    for (Host& h : state->hosts)
        if (h.tenant_id == tenant_id && h.host_id == host_id) h.public_key = public_key;
}

// Replaces any secret staged before. The current secret keeps working beside it until
// rotate_host_key takes a new one.
void Accounts::stage_host_secret(std::string_view tenant_id, std::string_view host_id, SecretBytes secret) {
    auto state = state_.lock();
    for (Host& h : state->hosts)
        if (h.tenant_id == tenant_id && h.host_id == host_id) h.staged_secret = secret;
}

bool Accounts::set_rotation_challenge(std::string_view tenant_id, std::string_view host_id,
                                      RotationChallenge challenge) {
    auto state = state_.lock();
    for (Host& h : state->hosts) {
        if (h.tenant_id != tenant_id || h.host_id != host_id) continue;
        h.rotation = std::move(challenge);
        return true;
    }
    return false;
}

// Hands over the challenge and the public key from the same moment, so a proof is checked against
// the key held when the challenge was taken. expires_at is not tested here; it goes to the caller
// with the challenge.
std::optional<std::pair<Accounts::RotationChallenge, std::string>> Accounts::take_rotation_challenge(
    std::string_view tenant_id, std::string_view host_id) {
    auto state = state_.lock();
    for (Host& h : state->hosts) {
        if (h.tenant_id != tenant_id || h.host_id != host_id || !h.rotation) continue;
        std::pair<RotationChallenge, std::string> taken{std::move(*h.rotation), h.public_key};
        // Moving the value out leaves the optional filled, so without the reset a second call
        // would get an emptied challenge instead of nothing.
        h.rotation.reset();
        return taken;
    }
    return std::nullopt;
}

void Accounts::rotate_host_key(std::string_view tenant_id, std::string_view host_id, std::string public_key,
                               SecretBytes secret, bool take_secret) {
    auto state = state_.lock();
    for (Host& h : state->hosts) {
        if (h.tenant_id != tenant_id || h.host_id != host_id) continue;
        h.public_key = std::move(public_key);
        // Without take_secret only the public key changes, and a staged secret stays valid for
        // query_host_key.
        if (!take_secret) continue;
        h.secret = std::move(secret);
        // The staged secret ends with the rotation; otherwise query_host_key would go on taking it
        // beside the new one.
        h.staged_secret = SecretBytes();
    }
}

// public_key is written only for known, so the caller's string is untouched after the other two
// answers.
Accounts::KeyQuery Accounts::query_host_key(std::string_view tenant_id, std::string_view host_id,
                                            std::string_view secret, std::string& public_key) {
    auto state = state_.lock();
    for (const Host& h : state->hosts) {
        if (h.tenant_id != tenant_id || h.host_id != host_id) continue;
        const bool current = constant_time_equal(h.secret.view(), secret);
        // Most Hosts have nothing staged, and without the empty check an empty secret would equal
        // that empty buffer.
        const bool staged = !h.staged_secret.empty() && constant_time_equal(h.staged_secret.view(), secret);
        if (!current && !staged) return KeyQuery::wrong_secret;
        public_key = h.public_key;
        return KeyQuery::known;
    }
    return KeyQuery::unknown_host;
}

std::vector<std::pair<std::string, std::string>> Accounts::tenant_hosts(std::string_view tenant_id) {
    auto state = state_.lock();
    std::vector<std::pair<std::string, std::string>> out;
    for (const Host& h : state->hosts)
        if (h.tenant_id == tenant_id) out.emplace_back(h.host_id, h.public_key);
    return out;
}

// Asks for no credential: it tells whom the session was bound to, not who is calling.
std::optional<std::string> Accounts::session_viewer(std::string_view session) {
    auto state = state_.lock();
    const auto bound = state->sessions.find(session);
    if (bound == state->sessions.end()) return std::nullopt;
    return bound->second.viewer_user;
}

// Accepts what find_session_user does and turns its empty result into 401; a session that is not
// bound still works with a sign-in token.
std::expected<std::string, http::status> Accounts::session_user(std::string_view authorization,
                                                                std::string_view session) {
    auto state = state_.lock();
    auto user = find_session_user(*state, authorization, session);
    if (!user) return std::unexpected(http::status::unauthorized);
    return std::move(*user);
}

Status Accounts::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("Cannot read the accounts file " + file.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = json::from_text<AccountsFile>(text);
    // Wiped before the result is looked at, so the file's secrets leave this buffer after a failed
    // parse too.
    secure_wipe(text.data(), text.size());
    if (!parsed) return fail("Invalid accounts file " + file.string(), parsed.error().to_error());
    // Entries are added to what is already there, and each add_ call takes the lock for itself.
    for (ViewerRecord& v : parsed->viewers) add_viewer(std::move(v.user), take_secret(v.token));
    for (HostRecord& h : parsed->hosts) add_host(std::move(h.tenant_id), std::move(h.host_id), take_secret(h.secret));
    for (EnrollmentRecord& e : parsed->enrollments)
        add_enrollment_token(std::move(e.tenant_id), std::move(e.client_id), take_secret(e.token));
    for (TechnicianRecord& t : parsed->technicians) {
        auto key = hex::decode(t.authenticator_key);
        secure_wipe(t.authenticator_key.data(), t.authenticator_key.size());
        // An empty key is refused like bad hex. Viewers, Hosts, enrolments and the technicians
        // before this one have been added by then and stay.
        if (!key || key->empty()) return fail("Invalid accounts file " + file.string() + ": an authenticatorKey is not hex");
        SecretBytes raw{std::span<const std::uint8_t>(*key)};
        // raw holds its own copy by now, so the decoded bytes can be wiped.
        secure_wipe(key->data(), key->size());
        add_technician(std::move(t.username), take_secret(t.password), std::move(raw));
    }
    return {};
}

}  // namespace velmora::devserver
