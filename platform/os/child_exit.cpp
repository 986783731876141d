#include "platform/os/child_exit.hpp"

namespace velmora::os {

void wait_child_exit(ChildHandles child, async::Sender<std::int32_t> exit_code) {
    child.standard_input = Fd();
    auto code = child.process.wait();
    (void)exit_code.try_send(code ? static_cast<std::int32_t>(*code) : 1);
}

}  // namespace velmora::os
