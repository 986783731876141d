#include <gtest/gtest.h>

#include "engine/desktop/screen.hpp"
#include "engine/json/json.hpp"

namespace velmora::desktop {
namespace {

TEST(Screen, JsonRecord) {
    const Screen left{"Screen 2", -1920, -120, 1920, 1080};
    EXPECT_EQ(json::to_text(left), R"({"name":"Screen 2","x":-1920,"y":-120,"width":1920,"height":1080})");
    EXPECT_EQ(json::read<Screen>(json::to_text(left)), left);
    EXPECT_EQ(json::read<Screen>(R"(["Screen 1",0,0,800,600])"), (Screen{"Screen 1", 0, 0, 800, 600}));
    auto missing = json::read<Screen>(R"({"name":"Screen 1","x":0,"y":0,"width":800})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `height` at line 1 column 43");
}

}  // namespace
}  // namespace velmora::desktop
