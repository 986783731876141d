// A worker's handling of one request: the request × pipe table with each
// reply kind and text, the bounds of capture and sound requests, file
// requests with raw chunks, the error texts, and the serial serve loop over
// a real socket pair.

#include "host/worker/worker_requests.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>

#include "engine/capture/unavailable.hpp"
#include "engine/core/little_endian.hpp"
#include "host/ipc/framing.hpp"
#include "host/ipc/reply.hpp"
#include "host/worker/worker_main.hpp"
#include "recording_desktop.hpp"
#include "support/async.hpp"

namespace velmora::ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using worker::testing::RecordingDesktop;
using C = session::Command;

// The reply as "<kind>:<rest as text>".
std::string shown(const Bytes& reply) {
    if (reply.empty()) return "empty";
    return std::to_string(reply[0]) + ":" + std::string(reply.begin() + 1, reply.end());
}

Bytes handled(RecordingDesktop& desktop, Request request, Channel channel) {
    return velmora::testing::run_async(handle_request(desktop, std::move(request), channel));
}

C file_write(std::size_t raw) {
    C::FileWrite w;
    w.request_id = "r1";
    w.transfer_id = "t1";
    w.raw_data = Bytes(raw, 7);
    return C(std::move(w));
}

TEST(HandleRequest, RequestByChannelTable) {
    C::FileRead read;
    read.request_id = "r1";
    read.name = "a.txt";
    C::FileList list;
    list.request_id = "r2";
    const struct {
        Request request;
        Channel channel;
        std::string reply;
    } rows[] = {
        {request::Frame{0}, Channel::Capture, "0:"},
        {request::Frame{0}, Channel::Input, "3:Capture on wrong IPC channel"},
        {request::Capture{0, {}}, Channel::Operations, "3:Capture on wrong IPC channel"},
        {request::Audio{{true, 40}}, Channel::Input, "3:Sound on wrong IPC channel"},
        {request::Release{}, Channel::Input, "2:null"},
        {request::Release{}, Channel::Operations, "3:Release on wrong IPC channel"},
        {request::Release{}, Channel::Capture, "3:Release on wrong IPC channel"},
        {request::Command{C(C::Key{65, true, 0, false}), 1}, Channel::Input, "2:\"ok\""},
        {request::Command{C(C::Key{65, true, 0, false}), 1}, Channel::Operations, "3:Operation on wrong IPC channel"},
        {request::Command{C(C::ClipboardRead{}), 0}, Channel::Operations, "2:\"ok\""},
        {request::Command{C(C::ClipboardRead{}), 0}, Channel::Input, "3:Operation on wrong IPC channel"},
        {request::File{C(read)}, Channel::Operations, "2:\"done\""},
        {request::File{C(read)}, Channel::Input, "3:File operation on wrong IPC channel"},
        {request::File{C(list)}, Channel::Operations, "3:Unsupported file request"},
    };
    for (const auto& row : rows) {
        RecordingDesktop desktop;
        EXPECT_EQ(shown(handled(desktop, row.request, row.channel)), row.reply) << row.request.serialize().value_or("?");
    }
}

TEST(HandleRequest, RefusedRequestsReachNothing) {
    RecordingDesktop desktop;
    handled(desktop, request::Release{}, Channel::Operations);
    handled(desktop, request::Command{C(C::Key{65, true, 0, false}), 0}, Channel::Operations);
    EXPECT_TRUE(desktop.calls.empty());
    handled(desktop, request::Command{C(C::Key{65, true, 0, false}), 2}, Channel::Input);
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"command key 2"});
}

TEST(HandleRequest, FramesAndFileData) {
    RecordingDesktop desktop;
    desktop.frame = Bytes{9, 8, 7};
    EXPECT_EQ(handled(desktop, request::Frame{1}, Channel::Capture), (Bytes{1, 9, 8, 7}));
    desktop.frame = Bytes{};
    EXPECT_EQ(shown(handled(desktop, request::Frame{1}, Channel::Capture)), "3:Invalid worker frame");

    C::FileRead read;
    read.request_id = "r1";
    read.name = "a.txt";
    desktop.file_data = Bytes{1, 2, 3};
    const Bytes reply = handled(desktop, request::File{C(read)}, Channel::Operations);
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(get_le<std::uint32_t>(reply.data() + 1), 6u);
    EXPECT_EQ(std::string(reply.begin() + 5, reply.end() - 3), "\"done\"");
    EXPECT_EQ(Bytes(reply.end() - 3, reply.end()), (Bytes{1, 2, 3}));
}

TEST(HandleRequest, RawChunkTravelsOnToTheDesktop) {
    RecordingDesktop desktop;
    EXPECT_EQ(shown(handled(desktop, request::File{file_write(57344)}, Channel::Operations)), "2:\"done\"");
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"file fileWrite raw 57344"});
}

TEST(HandleRequest, CaptureBounds) {
    const auto with = [](auto change) {
        capture::CaptureRequest r;
        r.fps = 60;
        r.bitrate = 100000000;
        r.scale = 25;
        r.quality = 95;
        r.wait_ms = 1000;
        change(r);
        return r;
    };
    const struct {
        capture::CaptureRequest request;
        std::string kind;
    } rows[] = {
        {with([](auto&) {}), "6"},
        {with([](auto& r) { r.fps = 61; }), "3:Invalid capture request"},
        {with([](auto& r) { r.max_width = 319; }), "3:Invalid capture request"},
        {with([](auto& r) { r.max_width = 320; }), "6"},
        {with([](auto& r) { r.quality = 19; }), "3:Invalid capture request"},
        {with([](auto& r) { r.quality = 20; }), "6"},
        {with([](auto& r) { r.wait_ms = 1001; }), "3:Invalid capture request"},
    };
    for (const auto& row : rows) {
        RecordingDesktop desktop;
        const std::string reply = shown(handled(desktop, request::Capture{0, row.request}, Channel::Capture));
        EXPECT_EQ(row.kind.size() == 1 ? reply.substr(0, 1) : reply, row.kind);
    }
}

TEST(HandleRequest, SoundBound) {
    RecordingDesktop desktop;
    EXPECT_EQ(handled(desktop, request::Audio{{true, 500}}, Channel::Capture)[0], 7);
    EXPECT_EQ(shown(handled(desktop, request::Audio{{true, 501}}, Channel::Capture)), "3:Invalid audio request");
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"sound 500 1"});
}

TEST(HandleRequest, CaptureResultsOutsideTheReplyLimits) {
    RecordingDesktop desktop;
    desktop.captured.frames.assign(5, capture::Frame(Bytes{1}));
    EXPECT_EQ(shown(handled(desktop, request::Capture{0, {}}, Channel::Capture)), "3:Too many frames in one capture");
    desktop.captured.frames = {capture::Frame(Bytes{1}), capture::Frame(Bytes{})};
    EXPECT_EQ(shown(handled(desktop, request::Capture{0, {}}, Channel::Capture)), "3:Invalid worker frame");
}

TEST(HandleRequest, ErrorTexts) {
    RecordingDesktop desktop;
    desktop.failure = capture::unavailable();
    EXPECT_EQ(shown(handled(desktop, request::Release{}, Channel::Input)), "4:" + std::string(capture::kUnavailableText));

    std::string long_text;
    for (int i = 0; i < 1000; ++i) long_text += "\xC3\xA9";  // é, two bytes each
    desktop.failure = Error(long_text, Error("a cause that is never sent"));
    const Bytes reply = handled(desktop, request::Release{}, Channel::Input);
    EXPECT_EQ(reply[0], 3);
    EXPECT_EQ(std::string(reply.begin() + 1, reply.end()), long_text.substr(0, 800)) << "400 characters, not bytes";
}

// The serial loop over a socket pair: answers in order, ends on a bad packet without a reply.
TEST(ServeChannel, AnswersThenEndsOnAnOversizedChunk) {
    velmora::testing::Runtime rt;
    worker::PipeSocket worker_end(rt.io()), service_end(rt.io());
    asio::local::connect_pair(worker_end, service_end);
    auto desktop = std::make_shared<RecordingDesktop>();
    auto script = [&]() -> asio::awaitable<std::string> {
        std::string seen;
        const auto release = encode_request(Request(request::Release{}));
        const auto oversized = encode_request(Request(request::File{file_write(57345)}));
        co_await write_packet(service_end, *release, kChannelLimit);
        auto first = co_await read_packet(service_end, kChannelLimit);
        seen += first ? shown(*first) : first.error().message();
        co_await write_packet(service_end, *oversized, kChannelLimit);
        auto second = co_await read_packet(service_end, kChannelLimit);
        seen += second ? " then " + shown(*second) : std::string(" then no reply");
        co_return seen;
    };
    using namespace asio::experimental::awaitable_operators;
    auto both = rt.run([&]() -> asio::awaitable<std::pair<Status, std::string>> {
        std::pair<Status, std::string> out;
        auto loop = [&]() -> asio::awaitable<void> {
            out.first = co_await worker::serve_channel(worker_end, desktop, Channel::Operations);
            worker_end.close();
        };
        auto side = [&]() -> asio::awaitable<void> { out.second = co_await script(); };
        co_await (loop() && side());
        co_return out;
    }());
    EXPECT_EQ(both.second, "3:Release on wrong IPC channel then no reply");
    ASSERT_FALSE(both.first);
    EXPECT_EQ(both.first.error().message(), "File chunk too large");
    EXPECT_TRUE(desktop->calls.empty());
}

}  // namespace
}  // namespace velmora::ipc
