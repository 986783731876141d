// The desktop side's answers, routing and channel limits, with scripted
// displays, input and clipboard that the test can hold up.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "../loopback/scripted_sound.hpp"
#include "engine/desktop/desktop.hpp"
#include "engine/json/json.hpp"
#include "support/eventually.hpp"
#include "support/sound_packets.hpp"
#include "support/threads.hpp"

namespace velmora::desktop {
namespace {

using session::Command;
using namespace std::chrono_literals;

// Holds the threads that pass it while it is closed, counting them.
class Hold {
public:
    // Affects threads that reach pass() from now on; one that has already gone through is not
    // called back.
    void close() {
        std::lock_guard l(m_);
        closed_ = true;
    }
    void open() {
        {
            std::lock_guard l(m_);
            closed_ = false;
        }
        // Notifies after the lock is released, so the woken threads do not run straight into a
        // mutex that is still held.
        cv_.notify_all();
    }
    // The thread counts itself before it looks at closed_, and wakes wait_for_one() so that the
    // test learns of its arrival. While the hold is open the wait returns without giving up the
    // lock, so the count rises and falls unseen by other threads.
    void pass() {
        std::unique_lock l(m_);
        ++waiting_;
        // One condition variable serves both the held threads and the test, so it must wake all of
        // them; a single notification could go to the wrong one.
        cv_.notify_all();
        cv_.wait(l, [&] { return !closed_; });
        --waiting_;
    }
    // Returns once a thread is held inside pass(). There is no time limit, so a worker that never
    // arrives would hang the test.
    void wait_for_one() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return waiting_ > 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
    int waiting_ = 0;
};

// Meeting point of the test thread and the desktop's workers: a hold for each kind of worker and a
// log of what they did. note() takes the lock; the tests read log directly, after the desktop's
// end has returned.
struct Script {
    Hold displays, input, clipboard;
    std::mutex m;
    std::vector<std::string> log;
    void note(std::string s) {
        std::lock_guard l(m);
        log.push_back(std::move(s));
    }
};

class ScriptedSwitch final : public DesktopSwitch {
public:
    std::atomic<bool> nameless{false};  // new threads cannot tell which desktop they are on
    // Only this answer fails while nameless is set, and input_desktop() goes on working. The flag
    // is atomic because the test flips it while worker threads may be asking.
    Result<InputDesktop> thread_desktop() override {
        if (nameless) return fail("The desktop has no name");
        return InputDesktop{"Default", ":s"};
    }
    Result<InputDesktop> input_desktop() override { return InputDesktop{"Default", ":s"}; }
};

class ScriptedDisplays final : public DisplaySettings {
public:
    explicit ScriptedDisplays(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    Result<std::vector<Display>> monitors() override { return std::vector<Display>{{"Screen 1", 0, 0, 1920, 1080}}; }
    // The point at which the display thread can be held: a request that looks up its monitor's
    // device waits here while the hold is closed.
    Result<std::string> monitor_device_at(const Display&) override {
        s_->displays.pass();
        return std::string("D0");
    }
    // Reports the mode last set through change_mode(), so a changed resolution shows in later
    // answers, while the PC's own size stays 1920 × 1080.
    Result<DisplayModes> display_modes(const std::string& device) override {
        return DisplayModes{device, {{1920, 1080, 32, 60, 0}, {1280, 720, 32, 60, 0}}, {1920, 1080}, current_};
    }
    std::int32_t change_mode(const std::string&, const DisplayMode& mode, bool test) override {
        // A trial call leaves no trace, so the log lists only real changes. Both this method and
        // restore_mode() report success with 0.
        if (!test) {
            current_ = mode;
            s_->note("change " + std::to_string(mode.width));
        }
        return 0;
    }
    std::int32_t restore_mode(const std::string&) override {
        s_->note("restore");
        return 0;
    }

private:
    std::shared_ptr<Script> s_;
    DisplayMode current_{1920, 1080, 32, 60, 0};
};

// Gives fixed answers, so the tests do not depend on the keyboard layout of the machine they run
// on.
class NoLayout final : public KeyboardLayout {
public:
    std::uint16_t scan_code_ex(std::uint16_t) override { return 0; }
    std::uint16_t key_for(char16_t) override { return 0xFFFF; }
    std::optional<char16_t> character(std::uint16_t, bool, bool, bool) override { return std::nullopt; }
    bool caps_lock() override { return false; }
};

class ScriptedInjector final : public InputInjector {
public:
    explicit ScriptedInjector(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    Result<VirtualScreen> virtual_screen() override { return VirtualScreen{0, 0, 1920, 1080}; }
    KeyboardLayout& layout() override { return layout_; }
    Status inject(std::span<const InputRecord> records) override {
        // Held before the note is written, so a batch still waiting here does not appear in the
        // log yet.
        s_->input.pass();
        s_->note("inject " + std::to_string(records.size()));
        return {};
    }

private:
    std::shared_ptr<Script> s_;
    NoLayout layout_;
};

// Only write_text() passes the hold. Operations that the tests do not expect fail with "unused",
// so an unplanned call shows up as an error rather than as an empty success.
class HeldClipboard final : public Clipboard {
public:
    explicit HeldClipboard(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    std::uint32_t sequence() override { return 1; }
    bool is_private_content() override { return false; }
    Result<std::string> read_text() override { return std::string(); }
    Status write_text(std::string_view) override {
        s_->clipboard.pass();
        return {};
    }
    Result<Copied> read_files_or_picture() override { return Copied{NothingCopied{}}; }
    Result<std::unique_ptr<ClipboardContents>> read_contents() override { return fail("unused"); }
    Status write_picture(std::span<const std::uint8_t>) override { return {}; }
    Status write_contents(const ClipboardContents&) override { return {}; }
    Status write_file_list(const std::vector<std::filesystem::path>&) override { return {}; }
    Result<Bytes> dib_to_bmp_file(std::span<const std::uint8_t>) override { return fail("unused"); }
    Result<Bytes> bmp_file_to_dib(std::span<const std::uint8_t>) override { return fail("unused"); }
    std::string bundle_file_name(std::uint64_t, std::uint64_t) override { return {}; }
    Result<Bytes> encode_bundle(const ClipboardContents&) override { return fail("unused"); }
    Result<std::unique_ptr<ClipboardContents>> decode_bundle(std::span<const std::uint8_t>) override {
        return fail("unused");
    }
    std::string describe_contents(const ClipboardContents&) override { return {}; }
    Result<std::vector<std::filesystem::path>> clipboard_paths(const std::vector<std::string>&,
                                                               const std::filesystem::path&) override {
        return fail("unused");
    }

private:
    std::shared_ptr<Script> s_;
};

// Common ground of the desktop tests: make() builds a desktop from scripted parts, ask() starts a
// request, and settle() waits for the answers. No thread runs io by itself, so replies arrive only
// while the test thread runs it in one of these helpers or in a loop of its own.
class DesktopTest : public ::testing::Test {
protected:
    // A desktop's workers leave the thread list a moment after its end has seen them finish,
    // and one held past the end's five seconds may still answer into the runtime and the
    // scripted parts: they must be gone before those are.
    ~DesktopTest() override {
        // The wait stands in the destructor's body because the members, io and the script among
        // them, are destroyed only after it. EXPECT records a thread that lingers as a failure of
        // the test that left it.
        EXPECT_TRUE(
            velmora::test::threads_named_gone_within({"tarnis-input", "tarnis-display", "tarnis-file-clipboard"}, 10s));
    }

    // Shared with the scripted parts: worker threads may still run a moment after a desktop ends.
    std::shared_ptr<Script> shared_script = std::make_shared<Script>();
    // A shorthand for the tests. It must stay below shared_script, since members are initialised
    // in the order of their declaration.
    Script& script = *shared_script;
    boost::asio::io_context io;

    // Kept by the fixture as well as the desktop, so a test can change its answers while the
    // desktop is running.
    std::shared_ptr<ScriptedSwitch> desktops = std::make_shared<ScriptedSwitch>();

    // adjust runs after the defaults are in place and can replace them. A failed start is recorded
    // with EXPECT, as ASSERT cannot be used in a function that returns a value, and the caller
    // gets null.
    std::unique_ptr<Desktop> make(std::uint32_t permissions, std::uint32_t tools = 0,
                                  const std::function<void(DesktopPlatform&)>& adjust = {}, DesktopGate gate = {}) {
        DesktopPlatform p;
        p.desktops = desktops;
        // Captures the shared pointer and not the fixture, so a part opened or still used by a
        // worker keeps the script alive by itself.
        p.open_displays = [s = shared_script](const std::string&) -> Result<std::unique_ptr<DisplaySettings>> {
            return std::make_unique<ScriptedDisplays>(s);
        };
        p.open_injector = [s = shared_script](const std::string&) -> Result<std::unique_ptr<InputInjector>> {
            return std::make_unique<ScriptedInjector>(s);
        };
        // Opening capture fails with a text of its own, by which the last test recognises that a
        // new capture thread got this far.
        p.open_capture = [](const std::string&) -> Result<std::unique_ptr<capture::CaptureBackend>> {
            return fail("No capture in these tests");
        };
        p.operations.clipboard = std::make_shared<HeldClipboard>(shared_script);
        if (adjust) adjust(p);
        auto d = start(permissions, tools, std::move(gate), std::move(p));
        EXPECT_TRUE(d) << d.error().chain();
        return d ? std::move(*d) : nullptr;
    }

    // Starts a request; its answer appears in the slot once the runtime has run.
    std::shared_ptr<std::optional<Reply>> ask(Desktop& d, Command c, std::uint64_t screen = 0) {
        auto slot = std::make_shared<std::optional<Reply>>();
        // The coroutine owns a share of the slot and so can answer long after ask() has returned.
        // co_spawn keeps the lambda with its captures until the coroutine ends, which lets c be
        // used across the suspension.
        boost::asio::co_spawn(io, [&d, c = std::move(c), screen, slot]() -> boost::asio::awaitable<void> {
            *slot = co_await d.request(c, screen);
        }, boost::asio::detached);
        // An io_context that ran out of work is stopped, and poll() would return at once without
        // this.
        io.restart();
        // Runs the request up to the point where it has to wait. Requests are thus handed over in
        // the order of the ask() calls, and one refused on the spot already has its answer in the
        // slot.
        io.poll();
        return slot;
    }
    // Runs the runtime until every slot has its answer.
    void settle(const std::vector<std::shared_ptr<std::optional<Reply>>>& slots) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto done = [&] {
            for (auto& s : slots)
                if (!s->has_value()) return false;
            return true;
        };
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            // Short slices, because replies come from worker threads at moments the runtime cannot
            // foresee; the deadline is looked at between them.
            io.run_for(10ms);
        }
        // ASSERT leaves only this helper and the test goes on, so text_of() must cope with an
        // empty slot.
        ASSERT_TRUE(done());
    }
    // Tells three outcomes apart: no answer yet, a value as JSON text, and an error by its
    // outermost message without the causes beneath it.
    static std::string text_of(const std::optional<Reply>& r) {
        if (!r) return "(no answer)";
        return *r ? json::to_text(**r) : "error: " + r->error().message();
    }
};

TEST_F(DesktopTest, AnswersFromTheDesktopAlone) {
    auto d = make(0x3, 0x3FF7);
    EXPECT_EQ(d->encoder_label(), "DXGI or GDI / H.264 or JPEG");
    EXPECT_EQ(d->host_actions(), std::vector<std::string>{"installHost"});
    // The mask passed to make() comes back unchanged.
    EXPECT_EQ(d->tool_mask(), 0x3FF7u);
    EXPECT_TRUE(d->file_browser());
    EXPECT_TRUE(d->clipboard_formats());
    EXPECT_TRUE(d->can_annotate());
    EXPECT_TRUE(d->can_change_resolution());
    EXPECT_FALSE(d->can_use_privacy_screen());
    EXPECT_FALSE(d->offers_command_key() || d->can_reboot() || d->can_restart_safe_mode() || d->in_safe_mode() ||
                 d->can_manage() || d->annotate_needs_view_only() || d->requires_layout_ack());
    EXPECT_EQ(d->ready_reason(), std::nullopt);
    EXPECT_EQ(d->screens(), (std::vector<Screen>{{"Screen 1", 0, 0, 1920, 1080}}));
    // Bit 0x40 makes the difference: 0x3 lacks it and is denied the privacy screen above, 0x42 has
    // it.
    EXPECT_TRUE(make(0x42)->can_use_privacy_screen());
    EXPECT_FALSE(make(0x1)->can_annotate());
}

TEST_F(DesktopTest, RoutingAndTheRestart) {
    auto d = make(0x3);
    auto video = ask(*d, Command::VideoFormat{true});
    auto restart = ask(*d, Command::UserRestart{});
    auto input = ask(*d, Command::Key{.code = 0x41, .down = true});
    auto clipboard = ask(*d, Command::ClipboardWrite{"x", {}});
    auto chat = ask(*d, Command::Chat{"hi"});
    auto modes = ask(*d, Command::DisplayModes{0});
    // All six are under way before any is awaited, and they end in different places, so one part's
    // answer cannot depend on another having finished.
    settle({video, restart, input, clipboard, chat, modes});
    EXPECT_EQ(text_of(*video), "null");
    EXPECT_EQ(text_of(*restart), "error: This Host cannot restart into the signed-in user's own session");
    EXPECT_EQ(text_of(*input), "null");
    // Permissions 0x3 do not cover the clipboard; the tests that write to it use 0x3F.
    EXPECT_EQ(text_of(*clipboard), "error: Operation not permitted");
    EXPECT_EQ(text_of(*chat), "error: Unsupported desktop operation");
    // Depth and refresh rate do not reach the answer: the scripted mode {1920, 1080, 32, 60, 0}
    // appears as height and width alone.
    EXPECT_EQ(text_of(*modes),
              R"({"changed":false,"current":{"height":1080,"width":1920},"modes":[{"height":1080,"width":1920},)"
              R"({"height":720,"width":1280}],"own":{"height":1080,"width":1920}})");

    EXPECT_FALSE(d->can_restart_user());
    // The handler can be added to a running desktop, and can_restart_user() follows at once.
    d->with_restart_handler([]() -> Reply { return json::Value("restarting"); });
    EXPECT_TRUE(d->can_restart_user());
    auto ran = ask(*d, Command::UserRestart{});
    settle({ran});
    EXPECT_EQ(text_of(*ran), "\"restarting\"");
    // Replaces the earlier handler. An exception thrown by one must turn into an error reply and
    // not escape into the runtime.
    d->with_restart_handler([]() -> Reply { throw std::runtime_error("the handler broke"); });
    auto broke = ask(*d, Command::UserRestart{});
    settle({broke});
    EXPECT_EQ(text_of(*broke), "error: Restart failed");
    // The message stays general for the asker, while the chain adds the cause after a colon.
    EXPECT_EQ((*broke)->error().chain(), "Restart failed: the handler broke");

    // A session without control may not restart the PC, handler or not.
    auto viewer = make(0x1);
    viewer->with_restart_handler([]() -> Reply { return json::Value("restarting"); });
    auto refused = ask(*viewer, Command::UserRestart{});
    settle({refused});
    EXPECT_EQ(text_of(*refused), "error: Operation not permitted");
}

TEST_F(DesktopTest, FullChannelsFailAtOnce) {
    auto d = make(0x3F);
    // All three holds close before the first request, so each worker stops at the first one it
    // takes.
    script.displays.close();
    script.input.close();
    script.clipboard.close();
    std::vector<std::shared_ptr<std::optional<Reply>>> waiting;

    // The display thread holds one request and its channel four more: the next fails.
    waiting.push_back(ask(*d, Command::DisplayModes{0}));
    // Waits until the thread has taken the first request out of its channel. Otherwise that
    // request might still fill one of the four places, and the last one in the loop below would be
    // refused.
    script.displays.wait_for_one();
    for (int i = 0; i < 4; ++i) waiting.push_back(ask(*d, Command::DisplayModes{0}));
    // A resolution change is refused by a channel full of mode queries, so the two kinds share it.
    // The answer must be there as soon as ask() returns, or the text would be "(no answer)".
    EXPECT_EQ(text_of(*ask(*d, Command::Resolution{0, 1280, 720})),
              "error: The last resolution change is still in progress");

    waiting.push_back(ask(*d, Command::Key{.code = 0x41, .down = true}));
    script.input.wait_for_one();
    // One request is held in the thread and 64 wait in the channel, so the 66th is the one
    // refused.
    for (int i = 0; i < 64; ++i) waiting.push_back(ask(*d, Command::Wheel{120, false}));
    EXPECT_EQ(text_of(*ask(*d, Command::Wheel{120, false})), "error: Input worker unavailable");

    waiting.push_back(ask(*d, Command::ClipboardWrite{"x", {}}));
    script.clipboard.wait_for_one();
    // The same pattern with room for 16: one held, 16 waiting, and the 18th refused.
    for (int i = 0; i < 16; ++i) waiting.push_back(ask(*d, Command::ClipboardWrite{"x", {}}));
    EXPECT_EQ(text_of(*ask(*d, Command::ClipboardWrite{"x", {}})), "error: Operation worker unavailable");

    script.displays.open();
    script.input.open();
    script.clipboard.open();
    settle(waiting);
    // Refusing the surplus must not harm what was accepted: all 5 + 65 + 17 = 87 requests succeed
    // once the holds open. The refused ones were not added to the list.
    for (const auto& w : waiting) EXPECT_TRUE(w->value()) << text_of(*w);
}

TEST_F(DesktopTest, TheEndRestoresChangedResolutionsAndWaitsAtMostFiveSeconds) {
    auto d = make(0x3);
    auto set = ask(*d, Command::Resolution{0, 1280, 720});
    settle({set});
    EXPECT_EQ(*(**set)->find("changed"), json::Value(true));
    d.reset();
    // Read straight after reset(), so the restore must have happened before the destructor
    // returned. The exact comparison also shows that no input was injected along the way.
    EXPECT_EQ(script.log, (std::vector<std::string>{"change 1280", "restore"}));

    // A display thread that does not finish holds the end up for five seconds, no longer.
    auto stuck = make(0x3);
    script.displays.close();
    auto held = ask(*stuck, Command::DisplayModes{0});
    script.displays.wait_for_one();
    const auto before = std::chrono::steady_clock::now();
    stuck.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    // Slightly under five seconds to allow for timer tolerance; the upper bound leaves room for a
    // busy machine.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
    script.displays.open();
    // The desktop is gone by now, but its thread still delivers the reply through io, and this
    // runs io until it has arrived.
    settle({held});
    // The Host's runtime outlives the threads of its sessions. This test's runtime ends with the
    // test, so the display thread it held up must be gone first: its last reply still touches it.
    EXPECT_TRUE(test::threads_named_gone_within({"tarnis-display"}, 10s));
}

TEST_F(DesktopTest, TheEndWaitsForAWorkerStillAnsweringARequest) {
    // The clipboard write is in the operations thread's hands when the session ends; its reply
    // goes through the runtime, so the desktop's end must not return before it is given.
    auto d = make(0x3F);
    script.clipboard.close();
    auto held = ask(*d, Command::ClipboardWrite{"x", {}});
    // Makes sure that the write is in the worker's hands; a request still in the channel would
    // test something else.
    script.clipboard.wait_for_one();
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        // Noted before the hold opens. In the other order, reset() could return and the log be
        // compared before the note was written.
        script.note("released");
        script.clipboard.open();
    });
    const auto before = std::chrono::steady_clock::now();
    d.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    // An end that did not wait would find the log empty here.
    EXPECT_EQ(script.log, std::vector<std::string>{"released"});
    // Less than the 300 ms of sleep, because the other thread may have begun sleeping before the
    // clock was read.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 4s);
    // The checks above use EXPECT for a reason: an ASSERT could leave the function with the thread
    // still joinable, and its destructor would then terminate the program.
    release.join();
}

TEST_F(DesktopTest, SoundReleaseAndScreensOutOfRange) {
    auto d = make(0x3);
    auto sound = std::make_shared<std::optional<Result<session::SoundTake>>>();
    auto invalid = std::make_shared<std::optional<Result<session::SoundTake>>>();
    auto released = std::make_shared<std::optional<Status>>();
    auto frame = std::make_shared<std::optional<Result<capture::CaptureMeta>>>();
    auto far = std::make_shared<std::optional<Result<capture::CaptureMeta>>>();
    // The slots are captured by value, so they outlive this function if the coroutine does. Its
    // five calls run one after another, which is why the loop below waits for far alone.
    boost::asio::co_spawn(io, [&, sound, invalid, released, frame, far]() -> boost::asio::awaitable<void> {
        *sound = co_await d->take_sound(500, 0);
        *invalid = co_await d->take_sound(501, 0);
        *released = co_await d->release_input();
        *frame = co_await d->capture(1, capture::CaptureRequest{});
        *far = co_await d->capture(16, capture::CaptureRequest{});
    }, boost::asio::detached);
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !far->has_value() && std::chrono::steady_clock::now() < deadline;) {
        io.restart();
        io.run_for(10ms);
    }
    ASSERT_TRUE(far->has_value());
    EXPECT_TRUE(sound->value());
    // A wait of 500 is accepted above and 501 is refused, which puts the limit between them.
    EXPECT_EQ(invalid->value().error().message(), "Invalid audio request");
    EXPECT_TRUE(released->value());
    ASSERT_TRUE(frame->value());
    // Only one display is scripted, so there is no screen 1. The capture still succeeds, with no
    // frames but with the list of displays, from which the asker can see what exists.
    EXPECT_TRUE(frame->value()->frames.empty());
    EXPECT_EQ(frame->value()->screens, (std::vector<Display>{{"Screen 1", 0, 0, 1920, 1080}}));
    EXPECT_TRUE(far->value());

    auto viewer = make(0x2);
    auto refused = std::make_shared<std::optional<Result<session::SoundTake>>>();
    boost::asio::co_spawn(io, [&, refused]() -> boost::asio::awaitable<void> {
        *refused = co_await viewer->take_sound(0, 1);
    }, boost::asio::detached);
    io.restart();
    io.run_for(100ms);
    // Permissions 0x2 lack the view bit, and sound is refused for the same reason as a picture
    // would be.
    EXPECT_EQ(refused->value().error().message(), "View not permitted");
}

bool wait_until(const std::function<bool()>& done) { return velmora::test::eventually(10s, done, 5ms); }

class DesktopSoundTest : public DesktopTest {
protected:
    ~DesktopSoundTest() override {
        // The sound thread uses the scripted devices and their clock: it must be gone before they
        // are. Time beyond the demand time-out ends it whatever the test left behind.
        sound.clock.advance(10s);
        // Runs before sound is destroyed, and before the base class's destructor waits for the
        // other workers.
        EXPECT_TRUE(velmora::test::threads_named_gone_within({loopback::kThreadName}, 10s));
    }

    std::unique_ptr<Desktop> make_with_sound(std::uint32_t permissions) {
        // The first lambda may capture by reference, as make() calls it before returning. The gate
        // lives longer and therefore holds its own share of gate_open.
        return make(permissions, 0, [&](DesktopPlatform& p) {
            p.sound = sound.devices();
            // A plain pointer into the fixture: the sound thread reads this clock, hence the wait
            // in the destructor.
            p.clock = &sound.clock;
        }, [open = gate_open]() -> Status { return *open ? Status{} : fail("The desktop is locked"); });
    }

    // Like ask() and settle() in one, for sound: it runs io until the answer is there and returns
    // it. If none comes within ten seconds the caller gets an error, so the tests need no separate
    // check for a missing answer.
    Result<session::SoundTake> take(Desktop& d, std::uint32_t wait_ms, std::uint32_t on) {
        auto slot = std::make_shared<std::optional<Result<session::SoundTake>>>();
        boost::asio::co_spawn(io, [&d, wait_ms, on, slot]() -> boost::asio::awaitable<void> {
            *slot = co_await d.take_sound(wait_ms, on);
        }, boost::asio::detached);
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             !slot->has_value() && std::chrono::steady_clock::now() < deadline;) {
            io.restart();
            io.run_for(5ms);
        }
        if (!slot->has_value()) return fail("take_sound gave no answer");
        return std::move(**slot);
    }

    loopback::test::ScriptedSound sound;
    // Shared with the gate: the input thread asks it once more as it ends, after the desktop is gone.
    std::shared_ptr<std::atomic<bool>> gate_open = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(DesktopSoundTest, AvailabilityFollowsViewAndASoundSystem) {
    // Each desktop here is a temporary and ends with its statement. Sound needs both the view
    // permission, 0x1, and a platform that supplies devices.
    EXPECT_TRUE(make_with_sound(0x1)->sound_available());
    EXPECT_FALSE(make_with_sound(0x2)->sound_available());
    EXPECT_FALSE(make(0x3)->sound_available());
    // Asked anyway, a Host without a sound system says so instead of answering with silence.
    auto none = make(0x3);
    auto refused = take(*none, 0, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The remote PC's sound could not be captured: this Host has no sound capture");
}

TEST_F(DesktopSoundTest, DemandStartsOneThreadAndOffStopsIt) {
    auto d = make_with_sound(0x1);
    ASSERT_TRUE(d);
    std::vector<loopback::Packet> packets;
    ASSERT_TRUE(wait_until([&] {
        // Each round moves the scripted clock on by 50 ms before it asks.
        sound.clock.advance(50ms);
        auto got = take(*d, 100, 1);
        EXPECT_TRUE(got) << got.error().message();
        if (got) {
            EXPECT_FALSE(got->status);  // a working device reports nothing
            // Packets are gathered over several rounds, as a single answer may hold fewer than the
            // three wanted.
            for (auto& p : got->packets) packets.push_back(std::move(p));
        }
        return packets.size() >= 3;
    }));
    EXPECT_EQ(velmora::test::threads_named(loopback::kThreadName), 1);
    EXPECT_EQ(sound.attempts, 1);  // every request used the running thread
    for (const auto& p : packets) {
        auto decoded = velmora::test::decode_sound_packet(p);
        ASSERT_TRUE(decoded);
        EXPECT_FALSE(decoded->samples.empty());
    }

    // A take with 0 as its second argument withdraws the demand: it is answered with no packets
    // and no status, and the thread then ends.
    auto off = take(*d, 0, 0);
    ASSERT_TRUE(off);
    EXPECT_TRUE(off->packets.empty());
    EXPECT_FALSE(off->status);
    EXPECT_TRUE(velmora::test::threads_named_gone_within({loopback::kThreadName}, 10s));

    // The next demand finds no running thread and starts a new one.
    ASSERT_TRUE(wait_until([&] {
        sound.clock.advance(50ms);
        auto got = take(*d, 100, 1);
        return got && !got->packets.empty();
    }));
    // Two starts in all: one for the whole first run of requests and one after the stop.
    EXPECT_EQ(sound.attempts, 2);
}

TEST_F(DesktopSoundTest, TheSessionGateHoldsForSoundToo) {
    auto d = make_with_sound(0x1);
    ASSERT_TRUE(d);
    *gate_open = false;
    std::optional<session::SoundStatus> status;
    ASSERT_TRUE(wait_until([&] {
        auto got = take(*d, 100, 1);
        // Ends the loop at once on an error. The check of status after it then fails, without ten
        // seconds of asking again.
        if (!got) return true;
        EXPECT_TRUE(got->packets.empty());
        // Kept outside the loop body, because the report and the end of the waiting are judged
        // from whichever answer carried it.
        if (got->status) status = got->status;
        return status.has_value();
    }));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (session::SoundStatus{"The remote PC's sound is not available right now", false}));
    EXPECT_EQ(sound.attempts, 0);  // refused before any device was opened
}

TEST_F(DesktopTest, InputRefusals) {
    // 0x43 is view and control with the elevation bit 0x40, so the privacy request gets past the
    // permission check and fails only at opening the window.
    auto d = make(0x43);
    auto unknown = ask(*d, Command::Pointer{1, 1, 0, false}, 1);
    auto privacy = ask(*d, Command::Privacy{true, {}});
    // Switching off and clearing succeed although nothing was opened or drawn, since the state
    // asked for already holds.
    auto privacy_off = ask(*d, Command::Privacy{false, {}});
    auto clear = ask(*d, Command::Annotate{session::AnnotationMode::Clear, 0, {}, 0});
    auto pen = ask(*d, Command::Annotate{session::AnnotationMode::Pen, 0, {{1, 1}}, 1});
    settle({unknown, privacy, privacy_off, clear, pen});
    EXPECT_EQ(text_of(*unknown), "error: Unknown screen");
    // A platform without these windows fails their requests rather than claim success.
    EXPECT_EQ(text_of(*privacy), "error: The privacy screen did not open");
    EXPECT_EQ(text_of(*privacy_off), R"({"privacy":false})");
    EXPECT_EQ(text_of(*clear), "null");
    EXPECT_EQ(text_of(*pen), "error: The annotation overlay did not open");

    auto viewer = make(0x1);
    auto key = ask(*viewer, Command::Key{.code = 0x41, .down = true});
    auto dark = ask(*viewer, Command::Privacy{true, {}});
    settle({key, dark});
    // With the view bit alone, both requests are refused for lack of permission, before a screen
    // or window comes into play.
    EXPECT_EQ(text_of(*key), "error: Input not permitted");
    EXPECT_EQ(text_of(*dark), "error: The privacy screen needs control with elevation");
}

TEST_F(DesktopTest, ACaptureThreadThatEndedIsStartedAgain) {
    auto d = make(0x1);
    desktops->nameless = true;
    auto frame = [&] {
        auto slot = std::make_shared<std::optional<Result<capture::CaptureMeta>>>();
        boost::asio::co_spawn(io, [&d, slot]() -> boost::asio::awaitable<void> {
            *slot = co_await d->capture(0, capture::CaptureRequest{});
        }, boost::asio::detached);
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             !slot->has_value() && std::chrono::steady_clock::now() < deadline;) {
            io.restart();
            io.run_for(10ms);
        }
        // If no answer came in time, value() on the empty slot throws, and the test fails instead
        // of comparing a made-up text.
        return slot->value() ? std::string("frame") : slot->value().error().message();
    };
    // The thread ends at once: a job handed to it goes unanswered, and once it has gone the
    // next request finds its channel closed and clears the entry.
    std::string first = frame();
    // Both texts are right, depending on whether the request was handed over before the thread
    // closed its channel.
    EXPECT_TRUE(first == "Capture worker stopped" || first == "Capture worker unavailable") << first;
    while (first != "Capture worker unavailable") first = frame();
    desktops->nameless = false;
    // The capture backend's own error proves the restart: a new thread must have found its
    // desktop's name and gone on to open capture.
    EXPECT_EQ(frame(), "No capture in these tests");
}

}  // namespace
}  // namespace velmora::desktop
