#pragma once
// A message-box broker for the daemon's prompt tests: each question waits on
// the blocking pool until the test answers it (or answers at once with a
// scripted default), and the broker records what it was asked.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/os/session_messages.hpp"

namespace velmora::test {

class GatedBroker final : public os::PromptBroker {
public:
    struct Asked {
        std::uint32_t session;
        std::string title;
        std::string text;
        std::uint32_t style;
        std::uint32_t timeout;
        std::thread::id thread;  // the thread that showed the box
    };

    // Without a gate every question is answered at once with this.
    std::optional<Result<int>> always;

    Result<int> send_message(std::uint32_t session_id, std::string_view title, std::string_view text,
                             std::uint32_t style, std::uint32_t timeout_seconds, bool) override {
        std::unique_lock lock(mutex_);
        asked_.push_back(
            {session_id, std::string(title), std::string(text), style, timeout_seconds, std::this_thread::get_id()});
        changed_.notify_all();
        if (always) return *always;
        changed_.wait(lock, [&] { return !answers_.empty(); });
        Result<int> r = answers_.front();
        answers_.pop_front();
        ++answered_;
        changed_.notify_all();
        return r;
    }
    // Answers the oldest open question.
    void answer(Result<int> r) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(r));
        changed_.notify_all();
    }
    void wait_asked(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return asked_.size() >= n; });
    }
    void wait_answered(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answered_ >= n; });
    }
    std::vector<Asked> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Result<int>> answers_;
    std::vector<Asked> asked_;
    std::size_t answered_ = 0;
};

}  // namespace velmora::test
