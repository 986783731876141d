/*
 * Serves the recording settings and keys over HTTP and keeps the X25519 pairs that recordings are
 * sealed to. One locked state holds the mode, the managed flag, the list of pairs (oldest first,
 * the last one current) and the path a test has chosen to fail. Requests pass the console's checks
 * first, then read or change that state under its lock. Once keep_keys_in has named a file, a new
 * pair is also written there through save, so it must be called at start-up for keys to outlast
 * the process.
 */
#include "tools/devserver/recording_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "engine/core/base64.hpp"
#include "engine/core/fd.hpp"
#include "engine/crash_report/write_file_synced.hpp"
#include "engine/json/json.hpp"
#include "engine/recording/format.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/sign_in_api.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {
namespace {

// Both paths serve twice: as the route registered and as the text refused() compares with the
// failing path, so a test must name one exactly.
constexpr std::string_view kSettingsPath = "/v1/remote/recording";
constexpr std::string_view kKeysPath = "/v1/remote/recording/keys";

// Throws instead of returning an empty result, because the constructor relies on it to put the
// first pair in the list and callers of keys.back() need that list never to be empty.
crypto::X25519KeyPair new_pair() {
    auto pair = crypto::x25519_generate();
    if (!pair) throw std::runtime_error("no recording key: " + pair.error().chain());
    return std::move(*pair);
}

struct KeysRequest {
    std::string recording;
};
// The type_identity argument names the type without needing a value of it, and an unqualified call
// finds this overload through the type's own namespace.
constexpr auto json_schema(std::type_identity<KeysRequest>) {
    return json::strict_record<KeysRequest>("struct KeysRequest", json::field("recording", &KeysRequest::recording));
}

// PUT /v1/remote/recording: the mode, and a new key pair or none (both keys, or neither).
struct SettingsChange {
    // Needed even when only the keys change: a missing or unknown mode is refused, so such a
    // request repeats the mode in force.
    std::string mode;
    std::optional<std::string> public_key;
    std::optional<std::string> private_key;
};
constexpr auto json_schema(std::type_identity<SettingsChange>) {
    using json::field;
    return json::strict_record<SettingsChange>("struct SettingsChange", field("mode", &SettingsChange::mode),
                                               field("publicKey", &SettingsChange::public_key),
                                               field("privateKey", &SettingsChange::private_key));
}

bool is_mode(std::string_view mode) { return mode == "off" || mode == "optional" || mode == "always"; }

// The pair a settings change brings, or the reason it is refused.
std::expected<crypto::X25519KeyPair, std::string> pair_of(const std::string& public_text, const std::string& private_text) {
    const auto public_key = recording::parse_recording_key(public_text);
    if (!public_key) return std::unexpected(public_key.error().chain());
    const auto private_key = recording::parse_private_key(private_text);
    if (!private_key) return std::unexpected(private_key.error().chain());
    // The public key is worked out again from the private one and compared with the one sent. A
    // mismatched pair would otherwise be accepted, and recordings sealed to the public key could
    // not be opened with the private key kept here.
    auto pair = crypto::x25519_from_private(private_key->span());
    if (!pair) return std::unexpected(pair.error().chain());
    if (pair->public_key != *public_key) return std::unexpected("The private key is not the public key's");
    return std::move(*pair);
}

// Each field left out leaves its part of the state as it was, so a test can change one thing at a
// time.
struct TestRecording {
    std::optional<std::string> mode;
    std::optional<bool> managed;
    std::optional<bool> rotate;
    std::optional<std::string> fail;
};
constexpr auto json_schema(std::type_identity<TestRecording>) {
    using json::field;
    return json::strict_record<TestRecording>("struct TestRecording", field("mode", &TestRecording::mode),
                                              field("managed", &TestRecording::managed),
                                              field("rotate", &TestRecording::rotate),
                                              field("fail", &TestRecording::fail));
}

// The kept file: the private keys as base64, oldest first, and whether the server holds them
// for technicians (a key made in the page).
struct KeptKeys {
    std::vector<std::string> keys;
    bool managed = false;
};
constexpr auto json_schema(std::type_identity<KeptKeys>) {
    using json::field;
    return json::strict_record<KeptKeys>("struct KeptKeys", field("keys", &KeptKeys::keys),
                                         field("managed", &KeptKeys::managed));
}

}  // namespace

// Loads the pairs from the file, or creates the file from the pairs already in memory when there
// is none. Any failure while checking or reading an existing file returns before the state or
// kept_ is touched, so the pairs in memory stay as they were.
Status RecordingRoutes::keep_keys_in(std::filesystem::path file) {
    const std::string where = "The recording keys in " + file.string();
    auto state = state_.lock();
    // The file is the organisation's private keys: one another account could write, or a link to
    // one, would make its keys those every recording is sealed to.
    Fd in{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    // Only a missing file leads to a new one; any other open error is reported, so an unreadable
    // file is never replaced by fresh keys. kept_ has to be set before save, which does nothing
    // without it.
    if (!in && errno == ENOENT) {
        kept_ = std::move(file);
        return save(*state);
    }
    // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a symbolic link.
    if (!in && errno == ELOOP) return fail(where + " are behind a link; give the file itself");
    if (!in) return fail(Error::platform(where + " could not be read", errno));
    // The checks ask the open descriptor, not the path, so they describe the very file that is
    // read below even if the name is pointed elsewhere meanwhile. O_NONBLOCK keeps the open from
    // waiting on a FIFO, which the regular-file check then turns away.
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(Error::platform(where + " could not be read", errno));
    if (!S_ISREG(st.st_mode)) return fail(where + " are not in a regular file");
    if (st.st_uid != ::geteuid())
        return fail(where + " are in a file of another account (uid " + std::to_string(st.st_uid) + "), not the server's (uid " +
                    std::to_string(::geteuid()) + ")");
    // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600 &
    // 077 leaves 0 and passes.
    if ((st.st_mode & 077) != 0) {
        // At most four octal digits and the terminator are written, since the value is masked to
        // 07777.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail(where + " are in a file other accounts may use (mode " + mode + "); only its owner may (chmod 600)");
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is tried again; a short read is simply appended, and only
        // 0 ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::platform(where + " could not be read", errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    auto kept = json::from_text<KeptKeys>(text);
    if (!kept) return fail(where + " could not be read", kept.error().to_error());
    // An empty list is refused because the current key is taken with keys.back(), which needs at
    // least one.
    if (kept->keys.empty()) return fail(where + " are none");
    // The pairs are gathered apart from the state, so one bad key in the middle of the list cannot
    // leave half of it loaded. The file holds private keys only; each public key is derived from
    // its own.
    std::vector<crypto::X25519KeyPair> pairs;
    for (const std::string& key : kept->keys) {
        auto secret = recording::parse_private_key(key);
        if (!secret) return fail(where + " could not be read", std::move(secret.error()));
        auto pair = crypto::x25519_from_private(secret->span());
        if (!pair) return fail(where + " could not be read", std::move(pair.error()));
        pairs.push_back(std::move(*pair));
    }
    // The file's pairs replace the one made by the constructor, and the last in the file becomes
    // current.
    state->keys = std::move(pairs);
    state->managed = kept->managed;
    kept_ = std::move(file);
    return {};
}

// Takes the state by reference because the caller already holds its lock, which also keeps two
// saves from using the same pending file at once. Without a kept file it succeeds and the keys
// live in memory only. The mode is not written.
Status RecordingRoutes::save(const State& state) const {
    if (!kept_) return {};
    KeptKeys kept{{}, state.managed};
    for (const auto& pair : state.keys)
        kept.keys.push_back(base64::encode(std::span<const std::uint8_t>(pair.private_key.span())));
    const std::string text = json::to_text(kept);
    // The pending file sits beside the kept one, so the rename stays within one directory and the
    // old keys remain in place until the new text is fully written.
    std::filesystem::path pending = *kept_;
    pending += ".pending";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = crash_report::write_new_file_synced(pending, bytes); !written) return written;
    return crash_report::rename_synced(pending, *kept_);
}

RecordingRoutes::RecordingRoutes(Accounts& accounts) : accounts_(accounts) { state_.lock()->keys.push_back(new_pair()); }

std::string RecordingRoutes::private_key_text() const {
    // The cast is there because lock() is called on a non-const Guarded; the state itself is only
    // read.
    auto state = const_cast<Guarded<State>&>(state_).lock();
    return base64::encode(std::span<const std::uint8_t>(state->keys.back().private_key.span()));
}

std::string RecordingRoutes::public_key_text() const {
    auto state = const_cast<Guarded<State>&>(state_).lock();
    return base64::encode(state->keys.back().public_key);
}

// The console's rules: the product header, a sign-in, no query, a body only where one is read.
std::optional<Response> RecordingRoutes::refused(const Request& request, std::string_view path) {
    // Every method but GET is taken to carry a body, which covers the PUT and POST routed here.
    const bool with_body = request.method() != http::verb::get;
    if (auto read = console_request(accounts_, request, {}, with_body); !read) return std::move(read.error());
    // Comes after the console's checks, so a forced failure reaches only requests that would
    // otherwise be served. The lock lasts just for the comparison, leaving the handler free to
    // take it again.
    if (state_.lock()->failing == path) return json_error(request, http::status::internal_server_error, "Recording failed");
    return std::nullopt;
}

// The handlers capture this, so the object must outlive the router's use of them.
void RecordingRoutes::add_routes(Router& router) {
    // GET, and PUT {mode, publicKey or null, privateKey or null}: both answer the settings. A new
    // pair is kept by the server, so its recordings open for technicians (managed).
    const auto settings = [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
        if (auto no = refused(request, kSettingsPath)) co_return std::move(*no);
        if (request.method() == http::verb::put) {
            auto body = json_body<SettingsChange>(request);
            if (!body) co_return std::move(body.error());
            if (!is_mode(body->mode))
                co_return json_error(request, http::status::bad_request, "The mode is off, optional or always");
            // One key without the other gives true != false and is refused; both or neither pass.
            if (body->public_key.has_value() != body->private_key.has_value())
                co_return json_error(request, http::status::bad_request, "Send both keys or neither");
            // The pair is checked in full before the state is locked, so a bad pair sent with a
            // valid new mode changes neither.
            std::optional<crypto::X25519KeyPair> pair;
            if (body->public_key) {
                auto made = pair_of(*body->public_key, *body->private_key);
                if (!made) co_return json_error(request, http::status::bad_request, made.error());
                pair = std::move(*made);
            }
            auto state = state_.lock();
            state->mode = body->mode;
            if (pair) {
                // Appending makes the new pair current while the older ones stay, so recordings
                // sealed to them can still be opened.
                state->keys.push_back(std::move(*pair));
                state->managed = true;
                if (auto saved = save(*state); !saved)
                    co_return json_error(request, http::status::internal_server_error,
                                         "The new recording key could not be kept: " + saved.error().chain());
            }
        }
        // Reached by GET and by a PUT that succeeded; the lock taken for the change has ended with
        // its block, so this one can be taken.
        auto state = state_.lock();
        co_return json_response(request, http::status::ok,
                                json::to_text(json::Value(json::object({{"mode", state->mode},
                                                                        {"publicKey", base64::encode(state->keys.back().public_key)},
                                                                        {"managed", state->managed}}))));
    };
    router.add(http::verb::get, std::string(kSettingsPath), settings);
    router.add(http::verb::put, std::string(kSettingsPath), settings);
    router.add(http::verb::post, std::string(kKeysPath),
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   if (auto no = refused(request, kKeysPath)) co_return std::move(*no);
                   auto body = json_body<KeysRequest>(request);
                   if (!body) co_return std::move(body.error());
                   if (body->recording.empty()) co_return json_error(request, http::status::bad_request, "Name a recording");
                   json::Array keys;
                   {
                       auto state = state_.lock();
                       // Walks the list backwards so the current key comes first: pairs kept as 1,
                       // 2, 3 are answered as 3, 2, 1.
                       for (auto it = state->keys.rbegin(); it != state->keys.rend(); ++it)
                           keys.emplace_back(base64::encode(std::span<const std::uint8_t>(it->private_key.span())));
                   }
                   co_return json_response(request, http::status::ok,
                                           json::to_text(json::Value(json::object({{"keys", std::move(keys)}}))));
               });
}

// Returns false for an unknown word and leaves the mode as it was.
bool RecordingRoutes::set_mode(std::string_view mode) {
    if (!is_mode(mode)) return false;
    state_.lock()->mode = std::string(mode);
    return true;
}

void RecordingRoutes::add_test_routes(Router& router) {
    router.add(http::verb::post, "/v1/test/recording",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto body = json_body<TestRecording>(request);
                   if (!body) co_return std::move(body.error());
                   auto state = state_.lock();
                   if (body->mode) state->mode = *body->mode;
                   if (body->managed) state->managed = *body->managed;
                   // A rotation adds a pair as a PUT with keys does, but leaves managed as it
                   // stands unless the same request sets it.
                   if (body->rotate.value_or(false)) state->keys.push_back(new_pair());
                   // Holds until another request replaces it; a value equal to neither path lets
                   // both routes answer normally again.
                   if (body->fail) state->failing = *body->fail;
                   if (auto saved = save(*state); !saved)
                       co_return json_error(request, http::status::internal_server_error, saved.error().chain());
                   co_return json_response(request, http::status::ok, "{}");
               });
}

}  // namespace velmora::devserver
