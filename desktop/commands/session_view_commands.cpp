#include "desktop/commands/session_view_commands.hpp"

#include "desktop/session/pulls.hpp"
#include "desktop/windows/routing.hpp"

namespace velmora::desktop {
namespace {

Reply answer(const Status& s) { return s ? Reply::ok() : Reply::fail(s.error().message()); }

std::optional<std::uint8_t> optional_screen(const Args& a) {
    auto n = a.optional_number("screen");
    if (!n) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
}

}  // namespace

void install_session_view_commands(Dispatcher& d, ShellServices& s) {
    d.set_handler(Command::view_screens, [&s](Args& a, const std::string& window) {
        return answer(screens::view_screens(*s.runtime, s.offer_command, window, a.text("id"), a.byte_list("screens")));
    });

    d.set_handler(Command::video_feedback, [&s](Args& a, const std::string& window) {
        auto stats = video::read_view_stats(a.json("stats"));
        if (!stats) return Reply::fail(invalid_args("stats", "video_feedback", stats.error().message()));
        return answer(
            video::apply_feedback(*s.runtime, window, a.text("id"), optional_screen(a), *stats, a.boolean("reset")));
    });
}

}  // namespace velmora::desktop
