// Sound capture against plain references, in one run:
// - encoding one second of 48 kHz stereo float into sound packets, against a
//   bare loop written here that averages pairs of frames and ADPCM-encodes
//   them with a fixed ratio of 2;
// - the latency from a sample played into a null sink to the packet that
//   carries it reaching the request side, against `parec --latency-msec=10`
//   reading the same monitor (time to the first loud sample on its output):
//   once from the onset itself, which includes the wait for the rest of its
//   40 ms packet, and once from the packet's newest sample.
// The PulseAudio server is the bench's own, as in the tests.

#include <pulse/error.h>
#include <pulse/simple.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>

#include "bench/support/ratios.hpp"
#include "engine/audio/encoder.hpp"
#include "engine/loopback/capture.hpp"
#include "platform/pulse/pulse_loopback.hpp"
#include "platform/support/pulse_server.hpp"
#include "support/sound_packets.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;

// One second of stereo sound that never falls silent.
const std::vector<float>& second_of_sound() {
    static const auto samples = [] {
        std::vector<float> s(2 * kRate);
        for (int n = 0; n < kRate; ++n) {
            s[2 * n] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * n / kRate));
            s[2 * n + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660.0 * n / kRate));
        }
        return s;
    }();
    return samples;
}

void EncodeOurs(benchmark::State& state) {
    velmora::audio::SoundEncoder encoder(kRate, 2);
    std::vector<std::vector<std::uint8_t>> packets;
    for (auto _ : state) {
        packets.clear();
        encoder.push(second_of_sound(), packets);
        benchmark::DoNotOptimize(packets.data());
    }
}

// The plain way: mean of each two frames of both channels, round, IMA ADPCM, 960 samples a packet.
void EncodePlain(benchmark::State& state) {
    const auto& steps = velmora::test::kImaSteps;
    const auto& adjust = velmora::test::kImaIndexAdjust;
    std::vector<std::vector<std::uint8_t>> packets;
    int predictor = 0, index = 0;
    for (auto _ : state) {
        packets.clear();
        const auto& in = second_of_sound();
        std::vector<std::uint8_t> packet;
        int count = 0;
        std::uint8_t low = 0;
        for (std::size_t f = 0; f + 1 < in.size() / 2; f += 2) {
            const float m = (in[2 * f] + in[2 * f + 1] + in[2 * f + 2] + in[2 * f + 3]) * 0.25f;
            const int s = static_cast<int>(std::lround(std::clamp(m, -1.0f, 1.0f) * 32767.0f));
            if (count == 0) {
                packet.assign(12, 0);
                packet.reserve(492);
            }
            const int step = steps[index];
            int diff = s - predictor, code = 0;
            if (diff < 0) code = 8, diff = -diff;
            int delta = step >> 3;
            if (diff >= step) code |= 4, diff -= step, delta += step;
            if (diff >= step >> 1) code |= 2, diff -= step >> 1, delta += step >> 1;
            if (diff >= step >> 2) code |= 1, delta += step >> 2;
            predictor = std::clamp(code & 8 ? predictor - delta : predictor + delta, -32768, 32767);
            index = std::clamp(index + adjust[code & 7], 0, 88);
            if (count % 2 == 0)
                low = static_cast<std::uint8_t>(code);
            else
                packet.push_back(static_cast<std::uint8_t>(low | code << 4));
            if (++count == 960) {
                packets.push_back(std::move(packet));
                packet = {};
                count = 0;
            }
        }
        benchmark::DoNotOptimize(packets.data());
    }
}

BENCHMARK(EncodeOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(EncodePlain)->Unit(benchmark::kMicrosecond);

// --- latency ---------------------------------------------------------------

constexpr int kTrials = 12;
constexpr int kChunkFrames = 240;  // 5 ms
constexpr short kLoud = 2000;

struct Bench {
    std::unique_ptr<velmora::testing::PulseServer> server;
    pa_simple* player = nullptr;
};

Bench& bench_server(benchmark::State& state) {
    static Bench b = [] {
        Bench made;
        auto server = velmora::testing::PulseServer::start({"sink_name=speakers format=s16le rate=48000 channels=2"});
        if (!server) {
            std::fprintf(stderr, "no PulseAudio server: %s\n", server.error().message().c_str());
            return made;
        }
        made.server = std::move(*server);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
        pa_buffer_attr attr{};
        attr.maxlength = attr.minreq = attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
        attr.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        made.player = pa_simple_new(made.server->address().c_str(), "sound bench", PA_STREAM_PLAYBACK, "speakers",
                                    "onsets", &spec, nullptr, &attr, &error);
        if (made.player == nullptr) std::fprintf(stderr, "no player: %s\n", pa_strerror(error));
        return made;
    }();
    if (!b.player) state.SkipWithError("no PulseAudio server or player");
    return b;
}

void play(pa_simple* player, bool loud, std::chrono::milliseconds length) {
    std::vector<short> chunk(2 * kChunkFrames, 0);
    for (int i = 0; i < kChunkFrames; ++i)
        if (loud) chunk[2 * i] = chunk[2 * i + 1] = (i / 12) % 2 == 0 ? kLoud : -kLoud;  // a 2 kHz square
    for (auto t = 0ms; t < length; t += 5ms) pa_simple_write(player, chunk.data(), chunk.size() * sizeof(short), nullptr);
}

// Plays silence, then an onset, `kTrials` times; the mean time until the
// listener set `loud_at` (steady clock ticks), or nothing when it never did.
std::optional<double> mean_latency(pa_simple* player, std::atomic<std::int64_t>& loud_at) {
    double total = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        play(player, false, 300ms);  // the last onset's sound is out, and the listener settles into silence
        loud_at = 0;
        const auto onset = Clock::now();
        play(player, true, 100ms);
        const auto deadline = Clock::now() + 2s;
        while (loud_at == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        if (loud_at == 0) return std::nullopt;
        total += std::chrono::duration<double>(Clock::time_point(Clock::duration(loud_at.load())) - onset).count();
    }
    return total / kTrials;
}

bool is_loud(std::int16_t s) { return std::abs(int{s}) > kLoud / 2; }

// With `past_block`, the time that the onset's packet spent filling with the
// sound after the onset is left out: what remains is the delay of the packet's
// newest sample, which is what the 40 ms packets add nothing to.
void latency_ours(benchmark::State& state, bool past_block) {
    Bench& b = bench_server(state);
    if (!b.player) return;
    for (auto _ : state) {
        auto shared = std::make_shared<velmora::loopback::SoundShared>();
        velmora::loopback::CaptureEnv env;
        env.open = velmora::platform::pulse::loopback_devices(b.server->address());
        std::atomic<bool> done = false;
        std::atomic<std::int64_t> loud_at{0};
        std::thread sound(velmora::loopback::capture_thread, shared, [] { return velmora::Status{}; }, std::move(env));
        std::thread reader([&] {
            while (!done) {
                shared->demand();
                shared->wait_for(20ms);
                for (const auto& p : shared->take_packets()) {
                    auto d = velmora::test::decode_sound_packet(p);
                    if (!d || loud_at != 0) continue;
                    const auto first = std::ranges::find_if(d->samples, is_loud);
                    if (first == d->samples.end()) continue;
                    const auto after_onset = std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(double(d->samples.end() - first) / 24000.0));
                    loud_at = (Clock::now() - (past_block ? after_onset : Clock::duration{})).time_since_epoch().count();
                }
            }
        });
        const auto mean = mean_latency(b.player, loud_at);
        done = true;
        reader.join();
        shared->request_stop();
        sound.join();
        if (!mean) {
            state.SkipWithError("the onset never came out");
            return;
        }
        state.SetIterationTime(*mean);
    }
}

void LatencyOurs(benchmark::State& state) { latency_ours(state, false); }
void LatencyOursPastBlock(benchmark::State& state) { latency_ours(state, true); }

void LatencyParec(benchmark::State& state) {
    Bench& b = bench_server(state);
    if (!b.player) return;
    for (auto _ : state) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
        std::vector<std::string> argv = {"/usr/bin/parec", "--raw", "--format=s16le", "--channels=1", "--rate=48000",
                                         "--latency-msec=10", "--device=speakers.monitor"};
        auto env = b.server->client_env();
        auto args = velmora::testing::exec_list(argv), envp = velmora::testing::exec_list(env);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::atomic<std::int64_t> loud_at{0};
        std::thread reader([&] {
            short buffer[4096];
            for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
                for (ssize_t i = 0; i < n / 2; ++i)
                    if (is_loud(buffer[i]) && loud_at == 0) {
                        loud_at = Clock::now().time_since_epoch().count();
                        break;
                    }
        });
        const auto mean = mean_latency(b.player, loud_at);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        reader.join();
        ::close(out[0]);
        if (!mean) {
            state.SkipWithError("the onset never came out of parec");
            return;
        }
        state.SetIterationTime(*mean);
    }
}

BENCHMARK(LatencyOurs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(LatencyOursPastBlock)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(LatencyParec)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return velmora::bench::run_with_ratios(argc, argv,
                                           {{"encoding 1 s of 48 kHz stereo", "EncodeOurs", "EncodePlain", 1.5},
                                            {"capture latency, onset to its packet", "LatencyOurs/iterations:1/manual_time",
                                             "LatencyParec/iterations:1/manual_time", 1.2},
                                            {"capture latency, a packet's newest sample to the packet",
                                             "LatencyOursPastBlock/iterations:1/manual_time",
                                             "LatencyParec/iterations:1/manual_time", 1.2}});
}
