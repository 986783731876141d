#pragma once
// The PC's printers for management: the list with each printer's state and
// queued jobs, the signed-in user's default and printer connections, clearing
// a queue, and making a printer the user's default.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "platform/printers/print_spooler.hpp"

namespace velmora::manage {

inline constexpr std::size_t kMaxEnumeratedPrinters = 512;
inline constexpr std::size_t kMaxPrinterRows = 100;
inline constexpr std::size_t kMaxPrinterConnections = 256;

// A printer of this PC as the spooler describes it (its server is empty).
using PrinterInfo = platform::SpoolerPrinter;

// "Paused", "Out of paper", ... joined with ", ", or "Ready".
std::string printer_status_text(std::uint32_t status, std::uint32_t attributes);

// The printers of this PC (not connections to print servers), at most 512, in the spooler's order.
Result<std::vector<PrinterInfo>> enumerate_printers(platform::PrintSpooler& spooler);
Result<std::vector<std::string>> installed_printer_names(platform::PrintSpooler& spooler);

// The rows: this PC's printers and, with a signed-in user, that user's connections, sorted by
// name, at most 100. `default_name` is the user's default printer, when one is known.
Result<std::vector<json::Value>> printer_rows(platform::PrintSpooler& spooler,
                                              const std::optional<std::string>& default_name, bool with_connections);
// The same for the user of `sid` (none: nobody signed in), whose default comes from their lpoptions.
Result<std::vector<json::Value>> list_printers(platform::PrintSpooler& spooler, const std::optional<std::string>& sid);

// {"cleared": true}.
Result<json::Value> clear_print_queue(platform::PrintSpooler& spooler, std::string_view name);

// The signed-in user's worker: makes `name` the default of the user whose profile folder is
// `profile`; {"default": name}.
Result<json::Value> set_default_printer(platform::PrintSpooler& spooler, const std::filesystem::path& profile,
                                        std::string_view name);

// The queue a technician's name stands for: a queue's own name, or the path of a connection
// ("\\server\printer"), ASCII letters in any case; null when none.
const platform::SpoolerPrinter* find_printer(const std::vector<platform::SpoolerPrinter>& printers,
                                             std::string_view name);

// The spooler of this PC.
platform::PrintSpooler& machine_spooler();

}  // namespace velmora::manage
