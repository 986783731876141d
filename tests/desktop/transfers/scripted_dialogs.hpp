#pragma once
// Dialogs the test answers: each request is kept, and the next scripted answer (by default the
// user cancels) is given at once.

#include <deque>
#include <mutex>
#include <vector>

#include "platform/dialogs/file_dialogs.hpp"

namespace velmora::desktop::test {

class ScriptedDialogs final : public platform::dialogs::FileDialogs {
public:
    void show(platform::dialogs::DialogRequest request, platform::dialogs::DialogDone done) override {
        std::optional<std::string> answer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        done(std::move(answer));
    }
    void answer_next(std::optional<std::string> chosen) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(chosen));
    }
    std::vector<platform::dialogs::DialogRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<platform::dialogs::DialogRequest> requests_;
    std::deque<std::optional<std::string>> answers_;
};

}  // namespace velmora::desktop::test
