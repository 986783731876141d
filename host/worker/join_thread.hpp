#pragma once
// A thread of the worker process with its own result, and the blocking job
// that waits for it without a time limit, so that the runtime thread never
// does.

#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include "engine/core/blocking.hpp"

namespace velmora::worker {

template <class R>
struct WorkerThread {
    std::jthread thread;  // joined when dropped unjoined
    std::future<R> result;
};

// Runs `body` on a thread of its own; what escapes it becomes the thread's result as an error.
template <class F>
WorkerThread<std::invoke_result_t<F&>> start_worker_thread(F body) {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(body));
    auto result = task.get_future();
    return {std::jthread(std::move(task)), std::move(result)};
}

// Waits for the thread to end, then takes its result; an exception it ended with is a join failure.
template <class R>
async::JoinHandle<R> join_thread(const async::BlockingPool& pool, WorkerThread<R> worker) {
    return async::spawn_blocking(pool, [worker = std::move(worker)]() mutable {
        worker.thread.join();
        return worker.result.get();
    });
}

}  // namespace velmora::worker
