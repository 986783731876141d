#pragma once
// Waiting for a started child on a thread of its own and handing its exit
// code to whoever waits for it, on a thread or a coroutine.

#include <cstdint>
#include <utility>

#include "engine/core/channel.hpp"
#include "engine/core/fd.hpp"
#include "engine/process/child.hpp"

namespace velmora::os {

// A started child with this side's ends of the pipes to its standard streams, when it has them.
struct ChildHandles {
    // Implicit: a child without pipes is handed over as its process alone.
    ChildHandles(process::Process started) : process(std::move(started)) {}  // NOLINT(google-explicit-constructor)
    process::Process process;
    Fd standard_input;  // the write end of the child's input
    Fd standard_output;
    Fd standard_error;
};

// Thread body: closes the child's input so that it sees the end of it, waits for
// it without a time limit and sends its exit code as Windows reports it (a
// signal's end is 0x80000000 plus the signal, read as a signed number), or 1
// when the wait fails. The child is reaped and released with its other pipes;
// the sender goes with it, so a receiver that finds no code knows none will come.
void wait_child_exit(ChildHandles child, async::Sender<std::int32_t> exit_code);

}  // namespace velmora::os
