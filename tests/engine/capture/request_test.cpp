// The bounds of a capture request and the output size rule.

#include <gtest/gtest.h>

#include <functional>

#include "engine/capture/request.hpp"

namespace velmora::capture {
namespace {

TEST(CaptureRequest, BoundsAreInclusiveAndEveryViolationIsRefused) {
    struct Case {
        const char* what;
        std::function<void(CaptureRequest&)> set;
        bool accepted;
    };
    const Case cases[] = {
        {"defaults", [](CaptureRequest&) {}, true},
        {"fps 1", [](CaptureRequest& r) { r.fps = 1; }, true},
        {"fps 60", [](CaptureRequest& r) { r.fps = 60; }, true},
        {"fps 0", [](CaptureRequest& r) { r.fps = 0; }, false},
        {"fps 61", [](CaptureRequest& r) { r.fps = 61; }, false},
        {"bitrate 100000", [](CaptureRequest& r) { r.bitrate = 100'000; }, true},
        {"bitrate 100000000", [](CaptureRequest& r) { r.bitrate = 100'000'000; }, true},
        {"bitrate 99999", [](CaptureRequest& r) { r.bitrate = 99'999; }, false},
        {"bitrate 100000001", [](CaptureRequest& r) { r.bitrate = 100'000'001; }, false},
        {"scale 25", [](CaptureRequest& r) { r.scale = 25; }, true},
        {"scale 100", [](CaptureRequest& r) { r.scale = 100; }, true},
        {"scale 24", [](CaptureRequest& r) { r.scale = 24; }, false},
        {"scale 101", [](CaptureRequest& r) { r.scale = 101; }, false},
        {"maxWidth 320", [](CaptureRequest& r) { r.max_width = 320; }, true},
        {"maxWidth 3840", [](CaptureRequest& r) { r.max_width = 3840; }, true},
        {"maxWidth 319", [](CaptureRequest& r) { r.max_width = 319; }, false},
        {"maxWidth 3841", [](CaptureRequest& r) { r.max_width = 3841; }, false},
        {"quality 20", [](CaptureRequest& r) { r.quality = 20; }, true},
        {"quality 95", [](CaptureRequest& r) { r.quality = 95; }, true},
        {"quality 19", [](CaptureRequest& r) { r.quality = 19; }, false},
        {"quality 96", [](CaptureRequest& r) { r.quality = 96; }, false},
        {"waitMs 1000", [](CaptureRequest& r) { r.wait_ms = 1000; }, true},
        {"waitMs 1001", [](CaptureRequest& r) { r.wait_ms = 1001; }, false},
        {"codec out of range", [](CaptureRequest& r) { r.codec = static_cast<Codec>(2); }, false},
    };
    for (const Case& c : cases) {
        CaptureRequest r;
        c.set(r);
        const auto checked = check_request(r);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.what;
        if (!checked) {
            EXPECT_EQ(checked.error().message(), "Invalid capture request") << c.what;
        }
    }
}

TEST(CaptureRequest, OutputSizeRule) {
    struct Case {
        std::uint64_t w, h;
        std::uint32_t scale;
        std::optional<std::uint32_t> max_width;
        OutputSize want;
    };
    const Case cases[] = {
        {1920, 1080, 50, {}, {960, 540}},
        {3840, 2160, 100, 1280, {1280, 720}},
        {1366, 768, 25, {}, {340, 192}},     // 341 rounded down to even
        {2160, 4096, 100, {}, {2024, 3840}},  // 2025 rounded down to even
        {5, 5, 25, {}, {2, 2}},
        {1920, 1080, 10, {}, {480, 270}},     // the scale is clamped to 25..100 (270 is even)
        {1920, 1080, 150, {}, {1920, 1080}},
        {7680, 2, 100, {}, {3840, 2}},        // a height that rounds to 1 becomes 2
        {1921, 1081, 100, {}, {1920, 1080}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(output_size(c.w, c.h, c.scale, c.max_width), c.want) << c.w << "x" << c.h << " at " << c.scale;
}

}  // namespace
}  // namespace velmora::capture
