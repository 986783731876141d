#pragma once
// A test suite that shares one Xvfb with the default 640 x 480 screen.

#include <gtest/gtest.h>

#include "tests/platform/support/daemons.hpp"

namespace velmora::platform {

class XvfbSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        auto x = testing::start_xvfb(dir_->path(), display_);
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

}  // namespace velmora::platform
