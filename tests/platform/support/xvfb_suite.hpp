#pragma once
// Test suites that share one Xvfb: `XvfbSuite` with the default 640 x 480
// screen, `XvfbSuiteOf<Screen>` with the screen and options `Screen` names, or
// the X server its static `start(dir, display)` starts instead.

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
        auto x = start_server();
        if (!x) {
            start_error_ = x.error().chain();
            return;
        }
        server_ = new testing::Daemon(std::move(*x));
    }
    static Result<testing::Daemon> start_server() {
        if constexpr (requires { Screen::start(dir_->path(), display_); }) {
            return Screen::start(dir_->path(), display_);
        } else {
            return testing::start_xvfb(dir_->path(), display_, Screen::options(), Screen::screen());
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    void SetUp() override { ASSERT_TRUE(server_) << "the X server did not start: " << start_error_; }

    static inline testing::TempDir* dir_ = nullptr;
    static inline testing::Daemon* server_ = nullptr;
    static inline std::string display_;
    static inline std::string start_error_;
};

using XvfbSuite = XvfbSuiteOf<DefaultXvfbScreen>;

}  // namespace velmora::platform
