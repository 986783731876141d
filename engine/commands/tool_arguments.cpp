#include "engine/commands/tool_arguments.hpp"

#include <algorithm>

#include "engine/commands/text_rules.hpp"
#include "engine/core/utf8.hpp"

namespace velmora::commands {
namespace {

constexpr std::uint64_t kMaxPid = 0xFFFF'FFFF;
// The System Idle Process and System.
constexpr std::uint64_t kIdlePid = 0;
constexpr std::uint64_t kSystemPid = 4;

// The members of a ToolArguments object, refusing any other member where it is met.
class KnownMembersOnly {
public:
    explicit KnownMembersOnly(json::Parser& p) : p_(p), inner_(p) {}
    bool next(bool& has, std::string_view& key) {
        if (!inner_.next(has, key)) return false;
        if (has) last_.assign(key);
        return true;
    }
    bool to_value() { return inner_.to_value(); }
    bool skip() {
        return p_.fail_value("unknown field `" + last_ +
                             "`, expected one of `pid`, `startTime`, `name`, `permissions`, `organisation`");
    }
    bool finish() { return inner_.finish(); }

private:
    json::Parser& p_;
    json::TextObject inner_;
    std::string last_;
};

Result<ToolArguments> read_arguments(std::string_view text) {
    static constexpr auto schema = json::schema_of<ToolArguments>();
    json::Parser p(text);
    ToolArguments args;
    const int c = p.peek_ws();
    bool ok = false;
    if (c == -1) {
        ok = p.fail_peek("EOF while parsing a value");
    } else if (c != '{' && c != '[') {
        ok = p.invalid_type(schema.expecting);
    } else if (p.enter()) {
        p.bump();
        if (c == '{') {
            KnownMembersOnly src(p);
            ok = json::read_record_members(p, schema, args, src);
        } else {
            json::TextArray src(p);
            ok = json::read_record_elements(p, schema, args, src);
        }
        if (ok) p.leave();
    }
    if (!ok || !p.end()) return fail(p.error().to_error());
    return args;
}

bool any_present(const ToolArguments& a) {
    return a.pid || a.start_time || a.name || a.permissions || a.organisation;
}

Result<ToolRequest> end_process(const ToolArguments& a) {
    if (!a.pid || !a.start_time || !a.name) return fail("End task needs the process's id, start time and name");
    if (a.permissions || a.organisation) return fail("End task takes the process's id, start time and name only");
    if (*a.pid > kMaxPid || *a.pid == kIdlePid || *a.pid == kSystemPid) {
        return fail("The system processes cannot be ended");
    }
    if (!is_plain_text(*a.start_time, 64) || !is_plain_text(*a.name, 260)) return fail("Invalid process");
    return EndProcessTool{*a.start_time, *a.name, static_cast<std::uint32_t>(*a.pid)};
}

bool is_service_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    return std::all_of(name.begin(), name.end(), [](char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '$' ||
               c == '-' || c == '.' || c == '_';
    });
}

Result<ToolRequest> service(const ToolArguments& a, ServiceAction action) {
    if (!a.name) return fail("A service tool needs the service's name");
    if (a.pid || a.start_time || a.permissions || a.organisation) return fail("A service tool takes a name only");
    if (!is_service_name(*a.name)) return fail("Invalid service name");
    return ServiceTool{*a.name, action};
}

Result<ToolRequest> fix_steps(const ToolArguments& a) {
    if (!a.permissions || !a.organisation) {
        return fail("Send fix steps needs its permissions and the organisation sending them");
    }
    if (a.pid || a.start_time || a.name) return fail("Send fix steps takes permissions and an organisation only");
    if (a.permissions->empty() || a.permissions->size() > 2) return fail("Send fix steps needs 1 or 2 permissions");
    FixStepsTool out;
    for (const std::string& entry : *a.permissions) {
        FixStepsPermission p;
        if (entry == "screenRecording") p = FixStepsPermission::screen_recording;
        else if (entry == "accessibility") p = FixStepsPermission::accessibility;
        else return fail("Invalid fix-steps permission");
        if (std::find(out.permissions.begin(), out.permissions.end(), p) == out.permissions.end()) {
            out.permissions.push_back(p);
        }
    }
    if (!a.organisation->empty() && !is_plain_text(*a.organisation, 64)) return fail("Invalid fix-steps organisation");
    out.organisation = *a.organisation;
    return out;
}

}  // namespace

Result<ToolRequest> parse_tool_arguments(CommandTool tool, std::string_view text) {
    auto args = read_arguments(text);
    if (!args) return fail(std::move(args.error()));
    const ToolArguments& a = *args;
    switch (tool) {
        case CommandTool::processes:
            if (any_present(a)) return fail("A list takes no arguments");
            return ProcessesTool{};
        case CommandTool::services:
            if (any_present(a)) return fail("A list takes no arguments");
            return ServicesTool{};
        case CommandTool::end_process: return end_process(a);
        case CommandTool::service_start: return service(a, ServiceAction::start);
        case CommandTool::service_stop: return service(a, ServiceAction::stop);
        case CommandTool::service_restart: return service(a, ServiceAction::restart);
        case CommandTool::shell_history:
            if (any_present(a)) return fail("The shell history takes no arguments");
            return ShellHistoryTool{};
        case CommandTool::show_fix_steps: return fix_steps(a);
    }
    return fail("Invalid command kind");
}

bool is_critical_process(std::string_view program_file_name) {
    const std::string_view name = utf8::trim_white_space(program_file_name);
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (lower.size() > 3 && lower.ends_with(".exe")) lower.resize(lower.size() - 4);
    return lower == "smss" || lower == "csrss" || lower == "lsass" || lower == "wininit" || lower == "winlogon" ||
           lower == "services";
}

}  // namespace velmora::commands
