#include "desktop/windows/routing.hpp"

#include <algorithm>
#include <set>

namespace velmora::desktop {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool contains(const std::vector<std::uint8_t>& list, std::uint8_t s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

namespace chat {

bool is_session_id(std::string_view text) { return text.size() == 32 && std::all_of(text.begin(), text.end(), is_hex); }

}  // namespace chat

namespace popout {

std::string session_window_label(std::string_view session_id) { return "session-" + std::string(session_id); }

bool window_serves_session(std::string_view window, std::string_view session_id) {
    if (window == "main") return true;
    if (window.starts_with("session-") && window.substr(8) == session_id) return true;
    auto screen = screens::parse_screen_label(window);
    return screen && screen->session_id == session_id;
}

Error session_has_ended() { return Error("Session has ended"); }
Error shown_in_another_window() { return Error("This session is shown in another window"); }

Status check_session_window(runtime::Runtime& rt, const std::string& window, const std::string& session_id) {
    auto sessions = rt.viewer_sessions.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) return fail(session_has_ended());
    if (window == it->second.window || screens::labels_contain(it->second, window)) return {};
    return fail(shown_in_another_window());
}

Result<RoutedQueue> session_queue_for_window(runtime::Runtime& rt, const std::string& window,
                                             const std::string& session_id) {
    auto sessions = rt.viewer_sessions.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) return fail(session_has_ended());
    if (window != it->second.window) return fail(shown_in_another_window());
    RoutedQueue routed{it->second.video, 0};
    routed.generation = routed.queue->with_state([](const FrameQueueState& s) { return s.generation; });
    return routed;
}

bool move_session_to_window(runtime::Runtime& rt, const std::string& session_id, const std::string& window) {
    auto sessions = rt.viewer_sessions.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end() || it->second.window == window) return false;
    ViewerSession& session = it->second;
    session.window = window;
    video::reset_for_window(*session.video);
    // Screens in windows of their own do not move with the session.
    for (auto& [screen, queue] : session.screen_queues) {
        if (!session.popped.contains(screen)) video::reset_for_window(*queue);
    }
    return true;
}

}  // namespace popout

namespace screens {

std::string screen_window_label(std::string_view session_id, std::uint8_t screen) {
    return popout::session_window_label(session_id) + "-screen-" + std::to_string(screen);
}

std::optional<ScreenLabel> parse_screen_label(std::string_view label) {
    constexpr std::string_view prefix = "session-", infix = "-screen-";
    if (!label.starts_with(prefix)) return std::nullopt;
    label.remove_prefix(prefix.size());
    const std::size_t at = label.rfind(infix);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view id = label.substr(0, at), index = label.substr(at + infix.size());
    if (!chat::is_session_id(id)) return std::nullopt;
    if (index.empty() || index.size() > 2 || !std::all_of(index.begin(), index.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        return std::nullopt;
    }
    // Only the number's own decimal text: no leading zero.
    if (index.size() == 2 && index[0] == '0') return std::nullopt;
    const int n = index.size() == 1 ? index[0] - '0' : (index[0] - '0') * 10 + (index[1] - '0');
    if (n > kMaxScreenIndex) return std::nullopt;
    return ScreenLabel{std::string(id), static_cast<std::uint8_t>(n)};
}

bool labels_contain(const ViewerSession& session, std::string_view label) {
    return std::any_of(session.popped.begin(), session.popped.end(),
                       [&](const auto& entry) { return entry.second == label; });
}

std::optional<std::string> window_for_screen(const ViewerSession& session, std::uint8_t screen,
                                             const std::string& session_window) {
    if (auto it = session.popped.find(screen); it != session.popped.end()) return it->second;
    if (contains(session.screens, screen)) return session_window;
    return std::nullopt;
}

std::shared_ptr<FrameQueue> screen_queue(ViewerSession& session, std::uint8_t screen) {
    auto& queue = session.screen_queues[screen];
    if (!queue) queue = std::make_shared<FrameQueue>();
    return queue;
}

Result<RoutedQueue> screen_queue_for_window(runtime::Runtime& rt, const std::string& window,
                                            const std::string& session_id, std::uint8_t screen) {
    auto sessions = rt.viewer_sessions.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) return fail(popout::session_has_ended());
    auto shown_in = window_for_screen(it->second, screen, it->second.window);
    if (!shown_in || *shown_in != window) return fail(popout::shown_in_another_window());
    RoutedQueue routed{screen_queue(it->second, screen), 0};
    routed.generation = routed.queue->with_state([](const FrameQueueState& s) { return s.generation; });
    return routed;
}

std::size_t count_screens(const ViewerSession& session, const std::vector<std::uint8_t>& list,
                          std::optional<std::uint8_t> leave_out) {
    std::set<std::uint8_t> all(list.begin(), list.end());
    for (const auto& entry : session.popped) all.insert(entry.first);
    if (leave_out) all.erase(*leave_out);
    return all.size();
}

std::vector<std::uint8_t> view_list(const ViewerSession& session) {
    std::vector<std::uint8_t> list;
    for (const auto& entry : session.popped) {
        if (!session.hidden.contains(entry.first)) list.push_back(entry.first);
    }
    for (std::uint8_t s : session.screens) {
        if (!contains(list, s) && !session.popped.contains(s)) list.push_back(s);
    }
    if (list.size() > kMaxShownScreens) list.resize(kMaxShownScreens);
    std::sort(list.begin(), list.end());
    return list;
}

std::vector<std::uint8_t> popped_screens(const ViewerSession& session) {
    std::vector<std::uint8_t> keys;
    for (const auto& entry : session.popped) keys.push_back(entry.first);
    return keys;
}

void set_screen_window(ViewerSession& session, std::uint8_t screen, std::optional<std::string> label) {
    session.hidden.erase(screen);
    if (label) {
        session.popped[screen] = std::move(*label);
    } else if (session.popped.erase(screen) != 0 && !contains(session.screens, screen) &&
               view_list(session).size() < kMaxShownScreens) {
        session.screens.push_back(screen);
        std::sort(session.screens.begin(), session.screens.end());
    }
    video::reset_for_window(*screen_queue(session, screen));
}

void sync_view_screens(runtime::Runtime& rt, const CommandOffer& offer, const std::string& session_id) {
    std::vector<std::uint8_t> list;
    {
        auto sessions = rt.viewer_sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end() || !it->second.features.screens2) return;
        list = view_list(it->second);
        if (it->second.sent_screens == list) return;
    }
    if (!offer || offer(session_id, session::Command{session::command::ViewScreens{list}}) != async::Offer::queued) {
        return;
    }
    auto sessions = rt.viewer_sessions.lock();
    if (auto it = sessions->find(session_id); it != sessions->end()) it->second.sent_screens = std::move(list);
}

Status view_screens(runtime::Runtime& rt, const CommandOffer& offer, const std::string& window,
                    const std::string& session_id, const std::vector<std::uint8_t>& requested) {
    {
        auto sessions = rt.viewer_sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end()) return fail(popout::session_has_ended());
        ViewerSession& session = it->second;
        if (window != session.window) return fail(popout::shown_in_another_window());
        std::set<std::uint8_t> seen;
        for (std::uint8_t s : requested) {
            if (s > kMaxScreenIndex || !seen.insert(s).second) return fail("Invalid screens");
        }
        if (count_screens(session, requested) > kMaxShownScreens) return fail("Show at most 4 screens at once");
        for (std::uint8_t s : requested) {
            // A screen newly shown here starts from its layout.
            if (!contains(session.screens, s) && !session.popped.contains(s)) {
                video::reset_for_window(*screen_queue(session, s));
            }
        }
        session.screens = requested;
    }
    sync_view_screens(rt, offer, session_id);
    return {};
}

}  // namespace screens

}  // namespace velmora::desktop
