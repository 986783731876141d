// The privacy screen's texts and the input thread's privacy and annotation
// requests, with a scripted window, input blocker, desktops and injector.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/desktop/desktop.hpp"
#include "engine/json/json.hpp"
#include "support/threads.hpp"

namespace velmora::desktop {
namespace {

using session::Command;
using namespace std::chrono_literals;

TEST(PrivacyText, TheNoticeNamesTheTechnicianWhenThereIsOne) {
    const std::string rest =
        " is working on this PC through Velmora.\n\nThe screen is hidden and the keyboard and mouse are paused while "
        "they work.\nTo take the PC back at any time, press Ctrl+Alt+Delete.";
    EXPECT_EQ(native::privacy_text(std::nullopt), "Your IT technician" + rest);
    EXPECT_EQ(native::privacy_text("  \t "), "Your IT technician" + rest);
    EXPECT_EQ(native::privacy_text("  Ada Lovelace "), "Ada Lovelace, your IT technician," + rest);
}

TEST(PrivacyText, FontHeightAndNoticeBox) {
    struct Case {
        std::int32_t height, font;
    };
    for (auto c : {Case{480, 18}, Case{539, 18}, Case{540, 18}, Case{720, 24}, Case{1080, 36}, Case{1440, 48},
                   Case{2160, 48}})
        EXPECT_EQ(privacy_font_height(c.height), c.font) << c.height;
    EXPECT_EQ(privacy_notice_box(1920, 1080, 0, 0), (NoticeBox{320, 360, 1600, 720}));
    // A monitor left of the primary one moves the window's origin, not the notice.
    EXPECT_EQ(privacy_notice_box(1920, 1080, -1280, 0), (NoticeBox{1600, 360, 2880, 720}));
}

struct Script {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    InputDesktop input{"Default", ":p"};
    bool gate_open = true;
    bool refuse_block = false;
    bool escape = false;
    bool window_lost = false;
    bool blocker_lost = false;
    void note(std::string s) {
        {
            std::lock_guard l(m);
            log.push_back(std::move(s));
        }
        cv.notify_all();
    }
    void set(bool Script::*flag, bool value) {
        std::lock_guard l(m);
        this->*flag = value;
    }
    std::vector<std::string> take() {
        std::lock_guard l(m);
        return std::exchange(log, {});
    }
    bool wait_for(const std::string& line) {
        std::unique_lock l(m);
        return cv.wait_for(l, 10s, [&] { return std::find(log.begin(), log.end(), line) != log.end(); });
    }
};

class Switch final : public DesktopSwitch {
public:
    explicit Switch(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    Result<InputDesktop> thread_desktop() override { return InputDesktop{"Default", ":p"}; }
    Result<InputDesktop> input_desktop() override {
        std::lock_guard l(s_->m);
        return s_->input;
    }

private:
    std::shared_ptr<Script> s_;
};

class OneScreen final : public DisplaySettings {
public:
    Result<std::vector<Display>> monitors() override { return std::vector<Display>{{"Screen 1", 0, 0, 1920, 1080}}; }
    Result<std::string> monitor_device_at(const Display&) override { return std::string("D0"); }
    Result<DisplayModes> display_modes(const std::string&) override { return fail("unused"); }
    std::int32_t change_mode(const std::string&, const DisplayMode&, bool) override { return 0; }
    std::int32_t restore_mode(const std::string&) override { return 0; }
};

class NoLayout final : public KeyboardLayout {
public:
    std::uint16_t scan_code_ex(std::uint16_t) override { return 0x1E; }
    std::uint16_t key_for(char16_t) override { return 0xFFFF; }
    std::optional<char16_t> character(std::uint16_t, bool, bool, bool) override { return std::nullopt; }
    bool caps_lock() override { return false; }
};

class Injector final : public InputInjector {
public:
    explicit Injector(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    Result<VirtualScreen> virtual_screen() override { return VirtualScreen{0, 0, 1920, 1080}; }
    KeyboardLayout& layout() override { return layout_; }
    Status inject(std::span<const InputRecord> records) override {
        for (const auto& r : records) s_->note((r.flags & 0x2) != 0 ? "key up" : "key down");
        return {};
    }

private:
    std::shared_ptr<Script> s_;
    NoLayout layout_;
};

class Window final : public PrivacyWindow {
public:
    explicit Window(std::shared_ptr<Script> s) : s_(std::move(s)) { s_->note("window shown"); }
    ~Window() override { s_->note("window closed"); }
    bool pump(std::chrono::milliseconds limit) override {
        std::this_thread::sleep_for(std::min(limit, 5ms));
        std::lock_guard l(s_->m);
        return !s_->window_lost;
    }
    void cover() override {}

private:
    std::shared_ptr<Script> s_;
};

class Blocker final : public InputBlocker {
public:
    explicit Blocker(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    Status block(bool on) override {
        if (on && s_->refuse_block) return fail("the grab was refused");
        s_->note(on ? "block" : "unblock");
        return {};
    }
    bool escape_requested() override {
        std::lock_guard l(s_->m);
        return std::exchange(s_->escape, false);
    }
    bool lost() override {
        std::lock_guard l(s_->m);
        return s_->blocker_lost;
    }

private:
    std::shared_ptr<Script> s_;
};

class OverlayLog final : public annotate::OverlayWindows {
public:
    explicit OverlayLog(std::shared_ptr<Script> s) : s_(std::move(s)) { s_->note("overlay open"); }
    ~OverlayLog() override { s_->note("overlay closed"); }
    Result<std::unique_ptr<annotate::OverlaySurface>> create() override { return fail("no windows here"); }
    void dispatch() override {}

private:
    std::shared_ptr<Script> s_;
};

class PrivacyTest : public ::testing::Test {
protected:
    ~PrivacyTest() override {
        EXPECT_TRUE(velmora::test::threads_named_gone_within(
            {"tarnis-input", "tarnis-display", "tarnis-file-clipboard", "tarnis-privacy", "tarnis-annotation"}, 10s));
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    boost::asio::io_context io;

    std::unique_ptr<Desktop> make(std::uint32_t permissions) {
        DesktopPlatform p;
        p.desktops = std::make_shared<Switch>(script);
        p.open_displays = [](const std::string&) -> Result<std::unique_ptr<DisplaySettings>> {
            return std::make_unique<OneScreen>();
        };
        p.open_injector = [s = script](const std::string&) -> Result<std::unique_ptr<InputInjector>> {
            return std::make_unique<Injector>(s);
        };
        p.open_capture = [](const std::string&) -> Result<std::unique_ptr<capture::CaptureBackend>> {
            return fail("No capture in these tests");
        };
        p.open_privacy_window = [s = script](const std::string& display,
                                             const std::string& notice) -> Result<std::unique_ptr<PrivacyWindow>> {
            if (display != ":p" || notice.find("Grace") == std::string::npos) return fail("unexpected window");
            return std::make_unique<Window>(s);
        };
        p.open_blocker = [s = script](const std::string&) -> Result<std::unique_ptr<InputBlocker>> {
            return std::make_unique<Blocker>(s);
        };
        p.open_overlay_windows = [s = script](const std::string&) -> Result<std::unique_ptr<annotate::OverlayWindows>> {
            return std::make_unique<OverlayLog>(s);
        };
        auto gate = [s = script]() -> Status {
            std::lock_guard l(s->m);
            if (!s->gate_open) return fail("The desktop is locked");
            return {};
        };
        auto d = start(permissions, 0, gate, std::move(p));
        EXPECT_TRUE(d) << d.error().chain();
        return d ? std::move(*d) : nullptr;
    }

    std::string ask(Desktop& d, Command c, std::uint64_t screen = 0) {
        std::optional<Reply> got;
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
            got = co_await d.request(c, screen);
        }, boost::asio::detached);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!got && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(5ms);
        }
        if (!got) return "(no answer)";
        return *got ? json::to_text(**got) : "error: " + got->error().message();
    }
    std::string release(Desktop& d) {
        std::optional<Status> got;
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { got = co_await d.release_input(); },
                              boost::asio::detached);
        while (!got) {
            io.restart();
            io.run_for(5ms);
        }
        return *got ? "ok" : got->error().message();
    }
    static Command on() { return Command::Privacy{true, "Grace"}; }
    static Command key() { return Command::Key{.code = 0x41, .down = true}; }
};

TEST_F(PrivacyTest, AWindowThatDoesNotComeInTimeOrFailsItsThreadDoesNotOpen) {
    auto desktops = std::make_shared<Switch>(script);
    PrivacyPlatform slow{desktops, [s = script](const std::string&, const std::string&)
                                       -> Result<std::unique_ptr<PrivacyWindow>> {
                             std::this_thread::sleep_for(200ms);
                             return std::make_unique<Window>(s);
                         }};
    auto late = native::open_privacy_screen("notice", slow, 20ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "The privacy screen did not open");
    // The window that came late found nobody to own it and closed at once.
    EXPECT_TRUE(script->wait_for("window closed"));

    PrivacyPlatform broken{desktops, [](const std::string&, const std::string&) -> Result<std::unique_ptr<PrivacyWindow>> {
                               throw std::runtime_error("the window system broke");
                           }};
    auto failed = native::open_privacy_screen("notice", broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "The privacy screen did not open");
}

TEST_F(PrivacyTest, OnceOnOnceOffAndWindowBeforeInput) {
    auto weak = make(0x3);
    EXPECT_EQ(ask(*weak, on()), "error: The privacy screen needs control with elevation");
    EXPECT_TRUE(script->take().empty());

    auto d = make(0x43);
    EXPECT_EQ(ask(*d, Command::Privacy{false, {}}), R"({"privacy":false})");
    EXPECT_EQ(ask(*d, on()), R"({"privacy":true})");
    EXPECT_EQ(ask(*d, on()), R"({"privacy":true})");
    EXPECT_EQ(script->take(), (std::vector<std::string>{"window shown", "block"}));
    EXPECT_EQ(ask(*d, Command::Privacy{false, {}}), R"({"privacy":false})");
    EXPECT_EQ(ask(*d, Command::Privacy{false, {}}), R"({"privacy":false})");
    EXPECT_EQ(script->take(), (std::vector<std::string>{"window closed", "unblock"}));

    script->refuse_block = true;
    EXPECT_EQ(ask(*d, on()), "error: Windows did not allow blocking the local keyboard and mouse");
    EXPECT_EQ(script->take(), (std::vector<std::string>{"window shown", "window closed"}));
}

TEST_F(PrivacyTest, ADesktopChangeEndsPrivacyAndTheNextInputSaysSo) {
    auto d = make(0x43);
    EXPECT_EQ(ask(*d, on()), R"({"privacy":true})");
    {
        std::lock_guard l(script->m);
        script->input = {"Winlogon", ":p"};
    }
    // No request: the thread's own tick finds the change.
    EXPECT_TRUE(script->wait_for("unblock"));
    EXPECT_EQ(script->take(), (std::vector<std::string>{"window shown", "block", "window closed", "unblock"}));
    EXPECT_EQ(ask(*d, key()), R"({"privacyEnded":true})");
    EXPECT_EQ(ask(*d, key()), "null");
    // The privacy window's own thread reaches the user's desktop only.
    EXPECT_EQ(ask(*d, on()), "error: This session's permissions do not reach the Winlogon desktop");
    EXPECT_EQ(script->take(), (std::vector<std::string>{"key down", "key down"}));  // and no window
}

// A window or a hold that went with its X server ends privacy as a desktop change does, and
// "privacy on" puts a new screen up rather than answering for the dead one.
TEST_F(PrivacyTest, AWindowOrHoldGoneWithItsServerEndsPrivacy) {
    for (bool Script::*lost : {&Script::window_lost, &Script::blocker_lost}) {
        auto d = make(0x43);
        EXPECT_EQ(ask(*d, on()), R"({"privacy":true})");
        EXPECT_EQ(script->take(), (std::vector<std::string>{"window shown", "block"}));
        script->set(lost, true);
        EXPECT_TRUE(script->wait_for("unblock"));
        EXPECT_EQ(script->take(), (std::vector<std::string>{"window closed", "unblock"}));
        script->set(lost, false);
        EXPECT_EQ(ask(*d, key()), R"({"privacyEnded":true})");
        EXPECT_EQ(ask(*d, key()), "null");
        EXPECT_EQ(ask(*d, on()), R"({"privacy":true})");
        EXPECT_EQ(script->take(), (std::vector<std::string>{"key down", "key down", "window shown", "block"}));
        d.reset();
        EXPECT_TRUE(script->wait_for("unblock"));
        EXPECT_TRUE(script->wait_for("key up"));
        script->take();
    }
}

// Asked again before the thread's own check found it: the dead screen is replaced.
TEST_F(PrivacyTest, PrivacyOnOverADeadWindowOpensANewOne) {
    auto d = make(0x43);
    EXPECT_EQ(ask(*d, on()), R"({"privacy":true})");
    script->set(&Script::window_lost, true);
    EXPECT_TRUE(script->wait_for("window closed"));
    script->set(&Script::window_lost, false);
    EXPECT_EQ(ask(*d, on()), R"({"privacy":true})");
    const auto log = script->take();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), (std::vector<std::string>{"window shown", "block"}));
    EXPECT_EQ(std::count(log.begin(), log.end(), "window shown"), 2);
}

TEST_F(PrivacyTest, TheChordOnAHeldDeviceEndsPrivacy) {
    auto d = make(0x43);
    EXPECT_EQ(ask(*d, on()), R"({"privacy":true})");
    {
        std::lock_guard l(script->m);
        script->escape = true;
    }
    EXPECT_TRUE(script->wait_for("unblock"));
    // A notice that the next input cannot deliver (an unknown screen) is dropped.
    EXPECT_EQ(ask(*d, key(), 1), "error: Unknown screen");
    EXPECT_EQ(ask(*d, key()), "null");
}

TEST_F(PrivacyTest, ReleaseWhileTheGateRefusesForgetsHeldKeys) {
    auto d = make(0x43);
    EXPECT_EQ(ask(*d, key()), "null");
    EXPECT_EQ(ask(*d, on()), R"({"privacy":true})");
    {
        std::lock_guard l(script->m);
        script->gate_open = false;
    }
    EXPECT_EQ(release(*d), "ok");
    {
        std::lock_guard l(script->m);
        script->gate_open = true;
    }
    EXPECT_EQ(release(*d), "ok");
    // The window went, the input was let go, and no key-up was ever sent.
    EXPECT_EQ(script->take(), (std::vector<std::string>{"key down", "window shown", "block", "window closed", "unblock"}));
}

TEST_F(PrivacyTest, TheEndRemovesThePrivacyScreen) {
    auto d = make(0x43);
    EXPECT_EQ(ask(*d, on()), R"({"privacy":true})");
    d.reset();
    EXPECT_TRUE(script->wait_for("unblock"));
}

TEST_F(PrivacyTest, AnnotationOpensTheOverlayOnlyWhenItDraws) {
    auto viewer = make(0x1);
    EXPECT_EQ(ask(*viewer, Command::Annotate{session::AnnotationMode::Pen, 0, {{1, 1}}, 1}),
              "error: Input not permitted");
    auto d = make(0x3);
    EXPECT_EQ(ask(*d, Command::Annotate{session::AnnotationMode::Clear, 0, {}, 0}), "null");
    EXPECT_EQ(ask(*d, Command::Annotate{session::AnnotationMode::Pen, 1, {{1, 1}}, 1}), "error: Unknown screen");
    EXPECT_TRUE(script->take().empty());
    EXPECT_EQ(ask(*d, Command::Annotate{session::AnnotationMode::Pen, 0, {{1, 1}}, 1}), "null");
    EXPECT_EQ(ask(*d, Command::Annotate{session::AnnotationMode::Laser, 0, {{1, 1}}, 0}), "null");
    EXPECT_EQ(ask(*d, Command::Annotate{session::AnnotationMode::Off, 0, {}, 0}), "null");
    EXPECT_EQ(script->take(), (std::vector<std::string>{"overlay open", "overlay closed"}));
}

}  // namespace
}  // namespace velmora::desktop
