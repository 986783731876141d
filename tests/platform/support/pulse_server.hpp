#pragma once
// A PulseAudio server of the test's own: started in the foreground with no
// configuration of the machine (-n), sinks that play into nothing
// (module-null-sink) and one native socket in a temporary folder, anonymous
// access. Root may run it this way: only system mode is refused to root
// without configuration. Clients find it through its address; the test
// process's own client keeps its cookie in the server's folder.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/support/daemons.hpp"

namespace velmora::testing {

class PulseServer {
public:
    // `sinks` are null-sink arguments ("sink_name=a format=float32le rate=48000 channels=2").
    static Result<std::unique_ptr<PulseServer>> start(const std::vector<std::string>& sinks) {
        auto server = std::unique_ptr<PulseServer>(new PulseServer());
        const auto& dir = server->dir_.path();
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "run");
        const auto socket = dir / "native";
        std::vector<std::string> argv = {"/usr/bin/pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                                         "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr",
                                         "--load=module-native-protocol-unix socket=" + socket.string() +
                                             " auth-anonymous=1"};
        for (const auto& s : sinks) argv.push_back("--load=module-null-sink " + s);
        auto daemon = Daemon::start(argv,
                                    {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                                     "XDG_RUNTIME_DIR=" + (dir / "run").string()},
                                    dir / "pulseaudio.log");
        if (!daemon) return fail(daemon.error());
        if (auto ready = daemon->wait_for_path(socket); !ready) return fail(ready.error());
        server->daemon_ = std::make_unique<Daemon>(std::move(*daemon));
        server->address_ = "unix:" + socket.string();
        // Without it the library would write a cookie into the home folder of whoever runs the tests.
        ::setenv("PULSE_COOKIE", (dir / "client-cookie").c_str(), 1);
        return server;
    }

    const std::string& address() const { return address_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string log() const { return daemon_->output(); }

    // The environment of the server's command-line clients.
    std::vector<std::string> client_env() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string(), "PULSE_SERVER=" + address_,
                "PULSE_COOKIE=" + (dir_ / "client-cookie").string()};
    }

    // Runs pactl with `args`; its output, or an error when it failed.
    Result<std::string> pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"/usr/bin/env", "-i"};
        for (const auto& e : client_env()) argv.push_back(e);
        argv.push_back("/usr/bin/pactl");
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = test::run_process(argv);
        if (!r.ok()) return fail("pactl failed: " + r.err);
        return r.out;
    }

    // Plays raw interleaved float32 samples of `rate` and `channels` into `sink`, in the background.
    Result<Daemon> play(const std::string& sink, const std::filesystem::path& raw, int rate, int channels) const {
        return Daemon::start({"/usr/bin/pacat", "--playback", "--raw", "--format=float32le",
                              "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels),
                              "--device=" + sink, raw.string()},
                             client_env(), dir_ / "pacat.log");
    }

private:
    PulseServer() = default;

    test::TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
    std::string address_;
};

}  // namespace velmora::testing
