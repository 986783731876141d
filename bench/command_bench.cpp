// The command reader against the strict JSON reader alone on the same bytes:
// what the command layer (frame, held members, second pass, checks) adds.

#include <string>

#include "bench/support/command_texts.hpp"
#include "bench/support/ratios.hpp"
#include "engine/json/json.hpp"
#include "engine/session/command.hpp"

namespace {

using velmora::bench::FileWriteLike;
using velmora::bench::PointerLike;

const std::string& kPointer = velmora::bench::kPointerText;
const std::string kFileWrite = velmora::bench::file_write_text();

void command_reader(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto c = velmora::session::parse_command(text);
        if (!c) state.SkipWithError(c.error().message().c_str());
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void plain_record(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto r = velmora::json::from_text<T>(text);
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void command_writer(benchmark::State& state, const std::string& text) {
    const auto c = *velmora::session::parse_command(text);
    for (auto _ : state) {
        auto t = velmora::session::serialize_command(c);
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void command_pointer(benchmark::State& s) { command_reader(s, kPointer); }
void record_pointer(benchmark::State& s) { plain_record<PointerLike>(s, kPointer); }
void command_file_write(benchmark::State& s) { command_reader(s, kFileWrite); }
void record_file_write(benchmark::State& s) { plain_record<FileWriteLike>(s, kFileWrite); }
void write_pointer(benchmark::State& s) { command_writer(s, kPointer); }
void write_file_write(benchmark::State& s) { command_writer(s, kFileWrite); }
BENCHMARK(command_pointer);
BENCHMARK(record_pointer);
BENCHMARK(command_file_write);
BENCHMARK(record_file_write);
BENCHMARK(write_pointer);
BENCHMARK(write_file_write);

}  // namespace

int main(int argc, char** argv) {
    return velmora::bench::run_with_ratios(
        argc, argv,
        {{"parse_command / strict reader alone, pointer", "command_pointer", "record_pointer", 2.0},
         {"parse_command / strict reader alone, 57 KB fileWrite", "command_file_write", "record_file_write", 1.5}});
}
