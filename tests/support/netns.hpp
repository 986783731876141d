#pragma once
// The private network (support/private_network.hpp) for tests: without root
// the test is skipped.

#include <gtest/gtest.h>

#include "support/private_network.hpp"

#define VELMORA_IN_PRIVATE_NETWORK(body)                                                       \
    do {                                                                                       \
        if (!::velmora::testing::run_in_private_network(body))                                 \
            GTEST_SKIP() << "needs root to make a network namespace";                          \
    } while (0)
