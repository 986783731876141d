#pragma once
// The keyboard helper process: the Viewer starts its own executable with
// `--keyboard-helper <pid>` and pipes, and steers the capture of the keyboard
// through lines on the helper's standard input. While a window of the Viewer
// holds the claim, every key event of the PC goes through `on_key_event`,
// which consumes the system keys (Windows keys, Alt+Tab and the like) for the
// claiming session and reports them, and Ctrl+Alt+End, as lines on the
// helper's standard output; everything else passes on to this PC.

#include <charconv>
#include <chrono>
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

// Windows virtual-key codes the decision looks at.
inline constexpr std::uint16_t kVkShift = 0x10, kVkControl = 0x11, kVkMenu = 0x12, kVkTab = 0x09, kVkEscape = 0x1B,
                               kVkSpace = 0x20, kVkEnd = 0x23, kVkSnapshot = 0x2C, kVkLWin = 0x5B, kVkRWin = 0x5C,
                               kVkF4 = 0x73, kVkLShift = 0xA0, kVkRShift = 0xA1, kVkLControl = 0xA2,
                               kVkRControl = 0xA3, kVkLMenu = 0xA4, kVkRMenu = 0xA5;

// One key event as the hook sees it.
struct KeyEvent {
    std::uint64_t window = 0;  // the window in front when it happened
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    bool extended = false;
    bool down = false;
    bool alt = false;
    bool ctrl = false;
    bool shift = false;
    bool injected = false;    // carried along, never decides anything
    bool foreground = false;  // the window in front belongs to the Viewer
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The window that holds the keyboard.
struct KeyClaim {
    std::string session;
    std::int64_t window = 0;
    std::string label;
    // false: before a captured key-down, the Ctrl, Alt and Shift already held are reported too.
    bool stage = false;
};

// A key whose key-down went to a session and whose key-up has not.
struct HeldKey {
    std::string session;
    KeyEvent event;
    bool synthetic = false;  // a modifier this PC saw pressed, reported down for the session
};

struct HookState {
    std::vector<HeldKey> held;  // oldest first
    std::optional<KeyClaim> claim;
};

// Whether two key codes name the same key: the left, right and either form of Shift, Ctrl or Alt
// match each other; any other code only itself.
bool same_key(std::uint16_t a, std::uint16_t b);

// "key\t<session>\t<vk>\t<scan>\t<extended>\t<down>"
std::string key_line(std::string_view session, const KeyEvent& key);

// The key decision on the state (its lock held by the caller): appends the lines the event
// gives, in order, and answers whether the event is consumed (kept from this PC).
bool decide_key(HookState& state, const KeyEvent& event, std::vector<std::string>& lines);

// Ends the capture (the caller holds the lock): clears the claim and hands back every held key,
// oldest first, as its session and key-up.
struct QueuedKey {
    std::string session;
    KeyEvent event;
};
std::vector<QueuedKey> take_queued_keys(HookState& state);

struct HelperCommand {
    enum class Kind { stop, claim, release } kind = Kind::stop;
    KeyClaim claim;           // claim
    std::int64_t window = 0;  // release
    std::string session;      // release: empty means any
};
// The lines of a byte stream: ended by LF, a CR before it removed. A line that is not UTF-8, or
// longer than kMaxLineBytes, ends the stream (nothing further is read from it).
inline constexpr std::size_t kMaxLineBytes = 65536;
class LineBuffer {
public:
    void append(std::string_view bytes);
    // The next whole line; nothing when none is complete or the stream has ended.
    std::optional<std::string> next_line();
    bool ended() const { return ended_; }

private:
    std::string pending_;
    std::size_t scanned_ = 0;
    bool ended_ = false;
};
// Reads the lines of a file descriptor, retrying interrupted reads, until the end of the stream,
// a read error or a line the buffer refuses; answers false then.
class FdLineReader {
public:
    explicit FdLineReader(int fd) : fd_(fd) {}
    std::optional<std::string> next();

private:
    int fd_;
    LineBuffer buffer_;
};

// The fields of a line: every tab separates, so empty fields stay.
std::vector<std::string_view> split_tabs(std::string_view line);

// A whole field as a decimal number, with an optional leading "+".
template <class T>
std::optional<T> parse_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Writes all of `text`, retrying interrupted writes; false when the descriptor fails.
bool write_all(int fd, std::string_view text);

// One input line (its line feed and a carriage return before it already removed); nothing for
// a line that is no command.
std::optional<HelperCommand> parse_helper_line(std::string_view line);

// Applies one command to the state (its lock held by the caller): "claim" replaces the claim;
// "stop", and a "release" of the claim's window and of its session or any, end the capture.
// Answers the keys to report released.
std::vector<QueuedKey> apply_command(HookState& state, const HelperCommand& command);

// Lines to standard output from several threads, written whole by one writer; sending never waits.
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

// The hook state behind the one lock that the command loop, the refresher and the hook share.
class KeyHandler {
public:
    explicit KeyHandler(OutputChannel& out) : out_(out) {}
    // Fills the state; until then every event passes.
    void fill();
    // The key decision: its lines go out while the lock is held, so one event's stay together.
    bool on_key_event(const KeyEvent& event);
    // Applies one command; answers the keys to report released (outside the lock).
    std::vector<QueuedKey> apply(const HelperCommand& command);
    bool claimed() const;
    std::optional<KeyClaim> claim() const;

private:
    OutputChannel& out_;
    mutable std::mutex mutex_;
    std::optional<HookState> state_;
};

// The low-level keyboard hook of the helper.
class KeyboardHook {
public:
    virtual ~KeyboardHook() = default;
    // Installs the hook on a thread of its own, every key event going to `handler`; fails with
    // the reason when it cannot.
    virtual Status start(std::uint32_t owner, KeyHandler& handler) = 0;
    // Puts the hook in place again (a new claim, or the refresher), without waiting.
    virtual void reinstall() = 0;
};

// Runs the helper: the writer thread on `out_fd`, the hook, the refresher (every
// `refresh` while a claim holds) and the command loop on `in_fd` until it ends.
// `broken_output` runs when a write fails (the Viewer has gone). Answers the error that stopped
// the start ("The keyboard hook is already installed", "Keyboard hook unavailable: …"), or
// success when the input ended.
Status run_keyboard_helper(std::uint32_t owner, int in_fd, int out_fd, KeyboardHook& hook,
                           std::function<void()> broken_output,
                           std::chrono::steady_clock::duration refresh = std::chrono::seconds(5));

}  // namespace velmora::desktop::keyboard
