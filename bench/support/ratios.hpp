#pragma once
// A benchmark main that prints, after the usual table, the ratio of each pair
// of benchmarks it was told to compare: the figure our targets are set in.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velmora::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                seconds_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
                for (const auto& [counter, value] : r.counters) counters_[r.benchmark_name() + "|" + counter] = value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double seconds(const std::string& name) const {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? 0 : it->second;
    }
    double counter(const std::string& name, const std::string& counter) const {
        auto it = counters_.find(name + "|" + counter);
        return it == counters_.end() ? 0 : static_cast<double>(it->second);
    }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, benchmark::Counter> counters_;
};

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

// Runs the registered benchmarks and prints "label: ours/reference = x (target ≤ t)".
inline int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios,
                           const std::vector<CounterRatio>& counter_ratios = {}) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (time of ours / time of the reference):\n");
    for (const Ratio& r : ratios) {
        const double a = reporter.seconds(r.ours), b = reporter.seconds(r.reference);
        if (a <= 0 || b <= 0) {
            std::printf("  %s: not measured (filtered out)\n", r.label.c_str());
            continue;
        }
        std::printf("  %s: %.2f (target <= %.2f) %s\n", r.label.c_str(), a / b, r.target,
                    a / b <= r.target ? "met" : "MISSED");
    }
    for (const CounterRatio& r : counter_ratios) {
        const double a = reporter.counter(r.ours, r.counter), b = reporter.counter(r.reference, r.counter);
        if (a <= 0 || b <= 0) {
            std::printf("  %s: not measured\n", r.label.c_str());
            continue;
        }
        std::printf("  %s: %.2f (target <= %.2f) %s\n", r.label.c_str(), a / b, r.target,
                    a / b <= r.target ? "met" : "MISSED");
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace velmora::bench
