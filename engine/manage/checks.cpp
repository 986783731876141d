#include "engine/manage/checks.hpp"

#include <algorithm>

#include "engine/commands/text_rules.hpp"
#include "engine/core/utf8.hpp"

namespace velmora::manage {
namespace {

bool has_control(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();)
        if (utf8::is_control(utf8::next(text, at))) return true;
    return false;
}

bool ascii_equal_fold(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool is_run_id(std::string_view id) noexcept {
    return !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

Status refuse(std::string_view message) { return fail(std::string(message)); }

Status check_path(std::string_view path) {
    auto parsed = parse_registry_path(path);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return {};
}

Status check_printer(std::string_view name) {
    if (!is_plain_name(name, 260)) return refuse("Invalid name");
    if (name.find_first_of(",\"") != std::string_view::npos) return refuse("Invalid printer name");
    return {};
}

}  // namespace

bool is_plain_name(std::string_view text, std::size_t limit) noexcept {
    return !text.empty() && commands::has_at_most_chars(text, limit) && !has_control(text);
}

std::size_t utf16_length(std::string_view text) noexcept {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = utf8::next(text, at);
        units += c != utf8::kIllFormed && c > 0xFFFF ? 2 : 1;
    }
    return units;
}

Result<RegistryPath> parse_registry_path(std::string_view text) {
    static constexpr std::string_view kInvalid = "Invalid registry path";
    if (utf16_length(text) > 1024 || has_control(text)) return fail(std::string(kInvalid));
    const std::size_t first = text.find('\\');
    const std::string_view head = text.substr(0, first);
    RegistryPath out;
    if (ascii_equal_fold(head, "HKLM") || ascii_equal_fold(head, "HKEY_LOCAL_MACHINE")) {
        out.root = RegistryRoot::hklm;
    } else if (ascii_equal_fold(head, "HKU") || ascii_equal_fold(head, "HKEY_USERS")) {
        out.root = RegistryRoot::hku;
    } else if (ascii_equal_fold(head, "HKCR") || ascii_equal_fold(head, "HKEY_CLASSES_ROOT")) {
        out.root = RegistryRoot::hkcr;
    } else if (ascii_equal_fold(head, "HKCU") || ascii_equal_fold(head, "HKEY_CURRENT_USER")) {
        out.root = RegistryRoot::hkcu;
    } else {
        return fail("Registry paths start with HKLM, HKU, HKCR or HKCU");
    }
    if (first == std::string_view::npos) return out;
    std::string_view rest = text.substr(first + 1);
    for (;;) {
        const std::size_t cut = rest.find('\\');
        const std::string_view piece = rest.substr(0, cut);
        const std::size_t units = utf16_length(piece);
        if (units == 0 || units > 255) return fail(std::string(kInvalid));
        out.subkeys.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        rest = rest.substr(cut + 1);
    }
    return out;
}

Status check_registry_value(const RegistryValue& value) {
    if (const auto* sz = std::get_if<Sz>(&value); sz != nullptr || std::holds_alternative<ExpandSz>(value)) {
        const std::string& text = sz != nullptr ? sz->text : std::get<ExpandSz>(value).text;
        if (text.find('\0') != std::string::npos || utf16_length(text) > 16384) return refuse("Invalid registry string");
        return {};
    }
    if (const auto* multi = std::get_if<MultiSz>(&value)) {
        if (multi->strings.size() > 256) return refuse("Invalid registry multi-string");
        std::size_t units = 0;
        for (const std::string& s : multi->strings) {
            if (s.empty() || s.find('\0') != std::string::npos) return refuse("Invalid registry multi-string");
            units += utf16_length(s) + 1;
        }
        if (units > 16384) return refuse("Invalid registry multi-string");
    }
    return {};
}

Status check_registry_value_name(std::string_view name) {
    if (!commands::has_at_most_chars(name, 1024) || has_control(name)) return refuse("Invalid registry value name");
    return {};
}

Result<AppId> parse_app_id(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return fail("Invalid app");
    const std::string_view scope = text.substr(0, colon);
    AppId out;
    if (scope == "m64") {
        out.scope = AppScope::m64;
    } else if (scope == "m32") {
        out.scope = AppScope::m32;
    } else if (scope == "u") {
        out.scope = AppScope::u;
    } else {
        return fail("Invalid app");
    }
    out.key = text.substr(colon + 1);
    if (!is_plain_name(out.key, 255) || out.key.find('\\') != std::string_view::npos) return fail("Invalid app");
    return out;
}

Status validate_request(const Request& request) {
    return std::visit(
        [](const auto& v) -> Status {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, op::ProcessEnd>) {
                if (v.pid < 5) return refuse("This process cannot be ended");
                if (!is_plain_name(v.name, 260)) return refuse("Invalid name");
            } else if constexpr (std::is_same_v<V, op::ServiceControl>) {
                if (!is_plain_name(v.name, 256) || v.name.find_first_of("\\/") != std::string::npos)
                    return refuse("Invalid service name");
            } else if constexpr (std::is_same_v<V, op::AppUninstall>) {
                if (!parse_app_id(v.id)) return refuse("Invalid app");
            } else if constexpr (std::is_same_v<V, op::PrinterTestPage> || std::is_same_v<V, op::PrinterClearQueue> ||
                                 std::is_same_v<V, op::PrinterSetDefault>) {
                return check_printer(v.name);
            } else if constexpr (std::is_same_v<V, op::RegistryList> || std::is_same_v<V, op::RegistryCreateKey> ||
                                 std::is_same_v<V, op::RegistryDeleteKey>) {
                return check_path(v.path);
            } else if constexpr (std::is_same_v<V, op::RegistryRead> || std::is_same_v<V, op::RegistryDeleteValue>) {
                if (Status s = check_path(v.path); !s) return s;
                return check_registry_value_name(v.name);
            } else if constexpr (std::is_same_v<V, op::RegistrySet>) {
                if (Status s = check_path(v.path); !s) return s;
                if (Status s = check_registry_value_name(v.name); !s) return s;
                return check_registry_value(v.value);
            } else if constexpr (std::is_same_v<V, op::EventList>) {
                if (v.count < 1 || v.count > 200) return refuse("Invalid event count");
            } else if constexpr (std::is_same_v<V, op::CommandStart>) {
                if (commands::is_blank(v.text) || v.text.size() > 8192 || v.text.find('\0') != std::string::npos)
                    return refuse("Invalid command");
                if (v.script && v.script->size() > 16384) return refuse("Invalid script statement");
                if (v.shell == Shell::cmd && v.text.find_first_of("\r\n") != std::string::npos)
                    return refuse("A Command Prompt command is one line");
                if (v.timeout < 1 || v.timeout > 600) return refuse("Invalid timeout");
            } else if constexpr (std::is_same_v<V, op::CommandOutput>) {
                if (!is_run_id(v.run_id)) return refuse("Invalid command run");
                if (v.offset > 1048576) return refuse("Invalid output offset");
            } else if constexpr (std::is_same_v<V, op::CommandCancel>) {
                if (!is_run_id(v.run_id)) return refuse("Invalid command run");
            }
            return {};
        },
        request.operation);
}

}  // namespace velmora::manage
