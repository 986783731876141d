#include "desktop/commands/launch_commands.hpp"

namespace velmora::desktop {

void install_launch_commands(Dispatcher& d, ShellServices& s) {
    d.set_handler(Command::next_connect, [&s](Args&, const std::string&) {
        std::optional<std::string> host = std::exchange(*s.runtime->connects.lock(), std::nullopt);
        if (!host) return Reply::ok();
        return Reply::ok(std::move(*host));
    });
}

}  // namespace velmora::desktop
