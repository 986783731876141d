#pragma once
// Library scripts: the script text travels unsigned beside a statement that
// the organisation's server signed, naming the script, its shell and the
// SHA-256 of its text. A script runs only once its text matches the statement.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/commands/shell.hpp"
#include "engine/core/error.hpp"
#include "engine/json/json.hpp"

namespace velmora::commands {


inline constexpr std::string_view kScriptPurpose = "olvenar-script";

struct ScriptStatement {
    std::uint32_t version = 0;
    std::string purpose;
    std::string tenant_id;
    std::string id;
    std::string name;
    Shell shell = Shell::power_shell;
    std::string sha256;
    std::uint64_t revision = 0;

    friend bool operator==(const ScriptStatement&, const ScriptStatement&) = default;
};

constexpr auto json_schema(std::type_identity<ScriptStatement>) {
    using json::field;
    using S = ScriptStatement;
    return json::record<S>("struct ScriptStatement", field("version", &S::version), field("purpose", &S::purpose),
                           field("tenantId", &S::tenant_id), field("id", &S::id), field("name", &S::name),
                           field("shell", &S::shell), field("sha256", &S::sha256), field("revision", &S::revision));
}

// Checks a library script's text against its signed statement. Any fault of
// the envelope, its signature or the statement's form is the one message
// "This script is not signed by your organisation's server".
Result<ScriptStatement> verify_library_script(std::string_view envelope, std::string_view issuer_key,
                                              std::string_view tenant_id, Shell shell, std::string_view script_text);

}  // namespace velmora::commands
