// Host replies against the bare work they need: a file read answer carrying a
// full JSON-form chunk (43008 bytes as 57344 base64 characters) becomes a
// "fileResult" packet; the reference writes the same answer as JSON text and
// copies it behind a kind byte. Both start from their own copy of the answer,
// as the desktop side hands each one over.

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/ratios.hpp"
#include "engine/core/base64.hpp"
#include "engine/json/json.hpp"
#include "engine/session/host_messages.hpp"

namespace {

using namespace velmora;

json::Value read_answer() {
    std::vector<std::uint8_t> chunk(43008);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131);
    return json::object({{"data", base64::encode(chunk)},
                         {"next", 86016},
                         {"size", 1048576},
                         {"chunkHash", std::string(64, 'a')}});
}

void ours(benchmark::State& state) {
    const json::Value answer = read_answer();
    for (auto _ : state) {
        auto packet = session::file_error_message("0123456789abcdef0123456789abcdef", json::Value(answer));
        benchmark::DoNotOptimize(packet);
    }
}

void bare_text(benchmark::State& state) {
    const json::Value answer = read_answer();
    for (auto _ : state) {
        json::Value copy(answer);
        const std::string text = R"({"requestId":"0123456789abcdef0123456789abcdef","type":"fileResult","value":)" +
                                 json::to_text(copy) + "}";
        std::vector<std::uint8_t> packet(1 + text.size());
        packet[0] = 2;
        std::memcpy(packet.data() + 1, text.data(), text.size());
        benchmark::DoNotOptimize(packet);
    }
}

void chat_line_2500(benchmark::State& state) {
    const std::string text(2500, 'm');
    for (auto _ : state) {
        auto line = session::chat_line("Ann", text);
        benchmark::DoNotOptimize(line);
    }
}

BENCHMARK(ours);
BENCHMARK(bare_text);
BENCHMARK(chat_line_2500);

}  // namespace

int main(int argc, char** argv) {
    return velmora::bench::run_with_ratios(argc, argv, {{"file read reply", "ours", "bare_text", 1.5}});
}
