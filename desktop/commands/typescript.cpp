#include "desktop/commands/typescript.hpp"

#include "desktop/commands/commands.hpp"

namespace velmora::desktop {
namespace {

struct TsKind {
    std::string_view type;
    bool optional;
};

TsKind ts_kind(ArgKind kind) {
    switch (kind) {
        case ArgKind::text: return {"string", false};
        case ArgKind::optional_text: return {"string | null", true};
        case ArgKind::boolean: return {"boolean", false};
        case ArgKind::optional_bool: return {"boolean | null", true};
        case ArgKind::u8:
        case ArgKind::u32: return {"number", false};
        case ArgKind::optional_u8:
        case ArgKind::optional_u32: return {"number | null", true};
        case ArgKind::text_list: return {"string[]", false};
        case ArgKind::u8_list: return {"number[]", false};
        case ArgKind::optional_paths: return {"string[] | null", true};
        case ArgKind::json: return {"unknown", false};
        case ArgKind::optional_json: return {"unknown", true};
        case ArgKind::bytes: return {"Uint8Array", false};
    }
    return {"unknown", false};
}

}  // namespace

std::string typescript_bindings() {
    std::string out =
        "// Made by velmora-command-types from desktop/commands/commands.def; do not edit.\n"
        "// The arguments of every command of the desktop program, by name.\n\n"
        "export interface CommandArgs {\n";
    for (const CommandSpec& c : commands()) {
        std::string members;
        for (const CommandArg& a : c.args) {
            if (a.kind == ArgKind::bytes) continue;  // the raw body, not a member
            const TsKind k = ts_kind(a.kind);
            members.append(members.empty() ? "" : "; ").append(a.key).append(k.optional ? "?: " : ": ").append(k.type);
        }
        out.append("  ").append(c.name).append(": ");
        out.append(members.empty() ? "Record<string, never>" : "{ " + members + " }").append(";\n");
    }
    out += "}\n\nexport type CommandName = keyof CommandArgs;\n\n"
           "// The commands whose call carries raw bytes instead of arguments.\n"
           "export type RawBodyCommand =";
    bool any = false;
    for (const CommandSpec& c : commands()) {
        for (const CommandArg& a : c.args) {
            if (a.kind == ArgKind::bytes) {
                out.append(any ? " | \"" : " \"").append(c.name).append("\"");
                any = true;
            }
        }
    }
    out += ";\n\n// The kinds of window each command may be called from.\n"
           "export const commandWindows: Record<CommandName, readonly (\"main\" | \"session\" | \"chat\")[]> = {\n";
    for (const CommandSpec& c : commands()) {
        out.append("  ").append(c.name).append(": [");
        std::string list;
        if (c.windows & kMainWindow) list += "\"main\", ";
        if (c.windows & kSessionWindows) list += "\"session\", ";
        if (c.windows & kChatWindows) list += "\"chat\", ";
        list.resize(list.size() - 2);
        out.append(list).append("],\n");
    }
    out += "};\n";
    return out;
}

}  // namespace velmora::desktop
