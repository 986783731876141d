// The session's display-mode and resolution requests on the real desktop side
// and a real X server (Xorg with the dummy driver): the screen changes, is
// recorded before it does, and comes back to its own mode.

#include <gtest/gtest.h>

#include "engine/desktop/desktop.hpp"
#include "engine/session/host/request_fixture.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/x11/desktop_platform.hpp"
#include "platform/x11/display_settings.hpp"
#include "tests/platform/x11/xorg_suite.hpp"

namespace velmora::platform::x11 {
namespace {

using session::Command;
using session::host::test::Audited;

class SessionResolutionOnXorg : public XorgSuiteOf<session::host::test::HostRequests> {
protected:
    void SetUp() override {
        const auto file = dir_->path() / "input-desktop";
        ASSERT_TRUE(FileDesktopSwitch::write(file, {"Default", display_}));
        auto desktops = std::make_shared<FileDesktopSwitch>(file, desktop::InputDesktop{"Default", display_});
        auto started = desktop::start(session::kAllPermissions, 0, {}, desktop_platform(desktops, {}));
        ASSERT_TRUE(started) << started.error().chain();
        build(session::kAllPermissions, std::shared_ptr<desktop::Desktop>(std::move(*started)));
    }
    std::uint32_t screen_width() {
        auto displays = RandrDisplays::open(display_);
        EXPECT_TRUE(displays);
        return displays ? (*displays)->monitors().value().at(0).width : 0;
    }
    // The members of the one reply, as JSON texts.
    json::Value reply() {
        auto texts = viewer_texts();
        EXPECT_EQ(texts.size(), 1u);
        return texts.empty() ? json::Value() : json::read<json::Value>(texts[0]).value();
    }
};

std::string text(const json::Value& reply, std::string_view key) {
    const json::Value* v = reply.find(key);
    return v != nullptr ? json::to_text(*v) : "(none)";
}

TEST_F(SessionResolutionOnXorg, AChangeIsRecordedMadeAndUndone) {
    ASSERT_TRUE(dispatch(Command{Command::DisplayModes{0}}, primary(session::kAllPermissions)));
    json::Value modes = reply();
    EXPECT_EQ(text(modes, "type"), R"("displayModes")");
    EXPECT_EQ(text(modes, "current"), R"({"height":1080,"width":1920})");
    EXPECT_EQ(text(modes, "changed"), "false");
    EXPECT_NE(text(modes, "modes").find(R"({"height":720,"width":1280})"), std::string::npos);

    ASSERT_TRUE(dispatch(Command{Command::Resolution{0, 1280, 720}}, primary(session::kAllPermissions)));
    json::Value changed = reply();
    EXPECT_EQ(text(changed, "type"), R"("resolutionResult")");
    EXPECT_EQ(text(changed, "current"), R"({"height":720,"width":1280})");
    EXPECT_EQ(text(changed, "changed"), "true");
    EXPECT_EQ(screen_width(), 1280u);

    // What it shows already, and a size it does not offer, change nothing.
    ASSERT_TRUE(dispatch(Command{Command::Resolution{0, 1280, 720}}, primary(session::kAllPermissions)));
    EXPECT_EQ(text(reply(), "current"), R"({"height":720,"width":1280})");
    ASSERT_TRUE(dispatch(Command{Command::Resolution{0, 1000, 700}}, primary(session::kAllPermissions)));
    EXPECT_EQ(text(reply(), "error"), "\"That screen cannot show 1000\u00D7700\"");

    ASSERT_TRUE(dispatch(Command{Command::Resolution{0, 0, 0}}, primary(session::kAllPermissions)));
    EXPECT_EQ(text(reply(), "changed"), "false");
    EXPECT_EQ(screen_width(), 1920u);

    EXPECT_EQ(audited, (std::vector<Audited>{
                           {"session.resolution",
                            "Screen 1 set to 1280\u00D7720 for this session (it was 1920\u00D71080); Windows' own "
                            "setting is unchanged and comes back when the session ends"},
                           {"session.resolution", "Screen 1 back to its own resolution, 1920\u00D71080"},
                       }));
}

}  // namespace
}  // namespace velmora::platform::x11
