#pragma once
// A scriptable PC side for the session engine's tests: it records every call
// it gets, answers the queries as told, and can hold its requests until the
// test lets them go, fail them, or answer that the Windows desktop is
// unavailable. Everything runs on the test's one runtime thread.

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "engine/session/host/async.hpp"
#include "engine/session/host_desktop.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::session::host::test {

inline constexpr std::string_view kUnavailableText =
    "Windows desktop is temporarily unavailable; waiting for the local user";

struct Call {
    Command command;
    std::uint64_t screen = 0;
};

class FakeDesktop final : public HostDesktop {
public:
    explicit FakeDesktop(const asio::any_io_executor& ex) : released_(ex) {}

    // The desktop program's answers, or a desktop that offers everything.
    static void everything(FakeDesktop& d) {
        d.label = "Test capture / test encoder";
        d.command_key = d.sound = d.browser = d.formats = d.reboot = d.safe_mode_restart = d.in_safe = true;
        d.user_restart = d.manage = d.privacy = d.annotate = d.annotate_view_only = d.resolution = true;
        d.reason = "Test reason";
        d.actions = {"installHost", "sas"};
        d.tools = 0x1FFFF;
    }

    // Queries.
    std::string label = "DXGI or GDI / H.264 or JPEG";
    bool command_key = false, sound = false, browser = true, formats = true;
    std::vector<std::string> actions{"installHost"};
    std::uint32_t tools = 0x1FFFF;
    bool reboot = false, safe_mode_restart = false, in_safe = false, user_restart = false;
    std::optional<std::string> reason;
    bool manage = false, privacy = true, annotate = true, annotate_view_only = false, layout_ack = false;
    bool resolution = true;
    std::vector<desktop::Screen> screen_list{{"Screen 1", 0, 0, 1920, 1080}};

    // Requests: each answered by `answer` (an object by default); while
    // `hold` is set they wait until `let_go`.
    std::function<Result<json::Value>(const Command&, std::uint64_t)> answer;
    bool hold = false;
    bool answers_when_dropped = false;  // a held request that is dropped still answers as scripted
    Status release_result{};
    bool release_hangs = false;  // release_input answers only once it is cancelled

    std::vector<Call> calls;            // every `request`, in order
    mutable std::vector<std::string> queried;  // the queries, in order
    int release_calls = 0;
    int waiting = 0;  // requests held at the moment

    void let_go() {
        hold = false;
        released_.notify();
    }
    std::vector<std::string> call_types() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.emplace_back(wire_name(c.command));
        return out;
    }

    std::string encoder_label() const override { note("encoder_label"); return label; }
    bool offers_command_key() const override { note("offers_command_key"); return command_key; }
    bool sound_available() const override { note("sound_available"); return sound; }
    asio::awaitable<Result<SoundTake>> take_sound(std::uint32_t, std::uint32_t) override;
    bool file_browser() const override { note("file_browser"); return browser; }
    bool clipboard_formats() const override { note("clipboard_formats"); return formats; }
    std::vector<std::string> host_actions() const override { note("host_actions"); return actions; }
    std::uint32_t tool_mask() const override { note("tool_mask"); return tools; }
    bool can_reboot() const override { note("can_reboot"); return reboot; }
    bool can_restart_safe_mode() const override { note("can_restart_safe_mode"); return safe_mode_restart; }
    bool in_safe_mode() const override { note("in_safe_mode"); return in_safe; }
    bool can_restart_user() const override { note("can_restart_user"); return user_restart; }
    std::optional<std::string> ready_reason() const override { note("ready_reason"); return reason; }
    bool can_manage() const override { note("can_manage"); return manage; }
    bool can_use_privacy_screen() const override { note("can_use_privacy_screen"); return privacy; }
    bool can_annotate() const override { note("can_annotate"); return annotate; }
    bool annotate_needs_view_only() const override { note("annotate_needs_view_only"); return annotate_view_only; }
    bool requires_layout_ack() const override { return layout_ack; }
    bool can_change_resolution() const override { note("can_change_resolution"); return resolution; }
    std::vector<desktop::Screen> screens() const override { note("screens"); return screen_list; }
    asio::awaitable<Result<std::optional<Bytes>>> snapshot(std::uint64_t) override;
    asio::awaitable<Result<capture::CaptureMeta>> capture(std::uint64_t, capture::CaptureRequest) override;
    asio::awaitable<Result<json::Value>> request(Command command, std::uint64_t screen) override;
    asio::awaitable<Status> release_input() override;

private:
    void note(const char* name) const { queried.emplace_back(name); }
    direct::Readable released_;
};

}  // namespace velmora::session::host::test
