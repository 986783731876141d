#pragma once
// The program's one asynchronous runtime: an io_context run on a thread of its
// own for the life of the program. Every session task and every command that
// waits runs on it as a coroutine; blocking work goes elsewhere.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>

namespace velmora::desktop::runtime {

class RuntimeThread {
public:
    RuntimeThread();
    ~RuntimeThread() { stop(); }
    // Stops the runtime and waits for its thread: what still waits on it is dropped, unfinished,
    // when the runtime goes.
    void stop();
    RuntimeThread(const RuntimeThread&) = delete;
    RuntimeThread& operator=(const RuntimeThread&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
};

}  // namespace velmora::desktop::runtime
