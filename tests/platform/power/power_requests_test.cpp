#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/power_request.hpp"
#include "platform/power/power_requests.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::platform {
namespace {

using session::SupportPowerRequest;

// logind's inhibitor locks as "what|who|why|mode|pid".
std::vector<std::string> inhibitors(sd_bus* bus) {
    std::vector<std::string> out;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", &error, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        const char *what, *who, *why, *mode;
        std::uint32_t uid, pid;
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
            out.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode + "|" + std::to_string(pid));
    } else {
        out.push_back(std::string("ListInhibitors failed: ") + (error.message ? error.message : "?"));
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return out;
}

// A plain X client that sets and watches the server's screen saver.
class ScreenSaverWatch {
public:
    explicit ScreenSaverWatch(const std::string& display) : x_(xcb_connect(display.c_str(), nullptr)) {
        if (ok()) root_ = xcb_setup_roots_iterator(xcb_get_setup(x_)).data->root;
    }
    ~ScreenSaverWatch() { xcb_disconnect(x_); }
    bool ok() const { return xcb_connection_has_error(x_) == 0; }
    // The saver starts after one idle second; the idle time starts again now.
    void arm_one_second_saver() {
        xcb_set_screen_saver(x_, 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);
        xcb_force_screen_saver(x_, XCB_SCREEN_SAVER_RESET);
        xcb_aux_sync();
    }
    bool saving() {
        auto* info = xcb_screensaver_query_info_reply(x_, xcb_screensaver_query_info(x_, root_), nullptr);
        const bool on = info != nullptr && info->state == XCB_SCREENSAVER_STATE_ON;
        std::free(info);
        return on;
    }

private:
    void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(x_, xcb_get_input_focus(x_), nullptr)); }
    xcb_connection_t* x_;
    xcb_window_t root_ = 0;
};

class PowerRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto bus_daemon = testing::start_dbus(dir_.path(), "system", dir_ / "system-bus");
        ASSERT_TRUE(bus_daemon.has_value()) << bus_daemon.error().chain();
        dbus_.emplace(std::move(*bus_daemon));
        auto started = testing::start_logind(dir_.path(), bus_address_);
        ASSERT_TRUE(started.has_value()) << started.error().chain();
        logind_.emplace(std::move(*started));
        auto bus = testing::connect_bus(bus_address_);
        ASSERT_TRUE(bus.has_value()) << bus.error().chain();
        bus_ = std::move(*bus);
    }

    void start_x(const std::vector<std::string>& extra = {}) {
        auto x = testing::start_xvfb(dir_.path(), display_, extra);
        ASSERT_TRUE(x.has_value()) << x.error().chain();
        xvfb_.emplace(std::move(*x));
    }

    testing::TempDir dir_;
    const std::string bus_address_ = "unix:path=" + (dir_ / "system-bus").string();
    std::string display_;
    std::optional<testing::Daemon> dbus_, logind_, xvfb_;
    testing::BusPtr bus_;
};

TEST_F(PowerRequestTest, HoldsTheSleepInhibitorAndScreenSaverSuspensionUntilReleased) {
    ASSERT_NO_FATAL_FAILURE(start_x());
    ScreenSaverWatch watch(display_);
    ASSERT_TRUE(watch.ok());
    SystemPowerRequests power({.system_bus_address = bus_address_, .display = display_});
    {
        watch.arm_one_second_saver();
        auto request = SupportPowerRequest::create(power);
        ASSERT_TRUE(request.has_value()) << request.error().chain();
        EXPECT_EQ(inhibitors(bus_.get()),
                  std::vector<std::string>{"sleep:idle|Velmora|Velmora support session|block|" + std::to_string(::getpid())});
        // Well past the saver's timeout, the screen is still not blanked.
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        EXPECT_FALSE(watch.saving());
    }
    EXPECT_TRUE(testing::eventually([&] { return inhibitors(bus_.get()).empty(); })) << "the inhibitor outlived the request";
    EXPECT_TRUE(testing::eventually([&] { return watch.saving(); })) << "the screen saver stayed suspended";
}

TEST_F(PowerRequestTest, AFailedDisplayStepLeavesNoInhibitor) {
    ASSERT_NO_FATAL_FAILURE(start_x({"-extension", "MIT-SCREEN-SAVER"}));
    SystemPowerRequests power({.system_bus_address = bus_address_, .display = display_});
    const auto request = SupportPowerRequest::create(power);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message(), "The X display " + display_ + " has no screen saver extension");
    EXPECT_TRUE(testing::eventually([&] { return inhibitors(bus_.get()).empty(); })) << "the sleep inhibitor stayed";

    // Nobody listening at the display at all.
    SystemPowerRequests no_display({.system_bus_address = bus_address_, .display = ":59999"});
    const auto without = SupportPowerRequest::create(no_display);
    ASSERT_FALSE(without.has_value());
    EXPECT_TRUE(without.error().message().starts_with("Could not connect to the X display :59999"))
        << without.error().message();
    EXPECT_TRUE(testing::eventually([&] { return inhibitors(bus_.get()).empty(); }));
}

TEST(SystemPowerRequests, FailsWithTheErrorOfTheSystemBus) {
    testing::TempDir dir;
    // No bus at all.
    SystemPowerRequests nowhere({.system_bus_address = "unix:path=" + (dir / "missing").string(), .display = ""});
    const auto no_bus = SupportPowerRequest::create(nowhere);
    ASSERT_FALSE(no_bus.has_value());
    EXPECT_EQ(no_bus.error().message(), "Could not connect to the system bus");
    EXPECT_EQ(no_bus.error().code(), ENOENT);

    // A bus without logind on it.
    auto dbus = testing::start_dbus(dir.path(), "system", dir / "bus");
    ASSERT_TRUE(dbus.has_value()) << dbus.error().chain();
    SystemPowerRequests no_logind({.system_bus_address = "unix:path=" + (dir / "bus").string(), .display = ""});
    const auto refused = SupportPowerRequest::create(no_logind);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with("Could not take the logind sleep and idle inhibitor: "))
        << refused.error().message();
    EXPECT_TRUE(refused.error().code().has_value());
}

}  // namespace
}  // namespace velmora::platform
