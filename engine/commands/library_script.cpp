#include "engine/commands/library_script.hpp"

#include "engine/commands/text_rules.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/security/envelope.hpp"

namespace velmora::commands {
namespace {

constexpr std::size_t kMaxNameChars = 120;

}  // namespace

Result<ScriptStatement> verify_library_script(std::string_view envelope, std::string_view issuer_key,
                                              std::string_view tenant_id, Shell shell, std::string_view script_text) {
    // The technician sees one message for every fault of the signed part, so
    // that a refusal tells nothing about which check an altered statement failed.
    auto statement = security::open_record<ScriptStatement>(envelope, issuer_key);
    if (!statement) return fail("This script is not signed by your organisation's server");
    const ScriptStatement& s = *statement;
    if (s.version != 1 || s.purpose != kScriptPurpose || s.tenant_id != tenant_id) {
        return fail("This script is not from your organisation's library");
    }
    if (s.shell != shell) return fail("This script is for another shell");
    if (hex::encode(crypto::sha256(script_text)) != s.sha256) {
        return fail("This script was changed after it was saved to the library");
    }
    if (!is_plain_text(s.name, kMaxNameChars)) return fail("Invalid script name");
    return statement;
}

}  // namespace velmora::commands
