/*
 * Checks the engine's small core types: nested errors and the exit text made from them, a lock
 * around a value that turns poisoned, a byte buffer for secrets, and clock time as unsigned
 * seconds. Each test builds its own objects, so no state passes from one to the next and their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/core/error.hpp"
#include "engine/core/exit_report.hpp"
#include "engine/core/guarded.hpp"
#include "engine/core/secret.hpp"
#include "engine/session/clock.hpp"

namespace velmora {
namespace {

TEST(Error, ChainAndExitReport) {
    const Error single("Could not start", Error("pipe closed"));
    EXPECT_EQ(single.chain(), "Could not start: pipe closed");
    EXPECT_EQ(exit_report(single), "Error: Could not start\n\nCaused by:\n    pipe closed\n");
    EXPECT_EQ(exit_report(Error("Use the installer")), "Error: Use the installer\n");

    // A single cause is printed bare, but two causes are numbered from 0. The second line of
    // "inner" is indented by seven spaces, which puts it under the text after "    1: ".
    const Error deep("outer", Error("middle", Error("inner\nsecond line")));
    EXPECT_EQ(exit_report(deep), "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n       second line\n");

    const Error platform = Error::platform("Could not open the key file", 13);
    EXPECT_EQ(platform.code(), 13);
    EXPECT_NE(platform.chain().find("code 13"), std::string::npos);
}

TEST(Guarded, PoisonedWhenAHolderFailsHalfWay) {
    Guarded<int> g(1);
    EXPECT_EQ(g.with([](int& v) { return ++v; }), 2);
    try {
        // The lock is declared inside the try block so that its destructor runs while the
        // exception unwinds, which is what poisons the guard.
        auto lock = g.lock();
        *lock = 3;
        throw std::runtime_error("failed half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(g.poisoned());
    EXPECT_FALSE(g.with([](int& v) { return v; }).has_value());
    EXPECT_FALSE(g.lock_sound().has_value());
    // The lock itself never blocks after the failure.
    auto lock = g.lock();
    EXPECT_TRUE(lock.poisoned());
    EXPECT_EQ(*lock, 3);
}

TEST(Guarded, UnwindingThroughAnotherLockDoesNotPoison) {
    Guarded<int> g(0);
    try {
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
        // Taken and released while an exception is being handled, not while one unwinds through it.
        auto lock = g.lock();
        *lock = 1;
    }
    EXPECT_FALSE(g.poisoned());
}

TEST(Secret, WipesAndComparesInConstantTime) {
    SecretBytes a(std::string_view("hunter2"));
    SecretBytes b(std::string_view("hunter2"));
    SecretBytes c(std::string_view("hunter3"));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abcd")));
    a.wipe();
    EXPECT_TRUE(a.empty());
}

TEST(Session, UnixNowIsZeroBefore1970) {
    ManualClock clock;
    clock.set_unix_seconds(1'800'000'000);
    EXPECT_EQ(session::unix_now(clock), 1'800'000'000u);
    // A plain cast of -5 to an unsigned type would wrap to a huge time, so a negative reading has
    // to come out as 0.
    clock.set_unix_seconds(-5);
    EXPECT_EQ(session::unix_now(clock), 0u);
}

}  // namespace
}  // namespace velmora
