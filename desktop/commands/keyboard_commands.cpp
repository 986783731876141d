#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/commands/keyboard_commands.hpp"

#include "desktop/keyboard/capture.hpp"
#include "desktop/keyboard/shortcuts.hpp"

namespace velmora::desktop {

void install_keyboard_commands(Dispatcher& d, KeyboardCommandServices& s) {
    d.set_handler(Command::capture_keys, [&s](Args& a, const std::string& window) {
        if (!s.native_window) return Reply::fail("No window shell is available");
        // The release text goes into the helper's line as it is: a tab or line break in it would
        // write a command of its own.
        if (auto release = a.optional_text("release"); release && release->find_first_of("\t\r\n") != std::string::npos)
            return Reply::fail(invalid_args("release", "capture_keys", "a session id has no tabs or line breaks"));
        auto handle = s.native_window(window);
        if (!handle) return Reply::fail(handle.error().message());
        auto captured = keyboard::capture_keys(*s.runtime, window, *handle, a.optional_text("session"),
                                               a.optional_bool("stage"), a.optional_text("release"));
        if (!captured) return Reply::fail(captured.error().message());
        return Reply::ok(*captured);
    });
    d.set_async_handler(Command::send_shortcut, [&s](Args a, std::string window) -> boost::asio::awaitable<Reply> {
        auto sent = co_await keyboard::send_shortcut(*s.runtime, std::move(window), a.text("id"), a.text("shortcut"));
        co_return sent ? Reply::ok() : Reply::fail(sent.error().message());
    });
}

}  // namespace velmora::desktop
