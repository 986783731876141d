#pragma once
// A command process whose exit, output and refusals a test scripts, and what
// the run did to it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/commands/launch.hpp"

namespace velmora::test {

// What a scripted process does, and what the run did to it.
struct Script {
    // The code it exits with once `exit_after` has passed since its resume; none: it never exits.
    std::optional<std::int32_t> exit_code;
    std::chrono::milliseconds exit_after{0};
    std::function<bool()> exits_when;  // instead of the time, when set
    std::optional<commands::RunRefusal> refuse_resume;
    std::optional<std::string> failure;
    bool notify = true;
    bool output_ends = true;

    std::atomic<bool> resumed{false};
    std::atomic<bool> job_ended{false};
    std::chrono::steady_clock::time_point resumed_at{};
};

class ScriptedProcess final : public commands::RunProcess {
public:
    explicit ScriptedProcess(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    std::expected<void, commands::RunRefusal> resume() override {
        if (s_->refuse_resume) return std::unexpected(*s_->refuse_resume);
        s_->resumed_at = std::chrono::steady_clock::now();
        s_->resumed = true;
        return {};
    }
    std::optional<std::int32_t> exit_code() override {
        // Ended with its job, as a killed process ends.
        if (s_->job_ended) return 1;
        if (!s_->exit_code) return std::nullopt;
        const bool exited =
            s_->exits_when ? s_->exits_when() : std::chrono::steady_clock::now() - s_->resumed_at >= s_->exit_after;
        return exited ? s_->exit_code : std::nullopt;
    }
    bool output_ended() const override { return s_->output_ends || s_->job_ended; }
    void end_job() noexcept override { s_->job_ended = true; }
    bool notify() const override { return s_->notify; }
    std::optional<std::string> failure_text() const override { return s_->failure; }

private:
    std::shared_ptr<Script> s_;
};

}  // namespace velmora::test
