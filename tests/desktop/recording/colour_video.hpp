#pragma once
// Real WebM videos whose every frame is one solid colour that encodes the frame's number, made
// by the ffmpeg program, and an independent reading of a WebM file frame by frame through
// libavformat and libavcodec (its frames' colours, and their times).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace velmora::test {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// Frame n's colour: red climbs and green falls by 8 a frame, so neighbours differ clearly even
// after the encoder's rounding.
inline Rgb frame_colour(int n) { return {16 + 8 * (n % 28), 240 - 8 * (n % 28), 128}; }

// The frame number whose colour lies nearest to `c`, or -1 when none lies within `tolerance`.
inline int frame_of_colour(Rgb c, int tolerance = 3) {
    int best = -1;
    int best_distance = tolerance + 1;
    for (int n = 0; n < 28; ++n) {
        const Rgb f = frame_colour(n);
        const int d = std::max(std::abs(f.r - c.r), std::abs(f.g - c.g));
        if (d < best_distance) {
            best = n;
            best_distance = d;
        }
    }
    return best;
}

struct ColourVideo {
    int frames = 20;
    int fps = 10;
    int width = 160;
    int height = 120;
    std::string codec = "libvpx";  // or "libvpx-vp9"
};

// Writes the video to `out`; the ffmpeg program's output on failure.
inline std::string make_colour_webm(const std::filesystem::path& out, const ColourVideo& v) {
    std::string raw;
    raw.reserve(static_cast<std::size_t>(v.frames * v.width * v.height * 3));
    for (int n = 0; n < v.frames; ++n) {
        const Rgb c = frame_colour(n);
        for (int y = 0; y < v.height; ++y) {
            for (int x = 0; x < v.width; ++x) {
                raw.push_back(static_cast<char>(c.r));
                raw.push_back(static_cast<char>(c.g));
                raw.push_back(static_cast<char>(c.b));
            }
        }
    }
    const std::string size = std::to_string(v.width) + "x" + std::to_string(v.height);
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                                  "-pix_fmt", "rgb24", "-s", size, "-r", std::to_string(v.fps), "-i", "-",
                                  "-c:v", v.codec, "-pix_fmt", "yuv420p", "-g", "1", "-auto-alt-ref", "0",
                                  "-b:v", "2M", "-crf", "4", "-f", "webm", out.string()};
    const ProcessResult r = run_process(argv, raw);
    if (r.exit_code != 0) return "ffmpeg failed (" + std::to_string(r.exit_code) + "): " + r.err;
    return {};
}

// The colour at the middle of each frame of the WebM file, in decoding order, read by the matrix
// and range that the frame says (a browser's MediaRecorder writes BT.709 at full range), BT.601
// at limited range when it says none; an empty list when the file cannot be read as video.
inline std::vector<Rgb> decode_frame_colours(const std::filesystem::path& file) {
    std::vector<Rgb> out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return out;
    const AVCodec* codec = nullptr;
    const int stream = avformat_find_stream_info(format, nullptr) >= 0
                           ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0)
                           : -1;
    AVCodecContext* decoder = stream >= 0 ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto take = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            const int x = frame->width / 2, y = frame->height * 3 / 4;
            const bool full = frame->color_range == AVCOL_RANGE_JPEG;
            const double kr = frame->colorspace == AVCOL_SPC_BT709 ? 0.2126 : 0.299;
            const double kb = frame->colorspace == AVCOL_SPC_BT709 ? 0.0722 : 0.114;
            const double kg = 1.0 - kr - kb;
            const double luma = full ? 1.0 : 255.0 / 219.0, chroma = full ? 1.0 : 255.0 / 224.0;
            const double Y = luma * (frame->data[0][y * frame->linesize[0] + x] - (full ? 0.0 : 16.0));
            const double U = chroma * (frame->data[1][(y / 2) * frame->linesize[1] + x / 2] - 128.0);
            const double V = chroma * (frame->data[2][(y / 2) * frame->linesize[2] + x / 2] - 128.0);
            const auto clamp = [](double d) { return static_cast<int>(std::lround(std::clamp(d, 0.0, 255.0))); };
            out.push_back({clamp(Y + 2 * (1 - kr) * V), clamp(Y - 2 * kb * (1 - kb) / kg * U - 2 * kr * (1 - kr) / kg * V),
                           clamp(Y + 2 * (1 - kb) * U)});
        }
    };
    if (decoder != nullptr && avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) >= 0 &&
        avcodec_open2(decoder, codec, nullptr) >= 0) {
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == stream && avcodec_send_packet(decoder, packet) >= 0) take();
            av_packet_unref(packet);
        }
        avcodec_send_packet(decoder, nullptr);
        take();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return out;
}

// The time (seconds) of each frame of the WebM file's video, in file order; an empty list when
// the file cannot be read as video.
inline std::vector<double> frame_times(const std::filesystem::path& file) {
    std::vector<double> out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return out;
    const int stream = avformat_find_stream_info(format, nullptr) >= 0
                           ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                           : -1;
    AVPacket* packet = av_packet_alloc();
    while (stream >= 0 && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && packet->pts != AV_NOPTS_VALUE)
            out.push_back(static_cast<double>(packet->pts) * av_q2d(format->streams[stream]->time_base));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return out;
}

}  // namespace velmora::test
