/*
 * Decodes H.264 access units to NV12 pictures and offers measures to judge them by: a colour test
 * at one point, a signal-to-noise figure and a list of NAL unit types. One decoder object keeps
 * its libavcodec state between calls, so the units of a stream go to the same object in order. The
 * helper functions keep no state and work on plain bytes.
 */
#pragma once
// Test-only H.264 decoding with libavcodec, to check what our encoder sends.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace velmora::testing {

struct DecodedPicture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> nv12;  // converted from the decoder's planar output
};

class H264Decoder {
public:
    H264Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        // Frame threading in libavcodec delays output, and one access unit could then give no
        // picture yet.
        ctx_->thread_count = 1;
        ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~H264Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
    }
    // The object owns three raw libavcodec pointers, and a copy would free them a second time.
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    bool ok() const { return ok_; }

    // Decodes one access unit; the pictures that came out, possibly none. `error` is set on a decode failure.
    std::vector<DecodedPicture> decode(std::span<const std::uint8_t> access_unit, bool* error = nullptr) {
        // libavcodec may read past the end of the input, so zeroed padding follows the data; the
        // packet size leaves it out.
        std::vector<std::uint8_t> padded(access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(padded.data(), access_unit.data(), access_unit.size());
        packet_->data = padded.data();
        packet_->size = static_cast<int>(access_unit.size());
        std::vector<DecodedPicture> out;
        if (avcodec_send_packet(ctx_, packet_) < 0 && error) *error = true;
        // Each receive reuses frame_, so its pixels are copied out before the next round. The loop
        // stops at the first nonzero answer, and only a refused packet sets the error flag, which
        // is not cleared here.
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            DecodedPicture p;
            p.width = frame_->width;
            p.height = frame_->height;
            p.nv12.resize(static_cast<std::size_t>(p.width) * p.height * 3 / 2);
            // Copied row by row because linesize may exceed the picture width.
            for (int y = 0; y < p.height; ++y)
                std::memcpy(p.nv12.data() + static_cast<std::size_t>(y) * p.width,
                            frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0], p.width);
            std::uint8_t* uv = p.nv12.data() + static_cast<std::size_t>(p.width) * p.height;
            for (int y = 0; y < p.height / 2; ++y)
                for (int x = 0; x < p.width / 2; ++x) {
                    // Interleaves the separate U and V planes. For 64x32, luma fills 2048 bytes
                    // and the UV pairs the next 1024.
                    uv[static_cast<std::size_t>(y) * p.width + 2 * x] = frame_->data[1][y * frame_->linesize[1] + x];
                    uv[static_cast<std::size_t>(y) * p.width + 2 * x + 1] = frame_->data[2][y * frame_->linesize[2] + x];
                }
            out.push_back(std::move(p));
        }
        return out;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    bool ok_ = false;
};

// Whether the decoded picture is pure green at (x, y), within lossy video's reach (BT.601
// limited range, as the encoder converts).
inline bool is_green(const DecodedPicture& p, int x, int y) {
    if (x >= p.width || y >= p.height) return false;
    const double Y = 1.164 * (p.nv12[static_cast<std::size_t>(y) * p.width + x] - 16);
    // Clearing the low bit of x lands on the U of a pair: in 64x32, point (5, 3) reads U at 2048 +
    // 64 + 4 = 2116 and V at 2117. For Y 145, U 54, V 34 the result is about r 0, g 256, b 1.
    const std::size_t c = static_cast<std::size_t>(p.width) * p.height + static_cast<std::size_t>(y / 2) * p.width + (x & ~1);
    const double U = p.nv12[c] - 128.0, V = p.nv12[c + 1] - 128.0;
    const double r = Y + 1.596 * V, g = Y - 0.392 * U - 0.813 * V, b = Y + 2.017 * U;
    return r < 40 && g > 215 && b < 40;
}

inline double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Zero makes a minimum-quality check fail when there is nothing comparable.
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 100;
    // If every byte is off by one, the mean square error is 1 and the result about 48.1 dB.
    return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

// NAL unit types of an Annex B access unit, in order.
inline std::vector<int> nal_types(std::span<const std::uint8_t> au) {
    std::vector<int> types;
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(au[i + 3] & 0x1F);
            // Together with the loop's own step this moves on to the NAL header byte. A four-byte
            // start code matches from its second zero.
            i += 2;
        }
    }
    return types;
}

}  // namespace velmora::testing
