#include "engine/manage/describe.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "engine/audit/event_names.hpp"
#include "engine/core/hex.hpp"
#include "engine/core/utf8.hpp"
#include "engine/crypto/sha256.hpp"

namespace velmora::manage {

namespace {

std::string hex_padded(std::uint64_t n, int digits) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(n));
    return buffer;
}

constexpr std::array<std::string_view, 5> kTypeNames = {"REG_SZ", "REG_EXPAND_SZ", "REG_DWORD", "REG_QWORD",
                                                        "REG_MULTI_SZ"};

std::string shown_value(const RegistryValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Sz> || std::is_same_v<V, ExpandSz>) {
                return v.text;
            } else if constexpr (std::is_same_v<V, Dword>) {
                return std::to_string(v.number) + " (0x" + hex_padded(v.number, 8) + ")";
            } else if constexpr (std::is_same_v<V, Qword>) {
                return std::to_string(v.number) + " (0x" + hex_padded(v.number, 16) + ")";
            } else {
                std::string out;
                for (const std::string& s : v.strings) {
                    if (!out.empty()) out += " | ";
                    out += s;
                }
                return out;
            }
        },
        value);
}

// Values whose names say they hold a secret are written to the audit without
// their data: the audit trail is read far more widely than the registry key.
bool names_a_secret(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kFragments = {"password", "passwd", "pwd",    "secret",
                                                                   "token",    "credential", "apikey", "api_key"};
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::any_of(kFragments.begin(), kFragments.end(),
                       [&](std::string_view f) { return lower.find(f) != std::string::npos; });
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

RequestAudit describe_request(const Request& request) {
    namespace ev = velmora::audit;
    return std::visit(
        [](const auto& v) -> RequestAudit {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, op::ProcessList>) {
                return View{"Processes"};
            } else if constexpr (std::is_same_v<V, op::ProcessEnd>) {
                return change("End process " + v.name + " (PID " + std::to_string(v.pid) + ")", ev::kManageProcessEnd);
            } else if constexpr (std::is_same_v<V, op::ServiceList>) {
                return View{"Services"};
            } else if constexpr (std::is_same_v<V, op::ServiceControl>) {
                constexpr std::array<std::string_view, 3> verbs = {"Start", "Stop", "Restart"};
                return change(std::string(verbs[static_cast<std::size_t>(v.action)]) + " service " + v.name,
                              ev::kManageServiceControl);
            } else if constexpr (std::is_same_v<V, op::AppList>) {
                return View{"Installed apps"};
            } else if constexpr (std::is_same_v<V, op::AppUninstall>) {
                return change("Uninstall " + v.id, ev::kManageAppUninstall);
            } else if constexpr (std::is_same_v<V, op::PrinterList>) {
                return View{"Printers"};
            } else if constexpr (std::is_same_v<V, op::PrinterTestPage>) {
                return change("Print a test page on " + v.name, ev::kManagePrinter);
            } else if constexpr (std::is_same_v<V, op::PrinterClearQueue>) {
                return change("Clear the print queue of " + v.name, ev::kManagePrinter);
            } else if constexpr (std::is_same_v<V, op::PrinterSetDefault>) {
                return change("Set the signed-in user's default printer to " + v.name, ev::kManagePrinter);
            } else if constexpr (std::is_same_v<V, op::SpoolerRestart>) {
                return change("Restart the Print Spooler", ev::kManagePrinter);
            } else if constexpr (std::is_same_v<V, op::RegistryList> || std::is_same_v<V, op::RegistryRead>) {
                return View{"Registry"};
            } else if constexpr (std::is_same_v<V, op::RegistrySet>) {
                const std::string shown = names_a_secret(v.name) ? "[hidden]" : ellipsize(shown_value(v.value), 120);
                return change("Set " + v.path + " [" + shown_value_name(v.name) + "] " +
                                  std::string(kTypeNames[v.value.index()]) + " = " + shown,
                              ev::kManageRegistryWrite);
            } else if constexpr (std::is_same_v<V, op::RegistryDeleteValue>) {
                return change("Delete value " + v.path + " [" + shown_value_name(v.name) + "]",
                              ev::kManageRegistryWrite);
            } else if constexpr (std::is_same_v<V, op::RegistryCreateKey>) {
                return change("Create key " + v.path, ev::kManageRegistryWrite);
            } else if constexpr (std::is_same_v<V, op::RegistryDeleteKey>) {
                return change("Delete key " + v.path, ev::kManageRegistryWrite);
            } else if constexpr (std::is_same_v<V, op::CleanupScan>) {
                return View{"Disk cleanup"};
            } else if constexpr (std::is_same_v<V, op::CleanupRun>) {
                constexpr std::array<std::string_view, 4> targets = {
                    "Windows temporary files", "the signed-in user's temporary files",
                    "the signed-in user's Recycle Bin", "the Windows Update download cache"};
                return change("Remove " + std::string(targets[static_cast<std::size_t>(v.target)]) +
                                  " older than one day",
                              ev::kManageCleanup);
            } else if constexpr (std::is_same_v<V, op::EventList>) {
                return View{"Event log"};
            } else if constexpr (std::is_same_v<V, op::CommandStart>) {
                return change(std::string(v.shell == Shell::cmd ? "Command Prompt" : "PowerShell") +
                                  " as SYSTEM, timeout " + std::to_string(v.timeout) +
                                  " s: " + command_audit_text(v.text),
                              ev::kManageCommand);
            } else {
                return Quiet{};
            }
        },
        request.operation);
}

}  // namespace velmora::manage
