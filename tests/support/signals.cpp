// A write to a peer that has gone (an X server or a relay a test has stopped) fails with EPIPE in
// the test programs as in the real ones, instead of ending the test process.

#include <csignal>

namespace {
const bool broken_pipes_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}  // namespace
