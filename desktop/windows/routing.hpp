#pragma once
// Which window shows a session and which its screens, and whether a window may act on one.
// Every check here takes the sessions lock for one lookup; the screen operations that take a
// session record run while the caller holds that lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/runtime/runtime.hpp"
#include "desktop/session/viewer_session.hpp"
#include "engine/core/error.hpp"
#include "engine/session/command.hpp"
#include "engine/core/offer.hpp"

namespace velmora::desktop {

// Offers one command to a session's command channel without waiting: queued, full, or closed
// (also when the session has no connection).
using CommandOffer = std::function<async::Offer(const std::string& session_id, session::Command command)>;

namespace chat {
// Exactly 32 ASCII hexadecimal digits, either case.
bool is_session_id(std::string_view text);
}  // namespace chat

// A frame queue found for a calling window, with its generation at that moment.
struct RoutedQueue {
    std::shared_ptr<FrameQueue> queue;
    std::uint64_t generation = 0;
};

namespace popout {

// "session-" and the session id.
std::string session_window_label(std::string_view session_id);

// Whether a window may act for the session at all: main, its pop-out, any of its screen labels.
bool window_serves_session(std::string_view window, std::string_view session_id);

Error session_has_ended();
Error shown_in_another_window();

// The caller must be the session's window or one of its screen windows in `popped`.
Status check_session_window(runtime::Runtime& rt, const std::string& window, const std::string& session_id);

// The session's own queue, for exactly the session's window.
Result<RoutedQueue> session_queue_for_window(runtime::Runtime& rt, const std::string& window,
                                             const std::string& session_id);

// Routes the session to `window`, resetting its own queue and the queues of the screens its
// window shows. True when the route changed; false too when the session has no record.
bool move_session_to_window(runtime::Runtime& rt, const std::string& session_id, const std::string& window);

}  // namespace popout

namespace screens {

inline constexpr std::uint8_t kMaxScreenIndex = 15;
inline constexpr std::size_t kMaxShownScreens = 4;

struct ScreenLabel {
    std::string session_id;
    std::uint8_t screen = 0;
};

// "session-", the session id, "-screen-" and the index.
std::string screen_window_label(std::string_view session_id, std::uint8_t screen);

// "session-" + 32 hexadecimal digits + "-screen-" + 0..15 (no sign, no leading zero).
std::optional<ScreenLabel> parse_screen_label(std::string_view label);

// Whether the label is one of the session's screen windows in `popped`.
bool labels_contain(const ViewerSession& session, std::string_view label);

// The label of the window that shows the screen: its screen window, else the session's window
// when the session's window shows it, else nothing.
std::optional<std::string> window_for_screen(const ViewerSession& session, std::uint8_t screen,
                                             const std::string& session_window);

// The screen's queue, made on first use.
std::shared_ptr<FrameQueue> screen_queue(ViewerSession& session, std::uint8_t screen);

// The screen's queue for exactly the window that shows it.
Result<RoutedQueue> screen_queue_for_window(runtime::Runtime& rt, const std::string& window,
                                            const std::string& session_id, std::uint8_t screen);

// Distinct screens of `list` and of `popped`, hidden ones too, without `leave_out`.
std::size_t count_screens(const ViewerSession& session, const std::vector<std::uint8_t>& list,
                          std::optional<std::uint8_t> leave_out = std::nullopt);

// The screens the Host is asked for: visible screen windows first, then the session window's,
// the first 4, ascending.
std::vector<std::uint8_t> view_list(const ViewerSession& session);

std::vector<std::uint8_t> popped_screens(const ViewerSession& session);

// Shows the screen in the given screen window, or back in the session's window.
void set_screen_window(ViewerSession& session, std::uint8_t screen, std::optional<std::string> label);

// Tells the Host the list of screens to stream when it differs from the one last sent; a list
// the channel did not take is offered again by the next call.
void sync_view_screens(runtime::Runtime& rt, const CommandOffer& offer, const std::string& session_id);

// The screens the session's window shows, chosen by that window.
Status view_screens(runtime::Runtime& rt, const CommandOffer& offer, const std::string& window,
                    const std::string& session_id, const std::vector<std::uint8_t>& requested);

}  // namespace screens

}  // namespace velmora::desktop
