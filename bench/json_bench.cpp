// The strict reader against Boost.JSON's plain parse of the same bytes.

#include <boost/json.hpp>

#include <string>

#include "bench/support/command_texts.hpp"
#include "bench/support/ratios.hpp"
#include "engine/json/json.hpp"

namespace {

using velmora::bench::FileWriteLike;
using velmora::bench::PointerLike;

// Times two JSON readers over the same small and large texts: one fills a typed struct, the other
// builds Boost.JSON's generic value. Thin wrappers bind each reader to a text, and main pairs them
// by name with a figure of 2.0 for each size.
const std::string& kSmall = velmora::bench::kPointerText;
const std::string kLarge = velmora::bench::file_write_text();

template <class T>
void strict(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto r = velmora::json::from_text<T>(text);
        benchmark::DoNotOptimize(r);
    }
    // Turns the run into a throughput figure: 1000 iterations over a 500-byte text count as 500000
    // bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void boost_parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // With this overload a parse error is reported in ec instead of thrown.
        boost::json::error_code ec;
        auto v = boost::json::parse(text, ec);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void strict_small(benchmark::State& s) { strict<PointerLike>(s, kSmall); }
void strict_large(benchmark::State& s) { strict<FileWriteLike>(s, kLarge); }
void boost_small(benchmark::State& s) { boost_parse(s, kSmall); }
void boost_large(benchmark::State& s) { boost_parse(s, kLarge); }
BENCHMARK(strict_small);
BENCHMARK(boost_small);
BENCHMARK(strict_large);
BENCHMARK(boost_large);

}  // namespace

int main(int argc, char** argv) {
    // These names must match the registered functions; they carry no suffix because no iteration
    // count or manual time is set.
    return velmora::bench::run_with_ratios(
        argc, argv,
        {{"strict reader / Boost.JSON parse, small command", "strict_small", "boost_small", 2.0},
         {"strict reader / Boost.JSON parse, 57 KB text", "strict_large", "boost_large", 2.0}});
}
