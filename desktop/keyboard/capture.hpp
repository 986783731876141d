#pragma once
// The Viewer's side of keyboard capture: it starts the keyboard helper once,
// writes its claims and releases to the helper's standard input, and an owner
// thread reads the helper's reports: captured keys become `key` commands of
// their session, Ctrl+Alt+End becomes `session-secure-attention` for the
// claiming window, and a Windows key that went to this PC `keyboard-missed`.
// The helper is never started again: once it has ended, claims answer false.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/runtime/runtime.hpp"
#include "engine/core/channel.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/session/command.hpp"

namespace velmora::desktop::keyboard {

// The helper's report lines.
struct KeyReport {
    std::string session;
    std::uint16_t vk = 0, scan = 0;
    bool extended = false, down = false;
    friend bool operator==(const KeyReport&, const KeyReport&) = default;
};
struct SasReport {
    std::string session, label;
    friend bool operator==(const SasReport&, const SasReport&) = default;
};
struct MissedReport {
    std::string reason;
    friend bool operator==(const MissedReport&, const MissedReport&) = default;
};
using HelperReport = std::variant<KeyReport, SasReport, MissedReport>;
// One line (line feed and carriage return removed); nothing for any other line.
std::optional<HelperReport> parse_report_line(std::string_view line);

// Writes one line to the helper; false when there is no helper or the write failed (which
// ends the link).
bool send_line(std::string_view text);

struct CaptureServices {
    runtime::Runtime* runtime = nullptr;
    std::function<void(const std::string& label, const std::string& event, const json::Value& payload)> emit;
    std::function<void(const std::string& event, const json::Value& payload)> emit_all;
    boost::asio::any_io_executor executor;  // where key-ups wait for room in a session's queue
};

// The owner thread's step for one report.
void act_on_report(const CaptureServices& services, const HelperReport& report);

// Puts a key-up into the queue, waiting for room at most `limit`; false when it was dropped.
bool send_key_up(const async::Sender<session::Command>& sender, session::Command command,
                 const boost::asio::any_io_executor& executor,
                 std::chrono::steady_clock::duration limit = std::chrono::seconds(2));

// Starts `program --keyboard-helper <this pid>` with pipes and the owner thread; false when
// there is no helper (it could not start).
bool start_helper(const std::filesystem::path& program, CaptureServices services);
// Closes the helper's input and waits for the owner thread, which ends once the helper has.
void stop_helper();

// capture_keys for the calling window (label and native handle): true when the line reached the
// helper; false when the keyboard is not claimed; the routing error otherwise.
Result<bool> capture_keys(runtime::Runtime& rt, const std::string& window, std::int64_t handle,
                          const std::optional<std::string>& session, std::optional<bool> stage,
                          const std::optional<std::string>& release);

}  // namespace velmora::desktop::keyboard
