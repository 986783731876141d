// The library-script check of a commandStart on arbitrary input: no crash,
// and never a success for a statement this run's key did not sign, nor for
// one that does not name the tenant, the shell and the text it was asked about.
//
// Input: a selector byte, then NUL-separated parts: the statement (or, with
// bit 7 set, a whole envelope taken as it is), the tenant and the script text.
// Bit 0 picks the shell. A statement is signed with the run's key; the same
// envelope with one bit of its signature flipped must then be refused.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/manage/script_statement.hpp"
#include "engine/security/envelope.hpp"
#include "fuzz/support/run_issuer.hpp"

namespace {

using namespace velmora;

std::vector<std::string_view> parts(std::string_view rest) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; out.size() < 2;) {
        const std::size_t cut = rest.find('\0', at);
        if (cut == std::string_view::npos) break;
        out.push_back(rest.substr(at, cut - at));
        rest.remove_prefix(cut + 1);
    }
    out.push_back(rest);
    while (out.size() < 3) out.emplace_back();
    return out;
}

// What an accepted statement must say about the request it was checked against.
void check_accepted(const std::string& envelope, const manage::ScriptStatement& st, std::string_view tenant,
                    commands::Shell shell, std::string_view text) {
    auto parsed = security::parse_envelope(envelope);
    if (!parsed) std::abort();
    auto payload = base64::decode(parsed->payload);
    if (!payload) std::abort();
    const std::string signed_text(payload->begin(), payload->end());
    if (!fuzzing::run_issuer().signed_payloads.contains(crypto::sha256(signed_text))) std::abort();
    const auto digest = crypto::sha256(text);
    if (st.tenant_id != tenant || st.shell != shell || st.sha256 != hex::encode(digest)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto p = parts(rest);
    const commands::Shell shell = (selector & 1) != 0 ? commands::Shell::cmd : commands::Shell::power_shell;
    auto& issuer = fuzzing::run_issuer();
    if ((selector & 0x80) != 0) {
        const std::string envelope(p[0]);
        if (auto st = manage::verify_script_statement(envelope, issuer.key_text, p[1], shell, p[2])) {
            check_accepted(envelope, *st, p[1], shell, p[2]);
        }
        return 0;
    }
    const std::string envelope = issuer.envelope(p[0]);
    if (auto st = manage::verify_script_statement(envelope, issuer.key_text, p[1], shell, p[2])) {
        check_accepted(envelope, *st, p[1], shell, p[2]);
    }
    if (manage::verify_script_statement(issuer.envelope(p[0], /*flip=*/true), issuer.key_text, p[1], shell, p[2])) {
        std::abort();
    }
    return 0;
}
