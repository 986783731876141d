#pragma once
// The most heap memory held at once while a fuzz input is handled, through
// the sanitizer allocator's hooks (the fuzz targets always run under it).

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdlib>

namespace velmora::fuzzing {

inline std::size_t g_held = 0;
inline std::size_t g_peak = 0;
inline bool g_counting = false;

inline void on_malloc(const volatile void* p, std::size_t size) {
    if (!g_counting || p == nullptr) return;
    g_held += size;
    if (g_held > g_peak) g_peak = g_held;
}

inline void on_free(const volatile void* p) {
    if (!g_counting || p == nullptr) return;
    const std::size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
    g_held = size > g_held ? 0 : g_held - size;
}

// Counts what the calls between its making and `peak()` hold beyond what was held before.
class HeldMemory {
public:
    HeldMemory() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
        (void)installed;
        g_held = 0;
        g_peak = 0;
        g_counting = true;
    }
    ~HeldMemory() { g_counting = false; }
    std::size_t peak() const { return g_peak; }
};

// Aborts when more than `factor` times the input (and a fixed allowance) was held at once.
inline void check_held(const HeldMemory& held, std::size_t input, std::size_t factor, std::size_t allowance = 1 << 16) {
    if (held.peak() > input * factor + allowance) std::abort();
}

}  // namespace velmora::fuzzing
