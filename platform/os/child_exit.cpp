#include "platform/os/child_exit.hpp"

namespace velmora::os {

void wait_child_exit(process::Process child, async::Sender<std::int32_t> exit_code) {
    auto code = child.wait();
    (void)exit_code.try_send(code ? static_cast<std::int32_t>(*code) : 1);
}

}  // namespace velmora::os
