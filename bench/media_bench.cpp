// The media core against its references, side by side on the same
// 1920 × 1080 frames: BGRA to NV12 against libyuv, our H.264 encoder against
// the ffmpeg program driving the same x264 settings, and our JPEG encoder
// against a bare TurboJPEG compression.

#include <libyuv.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/ratios.hpp"
#include "engine/encoder/h264_encoder.hpp"
#include "engine/jpeg/jpeg_encoder.hpp"
#include "engine/video/convert.hpp"
#include "tests/engine/encoder/test_picture.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 30, kBitrate = 8'000'000;
constexpr std::size_t kNv12Size = std::size_t{kWidth} * kHeight * 3 / 2;
constexpr int kFrames = 30;

const std::vector<std::uint8_t>& bgra() {
    static const auto picture = velmora::testing::screen_picture(kWidth, kHeight);
    return picture;
}

// Frames whose text changes each time, so that every picture costs real work.
const std::vector<std::vector<std::uint8_t>>& nv12_frames() {
    static const auto frames = [] {
        std::vector<std::vector<std::uint8_t>> out;
        for (int i = 0; i < kFrames; ++i) {
            const auto px = velmora::testing::screen_picture(kWidth, kHeight, static_cast<std::uint32_t>(i));
            std::vector<std::uint8_t> nv12(kNv12Size);
            (void)velmora::video::BgraFrame::packed(px, kWidth, kHeight)
                .to_nv12(nv12, kWidth, kHeight, 1, velmora::video::ChangedRows::unknown());
            out.push_back(std::move(nv12));
        }
        return out;
    }();
    return frames;
}

void ConvertOurs(benchmark::State& state) {
    const auto frame = velmora::video::BgraFrame::packed(bgra(), kWidth, kHeight);
    std::vector<std::uint8_t> out(kNv12Size);
    for (auto _ : state) {
        auto r = frame.to_nv12(out, kWidth, kHeight, 1, velmora::video::ChangedRows::unknown());
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
}

void ConvertLibyuv(benchmark::State& state) {
    std::vector<std::uint8_t> out(kNv12Size);
    for (auto _ : state) {
        libyuv::ARGBToNV12(bgra().data(), kWidth * 4, out.data(), kWidth, out.data() + kWidth * kHeight, kWidth,
                           kWidth, kHeight);
        benchmark::ClobberMemory();
    }
}

// The capturer's split of a conversion into bands against one thread, for the
// whole picture and for a change of 240 rows (a moving window): CPU time of
// the whole process, so that what starting the band threads costs shows.
void ConvertBands(benchmark::State& state) {
    const auto frame = velmora::video::BgraFrame::packed(bgra(), kWidth, kHeight);
    const auto threads = static_cast<std::uint32_t>(state.range(0));
    const auto changed = state.range(1) == 0 ? velmora::video::ChangedRows::unknown()
                                             : velmora::video::ChangedRows::range(400, 400 + state.range(1));
    std::vector<std::uint8_t> out(kNv12Size);
    for (auto _ : state) {
        auto r = frame.to_nv12(out, kWidth, kHeight, threads, changed);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
}

void H264Ours(benchmark::State& state) {
    velmora::encoder::EncoderConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.frame_rate = kFps;
    config.bitrate = kBitrate;
    auto session = velmora::encoder::MediaFoundation::start();
    auto encoder = velmora::encoder::H264Encoder::create(*session, config);
    if (!encoder) {
        state.SkipWithError(encoder.error().message().c_str());
        return;
    }
    std::uint64_t t = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        auto frames = encoder->encode_nv12(nv12_frames()[i++ % kFrames], t += 33'333);
        benchmark::DoNotOptimize(frames);
    }
}

std::filesystem::path frames_path() { return std::filesystem::temp_directory_path() / "velmora-media-bench.nv12"; }

// The benchmark's frames in a temporary file, written once, for the ffmpeg program to read.
const std::string& frames_file() {
    static const std::string path = [] {
        std::string p = frames_path().string();
        FILE* f = std::fopen(p.c_str(), "wb");
        if (!f) return std::string();
        for (const auto& frame : nv12_frames()) std::fwrite(frame.data(), 1, frame.size(), f);
        std::fclose(f);
        return p;
    }();
    return path;
}

// Seconds for the ffmpeg program to read the frames `loops` times and encode them.
double ffmpeg_seconds(int loops) {
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -stream_loop " + std::to_string(loops - 1) +
        " -f rawvideo -pix_fmt nv12 -s " + std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -r " +
        std::to_string(kFps) + " -i '" + frames_file() +
        "' -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline -b:v 8M -maxrate 8M "
        "-bufsize 8M -g 108000 -f null - < /dev/null";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One frame's time: the difference of a long and a short run, so that the
// program's start-up is not counted against it.
void H264Ffmpeg(benchmark::State& state) {
    if (frames_file().empty()) {
        state.SkipWithError("no temporary file for the frames");
        return;
    }
    for (auto _ : state) {
        const double shorter = ffmpeg_seconds(1), longer = ffmpeg_seconds(4);
        if (shorter < 0 || longer < 0) {
            state.SkipWithError("the ffmpeg program did not run");
            return;
        }
        state.SetIterationTime((longer - shorter) / (3 * kFrames));
    }
}

void JpegOurs(benchmark::State& state) {
    velmora::jpeg::JpegEncoder encoder;
    for (auto _ : state) {
        auto jpeg = encoder.encode(bgra(), kWidth, kHeight, 75);
        benchmark::DoNotOptimize(jpeg);
    }
}

void JpegTurbo(benchmark::State& state) {
    tjhandle handle = tjInitCompress();
    std::vector<unsigned char> buffer(tjBufSize(kWidth, kHeight, TJSAMP_420));
    for (auto _ : state) {
        unsigned char* out = buffer.data();
        unsigned long size = buffer.size();
        tjCompress2(handle, bgra().data(), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &out, &size, TJSAMP_420, 75,
                    TJFLAG_NOREALLOC);
        benchmark::DoNotOptimize(size);
    }
    tjDestroy(handle);
}

}  // namespace

BENCHMARK(ConvertOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvertLibyuv)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvertBands)
    ->ArgNames({"threads", "changed_rows"})
    ->Args({1, 0})
    ->Args({static_cast<long>(velmora::video::conversion_threads(kWidth, kHeight)), 0})
    ->Args({1, 240})
    ->Args({static_cast<long>(velmora::video::conversion_threads(kWidth, kHeight)), 240})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(H264Ours)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(H264Ffmpeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(JpegOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(JpegTurbo)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    const int status = velmora::bench::run_with_ratios(
        argc, argv,
        {{"BGRA to NV12, one thread, ours / libyuv ARGBToNV12", "ConvertOurs", "ConvertLibyuv", 1.3},
         {"H.264 time per frame, ours / ffmpeg libx264 (rate >= 0.9x)", "H264Ours/min_time:3.000",
          "H264Ffmpeg/iterations:3/manual_time", 1.0 / 0.9},
         {"JPEG, ours / bare TurboJPEG", "JpegOurs", "JpegTurbo", 1.10}});
    std::error_code ignored;
    std::filesystem::remove(frames_path(), ignored);
    return status;
}
