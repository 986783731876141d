// Cutting a video frame into session packets and putting it back together,
// against the bare copies the work needs: each byte copied once into the
// packets and once into the finished frame.

#include <malloc.h>

#include <cstring>
#include <vector>

#include "bench/support/ratios.hpp"
#include "engine/session/packets.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_of(std::size_t size) {
    Bytes f(size);
    for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(i * 31);
    return f;
}

void ours(benchmark::State& state) {
    const Bytes frame = frame_of(static_cast<std::size_t>(state.range(0)));
    velmora::session::VideoAssembler assembler;
    std::uint64_t id = 0;
    for (auto _ : state) {
        auto packets = velmora::session::video_frame_packets(std::uint8_t{1}, ++id, frame);
        for (const Bytes& p : *packets) {
            auto done = assembler.push(p);
            benchmark::DoNotOptimize(done);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void bare_copies(benchmark::State& state) {
    const Bytes frame = frame_of(static_cast<std::size_t>(state.range(0)));
    constexpr std::size_t chunk = velmora::session::kScreenVideoChunk;
    for (auto _ : state) {
        std::vector<Bytes> packets;
        packets.reserve((frame.size() + chunk - 1) / chunk);
        for (std::size_t off = 0; off < frame.size(); off += chunk) {
            const std::size_t n = std::min(chunk, frame.size() - off);
            Bytes& p = packets.emplace_back(18 + n);
            std::memcpy(p.data() + 18, frame.data() + off, n);
        }
        Bytes whole;
        whole.reserve(frame.size());
        for (const Bytes& p : packets) whole.insert(whole.end(), p.begin() + 18, p.end());
        benchmark::DoNotOptimize(whole);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

BENCHMARK(ours)->Arg(256 << 10)->Arg(16 << 20);
BENCHMARK(bare_copies)->Arg(256 << 10)->Arg(16 << 20);

}  // namespace

int main(int argc, char** argv) {
    // Keep frames on the heap and the heap untrimmed, so that both sides
    // measure copying rather than the kernel mapping fresh pages for them.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return velmora::bench::run_with_ratios(
        argc, argv,
        {{"cut and reassemble / bare copies, 256 KiB frame", "ours/262144", "bare_copies/262144", 1.3},
         {"cut and reassemble / bare copies, 16 MiB frame", "ours/16777216", "bare_copies/16777216", 1.3}});
}
