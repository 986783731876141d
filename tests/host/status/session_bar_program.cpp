// A session bar as the Host service starts it in a person's session, built of
// the desktop side's status pipe library alone: it holds the session's bar
// lock, asks the Host for its status, pauses remote access and writes one chat
// line to the conversation the status names, then keeps the lock until told
// to close. Its folder is the session's runtime folder (XDG_RUNTIME_DIR): it
// reads "status-folder" (where the pipe's socket is) and "service-pid" (the
// process the service manager reports for the installed Host) there, and
// writes "starter.json" (an ask that trusts only the Host that started it),
// "status.json", "pause.json", "chat.json" and last "done"; "close" ends it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/json/json.hpp"
#include "host/status/pipe/client.hpp"
#include "platform/instance/session_lock.hpp"
#include "tests/platform/support/one_status_services.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace status = velmora::status;
namespace json = velmora::json;

// Written whole under a temporary name, so that the test never reads half of it.
void put(const fs::path& folder, const std::string& name, const std::string& text) {
    const fs::path part = folder / (name + ".part");
    std::ofstream(part) << text;
    fs::rename(part, folder / name);
}

std::string outcome(const velmora::Result<json::Value>& reply) {
    if (!reply) return "error: " + reply.error().chain();
    return json::to_text(*reply);
}

// The installed Host service as the service manager reports it.
velmora::test::OneStatus g_services;

status::ClientSetup client_setup(const fs::path& pipes) {
    return status::ClientSetup{pipes, false, status::system_server_check(&g_services)};
}

asio::awaitable<void> talk(fs::path folder, fs::path pipes) {
    // The Host that started this bar runs as root, whose program another account cannot look at.
    status::ClientSetup starter{pipes, false, status::system_server_check(nullptr)};
    auto refused = co_await status::send_action(status::StatusRequest{}, std::move(starter));
    put(folder, "starter.json", outcome(refused));

    status::ClientSetup first = client_setup(pipes);
    auto reply = co_await status::send_action(status::StatusRequest{}, std::move(first));
    put(folder, "status.json", outcome(reply));
    std::string conversation;
    if (reply)
        if (const json::Value* s = reply->find("status"))
            if (const json::Value* id = s->find("chatSession"); id != nullptr && id->is_string())
                conversation = *id->as_string();
    status::ClientSetup second = client_setup(pipes);
    auto paused = co_await status::send_action(status::Pause{}, std::move(second));
    put(folder, "pause.json", outcome(paused));
    status::ClientSetup third = client_setup(pipes);
    status::Action line = status::ChatSend{conversation, "Thanks, I am saving my work"};
    auto sent = co_await status::send_action(std::move(line), std::move(third));
    put(folder, "chat.json", outcome(sent));
    put(folder, "done", "");
}

}  // namespace

int main() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr) return 2;
    const fs::path folder(runtime);
    auto lock = velmora::platform::SessionLock::try_acquire(velmora::platform::kHostSessionBarLock);
    if (!lock || !*lock) return 3;
    std::string pipes;
    std::getline(std::ifstream(folder / "status-folder"), pipes);
    std::uint32_t service = 0;
    std::ifstream(folder / "service-pid") >> service;
    g_services.status = velmora::platform::ServiceStatus{velmora::platform::ServiceState::running, service};

    asio::io_context io;
    asio::co_spawn(io, talk(folder, pipes), asio::detached);
    io.run();

    for (int i = 0; i < 3000 && !fs::exists(folder / "close"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}
