#include "platform/power/power_requests.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>

#include "platform/logind/system_bus.hpp"

namespace velmora::platform {
namespace {

constexpr const char* kInhibitWho = "Velmora";

class SystemPowerRequest final : public session::PowerRequestHandle {
public:
    SystemPowerRequest(SystemBus bus, std::string reason, std::string display)
        : bus_(std::move(bus)), reason_(std::move(reason)), display_(std::move(display)) {}
    SystemPowerRequest(const SystemPowerRequest&) = delete;
    SystemPowerRequest& operator=(const SystemPowerRequest&) = delete;
    ~SystemPowerRequest() override {
        clear(session::PowerRequestType::display_required);
        clear(session::PowerRequestType::system_required);
    }

    Status set(session::PowerRequestType type) override {
        return type == session::PowerRequestType::system_required ? inhibit_sleep() : suspend_screen_saver();
    }

    void clear(session::PowerRequestType type) noexcept override {
        if (type == session::PowerRequestType::system_required) {
            if (inhibitor_ >= 0) ::close(inhibitor_);
            inhibitor_ = -1;
        } else if (x_ != nullptr) {
            xcb_screensaver_suspend(x_, 0);
            xcb_flush(x_);
            xcb_disconnect(x_);
            x_ = nullptr;
        }
    }

private:
    Status inhibit_sleep() {
        if (inhibitor_ >= 0) return {};
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus_.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep:idle",
                                   kInhibitWho, reason_.c_str(), "block");
        int fd = -1;
        if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
        // The descriptor belongs to the reply; keep a copy of our own.
        if (r >= 0 && (inhibitor_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) r = -errno;
        std::string message = "Could not take the logind sleep and idle inhibitor";
        if (r < 0 && error.message != nullptr) message += std::string(": ") + error.message;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (r < 0) return fail(Error::platform(std::move(message), -r));
        return {};
    }

    Status suspend_screen_saver() {
        if (x_ != nullptr) return {};
        const char* name = display_.empty() ? std::getenv("DISPLAY") : display_.c_str();
        const std::string shown = name != nullptr ? name : "(none)";
        xcb_connection_t* x = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
        // X reports no errno; the messages say which step failed.
        if (const int e = xcb_connection_has_error(x); e != 0) {
            xcb_disconnect(x);
            return fail("Could not connect to the X display " + shown + " (X connection error " + std::to_string(e) + ")");
        }
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x, &xcb_screensaver_id);
        if (extension == nullptr || !extension->present) {
            xcb_disconnect(x);
            return fail("The X display " + shown + " has no screen saver extension");
        }
        xcb_screensaver_query_version_reply_t* version =
            xcb_screensaver_query_version_reply(x, xcb_screensaver_query_version(x, 1, 1), nullptr);
        const bool can_suspend = version != nullptr && (version->server_major_version > 1 ||
                                                        (version->server_major_version == 1 && version->server_minor_version >= 1));
        std::free(version);
        if (!can_suspend) {
            xcb_disconnect(x);
            return fail("The screen saver of the X display " + shown + " cannot be suspended");
        }
        if (xcb_generic_error_t* error = xcb_request_check(x, xcb_screensaver_suspend_checked(x, 1))) {
            const int code = error->error_code;
            std::free(error);
            xcb_disconnect(x);
            return fail("Could not suspend the screen saver of the X display " + shown + " (X error " +
                        std::to_string(code) + ")");
        }
        x_ = x;
        return {};
    }

    SystemBus bus_;
    std::string reason_;  // logind shows it as the inhibitor's reason while it holds
    std::string display_;
    int inhibitor_ = -1;
    xcb_connection_t* x_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<session::PowerRequestHandle>> SystemPowerRequests::create(std::string_view reason) {
    auto bus = open_system_bus(options_.system_bus_address);
    if (!bus) return fail(std::move(bus.error()));
    return std::make_unique<SystemPowerRequest>(std::move(*bus), std::string(reason), options_.display);
}

}  // namespace velmora::platform
