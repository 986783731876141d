#include "desktop/commands/session_window_commands.hpp"

namespace velmora::desktop {
namespace {

Reply answer(const Status& s) { return s ? Reply::ok() : Reply::fail(s.error().message()); }

std::uint8_t screen_of(const Args& a) { return static_cast<std::uint8_t>(a.number("screen")); }

}  // namespace

void install_session_window_commands(Dispatcher& d, WindowServices& ws) {
    // The two that build windows run as tasks: they wait for the window thread.
    d.set_handler(Command::pop_out_session, [&ws](Args& a, const std::string& window) {
        return answer(popout::pop_out_session(ws, window, a.text("id"), a.json("details"), a.json("placement")));
    });
    d.set_handler(Command::pop_out_screen, [&ws](Args& a, const std::string& window) {
        return answer(screens::pop_out_screen(ws, window, a.text("id"), screen_of(a), a.json("details"), a.json("placement")));
    });
    d.set_handler(Command::dock_session, [&ws](Args& a, const std::string& window) {
        return answer(popout::dock_session(ws, window, a.text("id")));
    });
    d.set_handler(Command::dock_screen, [&ws](Args& a, const std::string& window) {
        return answer(screens::dock_screen(ws, window, a.text("id"), screen_of(a)));
    });
    d.set_handler(Command::screen_window_visible, [&ws](Args& a, const std::string& window) {
        return answer(screens::screen_window_visible(ws, window, a.text("id"), screen_of(a), a.boolean("visible")));
    });
    d.set_handler(Command::session_view, [&ws](Args& a, const std::string& window) {
        auto view = popout::session_view(ws.runtime, window, a.text("id"));
        return view ? Reply::ok(std::move(*view)) : Reply::fail(view.error().message());
    });
}

void install_session_box_commands(Dispatcher& d, WindowActions& windows, session_box::BoxState& box) {
    // Main only and answered now, on the window thread where the box's window is.
    d.set_handler(Command::session_box_minimise, [&windows, &box](Args& a, const std::string&) {
        return answer(session_box::minimise_box(windows, box, a.text("title")));
    });
    d.set_handler(Command::session_box_restore, [&windows, &box](Args& a, const std::string&) {
        return answer(session_box::restore_box(windows, box, a.boolean("expanded")));
    });
    d.set_handler(Command::session_box_title, [&windows, &box](Args& a, const std::string&) {
        return answer(session_box::set_box_title(windows, box, a.text("title")));
    });
}

}  // namespace velmora::desktop
