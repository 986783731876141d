#pragma once
// The library-script check as management names it. The commands module
// holds the one check; a commandStart's signed statement goes through it.

#include <string_view>

#include "engine/commands/library_script.hpp"

namespace velmora::manage {

using commands::ScriptStatement;
using commands::Shell;

// The signed statement, once the issuer key vouches for it and it names this
// tenant's library, the request's shell and exactly this text.
inline Result<ScriptStatement> verify_script_statement(std::string_view envelope, std::string_view issuer_key,
                                                       std::string_view tenant_id, Shell shell,
                                                       std::string_view script_text) {
    return commands::verify_library_script(envelope, issuer_key, tenant_id, shell, script_text);
}

}  // namespace velmora::manage
