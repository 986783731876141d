#include "host/manage/printers.hpp"

#include <pwd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "engine/manage/list.hpp"
#include "engine/tools/run_tool.hpp"
#include "platform/os/account.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/printers/cups_spooler.hpp"

namespace velmora::manage {
namespace {

using namespace platform;

constexpr std::size_t kNameLimit = 260;

// The profile folder of the account of `sid`; none for an unknown account.
std::optional<std::filesystem::path> profile_of(const std::string& sid) {
    const auto uid = os::account_uid(sid);
    if (!uid) return std::nullopt;
    std::array<char, 16384> buffer{};
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(*uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

bool is_default(const std::optional<std::string>& default_name, std::string_view name) {
    return default_name && os::equal_ascii_case(*default_name, name);
}

// Two backslashes, the server, a backslash, the printer: how Windows names a connection.
std::string connection_path(const SpoolerPrinter& c) { return "\\\\" + c.server + "\\" + c.name; }

bool is_connection_path(std::string_view name) { return name.size() >= 2 && name.starts_with("\\\\"); }

}  // namespace

std::string printer_status_text(std::uint32_t status, std::uint32_t attributes) {
    struct Bit {
        std::uint32_t bit;
        std::string_view text;
    };
    static constexpr std::array<Bit, 10> kTexts = {{
        {kPrinterStatusPaused, "Paused"},
        {kPrinterStatusError, "Error"},
        {kPrinterStatusPendingDeletion, "Deleting"},
        {kPrinterStatusPaperJam, "Paper jam"},
        {kPrinterStatusPaperOut, "Out of paper"},
        {kPrinterStatusOffline, "Offline"},
        {kPrinterStatusPrinting, "Printing"},
        {kPrinterStatusTonerLow, "Toner low"},
        {kPrinterStatusNoToner, "Out of toner"},
        {kPrinterStatusUserIntervention, "Needs attention"},
    }};
    std::string text;
    const auto add = [&](std::string_view part) {
        if (!text.empty()) text += ", ";
        text += part;
    };
    for (const Bit& b : kTexts)
        if ((status & b.bit) != 0) add(b.text);
    if ((attributes & kPrinterAttributeWorkOffline) != 0 && (status & kPrinterStatusOffline) == 0) add("Offline");
    return text.empty() ? "Ready" : text;
}

namespace {

// The spooler's queues split into this PC's printers and connections to print servers.
struct Queues {
    std::vector<PrinterInfo> local;
    std::vector<SpoolerPrinter> connections;
};

Result<Queues> read_queues(PrintSpooler& spooler) {
    auto printers = spooler.printers();
    if (!printers) return std::unexpected(std::move(printers.error()));
    Queues out;
    for (SpoolerPrinter& p : *printers) {
        if (!p.server.empty()) {
            if (out.connections.size() < kMaxPrinterConnections) out.connections.push_back(std::move(p));
            continue;
        }
        if (out.local.size() >= kMaxEnumeratedPrinters) continue;
        out.local.push_back(std::move(p));
    }
    return out;
}

}  // namespace

Result<std::vector<PrinterInfo>> enumerate_printers(PrintSpooler& spooler) {
    auto queues = read_queues(spooler);
    if (!queues) return std::unexpected(std::move(queues.error()));
    return std::move(queues->local);
}

Result<std::vector<std::string>> installed_printer_names(PrintSpooler& spooler) {
    auto printers = enumerate_printers(spooler);
    if (!printers) return std::unexpected(std::move(printers.error()));
    std::vector<std::string> names;
    names.reserve(printers->size());
    for (PrinterInfo& p : *printers) names.push_back(std::move(p.name));
    return names;
}

Result<std::vector<json::Value>> printer_rows(PrintSpooler& spooler, const std::optional<std::string>& default_name,
                                              bool with_connections) {
    auto queues = read_queues(spooler);
    if (!queues) return std::unexpected(std::move(queues.error()));
    std::vector<std::pair<std::string, json::Value>> rows;
    for (const PrinterInfo& p : queues->local) {
        std::string name = display_text(p.name, kNameLimit);
        json::Value row = json::object({{"name", name},
                                        {"driver", display_text(p.driver, kNameLimit)},
                                        {"port", display_text(p.port, kNameLimit)},
                                        {"status", printer_status_text(p.status, p.attributes)},
                                        {"jobs", p.jobs},
                                        {"default", is_default(default_name, p.name)},
                                        {"connection", false}});
        rows.emplace_back(std::move(name), std::move(row));
    }
    if (with_connections) {
        for (const SpoolerPrinter& c : queues->connections) {
            const std::string path = connection_path(c);
            std::string name = display_text(path, kNameLimit);
            json::Value row = json::object({{"name", name},
                                            {"driver", nullptr},
                                            {"port", nullptr},
                                            {"status", "Network connection"},
                                            {"jobs", nullptr},
                                            // lpoptions names the local queue; either form marks it.
                                            {"default", is_default(default_name, path) || is_default(default_name, c.name)},
                                            {"connection", true}});
            rows.emplace_back(std::move(name), std::move(row));
        }
    }
    sort_by_name(rows);
    std::vector<json::Value> out;
    out.reserve(std::min(rows.size(), kMaxPrinterRows));
    for (auto& [key, row] : rows) {
        if (out.size() == kMaxPrinterRows) break;
        out.push_back(std::move(row));
    }
    return out;
}

Result<std::vector<json::Value>> list_printers(PrintSpooler& spooler, const std::optional<std::string>& sid) {
    std::optional<std::string> default_name;
    if (sid) {
        if (const auto profile = profile_of(*sid)) {
            if (auto name = tools::default_printer(*profile)) default_name = std::move(*name);
        }
    }
    return printer_rows(spooler, default_name, sid.has_value());
}

Result<json::Value> clear_print_queue(PrintSpooler& spooler, std::string_view name) {
    if (is_connection_path(name)) return fail("A network printer's queue is cleared on its print server");
    auto names = installed_printer_names(spooler);
    if (!names) return fail("No printer with that name is installed on this PC", std::move(names.error()));
    const bool installed = std::ranges::any_of(*names, [&](const std::string& n) { return os::equal_ascii_case(n, name); });
    if (!installed) {
        return fail("No printer with that name is installed on this PC",
                    Error::platform("No printer named " + std::string(name), kErrorInvalidPrinterName));
    }
    if (Status s = spooler.purge(name); !s) {
        if (s.error().code() == kErrorInvalidPrinterName) {
            return fail("No printer with that name is installed on this PC", std::move(s.error()));
        }
        return fail("Windows could not clear the queue", std::move(s.error()));
    }
    return json::object({{"cleared", true}});
}

Result<json::Value> set_default_printer(PrintSpooler& spooler, const std::filesystem::path& profile,
                                        std::string_view name) {
    const auto refused = [&](const Error& cause) {
        return fail("Windows could not make " + std::string(name) + " the default printer: " + cause.chain());
    };
    auto printers = spooler.printers();
    if (!printers) return refused(printers.error());
    const SpoolerPrinter* found = find_printer(*printers, name);
    if (found == nullptr) {
        return refused(Error::platform("No printer named " + std::string(name), kErrorInvalidPrinterName));
    }
    if (Status s = tools::set_default_printer(profile, found->name); !s) return refused(s.error());
    return json::object({{"default", std::string(name)}});
}

const SpoolerPrinter* find_printer(const std::vector<SpoolerPrinter>& printers, std::string_view name) {
    for (const SpoolerPrinter& p : printers) {
        if (os::equal_ascii_case(p.name, name)) return &p;
        if (!p.server.empty() && os::equal_ascii_case(connection_path(p), name)) return &p;
    }
    return nullptr;
}

PrintSpooler& machine_spooler() {
    static CupsSpooler spooler;
    return spooler;
}

}  // namespace velmora::manage
