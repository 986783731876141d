// A Host service program for the service tests: the real dispatcher and service main of
// Velmora-Service with a test daemon in place of the Host daemon. What the daemon does is read
// from "behaviour" beside the program, one "key value" line each:
//   daemon ok | fail | slow <ms> | blocking <ms> | ignore | crash <ms>
//                       (crash: aborts that long after the daemon started)
//   runtime fail        (the runtime cannot be built)
//   linger <ms>         (the process stays that long after the dispatcher returned)
//   health on           (the Host writes its health record, with the update hold, every 200 ms
//                        into the state folder of the roots two folders above the program;
//                        run as the Maintenance service, its own maintenance-health record)
//   health machine      (the same into the machine's own state folder, for an installed Host)
//   refresh maintenance (as the Host service, tries the Maintenance copy's refresh every two
//                        seconds until one has run, as the Host daemon does every six hours)
//   version <x.y.z>     (the version its health record reports; else its version note's, else
//                        the build's)
//   starting <ms>       (the service reports itself running only that long after its start)
// Lines after a "#velmora-test-behaviour" line appended to the program file itself count too,
// over the file's, so that two copies of the program are two versions of the Host.
// Its events go to "events.log" beside the program. With `--embedded` it plays the embedded
// role with the same daemon.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <sstream>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "engine/core/exit_report.hpp"
#include "engine/paths/paths.hpp"
#include "engine/signature/product_name.hpp"
#include "host/daemon/host_status.hpp"
#include "host/maintenance/host_side.hpp"
#include "host/maintenance/maintenance_copy.hpp"
#include "host/main/embedded_role.hpp"
#include "host/main/service_main.hpp"
#include "platform/journal/file_event_log.hpp"
#include "platform/os/account.hpp"
#include "platform/secure_store/key_files.hpp"

namespace {

namespace asio = boost::asio;
using velmora::Status;

std::map<std::string, std::string> behaviour(const std::filesystem::path& folder) {
    std::map<std::string, std::string> keys;
    std::ifstream in(folder / "behaviour");
    for (std::string line; std::getline(in, line);) {
        const auto blank = line.find(' ');
        if (blank != std::string::npos) keys[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return keys;
}

// The behaviour lines appended to this program after the marker line, if any.
void own_behaviour(std::map<std::string, std::string>& keys) {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::string_view marker = "\n#velmora-test-behaviour\n";
    const auto at = bytes.rfind(marker);
    if (at == std::string::npos) return;
    std::istringstream lines(bytes.substr(at + marker.size()));
    for (std::string line; std::getline(lines, line);) {
        const auto blank = line.find(' ');
        if (blank != std::string::npos) keys[line.substr(0, blank)] = line.substr(blank + 1);
    }
}

// The major, minor and patch of this program's version note, if it has one.
std::optional<std::string> own_version_note() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto note = velmora::signature::product_version_of(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!note) return std::nullopt;
    return std::to_string(note->major) + "." + std::to_string(note->minor) + "." + std::to_string(note->patch);
}

// The health record as the installed Host (or the Maintenance service) writes it, until `stop`.
void write_health(const std::atomic<bool>& stop, const std::string& version, bool maintenance) {
    velmora::platform::FileKeyStore keys;
    velmora::state::Services services;
    services.keys = &keys;
    while (!stop) {
        if (auto storage = velmora::state::open_host_storage_for_service(services)) {
            if (maintenance)
                (void)velmora::maintenance::record_maintenance_health(*storage, version);
            else
                (void)velmora::maintenance::record_update_health(*storage, true, version);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// The Maintenance copy's refresh at this program's `version`, tried until one runs or `stop`.
void refresh_maintenance(const std::atomic<bool>& stop, const std::string& version) {
    velmora::platform::FileKeyStore keys;
    velmora::state::Services services;
    services.keys = &keys;
    auto parts = velmora::maintenance::host_swap_parts();
    parts.version = version;
    while (!stop) {
        if (auto storage = velmora::state::open_host_storage_for_service(services)) {
            auto ran = velmora::maintenance::refresh_maintenance_copy(*storage, parts);
            if (ran && *ran) return;
            // Seen in the service's output, for a test that waits for a refresh in vain.
            if (!ran) std::fprintf(stderr, "refresh: %s\n", ran.error().chain().c_str());
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

asio::awaitable<void> sleep_ms(long ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    auto keys = behaviour(folder);
    own_behaviour(keys);
    const std::string version = keys.count("version") ? keys["version"]
                                : own_version_note().value_or(std::string(velmora::daemon::kHostVersion));
    const std::string daemon = keys.count("daemon") ? keys["daemon"] : "ok";
    static velmora::platform::FileEventLog log(folder / "events.log");

    const bool maintenance = argc == 2 && std::string_view(argv[1]) == "--maintenance-service";
    const bool health = keys["health"] == "on" || keys["health"] == "machine";
    if (keys["health"] == "on") static velmora::paths::ScopedRoots roots(folder.parent_path().parent_path());
    velmora::main::ServiceParts parts{log, {}, {}, [] { return velmora::os::require_local_system(); }, {}};
    if (keys["runtime"] == "fail") parts.runtime_failure = [] { return Status(velmora::fail("The test runtime failed")); };
    const bool refresh = !maintenance && keys["refresh"] == "maintenance";
    parts.work = [daemon, health, version, maintenance, refresh](velmora::async::CancellationToken token,
                                  velmora::async::BlockingPool pool) -> asio::awaitable<Status> {
        const auto blank = daemon.find(' ');
        const std::string kind = daemon.substr(0, blank);
        const long ms = blank == std::string::npos ? 0 : std::stol(daemon.substr(blank + 1));
        if (kind == "fail") co_return velmora::fail("The test daemon failed", velmora::Error("its cause"));
        if (kind == "crash") {
            std::thread([ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                std::abort();
            }).detach();
        }
        if (kind == "blocking") {
            (void)velmora::async::spawn_blocking(pool, [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
        }
        auto stop = std::make_shared<std::atomic<bool>>(false);
        std::thread writer;
        if (health) writer = std::thread([stop, version, maintenance] { write_health(*stop, version, maintenance); });
        std::thread refresher;
        if (refresh) refresher = std::thread([stop, version] { refresh_maintenance(*stop, version); });
        co_await token.wait();
        *stop = true;
        if (writer.joinable()) writer.join();
        if (refresher.joinable()) refresher.join();
        if (kind == "slow") co_await sleep_ms(ms);
        if (kind == "ignore") co_await sleep_ms(24L * 3600 * 1000);
        co_return Status{};
    };
    if (argc == 2 && std::string_view(argv[1]) == "--embedded") {
        auto ended = velmora::main::run_embedded(STDIN_FILENO, {log, parts.work, parts.require_local_system});
        if (ended) return 0;
        std::fputs(velmora::exit_report(ended.error()).c_str(), stderr);
        return 1;
    }
    if (keys.count("starting")) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(keys["starting"])));
    auto code = velmora::main::dispatch_service(
        maintenance ? velmora::main::ServiceKind::maintenance : velmora::main::ServiceKind::host, parts);
    if (keys.count("linger")) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(keys["linger"])));
    if (!code) {
        std::fputs(velmora::exit_report(code.error()).c_str(), stderr);
        return 1;
    }
    return *code;
}
