#include "platform/os/sessions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/support/daemons.hpp"

namespace velmora::os {
namespace {

std::string record_file(std::string_view fields) {
    return "# This is private data. Do not parse.\nUSER=nobody\nMONOTONIC=1\n" + std::string(fields);
}

// sd-login's own records, read in a private mount namespace so that the
// machine's own sessions stay out of it.
TEST(LogindSessionProvider, ReadsSdLoginsRecords) {
    testing::TempDir dir;
    const auto view = dir / "view";
    testing::write_text_file(view / "sessions" / "3",
                             record_file("UID=65534\nREALTIME=1700000000000123\nSTATE=active\nACTIVE=1\nCLASS=user\n"
                                         "TYPE=x11\nSEAT=seat0\nDISPLAY=:5\nREMOTE=0\n"));
    testing::write_text_file(view / "sessions" / "c1",
                             record_file("UID=101\nREALTIME=7\nSTATE=online\nACTIVE=0\nCLASS=greeter\nTYPE=x11\n"
                                         "SEAT=seat0\nREMOTE=0\n"));
    testing::write_text_file(view / "sessions" / "c5",
                             record_file("UID=0\nREALTIME=7\nSTATE=active\nACTIVE=1\nCLASS=background\nTYPE=unspecified\n"));
    testing::write_text_file(view / "sessions" / "9",
                             record_file("UID=65534\nREALTIME=7\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=tty\nREMOTE=1\n"));
    testing::write_text_file(view / "seats" / "seat0", "IS_SEAT0=1\nACTIVE=3\nACTIVE_UID=65534\n");
    const auto numbers = dir / "numbers" / "session-numbers";
    const testing::PrivateMounts mounts{
        .binds = {{(view / "sessions").string(), "/run/systemd/sessions"}, {(view / "seats").string(), "/run/systemd/seats"}},
        .hidden = {}};
    auto list = [&] {
        return testing::run_with_private_mounts(mounts, [&]() -> std::string {
            auto sessions = LogindSessionProvider(numbers).sessions();
            if (!sessions) return "error " + sessions.error().chain();
            std::string out;
            for (const SessionRecord& r : *sessions)
                out += std::to_string(r.id) + " " + r.name + " uid " + std::to_string(r.uid) +
                       (r.greeter ? " greeter" : " user") + (r.active ? " active" : " inactive") +
                       (r.console ? " console" : "") + " display " + r.display + " created " +
                       std::to_string(r.created_us) + "\n";
            return out;
        });
    };
    auto first = list();
    ASSERT_TRUE(first) << first.error().chain();
    // The text console over the network and the background session show no desktop.
    EXPECT_EQ(*first,
              "3 3 uid 65534 user active console display :5 created 1700000000000123\n"
              "65536 c1 uid 101 greeter inactive display  created 7\n");
    // The number of "c1" lasts.
    auto again = list();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
}

}  // namespace
}  // namespace velmora::os
