#include "desktop/runtime/runtime_thread.hpp"

#include <pthread.h>

namespace velmora::desktop::runtime {

RuntimeThread::RuntimeThread() : work_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
    ::pthread_setname_np(thread_.native_handle(), "velmora-runtime");
}

void RuntimeThread::stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
}

}  // namespace velmora::desktop::runtime
