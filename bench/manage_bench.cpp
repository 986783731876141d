// eventList of the 200 newest critical and error events from journal files holding 100000
// entries, against journalctl reading the same files for the same priorities, newest first.
// The journal is a journald of the bench's own in a private mount namespace, fed through its
// native socket; it needs root.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "bench/support/ratios.hpp"
#include "host/manage/events.hpp"
#include "support/process.hpp"
#include "tests/platform/support/daemons.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

// The wait at the end of fill looks for the text of entry 99990, the last multiple of ten below
// this count, so the two must change together.
constexpr int kEntries = 100000;

// Members are destroyed in reverse order, so the journald object goes before the folder its files
// are in.
struct Journal {
    testing::TempDir dir;
    std::optional<testing::Daemon> journald;
    // Should the bench end any other way, the watcher ends journald and removes the folder.
    std::unique_ptr<bench::EndsWithProgram> folder_guard;
    std::unique_ptr<bench::EndsWithProgram> journald_guard;
    std::vector<std::string> files;
    // Empty once the journal is ready; otherwise the reason with which both benchmarks skip.
    std::string problem;
};

void fill(Journal& j) {
        if (::geteuid() != 0) {
            j.problem = "a journald of our own needs root";
            return;
        }
        j.folder_guard = std::make_unique<bench::EndsWithProgram>(j.dir.path());
        fs::create_directories(j.dir / "socket");
        fs::create_directories(j.dir / "journal");
        // No rate limit: every entry the bench sends is stored.
        testing::write_text_file(j.dir / "journald.conf", "[Journal]\nRateLimitBurst=0\nStorage=volatile\n");
        // Storage=volatile makes journald write below /run/log/journal, which the second bind
        // turns into the bench's own folder; the first makes its socket reachable from outside the
        // namespace as socket/socket.
        const testing::PrivateMounts mounts{
            .binds = {{(j.dir / "socket").string(), "/run/systemd/journal"},
                      {(j.dir / "journal").string(), "/run/log/journal"},
                      {(j.dir / "journald.conf").string(), "/etc/systemd/journald.conf"}},
            .hidden = {"/var/log/journal"},
        };
        auto daemon = testing::Daemon::start({testing::kJournald}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                             j.dir / "journald.log", &mounts);
        // Sending starts right after this, and the send loop retries nothing but EAGAIN, so the
        // socket has to exist first.
        if (!daemon || !daemon->wait_for_path(j.dir / "socket" / "socket")) {
            j.problem = "journald did not start";
            return;
        }
        j.journald.emplace(std::move(*daemon));
        j.journald_guard = std::make_unique<bench::EndsWithProgram>(j.journald->pid());
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (j.dir / "socket" / "socket").string();
        // The address was zeroed and the copy stops one byte short, so the path stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Multiples of ten are even, so i % 4 gives them priority 0 or 2: entry 10 gets 2, entry
        // 20 gets 0. Entry 7 gets 4 + 3 = 7. That leaves 10000 entries within 0..3, the newest 200
        // being 98000 to 99990.
        for (int i = 0; i < kEntries; ++i) {
            // One entry in ten is an error or worse, spread over the whole journal.
            const int priority = i % 10 == 0 ? i % 4 : 4 + i % 4;
            // One datagram is one entry, a FIELD=value pair on each line.
            const std::string body = "PRIORITY=" + std::to_string(priority) + "\nSYSLOG_IDENTIFIER=bench" +
                                     std::to_string(i % 7) + "\nMESSAGE=entry " + std::to_string(i) +
                                     " of the manage bench, with some words to make it a usual length\n";
            while (::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                            sizeof address) < 0 && errno == EAGAIN) {
            }
        }
        ::close(fd);
        // A send returns before journald has stored the entry. The nine entries after 99990 have
        // priority 4 or higher, so 99990 is the newest error once everything before it is in.
        testing::eventually([&] {
            auto events = platform::read_journal_errors(platform::JournalLog::application, 1, j.dir / "journal");
            return events && !events->empty() && events->front().message &&
                   *events->front().message == "entry 99990 of the manage bench, with some words to make it a usual length";
        });
        // journald keeps its files in a subfolder named after the machine ID, hence the recursive
        // walk.
        for (const auto& entry : fs::recursive_directory_iterator(j.dir / "journal"))
            if (entry.path().extension() == ".journal") j.files.push_back(entry.path().string());
}

Journal& journal() {
    // The first benchmark to run fills the journal, ahead of its timed loop; later calls get the
    // same one, so both read the same files.
    static Journal j;
    static const bool filled = (fill(j), true);
    (void)filled;
    return j;
}

void event_list_200(benchmark::State& state) {
    Journal& j = journal();
    if (!j.problem.empty()) {
        state.SkipWithError(j.problem.c_str());
        return;
    }
    for (auto _ : state) {
        // A new state for each iteration, so that nothing kept from an earlier page can shorten
        // the next.
        manage::ManageState s(0);
        auto page = manage::event_list(s, "events:Application:200", 0, manage::EventLogName::application, 200,
                                       j.dir / "journal");
        if (!page || page->find("total")->as_u64() != 200u) state.SkipWithError("eventList did not give 200 rows");
        benchmark::DoNotOptimize(page);
    }
}

void journalctl_200(benchmark::State& state) {
    Journal& j = journal();
    if (!j.problem.empty()) {
        state.SkipWithError(j.problem.c_str());
        return;
    }
    std::vector<std::string> argv{"journalctl"};
    // Naming the files keeps journalctl off the machine's own journal.
    for (const std::string& f : j.files) argv.push_back("--file=" + f);
    for (const char* a : {"-p", "0..3", "-r", "-n", "200", "-o", "json", "--no-pager"}) argv.emplace_back(a);
    for (auto _ : state) {
        auto r = test::run_process(argv);
        if (!r.ok()) state.SkipWithError(("journalctl failed: " + r.err).c_str());
        benchmark::DoNotOptimize(r);
    }
}

// Wall-clock time, because journalctl works in a child process whose CPU time would not count
// here. It also adds the "/real_time" ending to the names that main looks up.
BENCHMARK(event_list_200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(journalctl_200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return velmora::bench::run_with_ratios(
        argc, argv, {{"eventList 200 / journalctl -p 0..3 -r -n 200 -o json", "event_list_200/real_time", "journalctl_200/real_time", 1.5}});
}
