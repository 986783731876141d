// File transfer at its size: a 1 GiB file uploaded to and downloaded from a
// file area through the session's file frames over an in-process pipe (no
// network), with the Host's offer (binary chunks of 57344 bytes, 16 in
// flight), the Host's file thread beside the Viewer's runtime, and both
// SHA-256 checks of each direction, against `cp` of the same
// file on the same disk; and the file area's hashing of a file against a bare
// SHA-256 of the same bytes in memory.

#include "support/file_pipe.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/support/harness.hpp"
#include "bench/support/ratios.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/files/client/download.hpp"
#include "engine/files/client/upload.hpp"
#include "engine/files/storage/file_io.hpp"
#include "platform/files/area_folders.hpp"
#include "support/async.hpp"
#include "support/file_bytes.hpp"

namespace {

namespace fs = std::filesystem;
namespace client = velmora::files::client;
namespace storage = velmora::files::storage;
using velmora::platform::files::DriveMap;
using velmora::platform::files::DriveType;

// Equals 1,073,741,824 bytes. The source is written to this length, the download is finished
// against it, and each benchmark's byte rate is computed from it.
constexpr std::uint64_t kSize = 1ull << 30;

// One temporary folder for the run: the source file, the file area and the local side.
struct Place {
    // The process id in the name keeps two runs at the same time out of each other's files. The
    // members are initialised in the order they are declared, so `folder` has to stay above
    // `ends`, which is built from it.
    Place() : folder(fs::temp_directory_path() / ("velmora-file-bench-" + std::to_string(::getpid()))), ends(folder) {
        fs::create_directories(folder / "area");
        fs::create_directories(folder / "local");
        const velmora::test::Bytes block = velmora::test::pattern(8 << 20, 3);
        velmora::Fd out(::open(source().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // The 8 MiB block goes in 128 times, which lands exactly on kSize. The loop writes whole
        // blocks, so a size that is not a multiple of 8 MiB would leave the source longer than
        // kSize.
        for (std::uint64_t at = 0; at < kSize; at += block.size())
            if (!velmora::files::storage::write_all_at(out.get(), at, block)) std::abort();
        // The map's one entry, D, points at this run's folder, which holds both the area and the
        // local side.
        folders = velmora::platform::files::area_folders(DriveMap({{'D', folder.string(), DriveType::fixed, 0, 0}}));
    }
    ~Place() {
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument, where the other
        // would throw out of a destructor and terminate the program.
        fs::remove_all(folder, ignored);
    }
    fs::path source() const { return folder / "local" / "source.bin"; }

    fs::path folder;
    velmora::bench::EndsWithProgram ends;
    std::shared_ptr<storage::Folders> folders;
};

// The first call writes the 1 GiB source. Each benchmark calls this ahead of its timing loop, so
// that work is never part of a figure.
Place& place() {
    static Place p;
    return p;
}

// Reads the offer through the client's own parser, so the transfers use what the session offers
// and not numbers repeated here.
client::FileTransferCaps host_caps() {
    return client::transfer_caps(velmora::json::object({{"fileTransfer", velmora::session::file_transfer_offer()}}));
}

std::unique_ptr<storage::FileArea> open_area() {
    return storage::FileArea::open(place().folders, (place().folder / "area").string()).value();
}

// Opening the area, the pipe and the runtime counts as transfer time; only deleting the result is
// left out. The area is declared before the pipe that refers to it, and the file before the
// request that borrows its descriptor, so each outlives its user.
void upload_1gib(benchmark::State& state) {
    Place& p = place();
    for (auto _ : state) {
        auto area = open_area();
        velmora::test::FilePipe pipe(*area, true);
        velmora::Fd file = client::open_upload_source(*p.folders, p.source().string()).value();
        client::UploadRequest up{.caps = host_caps(), .browser = true, .file = file.get(), .name = "up.bin"};
        velmora::testing::Runtime runtime;
        auto done = runtime.run(client::upload(pipe.request(), std::move(up)), std::chrono::minutes(10));
        if (!done) state.SkipWithError(done.error().chain().c_str());
        state.PauseTiming();
        fs::remove(p.folder / "area" / "up.bin");
        state.ResumeTiming();
    }
    // This becomes the bytes_per_second counter that main holds to a floor: 1 GiB in 2 s gives
    // about 537 MB/s.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void download_1gib(benchmark::State& state) {
    Place& p = place();
    std::error_code ignored;
    // A hard link gives the area a second name for the source's data without copying 1 GiB. The
    // error is ignored because the link already exists if this function runs again.
    fs::create_hard_link(p.source(), p.folder / "area" / "down.bin", ignored);
    for (auto _ : state) {
        auto area = open_area();
        velmora::test::FilePipe pipe(*area, true);
        client::DownloadTarget target =
            client::create_download_target(*p.folders, (p.folder / "local" / "down.bin").string(), "bench").value();
        client::DownloadRequest d{.caps = host_caps(), .browser = true, .name = "down.bin"};
        velmora::testing::Runtime runtime;
        auto done = runtime.run(client::download(pipe.request(), std::move(d), target), std::chrono::minutes(10));
        if (!done) {
            state.SkipWithError(done.error().chain().c_str());
            // Leaves before the code below reads a digest out of a failed result.
            break;
        }
        // Finishing is timed as part of the download. It takes over the target, which must not be
        // used afterwards.
        const auto finished =
            client::finish_download(std::move(target), kSize, *done->find("sha256")->as_string());
        if (!finished) state.SkipWithError(finished.error().chain().c_str());
        state.PauseTiming();
        fs::remove(p.folder / "local" / "down.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void cp_1gib(benchmark::State& state) {
    Place& p = place();
    const std::string to = (p.folder / "local" / "copy.bin").string();
    for (auto _ : state) {
        const pid_t child = ::fork();
        // execlp returns only when it fails. _exit then ends the child without running static
        // destructors, so the child cannot delete the folder the parent still uses; status 127
        // reaches the parent as a failed cp.
        if (child == 0) {
            ::execlp("cp", "cp", p.source().c_str(), to.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // The exit code means something only after a normal exit, so a cp killed by a signal is
        // caught by the first test.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cp failed");
        state.PauseTiming();
        fs::remove(to);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void hash_file_1gib(benchmark::State& state) {
    velmora::Fd file(::open(place().source().c_str(), O_RDONLY | O_CLOEXEC));
    for (auto _ : state) {
        auto digest = storage::hash_file(file.get(), kSize);
        benchmark::DoNotOptimize(digest->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void bare_sha256_1gib(benchmark::State& state) {
    // Read once, ahead of the loop, and kept in memory until the program exits, so the loop times
    // hashing without any disk reads.
    static const velmora::test::Bytes bytes = velmora::test::read_bytes(place().source());
    for (auto _ : state) {
        auto digest = velmora::crypto::sha256(bytes);
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Iterations(1) and UseRealTime add "/iterations:1/real_time" to the benchmark's name, and main
// looks results up by that full name, so a change here needs the same change there. Wall time is
// needed because cp works in a child process, whose CPU time is not this thread's.
BENCHMARK(upload_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(download_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(cp_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(hash_file_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(bare_sha256_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    velmora::bench::start(argc, argv,
                          "Upload and download of a 1 GiB file through the file frames against cp, and the file "
                          "area's hashing against a bare SHA-256.");
    // Each direction moves at least 300 MB/s and takes at most four times as long as cp.
    constexpr double kFloor = 300e6;
    // The ratio and the floor both apply to a transfer. If cp takes 0.5 s, the ratio allows 2 s;
    // if cp takes 1 s, it allows 4 s, but the 300 MB/s floor already requires about 3.6 s.
    return velmora::bench::run_with_ratios(
        argc, argv,
        {{"upload / cp, 1 GiB", "upload_1gib/iterations:1/real_time", "cp_1gib/iterations:1/real_time", 4.0},
         {"download / cp, 1 GiB", "download_1gib/iterations:1/real_time", "cp_1gib/iterations:1/real_time", 4.0},
         {"file hash / bare SHA-256, 1 GiB", "hash_file_1gib/iterations:1/real_time",
          "bare_sha256_1gib/iterations:1/real_time", 1.25}},
        {},
        {{"upload, 1 GiB", "upload_1gib/iterations:1/real_time", "bytes_per_second", kFloor, 1e6, "MB/s"},
         {"download, 1 GiB", "download_1gib/iterations:1/real_time", "bytes_per_second", kFloor, 1e6, "MB/s"}});
}
