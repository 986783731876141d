// A Viewer in a process of its own for the crash-safety test, which kills it with SIGKILL in the
// middle of a download: it asks the server for a session with the given Host, writes the grant
// on its standard output for the test to start that Host with, connects once the file `go`
// appears in its folder, and downloads one remote file through the program's transfers, writing
// each progress report and the outcome as lines.
//
// velmora-test-downloader <server> <token> <folder> <remote name> <destination>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "desktop/commands/session_commands.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "desktop/transfers/transfers.hpp"
#include "engine/json/json.hpp"
#include "engine/transport/relay_origin.hpp"
#include "support/viewer_session.hpp"

namespace {

using namespace velmora;
using namespace velmora::desktop;
using namespace std::chrono_literals;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    const std::string server = argv[1], token = argv[2], name = argv[4], destination = argv[5];
    const std::filesystem::path folder = argv[3];

    runtime::Runtime rt;
    *rt.server_url.lock() = server;
    *rt.sign_in_token.lock() = SecretBytes(token);
    runtime::RuntimeThread thread;
    boost::asio::thread_pool pool(2);
    transport::RelayOriginCache cache;
    runtime::SessionServices sessions;
    sessions.runtime = &rt;
    sessions.blocking = async::blocking_pool(pool);
    sessions.api = runtime::https_transport();
    sessions.env.relay_cache = &cache;
    Dispatcher dispatcher([&pool](std::function<void()> f) { boost::asio::post(pool, std::move(f)); },
                          thread.executor());
    install_session_commands(dispatcher, sessions);

    auto offer = testing::ask_for_viewer_session(rt, sessions.api, "host-1", 51);
    if (!offer) {
        say("error " + offer.error().chain());
        return 1;
    }
    say("grant " + json::to_text(json::object({{"grant", *offer->connect_args.find("grant")},
                                                {"issuer", *offer->connect_args.find("issuer")}})));
    while (!std::filesystem::exists(folder / "go")) std::this_thread::sleep_for(10ms);

    auto connected = testing::connect_viewer_session(dispatcher, *offer);
    if (!connected) {
        say("error " + connected.error().chain());
        return 1;
    }
    const std::string id = *connected;
    for (;;) {
        auto control = rt.session_controls.lock()->find(id);
        if (control && control->file_browser && (control->current_permissions & 16) != 0) break;
        std::this_thread::sleep_for(10ms);
    }

    transfers::TransferServices services{&rt, sessions.blocking,
                                         [](const std::string&, const json::Value& p) {
                                             say("progress " + std::to_string(*p.find("offset")->as_u64()) +
                                                 (*p.find("verifying") == json::Value(true) ? " verifying" : ""));
                                         },
                                         transfers::local_folders()};
    std::promise<Result<json::Value>> done;
    auto finished = done.get_future();
    boost::asio::co_spawn(
        thread.executor(),
        [&]() -> boost::asio::awaitable<void> {
            auto fetching = transfers::download_file_verified(services, std::nullopt, id, std::nullopt, name, destination);
            done.set_value(co_await std::move(fetching));
        },
        boost::asio::detached);
    Result<json::Value> got = finished.get();
    if (!got) {
        say("error " + got.error().chain());
        return 1;
    }
    say("done " + *got->find("sha256")->as_string());
    (void)test::call_and_wait(dispatcher, "end_session", json::object({{"id", id}}));
    thread.stop();
    pool.join();
    return 0;
}
