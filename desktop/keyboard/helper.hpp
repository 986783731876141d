#pragma once
// The keyboard helper process: the Viewer starts its own executable with
// `--keyboard-helper <pid>` and pipes, and steers the capture of the keyboard
// through lines on the helper's standard input; the helper writes the keys it
// held back, and the hook's own lines, to its standard output.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::desktop::keyboard {

struct Claim {
    std::string session;
    std::int64_t window = 0;
    std::string label;
    bool flag = false;
};

struct KeyEvent {
    std::string session;
    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    std::uint8_t extended = 0;
    std::uint8_t down = 0;
};

// "key\t<session>\t<vk>\t<scan>\t<extended>\t<down>"
std::string key_line(const KeyEvent& key);

struct HelperCommand {
    enum class Kind { stop, claim, release } kind = Kind::stop;
    Claim claim;              // claim
    std::int64_t window = 0;  // release
    std::string session;      // release: empty means any
};
// One input line (its line feed and a carriage return before it already removed); nothing for
// a line that is no command.
std::optional<HelperCommand> parse_helper_line(std::string_view line);

// Lines to standard output from several threads, written whole by one writer.
class OutputChannel {
public:
    void send(std::string line);
    void close();
    // The writer's side: the next line, or nothing once closed and drained.
    std::optional<std::string> next();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    bool closed_ = false;
};

// The claim and the held keys, behind the one lock the command loop and the hook share.
class CaptureState {
public:
    void set_claim(Claim claim);
    std::optional<Claim> claim() const;
    // Ends the capture: the claim goes, the held keys are handed back in order.
    std::vector<KeyEvent> end_capture();
    // The hook holds a key back for the claiming session.
    void hold(KeyEvent key);
    // Applies `release`: true when it matched the claim and ended the capture.
    bool release(std::int64_t window, std::string_view session, std::vector<KeyEvent>& keys);

private:
    mutable std::mutex mutex_;
    std::optional<Claim> claim_;
    std::vector<KeyEvent> held_;
};

// The low-level keyboard hook of the helper.
class KeyboardHook {
public:
    virtual ~KeyboardHook() = default;
    // Installs the hook on a thread of its own; fails with the reason when it cannot.
    virtual Status start(std::uint32_t owner, CaptureState& state, OutputChannel& out) = 0;
    // A new claim: the hook is put in place again for it, without waiting.
    virtual void reinstall() = 0;
    // The capture ended.
    virtual void released() = 0;
};

// Runs the helper: the writer thread on `out_fd`, the hook, and the command loop on `in_fd`
// until it ends. `broken_output` runs when a write fails (the Viewer has gone). Answers the
// error that stopped the start ("The keyboard hook is already installed", "Keyboard hook
// unavailable: …"), or success when the input ended.
Status run_keyboard_helper(std::uint32_t owner, int in_fd, int out_fd, KeyboardHook& hook,
                           std::function<void()> broken_output);

}  // namespace velmora::desktop::keyboard
