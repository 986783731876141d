// A check that the freed-memory watch sees what it should and nothing else.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "engine/core/secret.hpp"
#include "support/freed_memory.hpp"

namespace velmora::testing {
namespace {

constexpr std::string_view kSecret = "freed-memory-watch-secret-0123456789";

// Keeps the compiler from leaving out an allocation whose contents nobody reads.
void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

TEST(FreedMemoryWatch, SeesASecretLeftInMemoryThisThreadGaveBack) {
    FreedMemoryWatch watch(kSecret);
    {
        auto* plain = new std::string(kSecret);
        keep(plain->data());
        delete plain;
    }
    EXPECT_EQ(watch.leaks(), 1u);
    {
        auto array = std::make_unique<char[]>(kSecret.size() + 10);
        std::memcpy(array.get() + 5, kSecret.data(), kSecret.size());
        keep(array.get());
    }
    EXPECT_EQ(watch.leaks(), 2u);
    {
        // Wiped before it is given back.
        auto* wiped = new SecretBytes(kSecret);
        keep(wiped->data());
        delete wiped;
    }
    EXPECT_EQ(watch.leaks(), 2u);
    {
        FreedMemoryWatch inner(kSecret);
        auto* plain = new std::string(kSecret);
        keep(plain->data());
        delete plain;
        EXPECT_EQ(inner.leaks(), 1u);
    }
    EXPECT_EQ(watch.leaks(), 3u);
    // Another thread's memory is not looked at.
    std::thread([] {
        auto* plain = new std::string(kSecret);
        keep(plain->data());
        delete plain;
    }).join();
    EXPECT_EQ(watch.leaks(), 3u);
    EXPECT_GT(watch.freed(), 3u);
}


// The buffer keeps no copy of its secret anywhere in its allocation: not past a shrink, not in
// the block it grew out of, not after a move-assignment over it.
TEST(SecretBytesWipe, TheWholeCapacityIsZeroedBeforeItIsGivenBack) {
    FreedMemoryWatch watch(kSecret);
    {
        SecretBytes shrunk(kSecret);
        shrunk.resize(3);  // the rest of the secret lies past the size, within the capacity
    }
    {
        SecretBytes grown(kSecret);
        const SecretBytes more(kSecret);
        for (int i = 0; i < 8; ++i) grown.append(more.span());  // a growth gives back the old block
    }
    {
        SecretBytes target(kSecret);
        target = SecretBytes(std::string_view("other"));
    }
    {
        SecretBytes wiped(kSecret);
        wiped.wipe();
        EXPECT_TRUE(wiped.empty());
    }
    EXPECT_EQ(watch.leaks(), 0u);
    EXPECT_GE(watch.freed(), 4u);
}

}  // namespace
}  // namespace velmora::testing
