#pragma once
// The print spooler as CUPS: the queues of a cupsd over IPP (libcups), their jobs purged and a
// test page queued on them.

#include <string>

#include "platform/printers/print_spooler.hpp"

namespace velmora::platform {

class CupsSpooler final : public PrintSpooler {
public:
    // `server`: the cupsd to talk to, a host name or the path of its socket; empty for the one
    // libcups is configured for (client.conf, normally /run/cups/cups.sock).
    explicit CupsSpooler(std::string server = {});

    Result<std::vector<SpoolerPrinter>> printers() override;
    Status purge(std::string_view name) override;
    Status print_test_page(std::string_view name) override;

private:
    std::string server_;
};

}  // namespace velmora::platform
