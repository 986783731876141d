#include "engine/manage/describe.hpp"

#include <array>
#include <cstdio>

#include "engine/audit/event_names.hpp"
#include "engine/core/hex.hpp"
#include "engine/core/utf8.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"

namespace velmora::manage {

namespace {

// The operations by position, as a number in place of a name gives them.
constexpr std::array<std::string_view, 23> kOperations = {
    "processList",       "processEnd",        "serviceList",       "serviceControl",    "appList",
    "appUninstall",      "printerList",       "printerTestPage",   "printerClearQueue", "printerSetDefault",
    "spoolerRestart",    "registryList",      "registryRead",      "registrySet",       "registryDeleteValue",
    "registryCreateKey", "registryDeleteKey", "cleanupScan",       "cleanupRun",        "eventList",
    "commandStart",      "commandOutput",     "commandCancel"};
constexpr std::array<std::string_view, 3> kServiceActions = {"start", "stop", "restart"};
constexpr std::array<std::string_view, 4> kCleanupTargets = {"windowsTemp", "userTemp", "recycleBin", "updateCache"};
constexpr std::array<std::string_view, 5> kRegistryKinds = {"sz", "expandSz", "dword", "qword", "multiSz"};
constexpr std::array<std::string_view, 2> kShells = commands::json_enum_names(std::type_identity<commands::Shell>{});

// The members of one request, each value read once.
class Members {
public:
    explicit Members(const Request& request) {
        for (const RequestMember& m : request.members) {
            auto value = json::from_text<json::Value>(m.value);
            values_.emplace_back(m.name, value ? std::move(*value) : json::Value());
        }
    }
    const json::Value* find(std::string_view name) const {
        for (const auto& [key, value] : values_)
            if (key == name) return &value;
        return nullptr;
    }
    std::string text(std::string_view name) const {
        const json::Value* v = find(name);
        return v != nullptr && v->is_string() ? *v->as_string() : std::string();
    }
    std::optional<std::uint64_t> number(std::string_view name) const {
        const json::Value* v = find(name);
        return v != nullptr ? v->as_u64() : std::nullopt;
    }

private:
    std::vector<std::pair<std::string, json::Value>> values_;
};

// A value-set member: its name, its position, or an object whose one member names it.
template <std::size_t N>
std::optional<std::size_t> choice(const json::Value* v, const std::array<std::string_view, N>& names) {
    if (v == nullptr) return std::nullopt;
    std::string_view name;
    if (const std::string* s = v->as_string()) {
        name = *s;
    } else if (std::optional<std::uint64_t> n = v->as_u64()) {
        return *n < N ? std::optional<std::size_t>(*n) : std::nullopt;
    } else if (const json::Object* o = v->as_object(); o != nullptr && o->size() == 1) {
        name = o->begin()->first;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

std::string hex_padded(std::uint64_t n, int digits) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(n));
    return buffer;
}

// "kind" and "data" of a registry value, in object or array form.
std::pair<std::optional<std::size_t>, const json::Value*> registry_value(const json::Value* v) {
    if (v == nullptr) return {std::nullopt, nullptr};
    if (const json::Array* a = v->as_array(); a != nullptr && a->size() == 2)
        return {choice(&(*a)[0], kRegistryKinds), &(*a)[1]};
    if (v->is_object()) return {choice(v->find("kind"), kRegistryKinds), v->find("data")};
    return {std::nullopt, nullptr};
}

std::string shown_value(std::optional<std::size_t> kind, const json::Value* data) {
    if (!kind || data == nullptr) return {};
    switch (*kind) {
        case 0:
        case 1: return data->is_string() ? *data->as_string() : std::string();
        case 2:
        case 3: {
            const std::uint64_t n = data->as_u64().value_or(0);
            return std::to_string(n) + " (0x" + hex_padded(n, *kind == 2 ? 8 : 16) + ")";
        }
        default: {
            std::string out;
            if (const json::Array* a = data->as_array()) {
                for (const json::Value& s : *a) {
                    if (!out.empty()) out += " | ";
                    if (s.is_string()) out += *s.as_string();
                }
            }
            return out;
        }
    }
}

std::string shown_value_name(const std::string& name) { return name.empty() ? "(Default)" : ellipsize(name, 120); }

Change change(std::string summary, std::string_view action) { return Change{std::move(summary), action}; }

}  // namespace

std::string ellipsize(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    std::size_t at = 0;
    std::size_t cut = 0;  // where the first limit-1 characters end
    while (at < text.size()) {
        if (chars + 1 == limit) cut = at;
        utf8::next(text, at);
        ++chars;
    }
    if (chars <= limit) return std::string(text);
    if (limit <= 1) return "…";
    std::string out(text.substr(0, cut));
    out += "…";
    return out;
}

std::string command_audit_text(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t at = 0; at < text.size(); ++chars) utf8::next(text, at);
    if (chars <= 480) return std::string(text);
    return ellipsize(text, 320) + " [" + std::to_string(chars) + " characters in all; SHA-256 " +
           hex::encode(crypto::sha256(text)) + "; full text in the PC's Application log]";
}

std::optional<CommandStart> command_start_of(const Request& request) {
    Members m(request);
    if (choice(m.find("op"), kOperations) != 20) return std::nullopt;
    const std::optional<std::size_t> shell = choice(m.find("shell"), kShells);
    if (!shell) return std::nullopt;
    CommandStart out;
    out.shell = static_cast<commands::Shell>(*shell);
    out.text = m.text("text");
    if (const json::Value* t = m.find("timeout")) out.timeout = static_cast<std::uint32_t>(t->as_u64().value_or(0));
    if (const json::Value* s = m.find("script"); s != nullptr && s->is_string()) out.script = *s->as_string();
    return out;
}

RequestAudit describe_request(const Request& request) {
    namespace ev = velmora::audit;
    Members m(request);
    const std::optional<std::size_t> op = choice(m.find("op"), kOperations);
    if (!op) {
        json::Writer w;
        w.begin_object();
        write_request_members(w, request);
        w.end_object();
        return change("Unknown management request " + w.take(), ev::kManageCommand);
    }
    const std::string name = m.text("name");
    const std::string path = m.text("path");
    switch (*op) {
        case 0: return View{"Processes"};
        case 1:
            return change("End process " + name + " (PID " + std::to_string(m.number("pid").value_or(0)) + ")",
                          ev::kManageProcessEnd);
        case 2: return View{"Services"};
        case 3: {
            constexpr std::array<std::string_view, 3> verbs = {"Start", "Stop", "Restart"};
            const std::size_t action = choice(m.find("action"), kServiceActions).value_or(0);
            return change(std::string(verbs[action]) + " service " + name, ev::kManageServiceControl);
        }
        case 4: return View{"Installed apps"};
        case 5: return change("Uninstall " + m.text("id"), ev::kManageAppUninstall);
        case 6: return View{"Printers"};
        case 7: return change("Print a test page on " + name, ev::kManagePrinter);
        case 8: return change("Clear the print queue of " + name, ev::kManagePrinter);
        case 9: return change("Set the signed-in user's default printer to " + name, ev::kManagePrinter);
        case 10: return change("Restart the Print Spooler", ev::kManagePrinter);
        case 11:
        case 12: return View{"Registry"};
        case 13: {
            constexpr std::array<std::string_view, 5> types = {"REG_SZ", "REG_EXPAND_SZ", "REG_DWORD", "REG_QWORD",
                                                               "REG_MULTI_SZ"};
            auto [kind, data] = registry_value(m.find("value"));
            return change("Set " + path + " [" + shown_value_name(name) + "] " +
                              std::string(kind ? types[*kind] : std::string_view()) + " = " +
                              ellipsize(shown_value(kind, data), 120),
                          ev::kManageRegistryWrite);
        }
        case 14: return change("Delete value " + path + " [" + shown_value_name(name) + "]", ev::kManageRegistryWrite);
        case 15: return change("Create key " + path, ev::kManageRegistryWrite);
        case 16: return change("Delete key " + path, ev::kManageRegistryWrite);
        case 17: return View{"Disk cleanup"};
        case 18: {
            constexpr std::array<std::string_view, 4> targets = {
                "Windows temporary files", "the signed-in user's temporary files", "the signed-in user's Recycle Bin",
                "the Windows Update download cache"};
            const std::size_t target = choice(m.find("target"), kCleanupTargets).value_or(0);
            return change("Remove " + std::string(targets[target]) + " older than one day", ev::kManageCleanup);
        }
        case 19: return View{"Event log"};
        case 20: {
            const std::optional<std::size_t> shell = choice(m.find("shell"), kShells);
            const std::optional<std::uint64_t> timeout = m.number("timeout");
            return change(std::string(shell == 1 ? "Command Prompt" : "PowerShell") + " as SYSTEM, timeout " +
                              std::to_string(m.find("timeout") ? timeout.value_or(0) : 60) +
                              " s: " + command_audit_text(m.text("text")),
                          ev::kManageCommand);
        }
        default: return Quiet{};
    }
}

}  // namespace velmora::manage
