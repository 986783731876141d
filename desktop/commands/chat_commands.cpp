#include "desktop/commands/chat_commands.hpp"

namespace velmora::desktop {
namespace {

Reply answer(const Status& s) { return s ? Reply::ok() : Reply::fail(s.error().message()); }

Reply open_chat(const chat::ChatServices& services, WindowActions& windows, const std::string& window,
                const std::string& id, bool focus) {
    if (!popout::window_serves_session(window, id)) return Reply::fail("Open chat from the support window");
    // Only proof that the conversation is there: no window opens for one that is not.
    if (auto snapshot = chat::conversation_snapshot(services, window, id); !snapshot)
        return Reply::fail(snapshot.error().message());
    WindowActions* actions = &windows;
    auto opened = on_window_thread_wait<Status>(
        windows, [actions, id, focus]() -> Status { return chat::open_chat_window(*actions, id, focus); });
    if (!opened) return Reply::fail("The program is closing");
    return answer(*opened);
}

}  // namespace

void install_chat_commands(Dispatcher& d, const chat::ChatServices& services, WindowActions& windows) {
    // open_chat waits for the window thread, so it runs as a task off it.
    d.set_handler(Command::open_chat, [&services, &windows](Args& a, const std::string& window) {
        return open_chat(services, windows, window, a.text("id"), a.optional_bool("focus").value_or(true));
    });
    d.set_handler(Command::chat_snapshot, [&services](Args& a, const std::string& window) {
        auto snapshot = chat::conversation_snapshot(services, window, a.text("id"));
        return snapshot ? Reply::ok(snapshot->to_value()) : Reply::fail(snapshot.error().message());
    });
    d.set_handler(Command::chat_send, [&services](Args& a, const std::string& window) {
        const std::string& id = a.text("id");
        if (auto allowed = chat::check_conversation_window(window, id); !allowed) return answer(allowed);
        return answer(chat::send_chat_message(services, id, a.text("text")));
    });
}

}  // namespace velmora::desktop
