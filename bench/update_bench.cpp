// The Viewer's update download at its size limit: the feed checked, the release chosen, and a
// 64 MiB signed setup program downloaded, verified (length, SHA-256, release signature, version
// note, publisher signature) and staged into the update run's private folder, all from the
// development server over loopback HTTPS; against the curl program fetching the same file from
// the same server into the same folder followed by sha256sum of it, in the same run. Each side
// runs one untimed round before its measured ones, so both find the file in the server's memory,
// the page cache warm and the programs loaded.
//
// Where our time goes beyond curl's: two more requests (the feed and the publisher signature),
// the file hashed twice (its declared SHA-256, then the publisher signature's digest), and the
// staged copy flushed to disk and read back against the bytes in memory.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/support/harness.hpp"
#include "bench/support/ratios.hpp"
#include "desktop/automatic/jobs.hpp"
#include "desktop/updates/updates.hpp"
#include "platform/os/installer_folder.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"
#include "support/test_publisher.hpp"
#include "tools/devserver/release_signer.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr std::uint64_t kSize = updates::kMaxDownload;

// The server, its release and our client of the whole run, made on first use.
struct Rig {
    Rig()
        : folder(fs::temp_directory_path() / ("velmora-update-bench-" + std::to_string(::getpid()))), ends(folder) {
        fs::create_directories(folder);
        ::mkdir(private_parent().c_str(), 0700);
        server = testing::start_devserver();
        auto made = devserver::ReleaseSigner::generate();
        if (!made) throw std::runtime_error(made.error().chain());
        signer = std::make_unique<devserver::ReleaseSigner>(std::move(*made));
        const test::SignedProgram program = publisher.make_of_size("Velmora Viewer", {0, 50, 0, 0}, kSize);
        auto files = signer->viewer_release(server->origin(), program.program, program.signature, "Faster.");
        if (!files) throw std::runtime_error(files.error().chain());
        for (devserver::ReleaseFile& f : *files) {
            if (f.path.ends_with("-Setup")) url = server->origin() + f.path;
            server->releases().publish(f.path, std::move(f.bytes));
        }
        auto c = updates::release_client();
        if (!c) throw std::runtime_error(c.error().chain());
        client = std::move(*c);
        source.origins = {server->origin()};
        const auto key = signer->trusted_key();
        source.keys = {{key.kind, std::string(key.key), std::string(key.id)}};
    }
    ~Rig() {
        server.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // Where the update run makes its private installer folders; curl writes here too.
    fs::path private_parent() const { return folder / "private"; }

    fs::path folder;
    bench::EndsWithProgram ends;
    test::TestPublisher publisher;
    std::unique_ptr<devserver::DevServer> server;
    std::unique_ptr<devserver::ReleaseSigner> signer;
    std::string url;
    updates::ReleaseClient client;
    updates::ReleaseSource source;
};

Rig& rig() {
    static Rig r;
    return r;
}

// The feed checked, the release chosen, and its setup program downloaded, verified and staged in a
// new private folder, as the automatic update run does. The error, or empty; the folder is left
// for the caller to remove.
std::string update_round(Rig& r, fs::path& folder, std::optional<updates::DownloadedUpdate>& staged) {
    const updates::Releases releases{r.source, r.client};
    testing::Runtime runtime;
    auto manifest = runtime.run(updates::check_release(releases, true, std::nullopt));
    if (!manifest) return manifest.error().chain();
    auto found = updates::select_update(*manifest, true, desktop::automatic::kViewerVersion, r.source);
    if (!found) return found.error().chain();
    if (!*found) return "no update was offered";
    auto made = os::create_installer_folder(r.private_parent());
    if (!made) return made.error().chain();
    folder = *made;
    updates::DownloadPlace place;
    place.parent = folder;
    place.publisher = r.publisher.check();
    auto done = runtime.run(updates::download(std::move(**found), releases, std::move(place)), std::chrono::minutes(3));
    if (!done) return done.error().chain();
    staged.emplace(std::move(*done));
    return {};
}

// Both sides: one untimed round on the first repetition, then the timed one. `round` answers an
// error or empty; `clean` removes what it left, untimed.
template <class Round, class Clean>
void measure(benchmark::State& state, bool& warm, Round round, Clean clean) {
    if (!warm) {
        warm = true;
        const std::string error = round();
        clean();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    for (auto _ : state) {
        const std::string error = round();
        state.PauseTiming();
        clean();
        state.ResumeTiming();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void update_download_64mib(benchmark::State& state) {
    Rig& r = rig();
    static bool warm = false;
    fs::path folder;
    std::optional<updates::DownloadedUpdate> staged;
    measure(
        state, warm, [&] { return update_round(r, folder, staged); },
        [&] {
            staged.reset();
            std::error_code ignored;
            if (!folder.empty()) fs::remove_all(folder, ignored);
            folder.clear();
        });
}

// curl into the same folder, trusting the server's root as our client does, then sha256sum.
std::string curl_round(Rig& r) {
    const std::string file = (r.private_parent() / "curl.bin").string();
    auto got = test::run_process(
        {"/usr/bin/curl", "-sSf", "--cacert", testing::test_ca().ca_certificate.string(), "-o", file, r.url});
    if (!got.ok()) return "curl could not fetch the file: " + got.err;
    if (const auto size = fs::file_size(file); size != kSize) return "curl fetched " + std::to_string(size) + " bytes";
    auto hashed = test::run_process({"/usr/bin/sha256sum", file});
    if (!hashed.ok()) return "sha256sum failed: " + hashed.err;
    return {};
}

void curl_sha256sum_64mib(benchmark::State& state) {
    Rig& r = rig();
    static bool warm = false;
    measure(
        state, warm, [&] { return curl_round(r); },
        [&] {
            std::error_code ignored;
            fs::remove(r.private_parent() / "curl.bin", ignored);
        });
}

BENCHMARK(update_download_64mib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(curl_sha256sum_64mib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    velmora::bench::start(argc, argv,
                          "The Viewer's update of a 64 MiB setup program from the development server over loopback "
                          "HTTPS (feed, download, verification, staging) against curl of the same file and sha256sum.");
    return velmora::bench::run_with_ratios(argc, argv,
                                           {{"update download / curl + sha256sum, 64 MiB",
                                             "update_download_64mib/iterations:1/real_time",
                                             "curl_sha256sum_64mib/iterations:1/real_time", 1.5}});
}
