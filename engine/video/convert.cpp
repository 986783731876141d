#include "engine/video/convert.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <semaphore>
#include <system_error>
#include <thread>

namespace velmora::video {
namespace {

inline std::uint8_t luma(int b, int g, int r) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }

inline void chroma(const std::uint8_t* t, const std::uint8_t* u, std::uint8_t* out) {
    const int b = (t[0] + t[4] + u[0] + u[4] + 2) >> 2;
    const int g = (t[1] + t[5] + u[1] + u[5] + 2) >> 2;
    const int r = (t[2] + t[6] + u[2] + u[6] + 2) >> 2;
    // With these coefficients both values stay in 16..240, so no clamp is needed when storing.
    out[0] = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
    out[1] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

void pair_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t from, std::uint32_t width,
                 std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
    for (std::uint32_t x = from; x < width; x += 2) {
        const std::uint8_t* t = top + std::size_t{x} * 4;
        const std::uint8_t* u = bottom + std::size_t{x} * 4;
        y0[x] = luma(t[0], t[1], t[2]);
        y0[x + 1] = luma(t[4], t[5], t[6]);
        y1[x] = luma(u[0], u[1], u[2]);
        y1[x + 1] = luma(u[4], u[5], u[6]);
        chroma(t, u, uv + x);
    }
}

#define VELMORA_AVX2 __attribute__((target("avx2"), always_inline)) inline

VELMORA_AVX2 __m256i load32(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
VELMORA_AVX2 void store32(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Packing works per 128-bit lane; this puts its 4-byte groups back in pixel order.
VELMORA_AVX2 __m256i in_order(__m256i v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Y of 16 pixels as words, in the 4-pixel groups 0, 2 | 1, 3. The pixel bytes
// are taken as signed (less 128) so that the unsigned coefficients 25, 129, 66
// fit one multiply-add without saturating: the words hold 25B + 129G + 66R −
// 128 × 220, and adding back 128 × 220 + 128 + 16 × 256 leaves Y × 256 plus
// a remainder below 256 as an unsigned word.
VELMORA_AVX2 __m256i luma16(__m256i a, __m256i b) {
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i k = _mm256_set1_epi32(0x00428119);  // bytes 25, 129, 66, 0
    const __m256i h = _mm256_hadd_epi16(_mm256_maddubs_epi16(k, _mm256_xor_si256(a, bias)),
                                        _mm256_maddubs_epi16(k, _mm256_xor_si256(b, bias)));
    return _mm256_srli_epi16(_mm256_add_epi16(h, _mm256_set1_epi16(128 * 220 + 128 + 16 * 256)), 8);
}

// Channel averages of the four 2 × 2 blocks of 8 pixels of two rows, as words
// B G R A per block: the two pixels' bytes of each channel side by side,
// multiply-added by ones, and (sum + 2) >> 2 as one rounded high multiply by 2^13.
VELMORA_AVX2 __m256i block_averages(__m256i a, __m256i b) {
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                                           7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pairs), ones),
                                       _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pairs), ones));
    return _mm256_mulhrs_epi16(s, _mm256_set1_epi16(1 << 13));
}

// Cb and Cr of the eight blocks whose averages `avg` holds as bytes: per
// lane Cb of four blocks, then Cr of the same four, as words. 112B − 74G −
// 38R and its Cr counterpart stay within ±28,560; adding 128 + 128 × 256
// before a logical shift gives the offset value.
VELMORA_AVX2 __m256i chroma8(__m256i avg) {
    const __m256i k_cb = _mm256_set1_epi32(0x00DAB670);  // bytes 112, −74, −38, 0
    const __m256i k_cr = _mm256_set1_epi32(0x0070A2EE);  // bytes −18, −94, 112, 0
    const __m256i h = _mm256_hadd_epi16(_mm256_maddubs_epi16(avg, k_cb), _mm256_maddubs_epi16(avg, k_cr));
    return _mm256_srli_epi16(_mm256_add_epi16(h, _mm256_set1_epi16(static_cast<short>(128 + 128 * 256))), 8);
}

// 32 pixels of both rows: two Y rows of 32 bytes and 16 Cb Cr pairs.
VELMORA_AVX2 void step32(const std::uint8_t* t, const std::uint8_t* u, std::uint8_t* y0, std::uint8_t* y1,
                         std::uint8_t* uv) {
    const __m256i t0 = load32(t), t1 = load32(t + 32), t2 = load32(t + 64), t3 = load32(t + 96);
    const __m256i u0 = load32(u), u1 = load32(u + 32), u2 = load32(u + 64), u3 = load32(u + 96);
    store32(y0, in_order(_mm256_packus_epi16(luma16(t0, t1), luma16(t2, t3))));
    store32(y1, in_order(_mm256_packus_epi16(luma16(u0, u1), luma16(u2, u3))));
    // Per lane, the blocks 0 1 4 5 | 2 3 6 7 of each 16 pixels.
    const __m256i c0 = chroma8(_mm256_packus_epi16(block_averages(t0, u0), block_averages(t1, u1)));
    const __m256i c1 = chroma8(_mm256_packus_epi16(block_averages(t2, u2), block_averages(t3, u3)));
    // Cb of four blocks then their Cr, per 8 bytes, into Cb Cr pairs.
    const __m256i interleave = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2,
                                                6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    store32(uv, in_order(_mm256_shuffle_epi8(_mm256_packus_epi16(c0, c1), interleave)));
}

// Everything in 16-bit lanes, where every sum of the formulas fits exactly,
// so the result equals the integer formulas bit for bit. `width` is even.
__attribute__((target("avx2"))) void pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                               std::uint32_t width, std::uint8_t* y0, std::uint8_t* y1,
                                               std::uint8_t* uv) {
    if (width < 32) {
        pair_scalar(top, bottom, 0, width, y0, y1, uv);
        return;
    }
    std::uint32_t x = 0;
    for (; x + 32 <= width; x += 32) step32(top + std::size_t{x} * 4, bottom + std::size_t{x} * 4, y0 + x, y1 + x, uv + x);
    // A partial last step is done as the final 32 pixels: the overlap gets the same values again.
    if (x < width) {
        x = width - 32;
        step32(top + std::size_t{x} * 4, bottom + std::size_t{x} * 4, y0 + x, y1 + x, uv + x);
    }
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

void ChangedRows::add(std::uint64_t a, std::uint64_t b) {
    if (!known) return;
    if (first >= end) {
        first = a;
        end = b;
    } else {
        first = std::min(first, a);
        end = std::max(end, b);
    }
}

bool BgraFrame::valid() const noexcept {
    if (data == nullptr || width < 1 || width > kMaxBgraSide || height < 1 || height > kMaxBgraSide) return false;
    const std::size_t row = std::size_t{width} * 4;
    return stride >= row && length >= row && (length - row) / stride >= height - 1;
}

void convert_row_pair_reference(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                                std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
    pair_scalar(top, bottom, 0, width, y0, y1, uv);
}

void convert_row_pair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width, std::uint8_t* y0,
                      std::uint8_t* y1, std::uint8_t* uv) {
    if (has_avx2())
        pair_avx2(top, bottom, width, y0, y1, uv);
    else
        pair_scalar(top, bottom, 0, width, y0, y1, uv);
}

ScaleTable ScaleTable::make(std::uint32_t s, std::uint32_t d) {
    ScaleTable table;
    table.entries.resize(d);
    for (std::uint32_t e = 0; e < d; ++e) {
        const std::uint64_t p = (256ull * s * (2ull * e + 1)) / (2ull * d);
        const std::uint64_t q = p < 128 ? 0 : std::min<std::uint64_t>(p - 128, 256ull * (s - 1));
        ScaleEntry& entry = table.entries[e];
        entry.first = static_cast<std::uint32_t>(q >> 8);
        entry.second = std::min(entry.first + 1, s - 1);
        entry.weight = static_cast<std::uint16_t>(q & 255);
    }
    return table;
}

Scaler Scaler::make(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h) {
    return {ScaleTable::make(sw, w), ScaleTable::make(sh, h)};
}

namespace {

// (256 − v) × a + v × b for `count` bytes: the vertical half of the bilinear
// weights, exact in 16 bits (at most 256 × 255).
void blend_rows_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t v, std::size_t from,
                       std::size_t count, std::uint16_t* out) {
    for (std::size_t i = from; i < count; ++i)
        out[i] = static_cast<std::uint16_t>((256 - v) * a[i] + v * b[i]);
}

__attribute__((target("avx2"))) void blend_rows_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t v,
                                                     std::size_t count, std::uint16_t* out) {
    const __m256i wa = _mm256_set1_epi16(static_cast<short>(256 - v));
    const __m256i wb = _mm256_set1_epi16(static_cast<short>(v));
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i pa = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
        const __m256i pb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_add_epi16(_mm256_mullo_epi16(pa, wa), _mm256_mullo_epi16(pb, wb)));
    }
    blend_rows_scalar(a, b, v, i, count, out);
}

// The horizontal half: output pixels from their two blended source columns.
void columns_scalar(const std::uint16_t* blended, const ScaleEntry* entries, std::size_t from, std::size_t w,
                    std::uint8_t* out) {
    for (std::size_t x = from; x < w; ++x) {
        const ScaleEntry& he = entries[x];
        const std::uint32_t u = he.weight;
        const std::uint16_t* p0 = blended + std::size_t{he.first} * 4;
        const std::uint16_t* p1 = blended + std::size_t{he.second} * 4;
        for (int c = 0; c < 3; ++c)
            out[x * 4 + c] = static_cast<std::uint8_t>(((256 - u) * p0[c] + u * p1[c] + 32768) >> 16);
        out[x * 4 + 3] = 255;
    }
}

__attribute__((target("avx2"))) void columns_avx2(const std::uint16_t* blended, const ScaleEntry* entries,
                                                  std::size_t w, std::uint8_t* out) {
    const __m256i round = _mm256_set1_epi32(32768);
    const __m256i full = _mm256_set1_epi32(256);
    std::size_t x = 0;
    for (; x + 2 <= w; x += 2) {
        const ScaleEntry& a = entries[x];
        const ScaleEntry& b = entries[x + 1];
        std::int64_t a0, a1, b0, b1;  // four 16-bit channels each
        std::memcpy(&a0, blended + std::size_t{a.first} * 4, 8);
        std::memcpy(&a1, blended + std::size_t{a.second} * 4, 8);
        std::memcpy(&b0, blended + std::size_t{b.first} * 4, 8);
        std::memcpy(&b1, blended + std::size_t{b.second} * 4, 8);
        const __m256i q0 = _mm256_cvtepu16_epi32(_mm_set_epi64x(b0, a0));
        const __m256i q1 = _mm256_cvtepu16_epi32(_mm_set_epi64x(b1, a1));
        const __m256i u = _mm256_setr_epi32(a.weight, a.weight, a.weight, a.weight, b.weight, b.weight, b.weight,
                                            b.weight);
        const __m256i v = _mm256_srli_epi32(
            _mm256_add_epi32(
                _mm256_add_epi32(_mm256_mullo_epi32(q0, _mm256_sub_epi32(full, u)), _mm256_mullo_epi32(q1, u)),
                round),
            16);
        const __m256i words = _mm256_packus_epi32(v, v);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const std::uint32_t pa = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 0)) | 0xFF000000u;
        const std::uint32_t pb = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4)) | 0xFF000000u;
        std::memcpy(out + x * 4, &pa, 4);
        std::memcpy(out + x * 4 + 4, &pb, 4);
    }
    columns_scalar(blended, entries, x, w, out);
}

}  // namespace

// The weights are separable: blending the two source rows first and then
// the two columns gives ((256−u)(256−v)·P00 + u(256−v)·P10 + (256−u)v·P01 +
// uv·P11 + 32768) >> 16 exactly, with far fewer multiplications.
void Scaler::scale_row(const BgraFrame& frame, std::uint32_t y, std::vector<std::uint8_t>& row) const {
    const std::size_t w = horizontal.entries.size();
    row.resize(w * 4);
    if (w == 0) return;
    const ScaleEntry& ve = vertical.entries[y];
    const std::uint8_t* r0 = frame.data + ve.first * frame.stride;
    const std::uint8_t* r1 = frame.data + ve.second * frame.stride;
    const std::size_t columns = std::size_t{horizontal.entries.back().second} + 1;
    thread_local std::vector<std::uint16_t> blended;
    blended.resize(columns * 4);
    if (has_avx2()) {
        blend_rows_avx2(r0, r1, ve.weight, columns * 4, blended.data());
        columns_avx2(blended.data(), horizontal.entries.data(), w, row.data());
    } else {
        blend_rows_scalar(r0, r1, ve.weight, 0, columns * 4, blended.data());
        columns_scalar(blended.data(), horizontal.entries.data(), 0, w, row.data());
    }
}

void convert_band(const BgraFrame& frame, const Scaler* scaler, std::uint8_t* nv12, std::uint32_t width,
                  std::uint32_t height, std::uint32_t pair_begin, std::uint32_t pair_end) {
    std::uint8_t* const luma_plane = nv12;
    std::uint8_t* const chroma_plane = nv12 + std::size_t{width} * height;
    std::vector<std::uint8_t> top, bottom;
    for (std::uint32_t i = pair_begin; i < pair_end; ++i) {
        const std::uint8_t* t;
        const std::uint8_t* b;
        if (scaler) {
            scaler->scale_row(frame, 2 * i, top);
            scaler->scale_row(frame, 2 * i + 1, bottom);
            t = top.data();
            b = bottom.data();
        } else {
            t = frame.data + std::size_t{2 * i} * frame.stride;
            b = t + frame.stride;
        }
        convert_row_pair(t, b, width, luma_plane + std::size_t{2 * i} * width,
                         luma_plane + std::size_t{2 * i + 1} * width, chroma_plane + std::size_t{i} * width);
    }
}

namespace {

// One worker: waits for a band, runs it, reports it done.
struct BandWorker {
    std::binary_semaphore start{0};
    std::function<void()> job;  // empty: stop
    std::jthread thread;
};

// Workers kept between the conversions of one calling thread and ended with
// it: starting a thread per band costs more than converting the changed rows
// of a typical picture (and stalls a whole one), while waking a waiting one
// is cheap. Each conversion still gets its bands to itself.
class BandWorkers {
public:
    ~BandWorkers() {
        for (auto& w : workers_) {
            w->job = nullptr;
            w->start.release();
        }
    }

    // Runs every band of `bands` on a worker and `last` on the calling
    // thread; returns when all are done. A band for which no worker could
    // be started runs on the calling thread.
    void run(std::vector<std::function<void()>>& bands, const std::function<void()>& last) {
        std::size_t handed = 0;
        for (; handed < bands.size(); ++handed) {
            if (handed == workers_.size() && !grow()) break;
            BandWorker& w = *workers_[handed];
            w.job = std::move(bands[handed]);
            w.start.release();
        }
        for (std::size_t i = handed; i < bands.size(); ++i) bands[i]();
        last();
        for (std::size_t i = 0; i < handed; ++i) done_.acquire();
    }

private:
    bool grow() {
        auto w = std::make_unique<BandWorker>();
        BandWorker* self = w.get();
        try {
            w->thread = std::jthread([this, self] {
                for (;;) {
                    self->start.acquire();
                    if (!self->job) return;
                    self->job();
                    self->job = nullptr;
                    done_.release();
                }
            });
        } catch (const std::system_error&) {
            return false;
        }
        workers_.push_back(std::move(w));
        return true;
    }

    std::counting_semaphore<> done_{0};
    std::vector<std::unique_ptr<BandWorker>> workers_;
};

BandWorkers& band_workers() {
    thread_local BandWorkers workers;
    return workers;
}

}  // namespace

namespace {

// Whether a side of `side` pixels may become `out`: smaller or the same, or a side of 1 pixel
// made 2 (the pixel repeated), as the output size rule has sides of at least 2.
bool fits(std::uint32_t side, std::uint32_t out) { return out <= side || (side == 1 && out == 2); }

}  // namespace

Status BgraFrame::to_nv12(std::span<std::uint8_t> out, std::uint32_t w, std::uint32_t h, std::uint32_t threads,
                          ChangedRows changed) const {
    if (w % 2 != 0 || h % 2 != 0 || w < 2 || h < 2 || w > kMaxNv12Side || h > kMaxNv12Side || !fits(width, w) ||
        !fits(height, h) || out.size() < std::size_t{w} * h * 3 / 2)
        return fail("Invalid NV12 output size");
    // The capturer checks its pictures first; this keeps a bad one from being read past its end.
    if (!valid()) return fail("Invalid BGRA image");

    const bool direct = w == (width & ~1u) && h == (height & ~1u);
    const std::uint32_t pairs = h / 2;
    std::uint32_t begin = 0, end = pairs;
    if (changed.known) {
        const std::uint64_t a = changed.first, b = changed.end;
        if (a >= b) return {};
        std::uint64_t a2 = a, b2 = b;
        if (!direct) {
            a2 = a * h / height;
            if (a2 != 0) --a2;
            b2 = div_ceil(b * h, height) + 1;
        }
        begin = static_cast<std::uint32_t>(std::min<std::uint64_t>(pairs, a2 / 2));
        end = static_cast<std::uint32_t>(std::min<std::uint64_t>(pairs, div_ceil(b2, 2)));
        if (begin >= end) return {};
    }

    Scaler scaler;
    if (!direct) scaler = Scaler::make(width, height, w, h);
    const Scaler* sc = direct ? nullptr : &scaler;
    // At least one pair is left to convert: an empty range returned above.
    const std::uint32_t n = end - begin;
    const std::uint32_t t = std::min(std::max(threads, 1u), n);
    if (t == 1) {
        convert_band(*this, sc, out.data(), w, h, begin, end);
        return {};
    }
    const std::uint32_t k = static_cast<std::uint32_t>(div_ceil(n, t));  // below n, as t is at least 2
    std::vector<std::function<void()>> bands;
    std::uint32_t at = begin;
    for (; at + k < end; at += k)
        bands.emplace_back([this, sc, &out, w, h, at, k] { convert_band(*this, sc, out.data(), w, h, at, at + k); });
    band_workers().run(bands, [&] { convert_band(*this, sc, out.data(), w, h, at, end); });
    return {};
}

Status BgraFrame::resize(std::vector<std::uint8_t>& out, std::uint32_t w, std::uint32_t h) const {
    if (w == 0 || h == 0 || !fits(width, w) || !fits(height, h)) return fail("Invalid resize");
    if (!valid()) return fail("Invalid BGRA image");
    out.resize(std::size_t{w} * 4 * h);
    if (w == width && h == height) {
        for (std::uint32_t y = 0; y < h; ++y)
            std::memcpy(out.data() + std::size_t{y} * w * 4, data + y * stride, std::size_t{w} * 4);
        return {};
    }
    const Scaler scaler = Scaler::make(width, height, w, h);
    std::vector<std::uint8_t> row;
    for (std::uint32_t y = 0; y < h; ++y) {
        scaler.scale_row(*this, y, row);
        std::memcpy(out.data() + std::size_t{y} * w * 4, row.data(), row.size());
    }
    return {};
}

std::pair<std::uint32_t, std::uint32_t> BgraFrame::rotate(std::uint8_t quarter_turns,
                                                          std::vector<std::uint8_t>& out) const {
    const std::uint32_t W = width, H = height, r = quarter_turns % 4;
    out.resize(std::size_t{W} * H * 4);
    const std::uint32_t ow = (r % 2 == 0) ? W : H;
    const std::uint32_t oh = (r % 2 == 0) ? H : W;
    for (std::uint32_t y = 0; y < H; ++y) {
        const std::uint8_t* row = data + y * stride;
        for (std::uint32_t x = 0; x < W; ++x) {
            std::uint32_t nx, ny;
            switch (r) {
                case 0: nx = x, ny = y; break;
                case 1: nx = H - 1 - y, ny = x; break;
                case 2: nx = W - 1 - x, ny = H - 1 - y; break;
                default: nx = y, ny = W - 1 - x; break;
            }
            std::memcpy(out.data() + (std::size_t{ny} * ow + nx) * 4, row + std::size_t{x} * 4, 4);
        }
    }
    return {ow, oh};
}

Result<std::span<const std::uint8_t>> Nv12Buffer::convert(const BgraFrame& frame, std::uint32_t w, std::uint32_t h,
                                                          std::uint32_t threads, ChangedRows changed) {
    const Key key{frame.width, frame.height, w, h};
    if (!valid_ || key != key_) changed = ChangedRows::unknown();
    valid_ = false;
    // Sizes past the limit are refused by the conversion; never allocate for them.
    if (w <= kMaxNv12Side && h <= kMaxNv12Side) bytes_.resize(std::size_t{w} * h * 3 / 2);
    if (auto s = frame.to_nv12(bytes_, w, h, threads, changed); !s) return std::unexpected(s.error());
    key_ = key;
    valid_ = true;
    return std::span<const std::uint8_t>(bytes_);
}

std::uint32_t conversion_threads(std::uint32_t width, std::uint32_t height, std::uint32_t n) {
    if (std::uint64_t{width} * height < 600'000) return 1;
    if (n <= 1) return 1;
    if (n < 8) return n / 2;
    return 4;
}

std::uint32_t conversion_threads(std::uint32_t width, std::uint32_t height) {
    return conversion_threads(width, height, std::thread::hardware_concurrency());
}

}  // namespace velmora::video
