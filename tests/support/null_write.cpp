#include "support/null_write.hpp"

namespace velmora::test {
namespace {

volatile int* volatile g_nowhere = nullptr;

}  // namespace

// Out of line, so that the compiler can neither see through nor drop the write.
__attribute__((noinline, no_sanitize("undefined"))) void write_through_null() { *g_nowhere = 1; }

}  // namespace velmora::test
