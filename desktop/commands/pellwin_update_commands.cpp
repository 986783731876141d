/*
 * Connects the three package commands to the updates module and builds the services they run with.
 * Each handler awaits one updates coroutine and turns its result into a reply through a shared
 * helper. The release client is the only state made later: it appears on the first request that
 * needs it and is then shared by all copies of the services.
 */
#include "desktop/commands/pellwin_update_commands.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "engine/core/version.hpp"
#include "engine/paths/paths.hpp"
#include "platform/os/installer_start.hpp"

namespace velmora::desktop {
namespace {

namespace asio = boost::asio;

Reply answered(Result<json::Value> r) { return r ? Reply::ok(std::move(*r)) : Reply::fail(r.error().message()); }

// The release client is made on first use, so that a failure to make it is answered.
struct LazyClient {
    transport::Environment env;
    std::mutex mutex;
    std::optional<updates::ReleaseClient> client;

    // A failure is returned but not kept, so the next call tries again. Once made, the client is
    // never replaced, so the pointer stays valid after the lock is released, for as long as this
    // object lives.
    Result<const updates::ReleaseClient*> get() {
        std::lock_guard lock(mutex);
        if (!client) {
            auto made = updates::release_client(env);
            if (!made) return fail(std::move(made.error()));
            client = std::move(*made);
        }
        return &*client;
    }
};

}  // namespace

updates::PackageServices program_package_services(async::BlockingPool blocking, transport::Environment env) {
    updates::PackageServices s;
    s.releases = updates::builtin_release_source();
    // Shared ownership lets the callback be copied, which the mutex inside would otherwise
    // prevent, and keeps the client alive as long as any copy of the callback.
    auto lazy = std::make_shared<LazyClient>();
    lazy->env = std::move(env);
    s.client = [lazy] { return lazy->get(); };
    s.launch_mode = [] { return runtime::detect_launch_mode(); };
    s.current_version = std::string(kProductVersion);
    s.downloads_folder = [] { return paths::downloads_folder(); };
    s.temporary_folder = [] { return paths::user_temp_folder(); };
    s.run_installer = [](const os::StagedInstaller& setup) { return os::run_installer_elevated(setup); };
    s.blocking = std::move(blocking);
    return s;
}

// The handlers keep a reference to the services, so these must outlive the dispatcher's use of
// them.
void install_pellwin_update_commands(Dispatcher& d, const updates::PackageServices& s) {
    d.set_async_handler(Command::check_pellwin_update, [&s](Args, std::string) -> asio::awaitable<Reply> {
        co_return answered(co_await updates::check_pellwin_update(s));
    });
    d.set_async_handler(Command::download_pellwin_update, [&s](Args, std::string) -> asio::awaitable<Reply> {
        co_return answered(co_await updates::download_pellwin_update(s));
    });
    d.set_async_handler(Command::install_host_from_pellwin, [&s](Args, std::string) -> asio::awaitable<Reply> {
        co_return answered(co_await updates::install_host_from_pellwin(s));
    });
}

}  // namespace velmora::desktop
