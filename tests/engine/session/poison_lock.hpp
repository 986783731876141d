#pragma once
// Marks a guarded value poisoned the way a failing holder does: by leaving its
// lock while an exception unwinds.

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/core/guarded.hpp"

namespace velmora::testing_support {

template <class T>
void poison(Guarded<T>& guarded) {
    try {
        auto held = guarded.lock();
        throw std::runtime_error("the holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(guarded.poisoned());
}

}  // namespace velmora::testing_support
