#pragma once
// The Host session engine's only way to the PC: its screens, input,
// clipboard, files and sound. One object per session, shared by every task
// of the session and called from any of them at once; each implementation
// makes its operations safe to call concurrently. The 25 operations stand
// in a fixed order; queries answer at once, the others are coroutines that
// the caller awaits.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/capture/request.hpp"
#include "engine/core/error.hpp"
#include "engine/desktop/screen.hpp"
#include "engine/json/value.hpp"
#include "engine/session/command.hpp"

namespace velmora::session {

using Bytes = std::vector<std::uint8_t>;

// What one demand for sound gives: the packets captured since the last one, and the state of
// capture when it changed.
struct SoundStatus {
    std::string message;
    bool available = false;
    friend bool operator==(const SoundStatus&, const SoundStatus&) = default;
};
struct SoundTake {
    std::vector<Bytes> packets;
    std::optional<SoundStatus> status;
};

// An answer whose payload may travel as raw bytes.
struct DataAnswer {
    json::Value answer;
    std::optional<Bytes> data;
};

class HostDesktop {
public:
    virtual ~HostDesktop() = default;

    virtual std::string encoder_label() const = 0;                                                   // 1
    virtual bool offers_command_key() const = 0;                                                     // 2
    virtual bool sound_available() const = 0;                                                        // 3
    virtual boost::asio::awaitable<Result<SoundTake>> take_sound(std::uint32_t wait_ms, std::uint32_t on) = 0;  // 4
    // Default: `request` with screen 0, file data moved between raw bytes and base64 text.
    virtual boost::asio::awaitable<Result<DataAnswer>> request_with_data(Command command);          // 5
    virtual bool file_browser() const = 0;                                                           // 6
    virtual bool clipboard_formats() const = 0;                                                      // 7
    virtual std::vector<std::string> host_actions() const = 0;                                       // 8
    virtual std::uint32_t tool_mask() const = 0;                                                     // 9
    virtual bool can_reboot() const = 0;                                                             // 10
    virtual bool can_restart_safe_mode() const = 0;                                                  // 11
    virtual bool in_safe_mode() const = 0;                                                           // 12
    virtual bool can_restart_user() const = 0;                                                       // 13
    virtual std::optional<std::string> ready_reason() const = 0;                                     // 14
    virtual bool can_manage() const = 0;                                                             // 15
    virtual bool can_use_privacy_screen() const = 0;                                                 // 16
    virtual bool can_annotate() const = 0;                                                           // 17
    virtual bool annotate_needs_view_only() const = 0;                                               // 18
    virtual bool requires_layout_ack() const = 0;                                                    // 19
    virtual bool can_change_resolution() const = 0;                                                  // 20
    virtual std::vector<desktop::Screen> screens() const = 0;                                        // 21
    virtual boost::asio::awaitable<Result<std::optional<Bytes>>> snapshot(std::uint64_t screen) = 0;  // 22
    virtual boost::asio::awaitable<Result<capture::CaptureMeta>> capture(std::uint64_t screen,
                                                                         capture::CaptureRequest request) = 0;  // 23
    virtual boost::asio::awaitable<Result<json::Value>> request(Command command, std::uint64_t screen) = 0;  // 24
    virtual boost::asio::awaitable<Status> release_input() = 0;                                       // 25
};

}  // namespace velmora::session
