#pragma once
// Test suites that share one Xvfb: `XvfbSuite` with the default 640 x 480
// screen, `XvfbSuiteOf<Screen>` with the screen and options `Screen` names.

#include <gtest/gtest.h>

#include "tests/platform/support/daemons.hpp"

namespace velmora::platform {

struct DefaultXvfbScreen {
    static std::vector<std::string> options() { return {}; }
    static std::string screen() { return "640x480x24"; }
};

template <class Screen>
class XvfbSuiteOf : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        auto x = testing::start_xvfb(dir_->path(), display_, Screen::options(), Screen::screen());
        ASSERT_TRUE(x) << x.error().chain();
        server_ = new testing::Daemon(std::move(*x));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    void SetUp() override { ASSERT_TRUE(server_) << "Xvfb did not start"; }

    static inline testing::TempDir* dir_ = nullptr;
    static inline testing::Daemon* server_ = nullptr;
    static inline std::string display_;
};

using XvfbSuite = XvfbSuiteOf<DefaultXvfbScreen>;

}  // namespace velmora::platform
