// The command reader against the strict JSON reader alone on the same bytes:
// what the command layer (frame, held members, second pass, checks) adds.

#include <string>

#include "bench/support/ratios.hpp"
#include "engine/json/json.hpp"
#include "engine/session/command.hpp"

namespace {

// The same members read as one plain record, "type" as an ordinary text.
struct PlainPointer {
    std::string type;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint8_t button = 0;
    bool down = false;
};
constexpr auto json_schema(std::type_identity<PlainPointer>) {
    using namespace velmora::json;
    return record<PlainPointer>("struct PlainPointer", field("type", &PlainPointer::type), field("x", &PlainPointer::x),
                                field("y", &PlainPointer::y), field("button", &PlainPointer::button),
                                field("down", &PlainPointer::down));
}

struct PlainFileWrite {
    std::string type;
    std::string request_id;
    std::string transfer_id;
    std::uint64_t offset = 0;
    std::string data;
};
constexpr auto json_schema(std::type_identity<PlainFileWrite>) {
    using namespace velmora::json;
    return record<PlainFileWrite>("struct PlainFileWrite", field("type", &PlainFileWrite::type),
                                  field("requestId", &PlainFileWrite::request_id),
                                  field("transferId", &PlainFileWrite::transfer_id),
                                  field("offset", &PlainFileWrite::offset), field("data", &PlainFileWrite::data));
}

const std::string kPointer = R"({"type":"pointer","x":32768,"y":1200,"button":1,"down":true})";

// A file write whose base64 chunk of 42 KiB makes the text 57 KB, as the
// upload sends them in JSON form.
std::string file_write_text() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string data;
    for (std::size_t i = 0; data.size() < 57'000; ++i) data += kAlphabet[(i * 7) % 64];
    return R"({"type":"fileWrite","requestId":"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",)"
           R"("transferId":"9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f30211203f4e5d6c7b8a9","offset":1048576,"data":")" +
           data + "\"}";
}
const std::string kFileWrite = file_write_text();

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
void record_pointer(benchmark::State& s) { plain_record<PlainPointer>(s, kPointer); }
void command_file_write(benchmark::State& s) { command_reader(s, kFileWrite); }
void record_file_write(benchmark::State& s) { plain_record<PlainFileWrite>(s, kFileWrite); }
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
