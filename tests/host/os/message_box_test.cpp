#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "host/os/session_messages.hpp"
#include "platform/os/job.hpp"
#include "platform/x11/connection.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
#include "tests/support/process.hpp"

// Last: Xlib's macros would hide names of the headers above.
#include "tests/platform/x11/top_window.hpp"

namespace velmora::os {
namespace {

// The real message box on an Xvfb, in a session of uid 65534 (nobody) on that display.
class MessageBox : public platform::XvfbSuite {
protected:
    void SetUp() override {
        platform::XvfbSuite::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "starting the box as another account needs root";
        if (auto probe = create_kill_on_close_job(); !probe)
            GTEST_SKIP() << "cgroup v2 jobs are not available here: " << probe.error().chain();
        SessionRecord user;
        user.id = 2;
        user.uid = 65534;
        user.active = true;
        user.console = true;
        user.display = display_;
        user.runtime_dir = (dir_->path() / "runtime").string();
        user.created_us = 9;
        user.user_name = "nobody";
        ASSERT_TRUE(SessionTableProvider::write(dir_->path() / "sessions", {user}));
        auto c = platform::x11::Connection::open(display_);
        ASSERT_TRUE(c) << c.error().chain();
        x_.emplace(std::move(*c));
    }

    Window wait_for_window(const std::string& title) { return testing::wait_for_top_window(x_->get(), title); }
    void press(Window w, KeySym key, std::optional<KeySym> modifier = std::nullopt) {
        testing::press_in_window(x_->get(), w, key, modifier);
    }

    HelperPromptBroker broker() {
        return HelperPromptBroker(sessions, std::string(VELMORA_BINARY_DIR) + "/platform/velmora-message-box");
    }

    std::optional<platform::x11::Connection> x_;

public:
    SessionTableProvider sessions{dir_->path() / "sessions"};
};

TEST_F(MessageBox, EnterAnswersNoAndTheTitleIsShownExactly) {
    auto b = broker();
    const std::string title = "Velmora \xE2\x80\x94 support request";
    auto answer = std::async(std::launch::async, [&] { return ask_session_yes_no(b, 2, title, "May we connect?", 60); });
    const Window w = wait_for_window(title);
    ASSERT_NE(w, 0u) << "the box did not appear";
    press(w, XK_Return);
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r);
}

TEST_F(MessageBox, YesAnswersYes) {
    auto b = broker();
    const std::string title = "Velmora \xE2\x80\x94 a colleague asks to watch";
    auto answer = std::async(std::launch::async, [&] { return ask_session_yes_no(b, 2, title, "Watch?", 60); });
    const Window w = wait_for_window(title);
    ASSERT_NE(w, 0u) << "the box did not appear";
    press(w, XK_y, XK_Alt_L);  // the Yes button's mnemonic
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(*r);
}

TEST_F(MessageBox, TheTimeLimitAnswersNo) {
    auto b = broker();
    auto r = ask_session_yes_no(b, 2, "Velmora \xE2\x80\x94 enroll this PC", "Enroll?", 1);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r);
}

// This process's job leaves: the notice's is among them while its box is open.
std::size_t own_job_leaves() {
    auto own = own_cgroup();
    if (!own) return 0;
    const std::string prefix = "velmora-job-" + std::to_string(::getpid()) + "-";
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(*own, ec))
        n += e.is_directory(ec) && e.path().filename().string().starts_with(prefix);
    return n;
}

TEST_F(MessageBox, NoticeReturnsAtOnceStaysUntilClosedAndItsJobGoesWithIt) {
    auto b = broker();
    const std::size_t before = own_job_leaves();
    show_session_notice(b, 2, "Velmora", "Your technician reconnected.", 0);
    const Window w = wait_for_window("Velmora");
    ASSERT_NE(w, 0u) << "the notice did not appear";
    EXPECT_EQ(own_job_leaves(), before + 1);
    press(w, XK_Return);
    // With no other message after it, the closed notice's job still goes.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = own_job_leaves() == before;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace velmora::os
