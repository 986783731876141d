// A Host service program for the service tests: the real dispatcher and service main of
// Velmora-Service with a test daemon in place of the Host daemon. What the daemon does is read
// from "behaviour" beside the program, one "key value" line each:
//   daemon ok | fail | slow <ms> | blocking <ms> | ignore
//   runtime fail        (the runtime cannot be built)
//   linger <ms>         (the process stays that long after the dispatcher returned)
// Its events go to "events.log" beside the program. With `--embedded` it plays the embedded
// role with the same daemon.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "engine/core/exit_report.hpp"
#include "host/main/embedded_role.hpp"
#include "host/main/service_main.hpp"
#include "platform/journal/file_event_log.hpp"
#include "platform/os/account.hpp"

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

asio::awaitable<void> sleep_ms(long ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    auto keys = behaviour(folder);
    const std::string daemon = keys.count("daemon") ? keys["daemon"] : "ok";
    static velmora::platform::FileEventLog log(folder / "events.log");

    velmora::main::ServiceParts parts{log, {}, {}, [] { return velmora::os::require_local_system(); }, {}};
    if (keys["runtime"] == "fail") parts.runtime_failure = [] { return Status(velmora::fail("The test runtime failed")); };
    parts.work = [daemon](velmora::async::CancellationToken token,
                          velmora::async::BlockingPool pool) -> asio::awaitable<Status> {
        const auto blank = daemon.find(' ');
        const std::string kind = daemon.substr(0, blank);
        const long ms = blank == std::string::npos ? 0 : std::stol(daemon.substr(blank + 1));
        if (kind == "fail") co_return velmora::fail("The test daemon failed", velmora::Error("its cause"));
        if (kind == "blocking") {
            (void)velmora::async::spawn_blocking(pool, [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
        }
        co_await token.wait();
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
    auto code = velmora::main::dispatch_service(velmora::main::ServiceKind::host, parts);
    if (keys.count("linger")) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(keys["linger"])));
    if (!code) {
        std::fputs(velmora::exit_report(code.error()).c_str(), stderr);
        return 1;
    }
    return *code;
}
