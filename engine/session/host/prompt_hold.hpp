#pragma once
// The technician's input held while the person at the PC answers a question during a session:
// the pause flag raised and the count of open questions counted up, then the session's desktop
// made to let go of every key and button it holds down for the technician. The flag falls
// when the last open question closes, and on every path out of a question that raised it, so
// a refused or failed question never leaves the technician's input ignored for the rest of the
// session.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/session/host/async.hpp"

namespace velmora::session {
class HostDesktop;
}

namespace velmora::session::host {

// How long the hold may take: the wait for the pause lock and the desktop's release, each with
// the text its time-out fails with.
struct PromptHoldLimits {
    std::chrono::steady_clock::duration take = std::chrono::seconds(15);
    std::chrono::steady_clock::duration release = std::chrono::seconds(3);
    std::string_view take_timed_out = "deadline has elapsed";
    std::string_view release_timed_out = "deadline has elapsed";
};

// The pause flag and the count of questions open in one session, shared by its questions.
struct PromptState {
    explicit PromptState(const boost::asio::any_io_executor& ex) : pause(std::make_shared<PauseState>(ex, false)) {}
    std::shared_ptr<PauseState> pause;
    std::atomic<std::uint64_t> open{0};
};

// Lowers a count by one, never below none; the count before.
std::uint64_t lower_count(std::atomic<std::uint64_t>& count);

// The hold's steps on a pause flag and an open-question count kept by the caller (the installed
// Host keeps them in its record of the session). `raise_prompt_hold` sets `raised` once the flag
// and the count went up, which a time-out of the first wait leaves unset.
boost::asio::awaitable<Status> raise_prompt_hold(PauseState& pause, std::atomic<std::uint64_t>& open,
                                                 HostDesktop* desktop, const PromptHoldLimits& limits, bool& raised);
// One open question less, the pause lock taken (`_now`: by the caller).
void lower_prompt_hold_now(PauseState& pause, std::atomic<std::uint64_t>& open);
boost::asio::awaitable<void> lower_prompt_hold(PauseState& pause, std::atomic<std::uint64_t>& open);

// One question's use of the hold. Its executor must be the one the pause state belongs to.
class PromptHold {
public:
    PromptHold(boost::asio::any_io_executor ex, std::shared_ptr<PromptState> state)
        : ex_(std::move(ex)), state_(std::move(state)) {}
    PromptHold(const PromptHold&) = delete;
    PromptHold& operator=(const PromptHold&) = delete;
    // Lowers a hold still raised, at once when the lock is free, else as a task of its own.
    ~PromptHold();

    // Takes the lock (at most `limits.take`), raises the flag and the count, then, when there is
    // a desktop, has it release the input (at most `limits.release`). A time-out of the first
    // wait changes nothing; any later failure leaves the hold raised until lower() or the end
    // of this object.
    boost::asio::awaitable<Status> raise(HostDesktop* desktop, const PromptHoldLimits& limits);
    // One open question less; the flag falls when none is left. Nothing when it was not raised.
    boost::asio::awaitable<void> lower();

private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<PromptState> state_;
    bool raised_ = false;
};

}  // namespace velmora::session::host
