#pragma once
// What every benchmark program shares besides its measurements: its options
// (--help, --no-color, the repetitions), the median of repeated figures, and
// the guarantee that what it started (an X server, a helper process, a
// temporary folder) ends with it on every path, including --help, exit(),
// a crash and Ctrl+C.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

// Each figure is the median of this many repetitions (odd, so it is one of them).
inline constexpr int kRepetitions = 5;

// Reads the program's options; call it first in main, before starting anything.
// --help prints `about`, the notes below and Google Benchmark's flags, and exits 0;
// an unknown option exits 2. Leaves the remaining arguments to Google Benchmark
// with the repetitions set (unless --benchmark_repetitions was given) and prints
// whether colour codes are on. A second call does nothing.
void start(int argc, char** argv, std::string_view about = {});

// Whether the table may use colour codes, as start() decided.
bool colour();
// How many repetitions each benchmark runs.
int repetitions();

// For the programs that read their own options and print no table: the whole number after the
// option at argv[i] (i moves on to it), when there is one between `low` and `high`.
bool option_number(int argc, char** argv, int& i, int& out, int low, int high);
// Whether `arg` is one of bench.sh's options for the table-printing benchmarks, which such a
// program takes and ignores.
bool table_option(std::string_view arg);

// The median of `values` (the mean of the middle two for an even count); 0 for none.
double median(std::vector<double> values);
// The value below which `share` of `values` lie (nearest rank); 0 for none.
double percentile(std::vector<double> values, double share);
// The least-squares slope of y over x of the points; 0 when the x do not differ.
double slope(const std::vector<std::pair<double, double>>& points);

// Ends a process (SIGTERM, then SIGKILL) or removes a folder should the program
// end in any way before this guard is destroyed. A watcher process started by
// start() does it, so even a crash or SIGKILL of the program leaves nothing behind.
// Declare the guard after the object that stops or removes the thing normally.
class EndsWithProgram {
public:
    explicit EndsWithProgram(pid_t process);
    explicit EndsWithProgram(const std::filesystem::path& folder);
    ~EndsWithProgram();
    EndsWithProgram(const EndsWithProgram&) = delete;
    EndsWithProgram& operator=(const EndsWithProgram&) = delete;

private:
    std::string entry_;
};

}  // namespace velmora::bench
