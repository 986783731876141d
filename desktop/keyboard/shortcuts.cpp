/*
 * Looks up a named shortcut in a fixed table and queues its key presses and releases for a
 * session, or queues a single command. Both senders find the session by id, copy its command
 * sender and then wait for room in its queue. send_shortcut reserves all places in advance and
 * bounds that wait, while send_session_command waits without a limit.
 */
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/keyboard/shortcuts.hpp"

#include <array>
#include <ranges>

#include "desktop/windows/routing.hpp"

namespace velmora::desktop::keyboard {

namespace {

struct Shortcut {
    std::string_view name;
    std::array<std::uint16_t, 3> keys;
    // The array has three places whatever the shortcut; only the first count entries are keys, the
    // rest are zero.
    std::size_t count;
};

constexpr std::uint16_t kCtrl = 0x11, kShift = 0x10, kAlt = 0x12, kEsc = 0x1B, kTab = 0x09, kF4 = 0x73, kWin = 0x5B;

constexpr Shortcut kShortcuts[] = {
    {"paste", {kCtrl, 'V'}, 2},        {"escape", {kEsc}, 1},           {"closeWindow", {kAlt, kF4}, 2},
    {"switchWindow", {kAlt, kTab}, 2}, {"taskManager", {kCtrl, kShift, kEsc}, 3},
    {"quickLink", {kWin, 'X'}, 2},     {"settings", {kWin, 'I'}, 2},    {"desktop", {kWin, 'D'}, 2},
    {"explorer", {kWin, 'E'}, 2},      {"run", {kWin, 'R'}, 2},         {"start", {kWin}, 1},
};

session::Command key(std::uint16_t code, bool down) {
    session::Command::Key k;
    k.code = code;
    k.down = down;
    return session::Command(k);
}

}  // namespace

// The span points into the constant table, so it stays valid after the call.
std::span<const std::uint16_t> shortcut_keys(std::string_view name) {
    for (const Shortcut& s : kShortcuts) {
        if (s.name == name) return std::span<const std::uint16_t>(s.keys.data(), s.count);
    }
    return {};
}

boost::asio::awaitable<Status> send_shortcut(runtime::Runtime& rt, std::string window, std::string id,
                                             std::string shortcut, std::chrono::steady_clock::duration limit) {
    if (auto checked = popout::check_session_window(rt, window, id); !checked) co_return checked;
    const auto keys = shortcut_keys(shortcut);
    if (keys.empty()) co_return fail(std::string(kUnsupportedShortcut));
    async::Sender<session::Command> commands;
    async::CancellationToken ended;
    {
        auto control = rt.session_controls.lock()->find(id);
        if (!control) co_return fail(std::string(kShortcutSessionEnded));
        commands = control->commands;
        ended = control->cancel;
    }
    // Each key needs a place for its press and one for its release: taskManager has 3 keys and
    // reserves 6. Reserving them together keeps a full queue from leaving a key pressed without
    // its release.
    auto permit = co_await commands.reserve(2 * keys.size(), limit);
    if (!permit) co_return fail(std::string(commands.is_closed() ? kShortcutSessionEnded : kInputQueueBusy));
    // Dropping the permit gives its places back.
    if (ended.is_cancelled()) co_return fail(std::string(kShortcutSessionEnded));
    for (std::uint16_t code : keys) permit->send(key(code, true));
    // Releases run backwards, so modifiers outlast the key they modify: Ctrl, Shift, Esc go down,
    // then Esc, Shift, Ctrl come up.
    for (std::uint16_t code : std::views::reverse(keys)) permit->send(key(code, false));
    co_return Status{};
}

boost::asio::awaitable<Status> send_session_command(runtime::Runtime& rt, std::string id, session::Command command) {
    async::Sender<session::Command> commands;
    {
        auto control = rt.session_controls.lock()->find(id);
        if (!control) co_return fail("Session has ended");
        commands = control->commands;
    }
    if (!co_await commands.send(std::move(command))) co_return fail("channel closed");
    co_return Status{};
}

}  // namespace velmora::desktop::keyboard
