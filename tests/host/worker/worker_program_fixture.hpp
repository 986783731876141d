#pragma once
// Workers started with the real launcher, played by a scripted program: it
// runs as the session's (unprivileged) user, or as root, in its own cgroup
// leaf, in a Windows session of a session table the test writes, and plays
// each way a start can go or serves the requests it is sent. After each test
// no process, socket or leaf of any start is left.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/os/windows_target.hpp"
#include "host/worker/start.hpp"
#include "platform/os/account.hpp"
#include "support/async.hpp"
#include "tests/host/worker/worker_world.hpp"

namespace velmora::worker::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The worker's part: connect the pipes (in the folder's "pipes"), read the start record, then as
// the mode says. A worker that serves answers each request on its pipe: a frame with its uid, a
// release with null, any other request with its uid and the request itself. What it saw lands in
// the folder, by uid.
constexpr const char* kFakeWorker = R"(#!/usr/bin/python3
import json, os, signal, socket, struct, sys, threading, time
name, folder, mode = sys.argv[1], sys.argv[2], sys.argv[3]
uid = str(os.getuid())
if mode == "exit1":
    sys.exit(1)
if mode == "never":
    time.sleep(60)
    sys.exit(0)
def packet(s):
    head = b""
    while len(head) < 4:
        more = s.recv(4 - len(head))
        if not more:
            return None
        head += more
    n = struct.unpack("<I", head)[0]
    body = b""
    while len(body) < n:
        more = s.recv(n - len(body))
        if not more:
            return None
        body += more
    return body
def send(s, body):
    s.sendall(struct.pack("<I", len(body)) + body)
pipes = []
for n in range(3):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(folder, "pipes", name + "-" + str(n)))
    pipes.append(s)
setup = json.loads(packet(pipes[0]))
with open(os.path.join(folder, "setup-seen-" + uid), "w") as f:
    json.dump(setup, f)
good = [{"name": "DP-1", "x": -5, "y": 0, "width": 1024, "height": 768}]
if mode == "exit-before-screens":
    sys.exit(3)
if mode == "silent":
    time.sleep(60)
if mode == "none":
    send(pipes[0], b"[]")
elif mode == "seventeen":
    send(pipes[0], json.dumps(good * 17).encode())
elif mode == "wide":
    send(pipes[0], json.dumps([dict(good[0], width=32769)]).encode())
else:
    send(pipes[0], json.dumps(good).encode())
if mode == "hang":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while True:
        time.sleep(1)
def serve(n):
    s = pipes[n]
    while True:
        request = packet(s)
        if request is None:
            return
        if n == 0:
            send(s, request[:5] + b"\x01" + uid.encode())
            continue
        try:
            asked = json.loads(request)
        except ValueError:
            send(s, b"\x03unreadable request")
            continue
        if asked.get("op") == "release":
            with open(os.path.join(folder, "release-seen-" + uid), "wb") as f:
                f.write(request)
            send(s, b"\x02null")
        else:
            send(s, b"\x02" + json.dumps({"uid": int(uid), "request": asked}).encode())
serving = [threading.Thread(target=serve, args=(n,)) for n in range(3)]
for t in serving:
    t.start()
for t in serving:
    t.join()
)";

inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }


class WorkerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starting a worker as the session's user needs root";
        auto probe = os::create_kill_on_close_job();
        if (!probe) GTEST_SKIP() << "cgroup v2 jobs are not available here: " << probe.error().chain();
        folder_ = workers_folder("vs-");
        ASSERT_TRUE(os::SessionTableProvider::write(folder_ / "sessions", {user_session(":42", folder_)}));
        sessions_ = std::make_unique<os::SessionTableProvider>(folder_ / "sessions");
        program_ = folder_ / "fake-worker";
        std::ofstream(program_) << kFakeWorker;
        fs::permissions(program_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                      fs::perms::group_read | fs::perms::group_exec);
        auto target = os::windows_target_of_session(*sessions_, 2);
        ASSERT_TRUE(target) << target.error().chain();
        target_ = *target;
        env_.sessions = sessions_.get();
        // The service's pipe folder is 0711 and root's; the worker's records go beside it.
        env_.pipe_folder = pipes_folder();
        env_.connect_limit = std::chrono::milliseconds(1500);
        env_.screens_limit = std::chrono::milliseconds(1500);
    }
    void TearDown() override {
        if (folder_.empty()) return;
        // Nothing of any start is left: its process, its pipes, its leaf.
        for (const pid_t pid : pids_) EXPECT_FALSE(alive(pid)) << "worker " << pid << " still runs";
        for (const fs::path& leaf : leaves_) EXPECT_FALSE(fs::exists(leaf)) << leaf;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(pipes_folder(), ec))
            EXPECT_NE(entry.path().filename().string().rfind("VelmoraWorker-", 0), 0u) << entry.path();
        fs::remove_all(folder_, ec);
    }

    // Workers started through `env_` play `mode`, those started as root `root_mode` when given.
    void play(const std::string& mode, const std::string& root_mode = {}) { play_in_turn({mode}, root_mode); }
    // The same with `modes` played by the starts in turn, the last one by every later start.
    void play_in_turn(std::vector<std::string> modes, const std::string& root_mode = {}) {
        auto starts = std::make_shared<std::size_t>(0);
        env_.launch = [this, modes, root_mode, starts](std::uint32_t session_id, bool as_system,
                                                       std::string_view base_name) {
            const bool as_root = as_system && !root_mode.empty();
            const std::string& played = as_root ? root_mode : modes[std::min((*starts)++, modes.size() - 1)];
            auto launched = os::launch_in_session(*sessions_, session_id, as_system, program_,
                                                  std::string(base_name) + " " + folder_.string() + " " + played, false);
            if (launched) {
                pids_.push_back(static_cast<pid_t>(launched->pid));
                leaves_.push_back(launched->job->leaf());
            }
            return launched;
        };
    }
    std::string seen(const std::string& what, uid_t uid) {
        std::ifstream in(folder_ / (what + "-" + std::to_string(uid)));
        return {std::istreambuf_iterator<char>(in), {}};
    }

    void stop_now(Worker worker) {
        rt_.run([](Worker w) -> asio::awaitable<int> {
            co_await stop(std::move(w));
            co_return 0;
        }(std::move(worker)));
    }

    fs::path pipes_folder() const { return folder_ / "pipes"; }
    fs::path folder_, program_;
    std::unique_ptr<os::SessionTableProvider> sessions_;
    security::WindowsTarget target_;
    StartEnvironment env_;
    std::vector<pid_t> pids_;
    std::vector<fs::path> leaves_;
    velmora::testing::Runtime rt_;
};

}  // namespace velmora::worker::testing
