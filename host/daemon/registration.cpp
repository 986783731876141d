/*
 * Gives a PC its identity: one attempt sends a new public key to the server, checks the answer and
 * saves the resulting configuration. enroll_or_register picks the route, enrolling with a token
 * when an enrolment is at hand and otherwise registering as a pending PC that shows a nine-digit
 * code. identity_from_answer turns the answer into a Config, or refuses it whole. Failures pass
 * through one handler that sets the retry delay and decides between another attempt and a final
 * error. The identity is saved before the files that led to it are removed.
 */
#include "host/daemon/registration.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "engine/core/base64.hpp"
#include "engine/core/secret.hpp"
#include "engine/json/parser.hpp"
#include "engine/transport/origin.hpp"
#include "engine/session/clock.hpp"
#include "host/daemon/dispatch.hpp"
#include "host/daemon/signed_checks.hpp"
#include "host/embedded/config.hpp"
#include "host/embedded/notices.hpp"
#include "host/identity/protection.hpp"
#include "host/state/state_files.hpp"

namespace velmora::daemon {
namespace {

constexpr std::string_view kEventTooLarge = "Event too large";
constexpr int kErrorPriority = 3;
constexpr std::chrono::seconds kBaseDelay{15};
constexpr std::chrono::seconds kMaxDelay{900};

const std::string* text_member(const json::Value& answer, std::string_view key) {
    const json::Value* m = answer.find(key);
    return m != nullptr ? m->as_string() : nullptr;
}

// Compares with '0' to '9' directly, so the result does not depend on the locale and a leading
// zero is accepted.
bool nine_digits(std::string_view code) {
    return code.size() == 9 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The private key as the identity keeps it: base64 text, in wiped memory only.
SecretBytes private_key_text(const SecretBytes& raw) {
    // The plain string holds the key for a moment, so it is wiped as soon as the secret copy has
    // been made from it.
    std::string text = base64::encode(raw.span());
    SecretBytes kept{std::string_view(text)};
    secure_wipe(text.data(), text.size());
    return kept;
}

// The enrolment of an embedded Host, from its configuration.
std::optional<enrollment::RmmEnrollment> embedded_enrollment(const embedded::Embedded* config) {
    // An embedded configuration may come without an enrolment; the caller treats that as final and
    // does not register the PC as pending.
    if (config == nullptr || !config->enrollment) return std::nullopt;
    enrollment::RmmEnrollment e;
    e.token = config->enrollment->token;
    e.tenant_id = config->tenant_id;
    e.client_id = config->enrollment->client_id;
    e.issuer_key = config->issuer_key;
    e.server = config->server;
    return e;
}

// Sends without a Config, since no credential exists yet at this stage. A failure to send and a
// refusal by the server both come back as an ApiError, so the caller handles them alike.
asio::awaitable<ApiResult<json::Value>> post_bootstrap(const HttpClient& client, std::string url, json::Value body) {
    ApiRequest request;
    request.method = http::verb::post;
    request.url = std::move(url);
    request.body = json::to_text(body);
    auto answer = co_await send_request(client, std::move(request));
    if (!answer) co_return std::unexpected(ApiError(std::move(answer.error())));
    co_return co_await read_api_response(std::move(*answer));
}

}  // namespace

// The first usable name wins: the embedded one, then the environment's, then the system's, then
// the default. The two names from the system must be valid UTF-8, because the result is placed in
// a JSON body.
std::string choose_pc_name(const std::optional<std::string>& embedded_name, const char* computer_name,
                           const std::optional<std::string>& host_name) {
    if (embedded_name && !embedded_name->empty()) return *embedded_name;
    if (computer_name != nullptr && json::is_utf8(computer_name)) return computer_name;
    if (host_name && !host_name->empty() && json::is_utf8(*host_name)) return *host_name;
    return std::string(kDefaultPcName);
}

std::string pc_name(const std::optional<std::string>& embedded_name) {
    // Zero-filled and one byte longer than the size passed on, so the text is terminated even if
    // gethostname cuts a long name without ending it.
    char buffer[HOST_NAME_MAX + 1] = {};
    std::optional<std::string> host_name;
    if (::gethostname(buffer, sizeof buffer - 1) == 0) host_name = std::string(buffer);
    return choose_pc_name(embedded_name, std::getenv("COMPUTERNAME"), host_name);
}

json::Value registration_body(std::string_view name, std::string_view public_key,
                              const std::optional<security::WindowsTarget>& target,
                              const std::optional<identity::Replaced>& replaced) {
    json::Object body{{"name", std::string(name)}, {"publicKey", std::string(public_key)}};
    // codeTarget is always present, as null when there is no target, while the two replacement
    // members appear only when an identity was replaced.
    body.emplace("codeTarget", target ? json::Value(json::Object{{"id", static_cast<std::uint64_t>(target->id)},
                                                                  {"epoch", target->epoch}})
                                      : json::Value(nullptr));
    if (replaced) {
        body.emplace("replaces", replaced->replaces);
        body.emplace("replaceReason", replaced->reason);
    }
    return json::Value(std::move(body));
}

json::Value enrollment_body(const enrollment::RmmEnrollment& e, std::string_view name, std::string_view public_key) {
    return json::Value(json::Object{{"installed", true},
                                    {"name", std::string(name)},
                                    {"publicKey", std::string(public_key)},
                                    {"tenantId", e.tenant_id},
                                    {"token", std::string(e.token.view())}});
}

// Looks at the end of the text, so words before the status do not matter. Other statuses, such as
// HTTP 500, and connection errors do not count as a rejection and leave the enrolment in place.
bool is_rejection_error(std::string_view text) {
    return text.ends_with("HTTP 401") || text.ends_with("HTTP 403") || text.ends_with("HTTP 404") ||
           text.ends_with("HTTP 409");
}

// Builds the identity step by step and returns it only if each check passes; an early return
// leaves nothing behind, as nothing is saved here.
Result<identity::Config> identity_from_answer(const json::Value& answer, const Registration& r) {
    const std::string* issuer = text_member(answer, "issuerKey");
    // The answer must name the issuer key this Host already holds. The key stored below is taken
    // from the Host's own settings as well, so an answer cannot bring in a new one.
    if (issuer == nullptr || *issuer != r.server.issuer_key) return fail(std::string(kIssuerDiffers));

    std::string client_id;
    // The client comes from the built-in settings for a pending PC, from the answer for an
    // enrolment out of the installer's name, and otherwise from the enrolment. Only the answered
    // value needs the length check of 1 to 120 bytes.
    if (r.enrollment == nullptr) {
        client_id = r.server.client_id;
    } else if (r.enrollment->from_installer_name) {
        const std::string* answered = text_member(answer, "clientId");
        if (answered == nullptr || answered->empty() || answered->size() > 120)
            return fail(std::string(kMissingClient));
        client_id = *answered;
    } else {
        client_id = r.enrollment->client_id;
    }

    const std::string* host_id = text_member(answer, "hostId");
    if (host_id == nullptr) return fail("Missing hostId");
    const std::string* credential = text_member(answer, "credential");
    if (credential == nullptr) return fail("Missing credential");

    const bool not_enrolled = r.enrollment == nullptr;
    const std::string* code = nullptr;
    std::uint64_t code_expires = 0;
    // A code and its expiry are required only of a PC that registers without an enrolment; for an
    // enrolled one they are not read at all.
    if (not_enrolled) {
        code = text_member(answer, "code");
        if (code == nullptr) return fail("Missing code");
        const json::Value* expires = answer.find("expiresAt");
        const auto value = expires != nullptr ? expires->as_u64() : std::nullopt;
        if (!value) return fail("Missing code expiry");
        code_expires = *value;
    }

    identity::Config config;
    config.key_created_at = r.now;
    config.server = r.server.server;
    config.tenant_id = r.server.tenant_id;
    config.client_id = std::move(client_id);
    config.host_id = *host_id;
    config.credential = SecretBytes(std::string_view(*credential));
    config.issuer = r.server.issuer_key;
    config.private_key = private_key_text(r.keys->private_key);
    config.public_key = r.keys->public_key;
    config.pending = not_enrolled;
    config.replaces = r.replaces;

    // The policy is checked against the identity fields, so the configuration has to be filled in
    // before this call.
    auto policy = verify_host_policy(identity_fields(config), answer);
    if (!policy) return fail(std::move(policy.error()));
    if (config.credential.size() != kCredentialBytes) return fail(std::string(kInvalidRegistration));
    if (not_enrolled) {
        if (!nine_digits(*code)) return fail(std::string(kInvalidRegistration));
        // The code must outlast the policy, but by no more than the limit. With both expiring at
        // 1000 the difference is 0, which only the first comparison refuses; it also keeps the
        // unsigned subtraction from wrapping.
        if (code_expires <= policy->expires_at || code_expires - policy->expires_at > kMaxCodeLifetime)
            return fail(std::string(kInvalidCodeExpiry));
        config.code = *code;
        config.code_expires = code_expires;
        config.code_target = r.code_target;
    }
    return config;
}

// Only failures after a usable reply make the delay grow: 15, 30, 60, 120, 240 and 480 seconds,
// then 900, since 960 is over the cap. Any other failure waits 15 seconds and leaves the count as
// it was. The flag is cleared on reading, so it has to be set again by each attempt.
std::chrono::steady_clock::duration attempt_retry_delay(StartRetry& retry) {
    if (!std::exchange(retry.server_answered, false)) return kBaseDelay;
    // The exponent stops at 10, which keeps the shift small however long the PC goes on trying;
    // the counter itself stops at its maximum instead of wrapping to 0.
    const std::uint32_t n = std::min<std::uint32_t>(retry.refused_answers, 10);
    if (retry.refused_answers != UINT32_MAX) ++retry.refused_answers;
    return std::min<std::chrono::steady_clock::duration>(kBaseDelay * (1LL << n), kMaxDelay);
}

Status write_event(audit::EventLog& log, std::string_view text) {
    // A text over the limit is refused and not shortened, so a caller that ignores the result gets
    // no entry.
    if (text.size() > audit::kMaxEventBytes) return fail(std::string(kEventTooLarge));
    return log.write(audit::EventRecord{audit::kEventSource, kErrorPriority, audit::kEventId, text});
}

asio::awaitable<AttemptEnd> enroll_or_register(AttemptContext& c) {
    std::optional<enrollment::RmmEnrollment> enrolment;
    bool have_enrolment = false;

    // The retry handling of a failed attempt.
    const auto failed = [&](Error error) -> AttemptEnd {
        c.retry.retry_delay = attempt_retry_delay(c.retry);
        const std::string text = error.chain();
        // An embedded Host tells its parent process and gives up when its enrolment is rejected or
        // absent. Its other failures, and all those of a Host that is not embedded, go on to a
        // retry.
        if (c.embedded != nullptr && have_enrolment) {
            if (is_rejection_error(error.message())) {
                embedded::notify_parent(json::Object{{"event", "enrollment.rejected"}});
                return Error("The enrollment was refused: " + text);
            }
        } else if (c.embedded != nullptr) {
            embedded::notify_parent(json::Object{{"event", "enrollment.required"}});
            return Error(std::string(kNoEnrollment));
        }
        // If the file cannot be checked, the plain waiting message is shown; the check affects
        // only the wording.
        const auto replaced = state::state_file_exists(c.storage, state::kIdentityReplacedFile);
        set_problem(*c.status, (replaced && *replaced ? std::string(kLostAfterTpmReset) + ". Waiting to register: "
                                                     : std::string("Waiting to register: ")) +
                                  text);
        return AttemptRetry{};
    };

    auto server = c.embedded != nullptr
                      ? Result<enrollment::InstallerPin>(enrollment::embedded_server_config(*c.embedded))
                      : enrollment::built_in_server_config();
    if (!server) co_return failed(std::move(server.error()));
    // The parsed origin is not kept. This only stops a malformed server address before keys are
    // made and the address is used in a URL.
    if (auto origin = transport::parse_server_origin(server->server); !origin)
        co_return failed(std::move(origin.error()));
    // Each attempt makes a new pair, and the private half reaches the disk only with the saved
    // identity, so a failed attempt leaves no key behind.
    auto keys = transport::generate_static_keypair();
    if (!keys) co_return failed(std::move(keys.error()));
    const std::string name = pc_name(c.embedded_name);

    if (c.embedded != nullptr) {
        enrolment = embedded_enrollment(c.embedded);
    } else {
        auto staged = state::read_staged_enrollment(c.storage);
        if (!staged) co_return failed(std::move(staged.error()));
        enrolment = std::move(*staged);
    }
    have_enrolment = enrolment.has_value();
    if (c.embedded != nullptr && !have_enrolment) co_return failed(Error(std::string(kNoEnrollment)));

    std::optional<identity::Replaced> replaced;
    std::optional<security::WindowsTarget> target;
    ApiResult<json::Value> answer = std::unexpected(ApiError(Error("No request sent")));
    if (!have_enrolment) {
        // Read once and used twice: the target sent to the server is the same one stored with the
        // code, even if the session at the PC changes while the request is under way.
        target = c.support_target ? c.support_target() : std::nullopt;
        auto read = state::read_replaced_identity(c.storage);
        if (!read) co_return failed(std::move(read.error()));
        replaced = std::move(*read);
        answer = co_await post_bootstrap(c.client, server->server + "/v1/remote/installed",
                                         registration_body(name, keys->public_key, target, replaced));
    } else {
        // Checked before the request, so the token is not sent when the enrolment does not match
        // this installer's server settings.
        if (auto matches = enrollment::check_matches_installer(*enrolment, *server); !matches)
            co_return failed(std::move(matches.error()));
        answer = co_await post_bootstrap(c.client, server->server + "/v1/remote/enroll",
                                         enrollment_body(*enrolment, name, keys->public_key));
        if (!answer) {
            const std::string text = answer.error().text();
            // Only an enrolment taken from the installer's name is dropped on a rejection. One
            // from another source stays, and the handler decides what follows.
            if (enrolment->from_installer_name && is_rejection_error(text)) {
                // The staged file goes first. The attempt still ends as failed, but the next one
                // no longer finds this enrolment and registers the PC as Not enrolled.
                if (auto removed = state::remove_state_file(c.storage, state::kRmmEnrollmentFile); !removed)
                    co_return failed(std::move(removed.error()));
                if (c.log != nullptr)
                    (void)write_event(*c.log, "Velmora Host: the enrollment in this installer's name was refused (" +
                                                  text +
                                                  "). The PC registers as Not enrolled; enroll it from the console "
                                                  "with the code it shows.");
                co_return failed(Error(std::string(kInstallerEnrollmentRefused), answer.error().error()));
            }
        }
    }
    if (!answer) co_return failed(answer.error().error());
    // From here on the server has replied, so a failure in checking or saving the answer lengthens
    // the delay in attempt_retry_delay.
    c.retry.server_answered = true;

    // The registration points at locals of this coroutine, so it is valid only while they live;
    // identity_from_answer uses it at once and keeps no pointer.
    Registration registration{*server, have_enrolment ? &*enrolment : nullptr, &*keys,
                              replaced ? std::optional<std::string>(replaced->replaces) : std::nullopt,
                              session::unix_now(*c.clock), target};
    auto config = identity_from_answer(*answer, registration);
    if (!config) co_return failed(std::move(config.error()));

    // The save comes before the removals: if it fails, the staged enrolment and the
    // replaced-identity record are still there for the next attempt.
    if (auto saved = identity::save_state(c.storage, *config); !saved) co_return failed(std::move(saved.error()));
    if (c.embedded == nullptr && have_enrolment)
        if (auto removed = state::remove_state_file(c.storage, state::kRmmEnrollmentFile); !removed)
            co_return failed(std::move(removed.error()));
    if (auto removed = state::remove_state_file(c.storage, state::kIdentityReplacedFile); !removed)
        co_return failed(std::move(removed.error()));
    co_return std::move(*config);
}

}  // namespace velmora::daemon
