#pragma once
// A real write through a null pointer, for the tests of what a crash leaves behind (its signal,
// its report). Not checked by the undefined-behaviour sanitizer, which would end the process with
// its own abort before the signal.

namespace velmora::test {

void write_through_null();

}  // namespace velmora::test
