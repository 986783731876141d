#include "desktop/commands/update_commands.hpp"

#include "engine/config/update_ring.hpp"
#include "engine/core/version.hpp"
#include "host/status/pipe/client.hpp"
#include "platform/os/installer_start.hpp"
#include "platform/registry/machine_settings.hpp"
#include "platform/services/systemd_manager.hpp"

namespace velmora::desktop {
namespace {

namespace asio = boost::asio;

Reply answered(Result<json::Value> r) { return r ? Reply::ok(std::move(*r)) : Reply::fail(r.error().message()); }

struct ProgramReleases {
    UpdateSources sources;
    std::optional<updates::ReleaseClient> client;
};

std::optional<std::string> machine_ring() {
    const registry::Store store;
    return config::update_ring(registry::RegistryMachineSettings(store));
}

// The release client is made on first use, so that a failure to make it is answered.
Result<updates::Releases> releases_of(ProgramReleases& r) {
    if (!r.client) {
        auto c = updates::release_client(r.sources.env);
        if (!c) return fail(std::move(c.error()));
        r.client = std::move(*c);
    }
    return updates::Releases{r.sources.releases, *r.client};
}

}  // namespace

void wire_update_services(UpdateCommandServices& s, runtime::Runtime& rt, async::BlockingPool blocking,
                          EmitAllEvent emit_all, std::function<void(int code)> exit, UpdateSources sources) {
    if (!sources.ring) sources.ring = machine_ring;
    auto releases = std::make_shared<ProgramReleases>(ProgramReleases{std::move(sources), std::nullopt});
    updates::UpdateServices& u = s.services;
    u.product = [] { return updates::update_product(); };
    u.check_release = [releases](bool is_viewer) -> asio::awaitable<Result<updates::Manifest>> {
        auto r = releases_of(*releases);
        if (!r) co_return fail(std::move(r.error()));
        co_return co_await updates::check_release(*r, is_viewer, releases->sources.ring());
    };
    u.current_version = std::string(kProductVersion);
    u.select = [releases](const updates::Manifest& m, bool is_viewer, std::string_view running) {
        return updates::select_update(m, is_viewer, running, releases->sources.releases);
    };
    u.download = [releases, emit_all](updates::AvailableUpdate update) -> asio::awaitable<Result<updates::DownloadedUpdate>> {
        auto r = releases_of(*releases);
        if (!r) co_return fail(std::move(r.error()));
        updates::DownloadPlace place;
        place.parent = releases->sources.staging_parent;
        place.publisher = releases->sources.publisher;
        place.progress = [emit_all](std::uint64_t received, std::optional<std::uint64_t> total) {
            json::Object o;
            o.emplace("received", json::Value(static_cast<unsigned long long>(received)));
            o.emplace("total", total ? json::Value(static_cast<unsigned long long>(*total)) : json::Value(nullptr));
            emit_all("update-progress", json::Value(std::move(o)));
        };
        co_return co_await updates::download(std::move(update), *r, std::move(place));
    };
    u.no_sessions_open = [&rt] { return runtime::no_sessions_open(rt); };
    u.launch_mode = [] { return runtime::detect_launch_mode(); };
    u.host_status = []() -> asio::awaitable<Result<json::Value>> {
        platform::SystemdServiceManager services;
        co_return co_await status::send_action(status::StatusRequest{}, status::program_client_setup(&services));
    };
    u.start_installer = [](const std::filesystem::path& installer, std::string_view parameters) {
        return os::start_installer(installer, parameters);
    };
    u.run_blocking = [blocking](std::function<Status()> work) -> asio::awaitable<Status> {
        auto handle = async::spawn_blocking(blocking, std::move(work));
        auto joined = co_await handle.join();
        if (!joined) co_return fail("The setup program could not be started: " + joined.error().text);
        co_return std::move(*joined);
    };
    const auto args = runtime::process_arguments();
    if (!args.empty()) u.arguments.assign(args.begin() + 1, args.end());
    u.update_lock = &rt.update_lock;
    u.exit = std::move(exit);
}

void install_update_commands(Dispatcher& d, UpdateCommandServices& s) {
    d.set_async_handler(Command::check_update, [&s](Args, std::string) -> asio::awaitable<Reply> {
        co_return answered(co_await updates::check_update(s.pending, s.services));
    });
    d.set_async_handler(Command::download_update, [&s](Args, std::string) -> asio::awaitable<Reply> {
        co_return answered(co_await updates::download_update(s.pending, s.services));
    });
    d.set_async_handler(Command::install_update, [&s](Args, std::string) -> asio::awaitable<Reply> {
        co_return answered(co_await updates::install_update(s.pending, s.services));
    });
}

}  // namespace velmora::desktop
