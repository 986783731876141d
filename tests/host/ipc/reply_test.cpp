// Reply packets: the check every reply passes in the service, the worker's
// capture and sound replies at and past their bounds, and the service's
// reading of them back.

#include "host/ipc/reply.hpp"

#include <gtest/gtest.h>

#include "engine/capture/unavailable.hpp"
#include "engine/core/little_endian.hpp"
#include "host/ipc/records.hpp"
#include "tests/host/ipc/outcome.hpp"

namespace velmora::ipc {
namespace {

using testing::error_or_ok;
using testing::message_of;
using Bytes = std::vector<std::uint8_t>;

Bytes packet(std::uint8_t kind, std::string_view rest) {
    Bytes out(1 + rest.size(), kind);
    std::copy(rest.begin(), rest.end(), out.begin() + 1);
    return out;
}

TEST(WorkerReply, CheckOverEveryKind) {
    EXPECT_EQ(check_reply({}).error().message(), "Empty worker reply");
    EXPECT_EQ(check_reply({3}).error().message(), "Desktop worker: ");
    EXPECT_EQ(check_reply(packet(3, "Access denied")).error().message(), "Desktop worker: Access denied");
    const auto at_limit = check_reply(packet(3, std::string(2047, 'e')));
    EXPECT_EQ(at_limit.error().message(), "Desktop worker: " + std::string(2047, 'e'));
    EXPECT_EQ(check_reply(packet(3, std::string(2048, 'e'))).error().message(), "Invalid worker error");
    EXPECT_EQ(check_reply(packet(3, "bad \xff\xc3 end")).error().message(), "Desktop worker: bad \xef\xbf\xbd\xef\xbf\xbd end");
    for (const std::string_view rest : {"", "anything at all", "Windows desktop is temporarily unavailable"}) {
        const auto r = check_reply(packet(4, rest));
        ASSERT_FALSE(r);
        EXPECT_TRUE(capture::is_unavailable(r.error())) << rest;
        EXPECT_EQ(r.error().message(), capture::kUnavailableText);
    }
    // Kind 3 is never taken for the unavailable desktop, whatever its text.
    EXPECT_FALSE(capture::is_unavailable(check_reply(packet(3, capture::kUnavailableText)).error()));
    for (const std::uint8_t kind : {0, 1, 2, 5, 6, 7, 8, 255}) {
        const Bytes p = packet(kind, "xyz");
        EXPECT_EQ(check_reply(p), p) << int(kind);
    }
}

TEST(WorkerReply, ErrorRepliesCarryTheMessageCutTo400Characters) {
    const Error caused("Could not open the file", Error("disk gone"));
    EXPECT_EQ(error_reply(caused), packet(3, "Could not open the file"));
    std::string long_text;
    for (int i = 0; i < 500; ++i) long_text += "\xc3\xa9";
    const Bytes cut = error_reply(Error(long_text));
    EXPECT_EQ(cut, packet(3, long_text.substr(0, 800)));
    EXPECT_EQ(check_reply(cut).error().message(), "Desktop worker: " + long_text.substr(0, 800));
    const Bytes unavailable = error_reply(capture::unavailable());
    EXPECT_EQ(unavailable, packet(4, capture::kUnavailableText));
    EXPECT_TRUE(capture::is_unavailable(check_reply(unavailable).error()));
}

std::string text_after_head(const Bytes& p) {
    const std::uint32_t n = get_le<std::uint32_t>(p.data() + 1);
    return std::string(p.begin() + 5, p.begin() + 5 + n);
}

TEST(WorkerReply, CaptureReplies) {
    const auto empty = capture_reply(capture::CaptureMeta{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(text_after_head(*empty), R"({"frames":[],"cursor":null,"screens":null,"info":null})");
    EXPECT_EQ(empty->size(), 5 + text_after_head(*empty).size());
    EXPECT_EQ((*empty)[0], 6);

    const auto frames_of = [](std::vector<std::size_t> sizes) {
        capture::CaptureMeta m;
        for (std::size_t s : sizes) m.frames.emplace_back(s, std::uint8_t{0x11});
        return error_or_ok(capture_reply(m));
    };
    EXPECT_EQ(frames_of({1, 1, 1, 1}), "ok");
    EXPECT_EQ(frames_of({0, 0, 0, 0, 0}), "Too many frames in one capture");
    EXPECT_EQ(frames_of({8388608, 8388608}), "ok");
    EXPECT_EQ(frames_of({8388608, 8388609}), "Invalid worker frame");
    EXPECT_EQ(frames_of({5, 0, 5}), "Invalid worker frame");

    capture::CaptureMeta m;
    m.frames = {{1, 2, 3}, {4}};
    m.cursor = capture::PointerUpdate{{10, 20, true, "arrow"}, std::nullopt};
    m.screens = std::vector<desktop::Display>{{"Screen 1", -1920, 0, 1920, 1080}};
    m.info = capture::CaptureInfo{"jpeg", 1920, 1080, 7, 8, false, false};
    const auto full = capture_reply(m);
    ASSERT_TRUE(full);
    EXPECT_EQ(text_after_head(*full),
              R"({"frames":[3,1],"cursor":{"position":{"x":10,"y":20,"visible":true,"shape":"arrow"},"shape":null},)"
              R"("screens":[{"name":"Screen 1","x":-1920,"y":0,"width":1920,"height":1080}],)"
              R"("info":{"encoder":"jpeg","hardware":false,"gpu":false,"width":1920,"height":1080,"busyUs":7,"copyUs":8}})");
    auto back = read_capture_reply(*full);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->frames, m.frames);
    EXPECT_EQ(back->cursor, m.cursor);
    EXPECT_EQ(back->screens, m.screens);
    EXPECT_EQ(back->info, m.info);

    capture::CaptureMeta big;
    big.screens = std::vector<desktop::Display>(16, desktop::Display{std::string(5000, 'n'), 0, 0, 1, 1});
    EXPECT_EQ(error_or_ok(capture_reply(big)), "Capture metadata too large");
}

Bytes capture_packet(std::string_view head, std::size_t body, std::optional<std::uint32_t> stated = std::nullopt) {
    Bytes out(5 + head.size() + body, 0x22);
    out[0] = 6;
    put_le<std::uint32_t>(out.data() + 1, stated.value_or(static_cast<std::uint32_t>(head.size())));
    std::copy(head.begin(), head.end(), out.begin() + 5);
    return out;
}

TEST(WorkerReply, ReadingCaptureReplies) {
    const auto read = [](const Bytes& p) { return error_or_ok(read_capture_reply(p)); };
    const std::string shape = R"({"width":96,"height":96,"hotspot":[95,95],"rgba":")" +
                              std::string(49152, 'A') + "\"}";
    const std::string bad_hotspot = R"({"width":96,"height":96,"hotspot":[96,0],"rgba":")" + std::string(49152, 'A') + "\"}";
    const std::string short_rgba = R"({"width":2,"height":2,"hotspot":[0,0],"rgba":"AAAA"})";
    const std::string screen = R"({"name":"a","x":0,"y":0,"width":1,"height":1})";
    struct Row {
        Bytes packet;
        std::string want;
    };
    const std::vector<Row> rows = {
        {capture_packet(R"({"frames":[1,2,3,4]})", 10), "ok"},
        {capture_packet(R"({"frames":[1,2,3,4]})", 11), "Trailing capture data"},
        {capture_packet(R"({"frames":[1,2,3,4]})", 9), "Invalid capture frame"},
        {capture_packet(R"({"frames":[1,0]})", 1), "Invalid capture frame"},
        {capture_packet(R"({"frames":[1,1,1,1,1]})", 5), "Too many frames in one capture"},
        {capture_packet(R"({"frames":[]} )", 0), "ok"},
        {capture_packet(R"({"frames":[]}x)", 0), "trailing characters"},
        {capture_packet(R"({"frames":[]})", 0, 15), "Invalid capture metadata"},
        {capture_packet(std::string(65537, ' '), 0), "Invalid capture metadata"},
        {{6, 0, 0, 0}, "Invalid capture reply"},
        {{7, 0, 0, 0, 0}, "Invalid capture reply"},
        {capture_packet(R"({"frames":[],"screens":[]})", 0), "Invalid worker display count"},
        {capture_packet(R"({"frames":[],"screens":[)" + screen + "]}", 0), "ok"},
        {capture_packet(R"({"frames":[],"cursor":{"position":[0,0,true,"k"],"shape":)" + shape + "}}", 0), "ok"},
        {capture_packet(R"({"frames":[],"cursor":{"position":[0,0,true,"k"],"shape":)" + bad_hotspot + "}}", 0),
         "Invalid cursor shape"},
        {capture_packet(R"({"frames":[],"cursor":{"position":[0,0,true,"k"],"shape":)" + short_rgba + "}}", 0),
         "Invalid cursor shape"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string got = read(rows[i].packet);
        if (const auto at = got.find(" at line "); at != std::string::npos) got.resize(at);
        EXPECT_EQ(got, rows[i].want) << "row " << i;
    }
}

// A shape past its size limit is a limit of the reader's, said plainly as the other limits are;
// a fault of the text itself keeps its place.
TEST(WorkerReply, ACursorShapeTooLargeIsSaidWithoutAPlace) {
    const auto cursor_with = [](const std::string& rgba) {
        return capture_packet(R"({"frames":[],"cursor":{"position":[0,0,true,"k"],"shape":{"width":96,"height":96,)"
                              R"("hotspot":[95,95],"rgba":")" + rgba + "\"}}}",
                              0);
    };
    const auto too_large = read_capture_reply(cursor_with(std::string(49157, 'A')));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message(), "Cursor shape too large");
    const auto not_base64 = read_capture_reply(cursor_with(std::string(49156, '!')));
    ASSERT_FALSE(not_base64);
    EXPECT_NE(not_base64.error().message().find(" at line 1 column "), std::string::npos)
        << not_base64.error().message();
}

TEST(WorkerReply, SoundReplies) {
    const auto sound_of = [](std::size_t count, std::size_t size) {
        session::SoundTake t;
        t.packets.assign(count, Bytes(size, 0x33));
        return error_or_ok(sound_reply(t));
    };
    EXPECT_EQ(sound_of(32, 2412), "ok");
    EXPECT_EQ(sound_of(33, 1), "Invalid worker sound");
    EXPECT_EQ(sound_of(1, 2413), "Invalid worker sound");
    EXPECT_EQ(sound_of(1, 0), "Invalid worker sound");
    const auto none = sound_reply({});
    ASSERT_TRUE(none);
    EXPECT_EQ(text_after_head(*none), R"({"packets":[],"status":null})");
    session::SoundTake t{{Bytes{1, 2}, Bytes(2412, 9)}, session::SoundStatus{"", true}};
    const auto full = sound_reply(t);
    ASSERT_TRUE(full);
    EXPECT_EQ(text_after_head(*full), R"({"packets":[2,2412],"status":{"available":true,"message":""}})");
    auto back = read_sound_reply(*full);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->packets, t.packets);
    EXPECT_EQ(back->status, t.status);
}

// The service refuses a status message over 600 characters, and with it the whole sound reply:
// the worker cuts it first, by characters, not bytes.
TEST(WorkerReply, ASoundStatusOverSixHundredCharactersIsCutByItsWriter) {
    struct Case {
        const char* name;
        std::string message;
        std::string read_back;
    };
    std::string accented;
    for (int i = 0; i < 601; ++i) accented += "\xc3\xa9";
    const Case cases[] = {
        {"600", std::string(600, 'm'), std::string(600, 'm')},
        {"601", std::string(601, 'm'), std::string(600, 'm')},
        {"601 of two bytes each", accented, accented.substr(0, 1200)},
        {"5000", std::string(5000, 'w'), std::string(600, 'w')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const session::SoundTake t{{Bytes{1, 2}}, session::SoundStatus{c.message, false}};
        const auto written = sound_reply(t);
        ASSERT_TRUE(written) << written.error().message();
        auto back = read_sound_reply(*written);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->packets, t.packets);
        ASSERT_TRUE(back->status);
        EXPECT_EQ(back->status->message, c.read_back);
    }
}

TEST(WorkerReply, ReadingSoundReplies) {
    const auto read = [](std::string_view head, std::size_t body) {
        Bytes p = capture_packet(head, body);
        p[0] = 7;
        return error_or_ok(read_sound_reply(p));
    };
    EXPECT_EQ(read(R"({"packets":[2412,1]})", 2413), "ok");
    EXPECT_EQ(read(R"({"packets":[2413]})", 2413), "Invalid sound packet");
    EXPECT_EQ(read(R"({"packets":[0]})", 0), "Invalid sound packet");
    EXPECT_EQ(read(R"({"packets":[2]})", 1), "Invalid sound packet");
    EXPECT_EQ(read(R"({"packets":[2]})", 3), "Trailing sound data");
    std::string many = R"({"packets":[1)";
    for (int i = 1; i < 33; ++i) many += ",1";
    EXPECT_EQ(read(many + "]}", 33), "Invalid sound metadata");
    EXPECT_EQ(read(R"({"packets":[],"status":{"available":false,"message":")" + std::string(600, 'm') + "\"}}", 0), "ok");
    EXPECT_EQ(read(R"({"packets":[],"status":{"available":false,"message":")" + std::string(601, 'm') + "\"}}", 0),
              "Invalid sound metadata");
    EXPECT_EQ(read(std::string(4097, ' '), 0), "Invalid sound metadata");
    EXPECT_EQ(error_or_ok(read_sound_reply(Bytes{7, 0, 0, 0})), "Invalid sound reply");
    EXPECT_EQ(error_or_ok(read_sound_reply(Bytes{6, 0, 0, 0, 0})), "Invalid sound reply");
}

TEST(WorkerReply, BinaryPacketLayout) {
    const Bytes head{'{', '}'};
    const Bytes body{9, 8};
    EXPECT_EQ(binary_packet(5, head, body), (Bytes{5, 2, 0, 0, 0, '{', '}', 9, 8}));
    EXPECT_EQ(binary_packet(0xB1, {}, {}), (Bytes{0xB1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace velmora::ipc
