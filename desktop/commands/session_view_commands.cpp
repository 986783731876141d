#include "desktop/commands/session_view_commands.hpp"

#include "desktop/session/pulls.hpp"
#include "desktop/windows/routing.hpp"

namespace velmora::desktop {
namespace {

Reply answer(const Status& s) { return s ? Reply::ok() : Reply::fail(s.error().message()); }

Reply answer(Result<std::vector<std::uint8_t>> bytes) {
    return bytes ? Reply::raw(std::move(*bytes)) : Reply::fail(bytes.error().message());
}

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

    // The pulls wait on the program's runtime, so any number may wait without holding up
    // another command.
    d.set_async_handler(Command::next_video, [&s](Args a, std::string window) -> boost::asio::awaitable<Reply> {
        co_return answer(co_await video::next_video(*s.runtime, std::move(window), a.text("id"), optional_screen(a)));
    });
    d.set_async_handler(Command::next_audio, [&s](Args a, std::string window) -> boost::asio::awaitable<Reply> {
        co_return answer(co_await audio::next_audio(*s.runtime, system_clock(), std::move(window), a.text("id")));
    });

    d.set_handler(Command::video_feedback, [&s](Args& a, const std::string& window) {
        auto stats = video::read_view_stats(a.json("stats"));
        if (!stats) return Reply::fail(invalid_args("stats", "video_feedback", stats.error().message()));
        return answer(
            video::apply_feedback(*s.runtime, window, a.text("id"), optional_screen(a), *stats, a.boolean("reset")));
    });
}

}  // namespace velmora::desktop
