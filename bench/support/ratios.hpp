#pragma once
// A benchmark main that prints, after the usual table, the ratio of each pair
// of benchmarks it was told to compare: the figure our targets are set in.
// Each ratio is the median, over the repetitions, of ours against the
// reference's figure of the same repetition.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/harness.hpp"

namespace velmora::bench {

// A ratio of the time per iteration of two benchmarks.
struct Ratio {
    std::string label;
    std::string ours;
    std::string reference;
    double target;  // the ratio ours/reference should not exceed
};

// A ratio of one user counter of two benchmarks (CPU seconds per frame, say).
struct CounterRatio {
    std::string label;
    std::string ours;
    std::string reference;
    std::string counter;
    double target;  // the ratio ours/reference should not exceed
};

// A rate counter of one benchmark (bytes per second, say) that should not fall below a floor:
// the median over the repetitions, shown as value / scale in `unit`.
struct Floor {
    std::string label;
    std::string benchmark;
    std::string counter;
    double minimum;  // in the counter's own unit
    double scale = 1;
    std::string unit{};
};

// A counter of one benchmark that should not rise above a limit: the median over the
// repetitions. For a ratio that each repetition takes itself (of two runs back to back).
struct Ceiling {
    std::string label;
    std::string benchmark;
    std::string counter;
    double maximum;
};

// Where two runs are both held to the same frame rate, ours may trail the reference's
// rate by the pacing's jitter: a time-per-frame target of "at least 0.98x its rate".
inline constexpr double kPacedRateShare = 0.98;

// Runs the registered benchmarks (calling start() first if main did not) and prints
// "label: x (target <= t) met|MISSED" for each ratio and ceiling and "label: x unit (target >= m)
// met|MISSED" for each floor. Answers the exit status: 0 when every target that was
// measured is met, 1 when one is missed or a benchmark failed (a ratio or floor whose
// benchmarks were filtered out is only reported).
int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios,
                    const std::vector<CounterRatio>& counter_ratios = {}, const std::vector<Floor>& floors = {},
                    const std::vector<Ceiling>& ceilings = {});

}  // namespace velmora::bench
