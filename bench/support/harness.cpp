/*
 * Runs a Google Benchmark program from its command line to its exit code, and makes sure that what
 * it starts ends with it. `start` reads the options once into a shared `Settings` and forks the
 * watcher, which learns through a socket what each `EndsWithProgram` holds and acts when that
 * socket closes. `run_with_ratios` calls `start`, runs the benchmarks through a `Reporter` that
 * keeps the figures of every repetition, then compares medians of these with the targets. A missed
 * target or a failed benchmark makes the result 1, while one that was filtered out is only
 * reported.
 */
#include "bench/support/harness.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "bench/support/ratios.hpp"

namespace velmora::bench {
namespace {

// One per process, filled by `start`. `watcher` stays -1 until the child is forked, which is how
// `start_watcher` knows whether it has run.
struct Settings {
    bool started = false;
    bool colour = false;
    int repetitions = kRepetitions;
    int watcher = -1;  // our end of the watcher's socket
};
// A static inside the function is built on first use, so an `EndsWithProgram` made before `start`
// still finds valid settings.
Settings& settings() {
    static Settings s;
    return s;
}

// The watcher: a child that holds what the program started (lines "+pPID", "+dPATH",
// "-..." when the program ended it itself) and, once the program is gone, ends each
// process still held and then removes each folder. It ignores the terminal's Ctrl+C,
// which reaches the whole process group, so that it outlives the program.
[[noreturn]] void watch(int fd) {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_IGN);
    std::vector<std::string> held;
    std::string pending;
    char chunk[512];
    for (;;) {
        // Returns 0 once no process holds the program's end of the socket any more. The kernel
        // closes that end however the program dies, so even a SIGKILL leads to the clean-up below.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        // A read may end in the middle of a line or bring several. From "+p12\n+d/tm" this takes
        // "+p12" and leaves "+d/tm" in `pending` until its rest arrives.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            // A line needs a sign and at least one character after it, so no entry in `held` is
            // empty and `h[0]` below can be read.
            if (line.size() < 2) continue;
            if (line[0] == '+') {
                held.push_back(line.substr(1));
            } else if (auto it = std::find(held.begin(), held.end(), line.substr(1)); it != held.end()) {
                // Takes out one match only: an entry announced twice must be withdrawn twice.
                // Withdrawing an unknown entry does nothing.
                held.erase(it);
            }
        }
    }
    // Processes go before folders, so that none is still writing into a folder while it is being
    // removed.
    std::vector<pid_t> processes;
    for (const auto& h : held)
        if (h[0] == 'p') processes.push_back(static_cast<pid_t>(std::atol(h.c_str() + 1)));
    for (pid_t p : processes) ::kill(p, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Signal 0 delivers nothing and only tells whether the process exists. The wait ends as soon
    // as all are gone, or after 3 seconds in total, not for each.
    while (std::any_of(processes.begin(), processes.end(), [](pid_t p) { return ::kill(p, 0) == 0; }) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Ends those that outlasted SIGTERM. For a process already gone the call just fails, and the
    // result is not looked at.
    for (pid_t p : processes) ::kill(p, SIGKILL);
    for (const auto& h : held) {
        // With an error code `remove_all` reports a failure of the file system instead of
        // throwing, so one folder that can't be removed doesn't keep the next ones from their
        // turn.
        std::error_code ignored;
        if (h[0] == 'd') std::filesystem::remove_all(h.substr(1), ignored);
    }
    ::_exit(0);
}

// Does nothing after the first successful call, so `start` and `tell_watcher` can both call it.
// Without a watcher the run stops with status 1 rather than go on with nobody to clean up.
void start_watcher() {
    Settings& s = settings();
    if (s.watcher >= 0) return;
    int ends[2];
    // Close-on-exec matters here: a helper that inherited the program's end and outlived it would
    // hold the socket open, and the watcher would never read the end of file it waits for.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::perror("benchmark: cannot start the watcher that ends what the run starts");
        std::exit(1);
    }
    std::fflush(nullptr);  // nothing buffered twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("benchmark: cannot start the watcher that ends what the run starts");
        std::exit(1);
    }
    // The child first drops its copy of the program's end, or its own descriptor would keep `read`
    // from ever returning 0. `watch` never returns, so only the parent gets past this block.
    if (pid == 0) {
        ::close(ends[0]);
        watch(ends[1]);
    }
    ::close(ends[1]);
    s.watcher = ends[0];
}

// Forks the watcher if there is none yet. The newline marks the end of an entry, so `line` must
// not contain one.
void tell_watcher(const std::string& line) {
    start_watcher();
    const std::string text = line + "\n";
    // MSG_NOSIGNAL: a watcher that is gone must not end the program.
    (void)::send(settings().watcher, text.data(), text.size(), MSG_NOSIGNAL);
}

// Digits only; -1 for empty text, any other character or a number too large. The bound is tested
// before each digit is added, so 10000 may still take one more: 100009 is the largest result, far
// from overflowing an int. "0" gives 0, which `start` refuses.
int parse_repetitions(std::string_view text) {
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || n > 10000) return -1;
        n = n * 10 + (c - '0');
    }
    return text.empty() ? -1 : n;
}

// Whether the table may use colour codes, and why, from the options and the environment.
std::pair<bool, std::string> choose_colour(bool no_colour_option, std::string_view flag) {
    // The first rule that applies decides: our own option, then NO_COLOR, then the library's flag,
    // then the terminal. So NO_COLOR wins even over --benchmark_color=true, and an empty NO_COLOR
    // counts as not set.
    if (no_colour_option) return {false, "--no-color"};
    if (const char* no_colour = std::getenv("NO_COLOR"); no_colour != nullptr && *no_colour != '\0')
        return {false, "NO_COLOR is set"};
    for (std::string_view off : {"false", "no", "0", "off"})
        if (flag == off) return {false, "--benchmark_color=" + std::string(flag)};
    for (std::string_view on : {"true", "yes", "1", "on"})
        if (flag == on) return {true, "--benchmark_color=" + std::string(flag)};
    // Reached for "auto" and for any flag value not listed above.
    const char* term = std::getenv("TERM");
    const bool terminal = ::isatty(STDOUT_FILENO) == 1 && term != nullptr && *term != '\0' &&
                          std::string_view(term) != "dumb";
    return {terminal, terminal ? "the output is a terminal" : "the output is not a terminal"};
}

void print_help(std::string_view name, std::string_view about) {
    // The texts are string views, which need not end in a null character, hence the explicit
    // lengths.
    std::printf("usage: %.*s [--no-color] [--benchmark_filter=REGEX] [--benchmark_repetitions=N] [Google Benchmark flags]\n",
                static_cast<int>(name.size()), name.data());
    if (!about.empty()) std::printf("\n%.*s\n", static_cast<int>(about.size()), about.data());
    std::printf(
        "\nEach benchmark runs %d times (--benchmark_repetitions=N changes it); the table shows the median and\n"
        "the coefficient of variation (cv) of the repetitions. After the table come the ratios our targets are\n"
        "set in, each the median of the ratios of the repetitions, and \"met\" or \"MISSED\".\n"
        "Exit status: 0 when every target is met, 1 when one is missed or a benchmark failed, 2 for a wrong option.\n"
        "Colour codes are used only on a terminal; --no-color, NO_COLOR=1 or --benchmark_color=false switch them off.\n"
        "Anything the benchmark starts (an X server, a helper process, a temporary folder) ends with it, however\n"
        "it ends.\n\nGoogle Benchmark's flags:\n",
        kRepetitions);
    std::fflush(stdout);
}

// Keeps every repetition's figures, and shows the median and cv rows (or the
// single run) of each benchmark, and every failed run.
class Reporter : public benchmark::ConsoleReporter {
public:
    struct Sample {
        double seconds = 0;  // per iteration
        std::map<std::string, double> counters;
    };

    explicit Reporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& r : runs) {
            // The full name with its suffixes, such as "LatencyOurs/iterations:1/manual_time".
            // Targets must spell it the same way, or their figures aren't found.
            const std::string name = r.benchmark_name();
            if (r.error_occurred) {
                // `emplace` keeps the first error of a benchmark when later repetitions fail too.
                errors_.emplace(name, r.error_message);
                shown.push_back(r);
            } else if (r.run_type == Run::RT_Iteration) {
                // The accumulated time covers all iterations of the run, so it is divided by their
                // number; a run without iterations has no figure.
                if (r.iterations > 0) {
                    Sample sample{r.real_accumulated_time / static_cast<double>(r.iterations), {}};
                    for (const auto& [counter, value] : r.counters) sample.counters[counter] = value;
                    samples_[name].push_back(std::move(sample));
                }
                // With several repetitions the single runs are stored but not shown, since the
                // median and cv rows stand for them.
                if (r.repetitions <= 1) shown.push_back(r);
            } else if (r.aggregate_name == "median" || r.aggregate_name == "cv") {
                shown.push_back(r);
            }
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

    // The error of a benchmark that failed, or null.
    const std::string* error(const std::string& name) const {
        auto it = errors_.find(name);
        return it == errors_.end() ? nullptr : &it->second;
    }
    bool any_error() const { return !errors_.empty(); }

    // The median over the repetitions of one counter of a benchmark; 0 when it was not measured.
    double median_counter(const std::string& name, const std::string& counter) const {
        // Repetitions that lack the counter are left out rather than counted as 0, which would
        // pull the median down.
        auto a = samples_.find(name);
        if (a == samples_.end()) return 0;
        std::vector<double> values;
        for (const Sample& s : a->second)
            if (auto it = s.counters.find(counter); it != s.counters.end()) values.push_back(it->second);
        return median(std::move(values));
    }

    // The median over the repetitions of figure(ours) / figure(reference), pairing
    // repetitions in order; 0 when either was not measured.
    template <class Figure>
    double median_ratio(const std::string& ours, const std::string& reference, Figure figure) const {
        // Ours 3, 4, 9 against 2, 4, 3 gives the ratios 1.5, 1 and 3, so the median is 1.5;
        // dividing the two medians would give 4 / 3 instead. Surplus repetitions of the longer
        // list are ignored, and so are pairs with a figure that isn't positive.
        auto a = samples_.find(ours), b = samples_.find(reference);
        if (a == samples_.end() || b == samples_.end()) return 0;
        std::vector<double> ratios;
        for (std::size_t i = 0; i < std::min(a->second.size(), b->second.size()); ++i) {
            const double x = figure(a->second[i]), y = figure(b->second[i]);
            if (x > 0 && y > 0) ratios.push_back(x / y);
        }
        return median(std::move(ratios));
    }

private:
    std::map<std::string, std::vector<Sample>> samples_;
    std::map<std::string, std::string> errors_;
};

}  // namespace

// Only the first call has an effect, so a program may call it early with its own `about` text
// before `run_with_ratios` calls it again. It exits by itself for help (0) and for wrong options
// (2).
void start(int argc, char** argv, std::string_view about) {
    Settings& s = settings();
    if (s.started) return;
    s.started = true;
    const std::string_view path = argc > 0 ? argv[0] : "benchmark";
    // Without a slash `rfind` gives `npos`, and adding 1 wraps to 0, which keeps the whole path.
    const std::string_view name = path.substr(path.rfind('/') + 1);

    static std::vector<std::string> kept;  // Google Benchmark keeps pointers into them
    kept.assign(1, std::string(path));
    bool help = false, no_colour = false, repetitions_given = false;
    std::string colour_flag = "auto";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--no-color" || arg == "--no-colour") {
            // Not handed on: the library doesn't know this option and would report it as
            // unrecognized.
            no_colour = true;
        } else {
            if (arg.starts_with("--benchmark_color=")) colour_flag = arg.substr(18);
            if (arg.starts_with("--benchmark_repetitions=")) {
                repetitions_given = true;
                s.repetitions = parse_repetitions(arg.substr(24));
            }
            kept.emplace_back(arg);
        }
    }
    if (help) {
        print_help(name, about);
        char* args[] = {kept[0].data(), const_cast<char*>("--help"), nullptr};
        int count = 2;
        benchmark::Initialize(&count, args);  // prints its flags and exits
        std::exit(0);
    }
    // Passes our default on, so that the library repeats as often as `s.repetitions` says. It has
    // to come before the pointers are taken, since growing `kept` can move its strings.
    if (!repetitions_given) kept.push_back("--benchmark_repetitions=" + std::to_string(kRepetitions));
    std::vector<char*> args;
    for (auto& k : kept) args.push_back(k.data());
    args.push_back(nullptr);
    int count = static_cast<int>(kept.size());
    benchmark::Initialize(&count, args.data());
    // `Initialize` removes the flags it knows and lowers `count`; anything left after the program
    // name is an error.
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) std::exit(2);
    if (s.repetitions < 1) {
        std::fprintf(stderr, "%.*s: --benchmark_repetitions takes a whole number of at least 1\n",
                     static_cast<int>(name.size()), name.data());
        std::exit(2);
    }

    const auto [colour, why] = choose_colour(no_colour, colour_flag);
    s.colour = colour;
    std::printf("Colour codes %s (%s)%s.\n", colour ? "on" : "off", why.c_str(),
                colour ? "; --no-color or NO_COLOR=1 switches them off" : "");
    std::printf("Each figure: the median of %d repetition%s.\n", s.repetitions, s.repetitions == 1 ? "" : "s");
    std::fflush(stdout);
    // Comes last, so that the exits above are taken before this function forks a child.
    start_watcher();
}

bool colour() { return settings().colour; }
int repetitions() { return settings().repetitions; }

// Reads the value that follows option `i` and moves `i` onto it, even when the value is then
// refused. `out` is written only on success; both bounds are allowed.
bool option_number(int argc, char** argv, int& i, int& out, int low, int high) {
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    const long n = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || n < low || n > high) return false;
    out = static_cast<int>(n);
    return true;
}

// Looks only at the prefix of library flags, so a misspelt one passes here and is refused once
// `start` gets it.
bool table_option(std::string_view arg) {
    return arg == "--no-color" || arg == "--no-colour" || arg.starts_with("--benchmark_");
}

// Takes a copy because `nth_element` reorders it. That call leaves nothing larger before `mid`, so
// for an even count the lower middle value is the maximum of the front part: 4, 1, 3, 2 gives 3
// and 2, hence 2.5.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    if (values.size() % 2 == 1) return values[mid];
    const double upper = values[mid];
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank, rounded up: 0.95 of 10 values is 9.5, which becomes rank 10, while 0.5 is
    // exactly 5 and stays 5 because slightly less than 1 is added. The clamp turns a share of 0
    // into the smallest value.
    const auto rank = static_cast<std::size_t>(share * static_cast<double>(values.size()) + 0.999999);
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Least-squares slope of y over x. For (1,2), (2,4), (3,6) `d` is 3 * 14 - 36 = 6 and the slope (3
// * 28 - 6 * 12) / 6 = 2. With no point or a single one `d` is 0, and so is the result.
double slope(const std::vector<std::pair<double, double>>& points) {
    const double n = static_cast<double>(points.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) {
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

EndsWithProgram::EndsWithProgram(pid_t process) : entry_("p" + std::to_string(process)) { tell_watcher("+" + entry_); }
EndsWithProgram::EndsWithProgram(const std::filesystem::path& folder) : entry_("d" + folder.string()) {
    tell_watcher("+" + entry_);
}
// Only withdraws the entry; it neither ends the process nor removes the folder. The owner must
// have done that before, as the watcher no longer will.
EndsWithProgram::~EndsWithProgram() { tell_watcher("-" + entry_); }

int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios,
                    const std::vector<CounterRatio>& counter_ratios, const std::vector<Floor>& floors,
                    const std::vector<Ceiling>& ceilings) {
    start(argc, argv);
    Reporter reporter(colour() ? Reporter::OO_ColorTabular : Reporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Counts every failed benchmark, also one that no target names. That is why the "not measured"
    // branches below needn't set `failed`.
    bool failed = reporter.any_error();
    auto report = [&](const std::string& label, const std::string& ours, const std::string& reference, double value,
                      double target) {
        for (const std::string* error : {reporter.error(ours), reporter.error(reference)}) {
            if (error != nullptr) {
                std::printf("  %s: not measured (%s)\n", label.c_str(), error->c_str());
                return;
            }
        }
        if (value <= 0) {
            std::printf("  %s: not measured (filtered out)\n", label.c_str());
            return;
        }
        // Compares the unrounded value: 1.204 against 1.2 prints as 1.20 and is still MISSED.
        const bool met = value <= target;
        failed = failed || !met;
        std::printf("  %s: %.2f (target <= %.2f) %s\n", label.c_str(), value, target, met ? "met" : "MISSED");
    };
    if (!ratios.empty() || !counter_ratios.empty())
        std::printf("\nRatios (ours / the reference, the median of %d repetition%s):\n", repetitions(),
                    repetitions() == 1 ? "" : "s");
    for (const Ratio& r : ratios)
        report(r.label, r.ours, r.reference,
               reporter.median_ratio(r.ours, r.reference, [](const Reporter::Sample& s) { return s.seconds; }),
               r.target);
    for (const CounterRatio& r : counter_ratios)
        report(r.label, r.ours, r.reference,
               reporter.median_ratio(r.ours, r.reference,
                                     [&](const Reporter::Sample& s) {
                                         auto it = s.counters.find(r.counter);
                                         // A missing counter becomes 0, which `median_ratio`
                                         // leaves out of the pairs.
                                         return it == s.counters.end() ? 0.0 : it->second;
                                     }),
               r.target);
    if (!floors.empty()) std::printf("\nFloors (the median of %d repetition%s):\n", repetitions(),
                                     repetitions() == 1 ? "" : "s");
    // A counter's median over the repetitions, or nothing (said) when it was not measured.
    auto measured = [&](const std::string& label, const std::string& benchmark,
                        const std::string& counter) -> std::optional<double> {
        if (const std::string* error = reporter.error(benchmark)) {
            std::printf("  %s: not measured (%s)\n", label.c_str(), error->c_str());
            return std::nullopt;
        }
        const double value = reporter.median_counter(benchmark, counter);
        if (value <= 0) {
            std::printf("  %s: not measured (filtered out)\n", label.c_str());
            return std::nullopt;
        }
        return value;
    };
    for (const Floor& f : floors) {
        const auto got = measured(f.label, f.benchmark, f.counter);
        if (!got) continue;
        const double value = *got;
        // Judged in the counter's own unit; `scale` only serves the printed line. With a scale of
        // 1000, 2500 against 2000 is shown as 2.5 and 2.0.
        const bool met = value >= f.minimum;
        failed = failed || !met;
        std::printf("  %s: %.1f %s (target >= %.1f) %s\n", f.label.c_str(), value / f.scale, f.unit.c_str(),
                    f.minimum / f.scale, met ? "met" : "MISSED");
    }
    if (!ceilings.empty())
        std::printf("\nRatios of runs back to back (the median of %d repetition%s):\n", repetitions(),
                    repetitions() == 1 ? "" : "s");
    // Here the counter is itself the ratio, worked out inside the benchmark, so its median is
    // compared directly and no reference is looked up.
    for (const Ceiling& c : ceilings) {
        const auto got = measured(c.label, c.benchmark, c.counter);
        if (!got) continue;
        const double value = *got;
        const bool met = value <= c.maximum;
        failed = failed || !met;
        std::printf("  %s: %.3f (target <= %.2f) %s\n", c.label.c_str(), value, c.maximum, met ? "met" : "MISSED");
    }
    if (failed) std::printf("Not every target was met, or a benchmark failed.\n");
    benchmark::Shutdown();
    return failed ? 1 : 0;
}

}  // namespace velmora::bench
