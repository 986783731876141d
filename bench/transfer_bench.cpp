// A whole verified 1 GiB download and upload through the program's file commands, the session
// task, the development server's relay on loopback and the real Host's file area, against curl
// moving the same file the same way over HTTPS on loopback (the development server's file test
// route), in the same run.
//
// Where the program's time goes beyond curl's: the upload hashes the whole file before it
// announces it and the Host hashes it again at the end; the download hashes the stream and then
// reads the finished partial file back once more; every chunk goes through the Noise channel and
// the relay's WebSocket twice (Viewer to relay, relay to Host), and, for Hosts without binary
// frames, as base64 text.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <thread>

#include "bench/support/ratios.hpp"
#include "desktop/commands/call_and_wait.hpp"
#include "desktop/commands/file_commands.hpp"
#include "desktop/commands/session_commands.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "desktop/session/real_host.hpp"
#include "desktop/transfers/scripted_dialogs.hpp"
#include "engine/files/storage/file_io.hpp"
#include "engine/transport/relay_origin.hpp"
#include "support/devserver.hpp"
#include "support/file_bytes.hpp"
#include "support/process.hpp"
#include "support/viewer_session.hpp"
#include "tests/engine/transport/static_keys.hpp"
#include "tests/platform/support/daemons.hpp"

namespace {

using namespace velmora;
using namespace velmora::desktop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Times four 1 GiB transfers that share one Rig, which the first benchmark to call rig() builds.
// The two program transfers go through Rig::command(), which scripts the file dialog's answer and
// blocks until the dispatcher replies, while the two curl ones run a child process against the
// same server without a session. Each timed iteration moves the file once, then deletes the copy
// with the clock paused. main() has to call start() before any of this, and afterwards sets the
// wall time of each program transfer against its curl counterpart.
constexpr std::uint64_t kSize = 1ull << 30;
// connect() puts the same mask into the session request and into the RealHost, so both ends agree
// on what is permitted.
constexpr std::uint32_t kFiles = 1 | 2 | 16 | 32;

// The Viewer, the Host and the server of the whole run, made on first use.
struct Rig {
    // The guard takes the folder before anything is created in it, so an abort() further down
    // still gets it removed. This relies on folder being declared before ends, since members
    // initialise in declaration order.
    Rig() : folder(fs::temp_directory_path() / ("velmora-transfer-bench-" + std::to_string(::getpid()))), ends(folder) {
        fs::create_directories(area());
        fs::create_directories(local());
        fs::create_directories(served());
        ::setenv("HOME", (folder / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        const velmora::test::Bytes block = velmora::test::pattern(8 << 20, 3);
        Fd out(::open(source().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // 8 << 20 is 8 MiB, so 1 GiB takes exactly 128 writes. A block size that does not divide
        // kSize would make the file longer than the size the benchmarks report.
        for (std::uint64_t at = 0; at < kSize; at += block.size())
            if (!files::storage::write_all_at(out.get(), at, block)) std::abort();
        out = Fd();
        // One file's bytes under every name the transfers read from.
        fs::create_hard_link(source(), local() / "up.bin");
        // Hard links cost no further gigabytes but need one file system, hence everything sits
        // under folder. All three names are the same file: writing in place through one would
        // change the others, so the benchmarks write to and delete other names only.
        fs::create_hard_link(source(), served() / "big.bin");

        auto x = testing::start_xvfb(folder, display, {"-br"}, "640x480x24");
        if (!x) std::abort();
        xvfb.emplace(std::move(*x));
        xvfb_ends.emplace(xvfb->pid());
        server = testing::start_devserver(testing::with_hooks());
        if (!server->set_host_noise(std::string(testing::kTenantId), std::string(testing::kHostId),
                                    devserver::HostNoise{host_keys.public_key, "client-1", 7}) ||
            !server->serve_files(served()))
            std::abort();
        *rt.server_url.lock() = server->origin();
        *rt.sign_in_token.lock() = SecretBytes(testing::kViewerToken);
        sessions.runtime = &rt;
        // Posts to the pool, so blocking work stays off the runtime thread.
        sessions.blocking = [this](std::function<void()> f) { boost::asio::post(pool, std::move(f)); };
        sessions.api = runtime::https_transport();
        sessions.env.relay_cache = &cache;
        install_session_commands(dispatcher, sessions);
        // Copies sessions.blocking, which must therefore be set by now.
        files.transfers = transfers::TransferServices{&rt, sessions.blocking, nullptr, transfers::local_folders()};
        // The Rig keeps its own handle to the dialogs so that command() can queue answers for
        // them.
        files.dialogs = dialogs;
        install_file_commands(dispatcher, files);
        // Comes last because it needs the server, the display and the installed commands.
        connect();
    }
    // The Host goes first, while the server and the display still run. The pool is joined before
    // the folder is deleted, so no posted task is still running on the files or on the members it
    // refers to.
    ~Rig() {
        host.reset();
        thread.stop();
        pool.join();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    void connect() {
        auto offer = testing::ask_for_viewer_session(rt, sessions.api, testing::kHostId, kFiles);
        if (!offer) std::abort();
        id = offer->grant.session_id;
        host = std::make_unique<testing::RealHost>(server->origin(), display, folder / "desktop", offer->grant, kFiles,
                                                   host_keys);
        if (!testing::connect_viewer_session(dispatcher, *offer)) std::abort();
        for (;;) {
            // The lock lasts for this statement only, so the runtime can register the control
            // while this thread sleeps.
            auto control = rt.session_controls.lock()->find(id);
            if (control && control->file_browser) return;
            std::this_thread::sleep_for(10ms);
        }
    }
    Reply command(std::string name, json::Value args, std::optional<std::string> chosen) {
        // Queued before the call, because the command asks its dialog while this thread is blocked
        // waiting for the reply.
        if (chosen) dialogs->answer_next(*chosen);
        args["id"] = id;
        return desktop::test::call_and_wait(dispatcher, std::move(name), std::move(args), "main", 600s);
    }

    // Lies below the HOME that the constructor sets. Downloads name their file relative to this
    // folder, and uploads arrive in it.
    fs::path area() const { return folder / "home" / "Downloads" / "Velmora"; }
    fs::path local() const { return folder / "local"; }
    fs::path served() const { return folder / "served"; }
    fs::path source() const { return area() / "big.bin"; }

    fs::path folder;
    bench::EndsWithProgram ends;
    std::string display;
    std::optional<testing::Daemon> xvfb;
    std::optional<bench::EndsWithProgram> xvfb_ends;
    std::unique_ptr<devserver::DevServer> server;
    transport::RelayOriginCache cache;
    transport::StaticKeyPair host_keys = transport::test::new_keys();
    runtime::Runtime rt;
    runtime::RuntimeThread thread;
    boost::asio::thread_pool pool{2};
    // Uses pool and the executor of thread, so both must stay declared above it.
    Dispatcher dispatcher{[this](std::function<void()> f) { boost::asio::post(pool, std::move(f)); },
                          thread.executor()};
    runtime::SessionServices sessions;
    FileCommandServices files;
    std::shared_ptr<desktop::test::ScriptedDialogs> dialogs = std::make_shared<desktop::test::ScriptedDialogs>();
    std::string id;
    std::unique_ptr<testing::RealHost> host;
};

Rig& rig() {
    static Rig made;
    return made;
}

void remove_file(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void download_1gib(benchmark::State& state) {
    // Fetched before the loop so that building the Rig is not timed.
    Rig& r = rig();
    for (auto _ : state) {
        Reply got = r.command("download_file", json::object({{"name", "big.bin"}}), (r.local() / "down.bin").string());
        if (got.kind != Reply::Kind::json) {
            state.SkipWithError(got.error.c_str());
            break;
        }
        // Deleting a gigabyte is not part of the transfer, and the next repetition must find the
        // name free again.
        state.PauseTiming();
        remove_file(r.local() / "down.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void upload_1gib(benchmark::State& state) {
    Rig& r = rig();
    for (auto _ : state) {
        Reply got = r.command("upload_file", json::Object{}, (r.local() / "up.bin").string());
        if (got.kind != Reply::Kind::json) {
            state.SkipWithError(got.error.c_str());
            break;
        }
        state.PauseTiming();
        // This is the Host's received copy; the local up.bin is the hard link that later uploads
        // still read.
        remove_file(r.area() / "up.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// curl over the same loopback TLS, checking the server's certificate as the program does.
bool curl(const std::vector<std::string>& args) {
    // With -f an HTTP error status makes curl exit non-zero, so an error page cannot pass for a
    // transfer. Each call is a new process, so its start and TLS handshake count in curl's time.
    std::vector<std::string> argv{"curl", "-sSf", "--cacert", testing::test_ca().ca_certificate.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return velmora::test::run_process(argv).ok();
}

void curl_get_1gib(benchmark::State& state) {
    Rig& r = rig();
    const std::string url = r.server->origin() + "/v1/test/files/big.bin";
    for (auto _ : state) {
        if (!curl({"-o", (r.local() / "curl.bin").string(), url})) {
            state.SkipWithError("curl could not fetch the file");
            break;
        }
        state.PauseTiming();
        remove_file(r.local() / "curl.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void curl_put_1gib(benchmark::State& state) {
    Rig& r = rig();
    const std::string url = r.server->origin() + "/v1/test/files/put.bin";
    for (auto _ : state) {
        // -T sends a PUT, and the server stores the body as put.bin in served(). Only the response
        // goes to /dev/null.
        if (!curl({"-T", (r.local() / "up.bin").string(), "-o", "/dev/null", url})) {
            state.SkipWithError("curl could not send the file");
            break;
        }
        state.PauseTiming();
        remove_file(r.served() / "put.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The work happens on other threads and in child processes, so only wall time covers it.
// Iterations(1) and UseRealTime() also add "/iterations:1/real_time" to the names, which main()
// must repeat exactly.
BENCHMARK(download_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(curl_get_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(upload_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(curl_put_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    velmora::bench::start(argc, argv,
                          "A verified 1 GiB download and upload through the program's file commands, the relay and "
                          "the real Host's file area, against curl moving the same file over HTTPS on loopback.");
    // A target of 6.0 allows six times curl's wall time: with curl at 2 s, a download of 11 s
    // gives 5.5 and is met, while 13 s gives 6.5 and is missed.
    return velmora::bench::run_with_ratios(
        argc, argv,
        {{"download / curl GET, 1 GiB", "download_1gib/iterations:1/real_time", "curl_get_1gib/iterations:1/real_time", 6.0},
         {"upload / curl PUT, 1 GiB", "upload_1gib/iterations:1/real_time", "curl_put_1gib/iterations:1/real_time", 6.0}});
}
