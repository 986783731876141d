#pragma once
// The PC's print spooler behind one narrow interface: CUPS on this machine (cups_spooler.hpp).
// Printers carry the Windows status and attribute bits the management list reads, so what CUPS
// reports about a queue is turned into those once, here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::platform {

// Windows status bits of a printer.
inline constexpr std::uint32_t kPrinterStatusPaused = 0x1;
inline constexpr std::uint32_t kPrinterStatusError = 0x2;
inline constexpr std::uint32_t kPrinterStatusPendingDeletion = 0x4;
inline constexpr std::uint32_t kPrinterStatusPaperJam = 0x8;
inline constexpr std::uint32_t kPrinterStatusPaperOut = 0x10;
inline constexpr std::uint32_t kPrinterStatusOffline = 0x80;
inline constexpr std::uint32_t kPrinterStatusPrinting = 0x400;
inline constexpr std::uint32_t kPrinterStatusTonerLow = 0x20000;
inline constexpr std::uint32_t kPrinterStatusNoToner = 0x40000;
inline constexpr std::uint32_t kPrinterStatusUserIntervention = 0x100000;
// Windows attribute bit of a printer that keeps its jobs instead of printing them.
inline constexpr std::uint32_t kPrinterAttributeWorkOffline = 0x400;

// ERROR_INVALID_PRINTER_NAME: no printer of that name.
inline constexpr int kErrorInvalidPrinterName = 1801;

struct SpoolerPrinter {
    std::string name;
    std::string driver;
    std::string port;
    std::uint32_t status = 0;
    std::uint32_t attributes = 0;
    std::uint32_t jobs = 0;
    // The print server a queue sends its jobs to when it is a connection to one; empty for a
    // printer of this PC.
    std::string server;
};

class PrintSpooler {
public:
    virtual ~PrintSpooler() = default;
    // Every queue of the spooler, in the spooler's order.
    virtual Result<std::vector<SpoolerPrinter>> printers() = 0;
    // Removes every job of the printer's queue; kErrorInvalidPrinterName when there is none.
    virtual Status purge(std::string_view name) = 0;
    // Queues a test page on the printer.
    virtual Status print_test_page(std::string_view name) = 0;
};

// The status bits and attributes of a CUPS queue: its printer-state (3 idle, 4 processing,
// 5 stopped), its printer-state-reasons keywords and whether it accepts jobs.
struct CupsQueueState {
    int state = 3;
    std::vector<std::string> reasons;
    bool accepting = true;
};
void map_cups_state(const CupsQueueState& queue, std::uint32_t& status, std::uint32_t& attributes);

// The print server of a device URI that sends to another spooler (ipp, ipps, http, https to a
// host that is not this machine); empty otherwise.
std::string connection_server(std::string_view device_uri);
// A device URI without the user name and password it may carry.
std::string uri_without_credentials(std::string_view device_uri);

}  // namespace velmora::platform
