#pragma once
// One program's runtime in a benchmark: an io_context on a thread of its own,
// as each end of a session runs.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

namespace velmora::bench {

class Loop {
public:
    Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~Loop() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    template <class T>
    std::future<T> spawn(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
    }
    // Runs `op` on the loop's thread and waits for its result.
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return spawn(std::move(op)).get();
    }

private:
    boost::asio::io_context io_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace velmora::bench
