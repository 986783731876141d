// The global operator new and delete of the test programs that look for secrets in freed memory:
// they let a FreedMemoryWatch look into every block its thread gives back.

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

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

