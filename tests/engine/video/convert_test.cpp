#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "engine/video/convert.hpp"

namespace velmora::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    Bytes px(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) px[i] = b, px[i + 1] = g, px[i + 2] = r, px[i + 3] = 0x5A;
    return px;
}

Bytes noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes px(std::size_t{w} * h * 4);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    return px;
}

// The formulas written out once more, pixel by pixel, for direct conversions.
Bytes reference_nv12(const Bytes& px, std::uint32_t sw, std::uint32_t w, std::uint32_t h) {
    Bytes out(std::size_t{w} * h * 3 / 2);
    auto at = [&](std::uint32_t x, std::uint32_t y, int c) { return int{px[(std::size_t{y} * sw + x) * 4 + c]}; };
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            out[std::size_t{y} * w + x] =
                static_cast<std::uint8_t>(((66 * at(x, y, 2) + 129 * at(x, y, 1) + 25 * at(x, y, 0) + 128) >> 8) + 16);
    for (std::uint32_t y = 0; y < h; y += 2)
        for (std::uint32_t x = 0; x < w; x += 2) {
            int avg[3];
            for (int c = 0; c < 3; ++c)
                avg[c] = (at(x, y, c) + at(x + 1, y, c) + at(x, y + 1, c) + at(x + 1, y + 1, c) + 2) >> 2;
            const std::size_t o = std::size_t{w} * h + std::size_t{y / 2} * w + x;
            out[o] = static_cast<std::uint8_t>(((112 * avg[0] - 74 * avg[1] - 38 * avg[2] + 128) >> 8) + 128);
            out[o + 1] = static_cast<std::uint8_t>(((112 * avg[2] - 94 * avg[1] - 18 * avg[0] + 128) >> 8) + 128);
        }
    return out;
}

TEST(Nv12, GoldenPixels) {
    struct Case {
        std::uint8_t b, g, r, y, cb, cr;
    };
    for (const Case& c : {Case{255, 255, 255, 235, 128, 128}, Case{0, 0, 0, 16, 128, 128},
                          Case{0, 0, 255, 82, 90, 240}, Case{255, 0, 0, 41, 240, 110}}) {
        // 34 pixels wide so that both the 16-pixel steps and the tail are exercised.
        const Bytes px = solid(34, 2, c.b, c.g, c.r);
        Bytes out(34 * 2 * 3 / 2);
        ASSERT_TRUE(BgraFrame::packed(px, 34, 2).to_nv12(out, 34, 2, 1, ChangedRows::unknown()));
        for (std::size_t i = 0; i < 68; ++i) ASSERT_EQ(out[i], c.y) << i;
        for (std::size_t i = 68; i < out.size(); i += 2) {
            ASSERT_EQ(out[i], c.cb) << i;
            ASSERT_EQ(out[i + 1], c.cr) << i;
        }
    }
    // One red and three black pixels average to Ravg = (255 + 2) >> 2 = 64.
    Bytes block = solid(2, 2, 0, 0, 0);
    block[2] = 255;
    Bytes out(6);
    ASSERT_TRUE(BgraFrame::packed(block, 2, 2).to_nv12(out, 2, 2, 1, ChangedRows::unknown()));
    EXPECT_EQ(out[4], ((-38 * 64 + 128) >> 8) + 128);
    EXPECT_EQ(out[5], ((112 * 64 + 128) >> 8) + 128);
}

TEST(Nv12, FastPathEqualsTheFormulasOnRandomPictures) {
    for (std::uint32_t w : {2u, 16u, 18u, 30u, 32u, 34u, 62u, 66u, 320u}) {
        const Bytes px = noise(w, 6, w);
        const Bytes want = reference_nv12(px, w, w, 6);
        Bytes out(want.size());
        ASSERT_TRUE(BgraFrame::packed(px, w, 6).to_nv12(out, w, 6, 1, ChangedRows::unknown()));
        EXPECT_EQ(out, want) << w;
    }
}

// The row kernel against its plain counterpart: every even width up to a few
// vector steps (whole steps, a partial last one, none), then screen widths,
// on random rows and on rows of extreme bytes only, where sums peak.
TEST(Nv12, RowKernelEqualsTheReferenceRowFunction) {
    std::mt19937 rng(5);
    std::vector<std::uint32_t> widths;
    for (std::uint32_t w = 2; w <= 200; w += 2) widths.push_back(w);
    for (std::uint32_t w : {1366u, 1918u, 1920u, 2558u, 3840u}) widths.push_back(w);
    for (std::uint32_t w : widths) {
        for (int round = 0; round < 8; ++round) {
            Bytes rows(std::size_t{w} * 8);
            if (round % 2 == 0) {
                for (auto& b : rows) b = static_cast<std::uint8_t>(rng());
            } else {
                for (auto& b : rows) b = (rng() & 1) ? 255 : 0;
            }
            Bytes fast(std::size_t{w} * 3, 0xEE), plain(std::size_t{w} * 3, 0x11);
            const std::uint8_t* top = rows.data();
            const std::uint8_t* bottom = rows.data() + std::size_t{w} * 4;
            convert_row_pair(top, bottom, w, fast.data(), fast.data() + w, fast.data() + 2 * w);
            convert_row_pair_reference(top, bottom, w, plain.data(), plain.data() + w, plain.data() + 2 * w);
            ASSERT_EQ(fast, plain) << "width " << w << " round " << round;
        }
    }
}

TEST(Nv12, OddSourcesDropTheirLastColumnAndRow) {
    struct Case {
        std::uint32_t sw, sh;
    };
    for (const Case& c : {Case{21, 11}, Case{67, 13}, Case{97, 3}, Case{1921, 5}}) {
        const Bytes px = noise(c.sw, c.sh, c.sw);
        const std::uint32_t w = c.sw & ~1u, h = c.sh & ~1u;
        Bytes out(std::size_t{w} * h * 3 / 2);
        ASSERT_TRUE(BgraFrame::packed(px, c.sw, c.sh).to_nv12(out, w, h, 1, ChangedRows::unknown()));
        EXPECT_EQ(out, reference_nv12(px, c.sw, w, h)) << c.sw << " x " << c.sh;
    }
}

TEST(Nv12, TheSameResultWithOneToEightThreads) {
    for (bool scaled : {false, true}) {
        const std::uint32_t w = scaled ? 1280 : 1920, h = scaled ? 720 : 1080;
        const Bytes px = noise(1921, 1081, 11);
        const BgraFrame frame = BgraFrame::packed(px, 1921, 1081);
        Bytes one(std::size_t{w} * h * 3 / 2);
        ASSERT_TRUE(frame.to_nv12(one, w, h, 1, ChangedRows::unknown()));
        for (std::uint32_t t : {0u, 2u, 3u, 4u, 5u, 7u, 8u}) {
            Bytes many(one.size(), 0xEE);
            ASSERT_TRUE(frame.to_nv12(many, w, h, t, ChangedRows::unknown()));
            EXPECT_EQ(many, one) << t << (scaled ? " scaled" : " direct");
        }
    }
}

// Capture threads of several displays convert at once, each with its own
// band workers, which end with their thread.
TEST(Nv12, ConversionsOnSeveralThreadsAtOnce) {
    const Bytes px = noise(640, 480, 13);
    const BgraFrame frame = BgraFrame::packed(px, 640, 480);
    const Bytes want = reference_nv12(px, 640, 640, 480);
    std::vector<Bytes> results(4, Bytes(want.size()));
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round)
                if (!frame.to_nv12(results[i], 640, 480, 4, ChangedRows::unknown())) return;
        });
    threads.clear();
    for (const Bytes& r : results) EXPECT_EQ(r, want);
}

// A picture changed in a band of rows, converted through the buffer with only
// those rows, equals a whole conversion of the final picture.
TEST(Nv12, PartialConversionEqualsAFullOne) {
    struct Case {
        std::uint32_t sw, sh, w, h, first, end;
    };
    for (const Case& c : {Case{640, 360, 640, 360, 101, 103}, Case{640, 360, 640, 360, 0, 1},
                          Case{640, 360, 640, 360, 359, 360}, Case{641, 361, 320, 180, 100, 131},
                          Case{640, 360, 426, 240, 1, 2}, Case{640, 360, 426, 240, 358, 360}}) {
        Bytes px = noise(c.sw, c.sh, 5);
        Nv12Buffer buffer;
        ASSERT_TRUE(buffer.convert(BgraFrame::packed(px, c.sw, c.sh), c.w, c.h, 3, ChangedRows::none()));
        std::mt19937 rng(c.first);
        for (std::uint32_t y = c.first; y < c.end; ++y)
            for (std::uint32_t x = 0; x < c.sw * 4; ++x) px[std::size_t{y} * c.sw * 4 + x] = static_cast<std::uint8_t>(rng());
        const auto partial =
            buffer.convert(BgraFrame::packed(px, c.sw, c.sh), c.w, c.h, 3, ChangedRows::range(c.first, c.end));
        ASSERT_TRUE(partial);
        Bytes full(std::size_t{c.w} * c.h * 3 / 2);
        ASSERT_TRUE(BgraFrame::packed(px, c.sw, c.sh).to_nv12(full, c.w, c.h, 1, ChangedRows::unknown()));
        EXPECT_EQ(Bytes(partial->begin(), partial->end()), full) << c.sw << "x" << c.sh << " rows " << c.first;
    }
}

TEST(Nv12, ChangedRowsChooseTheirPairs) {
    // Without scaling, rows [100, 102) touch pair 50 only and [101, 103) pairs 50 and 51.
    const Bytes px = solid(16, 1080, 255, 255, 255);
    const BgraFrame frame = BgraFrame::packed(px, 16, 1080);
    auto touched = [&](ChangedRows rows) {
        Bytes out(16 * 1080 * 3 / 2, 0);
        EXPECT_TRUE(frame.to_nv12(out, 16, 1080, 4, rows));
        std::vector<int> pairs;
        for (int i = 0; i < 540; ++i)
            if (out[std::size_t(2 * i) * 16] != 0) pairs.push_back(i);
        return pairs;
    };
    EXPECT_EQ(touched(ChangedRows::range(100, 102)), (std::vector<int>{50}));
    EXPECT_EQ(touched(ChangedRows::range(101, 103)), (std::vector<int>{50, 51}));
    EXPECT_TRUE(touched(ChangedRows::range(7, 7)).empty());
    EXPECT_TRUE(touched(ChangedRows::range(9, 3)).empty());
    EXPECT_EQ(touched(ChangedRows::unknown()).size(), 540u);

    ChangedRows rows = ChangedRows::none();
    rows.add(100, 101);
    rows.add(5, 20);
    EXPECT_EQ(rows, ChangedRows::range(5, 101));
    ChangedRows unknown;
    unknown.add(1, 2);
    EXPECT_FALSE(unknown.known);
}

TEST(Nv12, ABufferOfAnotherGeometryConvertsWhole) {
    Bytes px = noise(64, 64, 9);
    Nv12Buffer buffer;
    ASSERT_TRUE(buffer.convert(BgraFrame::packed(px, 64, 64), 64, 64, 1, ChangedRows::unknown()));
    // A new output size with an empty change set still converts everything.
    const auto r = buffer.convert(BgraFrame::packed(px, 64, 64), 32, 32, 1, ChangedRows::none());
    ASSERT_TRUE(r);
    Bytes full(32 * 32 * 3 / 2);
    ASSERT_TRUE(BgraFrame::packed(px, 64, 64).to_nv12(full, 32, 32, 1, ChangedRows::unknown()));
    EXPECT_EQ(Bytes(r->begin(), r->end()), full);
    // A failed conversion leaves the buffer invalid, so the next one is whole too.
    EXPECT_FALSE(buffer.convert(BgraFrame::packed(px, 64, 64), 33, 32, 1, ChangedRows::unknown()));
    EXPECT_FALSE(buffer.valid());
}

TEST(Nv12, BadSizes) {
    const Bytes px = noise(3842, 4, 1);
    const BgraFrame frame = BgraFrame::packed(px, 3842, 4);
    Bytes out(3842 * 4 * 2);
    for (auto [w, h] : {std::pair{3842u, 4u}, {1919u, 4u}, {0u, 4u}, {4u, 0u}, {4u, 6u}, {4u, 3u}})
        EXPECT_EQ(frame.to_nv12(out, w, h, 1, ChangedRows::unknown()).error().message(), "Invalid NV12 output size")
            << w << "x" << h;
    Bytes small(4 * 4 * 3 / 2 - 1);
    EXPECT_EQ(frame.to_nv12(small, 4, 4, 1, ChangedRows::unknown()).error().message(), "Invalid NV12 output size");
    // A stride below the row, or bytes that do not cover the rows.
    BgraFrame narrow = BgraFrame::packed(px, 16, 4);
    narrow.stride = 60;
    EXPECT_EQ(narrow.to_nv12(out, 16, 4, 1, ChangedRows::unknown()).error().message(), "Invalid BGRA image");
    BgraFrame short_frame{px.data(), 16 * 4 * 3 + 63, 16, 4, 64};
    EXPECT_EQ(short_frame.to_nv12(out, 16, 4, 1, ChangedRows::unknown()).error().message(), "Invalid BGRA image");
    // A pitch wider than the row is fine.
    BgraFrame pitched{px.data(), px.size(), 1920, 4, 3842 * 4};
    EXPECT_TRUE(pitched.to_nv12(out, 1920, 4, 1, ChangedRows::unknown()));
}

TEST(ScaleTable, Entries) {
    const ScaleTable down = ScaleTable::make(4, 2);
    EXPECT_EQ(down.entries, (std::vector<ScaleEntry>{{0, 1, 128}, {2, 3, 128}}));
    const ScaleTable same = ScaleTable::make(3, 3);
    EXPECT_EQ(same.entries, (std::vector<ScaleEntry>{{0, 1, 0}, {1, 2, 0}, {2, 2, 0}}));
    const ScaleTable one = ScaleTable::make(1, 1);
    EXPECT_EQ(one.entries, (std::vector<ScaleEntry>{{0, 0, 0}}));
}

TEST(Scaler, RowsFollowTheBilinearFormula) {
    struct Case {
        std::uint32_t sw, sh, w, h;
    };
    for (const Case& c : {Case{37, 29, 20, 11}, Case{1921, 7, 1280, 5}, Case{5, 5, 2, 2}, Case{64, 4, 63, 3}}) {
        const Bytes px = noise(c.sw, c.sh, c.sw);
        const BgraFrame frame = BgraFrame::packed(px, c.sw, c.sh);
        const Scaler scaler = Scaler::make(c.sw, c.sh, c.w, c.h);
        Bytes row;
        for (std::uint32_t y = 0; y < c.h; ++y) {
            scaler.scale_row(frame, y, row);
            const ScaleEntry& ve = scaler.vertical.entries[y];
            for (std::uint32_t x = 0; x < c.w; ++x) {
                const ScaleEntry& he = scaler.horizontal.entries[x];
                const std::uint32_t u = he.weight, v = ve.weight;
                auto p = [&](std::uint32_t sx, std::uint32_t sy, int ch) {
                    return std::uint32_t{px[(std::size_t{sy} * c.sw + sx) * 4 + ch]};
                };
                for (int ch = 0; ch < 3; ++ch) {
                    const std::uint32_t want = ((256 - u) * (256 - v) * p(he.first, ve.first, ch) +
                                                u * (256 - v) * p(he.second, ve.first, ch) +
                                                (256 - u) * v * p(he.first, ve.second, ch) +
                                                u * v * p(he.second, ve.second, ch) + 32768) >> 16;
                    ASSERT_EQ(row[x * 4 + ch], want) << c.sw << " " << x << "," << y << " " << ch;
                }
                ASSERT_EQ(row[x * 4 + 3], 255);
            }
        }
    }
}

TEST(Nv12, ScaledConversionEqualsResizeThenDirect) {
    const Bytes px = noise(1921, 1081, 4);
    const BgraFrame frame = BgraFrame::packed(px, 1921, 1081);
    Bytes scaled(1280 * 720 * 3 / 2), direct(scaled.size()), resized;
    ASSERT_TRUE(frame.to_nv12(scaled, 1280, 720, 2, ChangedRows::unknown()));
    ASSERT_TRUE(frame.resize(resized, 1280, 720));
    ASSERT_TRUE(BgraFrame::packed(resized, 1280, 720).to_nv12(direct, 1280, 720, 1, ChangedRows::unknown()));
    EXPECT_EQ(scaled, direct);
}

TEST(Resize, BilinearRowsAndLimits) {
    // Two columns 0 and 200 of blue scaled to one pixel: weight 128 each way gives 100.
    Bytes px = solid(2, 2, 0, 0, 0);
    px[4] = 200, px[12] = 200;
    Bytes out;
    ASSERT_TRUE(BgraFrame::packed(px, 2, 2).resize(out, 1, 1));
    EXPECT_EQ(out, (Bytes{100, 0, 0, 255}));
    // Same size copies the rows, alpha included, from a padded stride.
    const Bytes padded = noise(6, 3, 2);
    BgraFrame pf{padded.data(), padded.size(), 5, 3, 24};
    ASSERT_TRUE(pf.resize(out, 5, 3));
    ASSERT_EQ(out.size(), 5u * 3 * 4);
    EXPECT_TRUE(std::equal(out.begin() + 20, out.begin() + 40, padded.begin() + 24));
    EXPECT_EQ(BgraFrame::packed(px, 2, 2).resize(out, 0, 10).error().message(), "Invalid resize");
    EXPECT_EQ(BgraFrame::packed(px, 2, 2).resize(out, 3, 2).error().message(), "Invalid resize");
    // A side of 1 pixel becomes 2 with its pixel repeated (the smallest output side), no more.
    const Bytes one{10, 20, 30, 255};
    ASSERT_TRUE(BgraFrame::packed(one, 1, 1).resize(out, 2, 2));
    EXPECT_EQ(out, (Bytes{10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255}));
    EXPECT_EQ(BgraFrame::packed(one, 1, 1).resize(out, 3, 1).error().message(), "Invalid resize");
    Bytes nv12(2 * 2 * 3 / 2);
    ASSERT_TRUE(BgraFrame::packed(one, 1, 1).to_nv12(nv12, 2, 2, 1, ChangedRows::unknown()));
    EXPECT_TRUE(nv12[0] == nv12[1] && nv12[1] == nv12[2] && nv12[2] == nv12[3]);
}

TEST(Rotate, QuarterTurns) {
    // 3 × 2 picture, each pixel tagged with its index.
    Bytes px(3 * 2 * 4);
    for (std::uint8_t i = 0; i < 6; ++i) px[i * 4] = i;
    const BgraFrame frame = BgraFrame::packed(px, 3, 2);
    auto tags = [](const Bytes& b) {
        Bytes t;
        for (std::size_t i = 0; i < b.size(); i += 4) t.push_back(b[i]);
        return t;
    };
    Bytes out;
    EXPECT_EQ(frame.rotate(1, out), (std::pair{2u, 3u}));
    EXPECT_EQ(tags(out), (Bytes{3, 0, 4, 1, 5, 2}));  // the top-right pixel is the source's top-left
    EXPECT_EQ(frame.rotate(2, out), (std::pair{3u, 2u}));
    EXPECT_EQ(tags(out), (Bytes{5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(frame.rotate(3, out), (std::pair{2u, 3u}));
    EXPECT_EQ(tags(out), (Bytes{2, 5, 1, 4, 0, 3}));
    EXPECT_EQ(frame.rotate(0, out), (std::pair{3u, 2u}));
    EXPECT_EQ(tags(out), (Bytes{0, 1, 2, 3, 4, 5}));
}

TEST(ConversionThreads, Rule) {
    EXPECT_EQ(conversion_threads(1000, 599, 16), 1u);
    EXPECT_EQ(conversion_threads(1000, 600, 1), 1u);
    EXPECT_EQ(conversion_threads(1000, 600, 2), 1u);
    EXPECT_EQ(conversion_threads(1000, 600, 7), 3u);
    EXPECT_EQ(conversion_threads(1920, 1080, 8), 4u);
    EXPECT_EQ(conversion_threads(1920, 1080, 64), 4u);
}

}  // namespace
}  // namespace velmora::video
