#pragma once
// Who may use the development server: Viewer access tokens and Host
// credentials, and which parties a session belongs to. Secrets are kept in
// wiped buffers, compared in constant time and never printed.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"
#include "engine/core/secret.hpp"

namespace velmora::devserver {

// How often and until when an enrolment token enrols Hosts.
struct TokenLimits {
    std::uint64_t max_uses = 1;    // 0: any number of Hosts
    std::uint64_t expires_at = 0;  // Unix seconds; 0: it does not expire
    std::string id;                // how the console names the token; empty for none
};

// The two ends of a session on the relay.
enum class Side : std::uint8_t { viewer = 0, host = 1 };

class Accounts {
public:
    void add_viewer(std::string user, SecretBytes token);
    // Forgets the Viewer token of "Bearer <token>"; false when it was not known.
    bool revoke_viewer(std::string_view authorization);
    // Forgets every Viewer token of `user` (each device it is signed in on); how many there were.
    std::size_t revoke_user(std::string_view user);
    void add_host(std::string tenant_id, std::string host_id, SecretBytes secret);
    // From then on only this Viewer user and this Host (a Host id is unique
    // only within its tenant) may open the session's two ends.
    void bind_session(std::string session, std::string viewer_user, std::string tenant_id, std::string host_id);
    // A token that stands for the session's Viewer user in this one bound session only (a
    // session opened from a launch link); false when the session is not bound.
    bool set_session_token(std::string_view session, SecretBytes token);

    // Which end of `session` the opening's credentials stand for: a Viewer by
    // "authorization: Bearer <token>", a Host by x-tenant-id, x-host-id and
    // x-host-secret. 401 without credentials or with unknown ones, 403 for a
    // party the session does not belong to.
    std::expected<Side, boost::beast::http::status> authorize_relay(const boost::beast::http::fields& headers,
                                                                    std::string_view session);

    // The Viewer user of "Bearer <token>"; 401 without it or for an unknown token.
    std::expected<std::string, boost::beast::http::status> viewer_user(std::string_view authorization);
    // Whether `secret` is that of the Host `host_id` of `tenant_id`. An unknown Host and a wrong
    // secret are not told apart.
    bool host_secret_matches(std::string_view tenant_id, std::string_view host_id, std::string_view secret);
    // The key query's view of a Host: its registered public key (empty until set) and a staged
    // secret that the query also takes (a key rotation's next secret).
    void set_host_key(std::string_view tenant_id, std::string_view host_id, std::string public_key);
    void stage_host_secret(std::string_view tenant_id, std::string_view host_id, SecretBytes secret);
    // A Host key rotation's challenge: what the server gave out, with its own key for the proof.
    struct RotationChallenge {
        std::string challenge;
        std::string server_key;      // public, base64
        SecretBytes server_private;  // 32 bytes
        std::uint64_t expires_at = 0;  // Unix seconds
    };
    // Replaces the Host's open challenge; false for an unknown Host.
    bool set_rotation_challenge(std::string_view tenant_id, std::string_view host_id, RotationChallenge challenge);
    // Takes the Host's open challenge (each is used once) with the key the Host holds now.
    std::optional<std::pair<RotationChallenge, std::string>> take_rotation_challenge(std::string_view tenant_id,
                                                                                    std::string_view host_id);
    // A proven rotation: the new public key, and the new secret when the server takes it (then
    // the old one no longer counts); otherwise the Host keeps its secret.
    void rotate_host_key(std::string_view tenant_id, std::string_view host_id, std::string public_key,
                         SecretBytes secret, bool take_secret);
    enum class KeyQuery : std::uint8_t { unknown_host, wrong_secret, known };
    // Whether `secret` is the Host's current or staged secret, and its public key when it is.
    KeyQuery query_host_key(std::string_view tenant_id, std::string_view host_id, std::string_view secret,
                            std::string& public_key);
    // The Hosts of a tenant, in the order they were added: each one's id and registered public
    // key (empty until set).
    std::vector<std::pair<std::string, std::string>> tenant_hosts(std::string_view tenant_id);
    // The Viewer user a session was bound to, if it was.
    std::optional<std::string> session_viewer(std::string_view session);
    // The Viewer user of "Bearer <token>" for a request about `session`: a sign-in token, or
    // the session's own token, which stands for the user it was bound to. 401 otherwise.
    std::expected<std::string, boost::beast::http::status> session_user(std::string_view authorization,
                                                                        std::string_view session);

    // What a Host's registration or enrolment told the server (a Host added otherwise has none).
    struct Registration {
        std::string name;
        std::string client_id;
        bool pending = false;  // registered as Not enrolled
        bool pellwin = false;  // a run-once support Host of the desktop program
        std::optional<std::string> code;
        std::uint64_t code_expires = 0;
        std::optional<std::string> replaces;
        std::optional<std::string> replace_reason;
        std::optional<std::string> code_target;  // the JSON text of "codeTarget"
        std::optional<std::string> pending_rename;  // asked for by a technician, not yet taken by the Host
        std::uint64_t registered_at = 0;            // Unix seconds; 0 when not known
        std::optional<std::uint64_t> set_aside_at;  // when the server set it aside
    };
    // A Host that registered or enrolled: its credential and the key it came with.
    void register_host(std::string tenant_id, std::string host_id, SecretBytes secret, std::string public_key,
                       Registration registration);
    // None for an unknown Host; an empty record for one added without a registration.
    std::optional<Registration> registration(std::string_view tenant_id, std::string_view host_id);
    // The run-once support Host, or the installed Host not enrolled, that shows `code`, while the
    // code lives (Unix seconds `now`); the code is used up by the call, so it lets one session in.
    std::optional<std::pair<std::string, std::string>> take_support_code(std::string_view code, std::uint64_t now);
    // The support code a run-once support Host or an installed Host not enrolled shows now, till
    // `expires` (Unix seconds), for the Windows sign-in whose target is the JSON text `target`; the
    // code it showed before is gone. False for an unknown Host.
    bool set_support_code(std::string_view tenant_id, std::string_view host_id, std::string code,
                          std::uint64_t expires, std::string target);
    // The Host not enrolled becomes a member of the client: its code is gone, and with `name` it
    // takes that name. False for an unknown Host.
    bool enroll_host(std::string_view tenant_id, std::string_view host_id, std::string client_id,
                     std::optional<std::string> name = std::nullopt);
    // A technician's rename of the Host, waiting for it; false for an unknown Host.
    bool set_pending_rename(std::string_view tenant_id, std::string_view host_id, std::string name);
    // Sets the Host aside at `at` (Unix seconds); false for an unknown Host.
    bool set_aside(std::string_view tenant_id, std::string_view host_id, std::uint64_t at);
    // Forgets the Host: its credential no longer counts anywhere. False for an unknown Host.
    bool remove_host(std::string_view tenant_id, std::string_view host_id);

    // Who may sign in on the website: a username and password, then a code of the time-based
    // authenticator keyed with `authenticator_key` (raw bytes, RFC 6238 with SHA-1, 6 digits, 30 s).
    void add_technician(std::string username, SecretBytes password, SecretBytes authenticator_key);
    // The authenticator key of the technician when the password is theirs; nothing otherwise (an
    // unknown username and a wrong password are not told apart).
    std::optional<SecretBytes> technician_key(std::string_view username, std::string_view password);
    bool has_technician(std::string_view username);
    // Gives the technician a new password; false for an unknown username.
    bool set_technician_password(std::string_view username, SecretBytes password);
    // The username no longer signs in on the website; false when it was not known.
    bool remove_technician(std::string_view username);

    // Enrolment tokens: each enrols Hosts into its tenant's client, once unless its limits say
    // otherwise (a deployment key enrols several, until it expires or is revoked).
    void add_enrollment_token(std::string tenant_id, std::string client_id, SecretBytes token, TokenLimits limits = {});
    enum class TokenUse : std::uint8_t { unknown_tenant, unknown_token, used, expired, accepted };
    // Counts a use of the token when it is one of the tenant's, not used up, not expired and not
    // revoked, giving its client.
    TokenUse use_enrollment_token(std::string_view tenant_id, std::string_view token, std::string& client_id);
    // How many Hosts the tenant's token named `id` enrolled; nothing for an unknown or revoked one.
    std::optional<std::uint64_t> enrollment_uses(std::string_view tenant_id, std::string_view id);
    // No Host enrols with the tenant's token named `id` from then on; false for an unknown one.
    bool revoke_enrollment_token(std::string_view tenant_id, std::string_view id);

    // Adds the accounts of a JSON file:
    //   {"viewers":[{"user","token"}],"hosts":[{"tenantId","hostId","secret"}],
    //    "enrollments":[{"tenantId","clientId","token"}],
    //    "technicians":[{"username","password","authenticatorKey": hex}]}
    Status load(const std::filesystem::path& file);

private:
    struct Viewer {
        std::string user;
        SecretBytes token;
    };
    struct Host {
        std::string tenant_id;
        std::string host_id;
        SecretBytes secret;
        SecretBytes staged_secret;
        std::string public_key;
        Registration registration;
        std::optional<RotationChallenge> rotation;
    };
    struct Enrollment {
        std::string tenant_id;
        std::string client_id;
        SecretBytes token;
        TokenLimits limits;
        std::uint64_t uses = 0;
        bool revoked = false;
    };
    struct Technician {
        std::string username;
        SecretBytes password;
        SecretBytes authenticator_key;
    };
    struct Parties {
        std::string viewer_user;
        std::string tenant_id;
        std::string host_id;
        SecretBytes token;  // the session's own, when it has one
    };
    struct State {
        std::vector<Viewer> viewers;
        std::vector<Host> hosts;
        std::vector<Enrollment> enrollments;
        std::vector<Technician> technicians;
        std::map<std::string, Parties, std::less<>> sessions;
    };
    static const Viewer* find_viewer(const State& state, std::string_view authorization);
    // The user the bearer stands for in `session`; nothing for an unknown token.
    static std::optional<std::string> find_session_user(const State& state, std::string_view authorization,
                                                        std::string_view session);
    static const Host* find_host(const State& state, std::string_view tenant_id, std::string_view host_id,
                                 std::string_view secret);
    Guarded<State> state_;
};

}  // namespace velmora::devserver
