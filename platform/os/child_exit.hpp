#pragma once
// Waiting for a started child on a thread of its own and handing its exit
// code to whoever waits for it, on a thread or a coroutine.

#include <cstdint>

#include "engine/core/channel.hpp"
#include "engine/process/child.hpp"

namespace velmora::os {

// Thread body: waits for `child` without a time limit and sends its exit code
// as Windows reports it (a signal's end is 0x80000000 plus the signal, read as
// a signed number), or 1 when the wait fails. The child is reaped and
// released; the sender goes with it, so a receiver that finds no code knows
// none will come.
void wait_child_exit(process::Process child, async::Sender<std::int32_t> exit_code);

}  // namespace velmora::os
