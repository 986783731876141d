#pragma once
// Looks for a secret in the memory a thread gives back. The engine and desktop
// tests programs replace the global operator new and delete
// (freed_memory/watch.cpp, in those programs only); they behave as the standard
// ones, on malloc and free, until a watch is made, and then only on the watching
// thread. Blocks that C libraries free themselves are not seen.

#include <cstddef>
#include <string_view>

namespace velmora::testing {

class FreedMemoryWatch {
public:
    // `secret` must outlive the watch. Watches nest.
    explicit FreedMemoryWatch(std::string_view secret) noexcept;
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
    ~FreedMemoryWatch();

    // Blocks freed on this thread since the watch began that still held the secret.
    std::size_t leaks() const noexcept { return leaks_; }
    // Blocks freed on this thread since the watch began.
    std::size_t freed() const noexcept { return freed_; }

    // Called for every block given back while a watch is on.
    static void inspect(const void* block, std::size_t size) noexcept;

private:
    std::string_view secret_;
    std::size_t leaks_ = 0;
    std::size_t freed_ = 0;
    FreedMemoryWatch* outer_;
};

}  // namespace velmora::testing
