// The three link parsers and the classifier on arbitrary text: no crash, and never a link
// accepted that breaks the rules every accepted link keeps.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "desktop/launch/links.hpp"
#include "desktop/launch/url_parts.hpp"
#include "engine/core/utf8.hpp"
#include "engine/transport/origin.hpp"

namespace {

using namespace velmora::desktop::launch;

void check_server(const std::string& server) {
    if (!velmora::transport::parse_server_origin(server) || server.ends_with('/')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)form_pairs(text);
    (void)parse_url(text);
    const auto sign_in = parse_sign_in_link(text);
    const auto connect = parse_connect_link(text);
    const auto launch = parse_launch_link(text);
    std::size_t scalars = 0;
    const bool accepted = sign_in || connect || launch;
    // The limit is on the raw input's bytes, whichever parser accepted it. The scalar count itself
    // is not used, only whether counting succeeds.
    if (accepted && (size > kMaxLinkBytes || !velmora::utf8::count(text, scalars))) std::abort();
    if (sign_in) {
        if (!hex_digits(sign_in->login, 64) || !hex_digits(sign_in->code, 64)) std::abort();
        check_server(sign_in->server);
    }
    if (connect && !hex_digits(*connect, 32)) std::abort();
    if (launch) {
        // The tenant's limit counts bytes, not characters: 64 two-byte characters fill all 128.
        if (!hex_digits(launch->ref, 64) || launch->tenant.empty() || launch->tenant.size() > 128) std::abort();
        // next() moves `at` past the scalar it reads, so the loop has no step of its own and tests
        // whole characters, not single bytes.
        for (std::size_t at = 0; at < launch->tenant.size();) {
            if (velmora::utf8::is_control(velmora::utf8::next(launch->tenant, at))) std::abort();
        }
        check_server(launch->server);
    }
    // The classifier takes the first kind that accepts, and queues everything else as a launch.
    const ClassifiedLink kind = classify_link(text);
    // The order of these branches is the rule under test: a text that both the sign-in and the
    // connect parser accept must come out as a sign-in link.
    if (sign_in) {
        if (std::get_if<SignInLink>(&kind) == nullptr || std::get<SignInLink>(kind) != *sign_in) std::abort();
    } else if (connect) {
        if (std::get_if<ConnectLink>(&kind) == nullptr || std::get<ConnectLink>(kind).host != *connect) std::abort();
    } else {
        // A queued launch is a variant inside the variant, so it is unpacked twice: first as the
        // queued kind, then as a link or a text.
        const auto* queued = std::get_if<QueuedLaunch>(&kind);
        if (queued == nullptr) std::abort();
        // The conditional binds looser than ||, so each arm is a whole check. A parsed launch must
        // be queued unchanged; anything else must be queued as the fixed kInvalidLaunchLink text,
        // not as the input. Testing get_if first keeps std::get from throwing.
        if (launch ? std::get_if<LaunchLink>(queued) == nullptr || std::get<LaunchLink>(*queued) != *launch
                   : std::get_if<std::string>(queued) == nullptr || std::get<std::string>(*queued) != kInvalidLaunchLink) {
            std::abort();
        }
    }
    return 0;
}
