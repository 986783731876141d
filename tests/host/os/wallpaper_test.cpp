#include "host/os/wallpaper.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/clipboard/formats.hpp"
#include "engine/paths/paths.hpp"
#include "platform/registry/values.hpp"
#include "platform/x11/connection.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
#include "tests/support/process.hpp"

// Last: Xlib's macros would hide names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace velmora::os {
namespace {

using State = FileWallpaperService::State;

// A user's HKCU and volatile keys in a temporary folder, and a file-backed
// wallpaper service that counts how often it was made.
class Wallpaper : public ::testing::Test {
protected:
    Wallpaper() : roots_(dir_.path()) {
        const char* previous = std::getenv("XDG_RUNTIME_DIR");
        if (previous != nullptr) previous_runtime_ = previous;
        std::filesystem::create_directories(runtime());
        ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
        system.record_store = &volatile_store_;
        system.user_store = &user_store_;
        system.service = [this]() -> Result<std::unique_ptr<WallpaperService>> {
            if (!service_available) return fail("No desktop wallpaper service in this session");
            return std::unique_ptr<WallpaperService>(new FileWallpaperService(dir_ / "wallpaper", display));
        };
    }
    ~Wallpaper() override {
        if (previous_runtime_)
            ::setenv("XDG_RUNTIME_DIR", previous_runtime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::filesystem::path runtime() const { return dir_.path() / "runtime"; }
    void desktop(State s) { ASSERT_TRUE(FileWallpaperService::write_state(dir_ / "wallpaper", s)); }
    State shown() {
        FileWallpaperService service(dir_ / "wallpaper", "");
        State s;
        s.slideshow = *service.slideshow();
        const auto monitors = service.monitors();
        for (const std::string& m : *monitors) s.monitors.emplace_back(m, *service.wallpaper(m));
        return s;
    }
    void put_record(std::string_view key, const std::string& text) {
        registry::Key k;
        std::uint32_t disposition = 0;
        ASSERT_EQ(volatile_store_.create_key(registry::Store::predefined(registry::Predefined::current_user), key,
                                             registry::kSetValue, k, disposition),
                  registry::kSuccess);
        ASSERT_EQ(volatile_store_.set_value(k, kSavedValue, registry::kRegSz,
                                            registry::reg_sz_bytes(clipboard::to_utf16(text))),
                  registry::kSuccess);
    }
    bool key_exists(const registry::Store& store, std::string_view key) {
        registry::Key k;
        return store.open_key(registry::Store::predefined(registry::Predefined::current_user), key,
                              registry::kQueryValue, k) == registry::kSuccess;
    }
    std::optional<SavedWallpapers> record() {
        auto r = read_saved_wallpapers(system);
        EXPECT_TRUE(r) << r.error().chain();
        return r ? *r : std::nullopt;
    }

    test::TempDir dir_;
    paths::ScopedRoots roots_;
    std::optional<std::string> previous_runtime_;
    registry::Store volatile_store_{registry::volatile_user_locations()};
    registry::Store user_store_;

public:
    bool service_available = true;
    std::string display;
    WallpaperSystem system;
};

const State two_monitors{false, {{"\\\\?\\DISPLAY#A", "/pictures/lake.ppm"}, {"\\\\?\\DISPLAY#B", "/pictures/hill.ppm"}}};

TEST_F(Wallpaper, NothingIsHiddenOrSavedInTheseCases) {
    struct Case {
        const char* what;
        State desktop;
    };
    const std::vector<Case> cases = {
        {"a slideshow", State{true, {{"A", "/pictures/show.xml"}}}},
        {"no pictures", State{false, {{"A", ""}, {"B", ""}}}},
        {"no monitors", State{false, {}}},
        {"Spotlight folder in any case", State{false, {{"A", "/pictures/lake.ppm"},
                                                      {"B", "C:\\Users\\p\\AppData\\Local\\Packages\\x\\LocalState\\IrIsSeRvIcE\\1.jpg"}}}},
        {"a file named for Spotlight", State{false, {{"A", "/pictures/My-SpotLight-pick.jpg"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        desktop(c.desktop);
        auto hidden = hide_wallpaper_for_session(system);
        ASSERT_TRUE(hidden) << hidden.error().chain();
        EXPECT_FALSE(*hidden);
        EXPECT_FALSE(record());
        EXPECT_EQ(shown().monitors, c.desktop.monitors);
    }
    // Without the folder's backslashes IrisService is an ordinary name.
    const std::vector<WallpaperEntry> folder_without_slashes{{"A", "/pictures/irisservice/1.jpg"}};
    const std::vector<WallpaperEntry> monitor_named{{"spotlight", ""}};
    EXPECT_FALSE(is_spotlight_wallpaper(folder_without_slashes));
    EXPECT_FALSE(is_spotlight_wallpaper(monitor_named));
}

TEST_F(Wallpaper, TwoMonitorsAreSavedInOrderAndComeBackOnTheirOwn) {
    desktop(two_monitors);
    auto hidden = hide_wallpaper_for_session(system);
    ASSERT_TRUE(hidden) << hidden.error().chain();
    ASSERT_TRUE(*hidden);
    auto saved = record();
    ASSERT_TRUE(saved);
    const std::vector<WallpaperEntry> in_order{{"\\\\?\\DISPLAY#A", "/pictures/lake.ppm"},
                                               {"\\\\?\\DISPLAY#B", "/pictures/hill.ppm"}};
    EXPECT_EQ(saved->monitors, in_order);
    const State plain{false, {{"\\\\?\\DISPLAY#A", ""}, {"\\\\?\\DISPLAY#B", ""}}};
    EXPECT_EQ(shown().monitors, plain.monitors);
    ASSERT_TRUE((*hidden)->release(system));
    EXPECT_EQ(shown().monitors, two_monitors.monitors);
    EXPECT_FALSE(record());
    EXPECT_FALSE(key_exists(volatile_store_, kWallpaperKey));
}

TEST_F(Wallpaper, RecordTextIsCompact) {
    EXPECT_EQ(saved_wallpapers_json(SavedWallpapers{{{"a\"b", "c\\d"}, {"e", ""}}}),
              "{\"monitors\":[[\"a\\\"b\",\"c\\\\d\"],[\"e\",\"\"]]}");
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"{\"monitors\":[]}", true},
        {"{\"monitors\":[[\"a\",\"b\"]],\"other\":1} \n", true},
        {"{\"monitors\":[[\"a\"]]}", false},
        {"{\"monitors\":[[\"a\",\"b\",\"c\"]]}", false},
        {"{\"monitors\":[],\"monitors\":[]}", false},
        {"{}", false},
        {"{\"monitors\":[{\"monitor\":\"a\",\"path\":\"b\"}]}", false},
        {"{\"monitors\":[]} x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_saved_wallpapers(c.text).has_value(), c.accepted) << c.text;
}

TEST_F(Wallpaper, FormerKeyOnlyIsRestoredAndItsKeysGo) {
    desktop(State{false, {{"A", ""}}});
    put_record(kFormerWallpaperKey, "{\"monitors\":[[\"A\",\"/pictures/old.ppm\"]]}");
    auto restored = restore_wallpaper_after_session(system);
    ASSERT_TRUE(restored) << restored.error().chain();
    EXPECT_TRUE(*restored);
    EXPECT_EQ(shown().monitors[0].second, "/pictures/old.ppm");
    EXPECT_FALSE(key_exists(volatile_store_, kFormerWallpaperKey));
    EXPECT_FALSE(key_exists(volatile_store_, kFormerProductKey));
}

TEST_F(Wallpaper, EveryPathEmptyHasNothingToRestoreAndKeepsTheRecord) {
    desktop(State{false, {{"A", ""}}});
    put_record(kWallpaperKey, "{\"monitors\":[[\"A\",\"\"],[\"B\",\"\"]]}");
    for (const bool available : {true, false}) {
        service_available = available;
        auto r = restore_wallpaper_after_session(system);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "No wallpaper to restore");
        EXPECT_TRUE(record());
    }
}

TEST_F(Wallpaper, ValueOverTheLimitCountsAsAbsent) {
    desktop(State{false, {{"A", ""}}});
    // 16385 UTF-16 units with the terminator: 32770 bytes.
    put_record(kWallpaperKey, std::string(16384, ' '));
    EXPECT_FALSE(record());
    // The former key is read instead.
    put_record(kFormerWallpaperKey, "{\"monitors\":[[\"A\",\"/pictures/old.ppm\"]]}");
    auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->monitors.size(), 1u);
}

TEST_F(Wallpaper, LeftoverIsRestoredFirstEvenWhenNothingIsHiddenNow) {
    desktop(State{true, {{"A", "/pictures/show.xml"}}});
    put_record(kWallpaperKey, "{\"monitors\":[[\"A\",\"/pictures/left.ppm\"]]}");
    auto hidden = hide_wallpaper_for_session(system);
    ASSERT_TRUE(hidden) << hidden.error().chain();
    EXPECT_FALSE(*hidden);
    EXPECT_EQ(shown().monitors[0].second, "/pictures/left.ppm");
    EXPECT_FALSE(record());
}

TEST_F(Wallpaper, RestoreWithNothingSavedAnswersFalse) {
    desktop(two_monitors);
    auto r = restore_wallpaper_after_session(system);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(shown().monitors, two_monitors.monitors);
}

TEST_F(Wallpaper, RecordGoesWithTheRuntimeFolder) {
    desktop(two_monitors);
    ASSERT_TRUE(save_wallpapers(system, SavedWallpapers{{{"A", "/p.ppm"}}}));
    EXPECT_TRUE(record());
    // Nothing of the record is in the lasting hive.
    EXPECT_FALSE(key_exists(user_store_, kWallpaperKey));
    std::filesystem::remove_all(runtime());
    EXPECT_FALSE(record());
}

TEST_F(Wallpaper, SessionWithoutTheServiceHidesNothingAndTheThreadEnds) {
    service_available = false;
    auto hidden = hide_wallpaper_for_session(system);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().message(), "No desktop wallpaper service in this session");
    std::promise<void> stop;
    std::thread worker(plain_wallpaper_thread, std::ref(system), stop.get_future());
    stop.set_value();
    worker.join();
}

TEST_F(Wallpaper, ThreadHidesUntilStoppedAndRestoresAfter) {
    desktop(two_monitors);
    std::optional<std::promise<void>> stop(std::in_place);
    std::thread worker(plain_wallpaper_thread, std::ref(system), stop->get_future());
    // The thread hides at once; the record shows it did.
    for (int i = 0; i < 500 && !record(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(record());
    stop.reset();  // the worker's end of the channel goes
    worker.join();
    EXPECT_EQ(shown().monitors, two_monitors.monitors);
    EXPECT_FALSE(record());
}

// The file-backed service paints the root window of an Xvfb, so a capture
// shows the picture, the plain desktop and the picture again.
class WallpaperOnXvfb : public platform::XvfbSuite {};

unsigned long root_pixel(const std::string& display) {
    auto c = platform::x11::Connection::open(display);
    if (!c) return 0xFFFFFFFF;
    Display* d = c->get();
    XImage* image = XGetImage(d, DefaultRootWindow(d), 10, 10, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0xFFFFFFFF;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

TEST_F(WallpaperOnXvfb, PictureGoesAndComesBack) {
    test::TempDir dir;
    paths::ScopedRoots roots(dir.path());
    const auto picture = dir / "lake.ppm";
    {
        std::ofstream out(picture, std::ios::binary);
        out << "P6 1 1 255\n" << '\x20' << '\x80' << '\xC0';
    }
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
    std::filesystem::create_directories(dir / "runtime");
    ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    registry::Store record_store(registry::volatile_user_locations());
    registry::Store user_store;
    WallpaperSystem system{&record_store, &user_store, [&]() -> Result<std::unique_ptr<WallpaperService>> {
                               return std::unique_ptr<WallpaperService>(
                                   new FileWallpaperService(dir / "wallpaper", display_));
                           }};
    FileWallpaperService service(dir / "wallpaper", display_);
    ASSERT_TRUE(FileWallpaperService::write_state(dir / "wallpaper", State{false, {{"screen", ""}}}));
    ASSERT_TRUE(service.set_wallpaper("screen", picture.string()));
    EXPECT_EQ(root_pixel(display_), 0x2080C0u);

    auto hidden = hide_wallpaper_for_session(system);
    ASSERT_TRUE(hidden) << hidden.error().chain();
    ASSERT_TRUE(*hidden);
    EXPECT_EQ(root_pixel(display_), 0u);
    ASSERT_TRUE((*hidden)->release(system));
    EXPECT_EQ(root_pixel(display_), 0x2080C0u);
    if (kept)
        ::setenv("XDG_RUNTIME_DIR", kept->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace velmora::os
