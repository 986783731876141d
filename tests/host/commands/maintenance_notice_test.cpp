// The notice after a signed run: shown to the person signed in at the console
// only, without waiting, and the time of day it names.

#include "host/commands/maintenance_notice.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace velmora::commands {
namespace {

struct Shown {
    std::uint32_t session = 0;
    std::string title, text;
    std::uint32_t style = 0, timeout = 0;
    bool wait = true;
};

struct Broker final : os::PromptBroker {
    std::vector<Shown> shown;
    Result<int> send_message(std::uint32_t session_id, std::string_view title, std::string_view text,
                             std::uint32_t style, std::uint32_t timeout_seconds, bool wait) override {
        shown.push_back({session_id, std::string(title), std::string(text), style, timeout_seconds, wait});
        return 1;
    }
};

os::SessionRecord session(std::uint32_t id, bool console, bool greeter) {
    os::SessionRecord s;
    s.id = id;
    s.uid = greeter ? 0 : 1000 + id;
    s.active = true;
    s.console = console;
    s.greeter = greeter;
    return s;
}

TEST(MaintenanceNotice, OnlyThePersonAtTheConsoleIsTold) {
    test::TempDir dir;
    os::SessionTableProvider sessions(dir.path() / "sessions");
    Broker broker;

    ASSERT_TRUE(os::SessionTableProvider::write(dir.path() / "sessions", {session(3, false, false), session(2, true, false)}));
    notify_maintenance_task(sessions, broker, "14:05");
    ASSERT_EQ(broker.shown.size(), 1u);
    EXPECT_EQ(broker.shown[0].session, 2u);
    EXPECT_EQ(broker.shown[0].title, "Velmora");
    EXPECT_EQ(broker.shown[0].text, "Your IT team ran a maintenance task on this PC at 14:05.");
    EXPECT_EQ(broker.shown[0].timeout, 0u);
    EXPECT_FALSE(broker.shown[0].wait);

    // The console at its sign-in screen, or no console at all: nobody to tell.
    ASSERT_TRUE(os::SessionTableProvider::write(dir.path() / "sessions", {session(2, true, true)}));
    notify_maintenance_task(sessions, broker, "14:05");
    ASSERT_TRUE(os::SessionTableProvider::write(dir.path() / "sessions", {session(3, false, false)}));
    notify_maintenance_task(sessions, broker, "14:05");
    EXPECT_EQ(broker.shown.size(), 1u);
}

TEST(LocalTimeText, HoursAndMinutes) {
    const std::string text = local_time_text();
    ASSERT_EQ(text.size(), 5u) << text;
    EXPECT_EQ(text[2], ':');
}

}  // namespace
}  // namespace velmora::commands
