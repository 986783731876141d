#include "host/worker/pipe_name.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/core/hex.hpp"

namespace velmora::worker {
namespace {

TEST(PipeNameSuffix, TwoLowerCaseDigitsPerByteInOrder) {
    EXPECT_EQ(pipe_name_suffix({}), "");
    const std::array<std::uint8_t, 3> bytes{0x00, 0x0f, 0xa0};
    EXPECT_EQ(pipe_name_suffix(bytes), "000fa0");
    const std::array<std::uint8_t, 2> high{0xff, 0xab};
    EXPECT_EQ(pipe_name_suffix(high), "ffab");
}

TEST(PipeNameSuffix, AKeyGivesSixtyFourLowerCaseDigits) {
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xf1 - i * 7);
    const std::string suffix = pipe_name_suffix(key);
    EXPECT_EQ(suffix.size(), 64u);
    EXPECT_TRUE(hex::is_lower_hex(suffix, 64)) << suffix;
    EXPECT_EQ(hex::decode(suffix), key);
}

TEST(WorkerPipeName, Rule) {
    const std::string hex(64, 'a');
    struct Case {
        std::string name;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"VelmoraWorker-" + hex, true},   {"VelmoraWorker-", true},        {"VelmoraWorker", false},
        {"VelmoraWorker-a_b", false},     {"VelmoraWorker-a/b", false},    {"VelmoraWorker-a\\b", false},
        {"OlvenarWorker-" + hex, false},  {"velmoraworker-" + hex, false},
    };
    for (const Case& c : cases) {
        auto r = check_pipe_base_name(c.name);
        EXPECT_EQ(r.has_value(), c.accepted) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().message(), "Invalid pipe name");
        }
    }
}

}  // namespace
}  // namespace velmora::worker
