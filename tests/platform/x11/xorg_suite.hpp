#pragma once
// A test suite that shares one Xorg with the dummy video driver, and runs xrandr on it;
// `XorgSuiteOf` puts the same on another fixture.

#include <gtest/gtest.h>

#include "tests/platform/support/daemons.hpp"

namespace velmora::platform::x11 {

template <class Fixture = ::testing::Test>
class XorgSuiteOf : public Fixture {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        auto server = testing::start_xorg_dummy(dir_->path(), display_);
        ASSERT_TRUE(server) << server.error().chain();
        server_ = new testing::Daemon(std::move(*server));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    // xrandr's exit status with these arguments on the suite's server.
    static int xrandr(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/xrandr"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run_program(argv, {"DISPLAY=" + display_, "PATH=/usr/bin:/bin"}).value_or(-1);
    }
    static inline testing::TempDir* dir_ = nullptr;
    static inline testing::Daemon* server_ = nullptr;
    static inline std::string display_;
};

using XorgSuite = XorgSuiteOf<>;

}  // namespace velmora::platform::x11
