#pragma once
// The commands of keyboard capture and Windows shortcuts: capture_keys and send_shortcut.

#include <functional>
#include <string>

#include "desktop/commands/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "engine/core/error.hpp"

namespace velmora::desktop {

struct KeyboardCommandServices {
    runtime::Runtime* runtime = nullptr;
    // The calling window's native handle, asked on the shell's thread.
    std::function<Result<std::int64_t>(const std::string& label)> native_window;
};

void install_keyboard_commands(Dispatcher& dispatcher, KeyboardCommandServices& services);

}  // namespace velmora::desktop
