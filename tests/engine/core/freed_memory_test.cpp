// The engine tests program's global operator new and delete, which let a
// FreedMemoryWatch look into every block its thread gives back, and a check
// that the watch sees what it should and nothing else.

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "engine/core/secret.hpp"
#include "support/freed_memory.hpp"

namespace velmora::testing {
namespace {

constinit thread_local FreedMemoryWatch* current_watch = nullptr;

void* allocate(std::size_t size) {
    if (size == 0) size = 1;
    for (;;) {
        if (void* block = std::malloc(size)) return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* allocate_or_null(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

// `size` 0: unknown, as for an unsized delete.
void give_back(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    if (current_watch != nullptr) FreedMemoryWatch::inspect(block, size != 0 ? size : malloc_usable_size(block));
    std::free(block);
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::string_view secret) noexcept : secret_(secret), outer_(current_watch) {
    current_watch = this;
}

FreedMemoryWatch::~FreedMemoryWatch() { current_watch = outer_; }

void FreedMemoryWatch::inspect(const void* block, std::size_t size) noexcept {
    for (FreedMemoryWatch* w = current_watch; w != nullptr; w = w->outer_) {
        ++w->freed_;
        if (!w->secret_.empty() && ::memmem(block, size, w->secret_.data(), w->secret_.size()) != nullptr)
            ++w->leaks_;
    }
}

}  // namespace velmora::testing

// On malloc and free, so that a sanitizer that watches both sees matching pairs.
void* operator new(std::size_t size) { return velmora::testing::allocate(size); }
void* operator new[](std::size_t size) { return velmora::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return velmora::testing::allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return velmora::testing::allocate_or_null(size);
}
void operator delete(void* block) noexcept { velmora::testing::give_back(block, 0); }
void operator delete[](void* block) noexcept { velmora::testing::give_back(block, 0); }
void operator delete(void* block, std::size_t size) noexcept { velmora::testing::give_back(block, size); }
void operator delete[](void* block, std::size_t size) noexcept { velmora::testing::give_back(block, size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { velmora::testing::give_back(block, 0); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { velmora::testing::give_back(block, 0); }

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

}  // namespace
}  // namespace velmora::testing
