#pragma once
// Power requests on Linux:
//   - system required: a logind inhibitor lock for "sleep:idle" in mode "block", taken with
//     org.freedesktop.login1.Manager.Inhibit on the system bus and held as the file descriptor
//     logind hands back; closing it lifts the lock;
//   - display required: the X server's screen saver and DPMS timers suspended through the
//     MIT-SCREEN-SAVER extension (ScreenSaverSuspend, version 1.1) on a connection of our own to
//     the user's X display; resuming and closing that connection lifts it (the server also lifts
//     it should the connection break).
// Opening a request connects to the system bus.

#include <memory>
#include <string>
#include <string_view>

#include "engine/session/power_request.hpp"

namespace velmora::platform {

struct PowerRequestOptions {
    std::string system_bus_address;  // a D-Bus address; empty means the system bus
    std::string display;             // an X display name; empty means $DISPLAY
};

class SystemPowerRequests final : public session::PowerRequests {
public:
    explicit SystemPowerRequests(PowerRequestOptions options = {}) : options_(std::move(options)) {}

    // Fails with the errno of sd-bus when the system bus cannot be reached. The request's
    // set() fails with logind's error (errno and D-Bus message), or with the X display's.
    Result<std::unique_ptr<session::PowerRequestHandle>> create(std::string_view reason) override;

private:
    PowerRequestOptions options_;
};

}  // namespace velmora::platform
