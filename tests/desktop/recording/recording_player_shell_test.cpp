// Recordings played in the program's main window: the real application in WebKitGTK on its own
// Xvfb with the built front-end, signed in to the development server. Each recording is made
// through the recording commands from a real VP8 or VP9 video, opened and played from the
// console's "Recordings on this PC" with its session's events, and fed to the video through the
// recording scheme and the page's media source.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "engine/recording/format.hpp"
#include "engine/session/audit_text.hpp"
#include "support/devserver.hpp"
#include "support/eventually.hpp"
#include "support/file_bytes.hpp"
#include "support/process.hpp"
#include "tests/desktop/app/webview_fixture.hpp"
#include "tests/desktop/recording/colour_video.hpp"
#include "tests/desktop/recording/server_sessions.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct PlayerScreen {
    static std::vector<std::string> options() { return {}; }
    static std::string screen() { return "1400x1000x24"; }
};

fs::path front_end() { return fs::path(VELMORA_SOURCE_DIR) / "desktop/web/dist"; }

std::string quoted(const std::string& text) { return json::to_text(json::Value(text)); }

// The web process of this program: the child that WebKit started for the page.
std::optional<long> web_process_rss_kib() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line, name;
        long ppid = -1, rss = -1;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:")) name = line.substr(5);
            if (line.starts_with("PPid:")) ppid = std::stol(line.substr(5));
            if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
        }
        if (ppid == ::getpid() && name.find("WebKitWebProces") != std::string::npos && rss >= 0) return rss;
    }
    return std::nullopt;
}

class RecordingPlayerShell : public WebviewShellOf<PlayerScreen> {
protected:
    void SetUp() override {
        if (!fs::exists(front_end() / "index.html"))
            GTEST_SKIP() << "the front-end is not built (scripts/web.sh builds desktop/web/dist)";
        // The recordings folder and the key pins are the user's: a home of the test's own.
        if (const char* h = std::getenv("HOME")) home_before = h;
        ::setenv("HOME", home.path().c_str(), 1);
        for (const char* v : {"XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) ::unsetenv(v);
        server = testing::start_devserver(testing::with_hooks());
        WebviewShellOf<PlayerScreen>::SetUp();
        ASSERT_TRUE(page_until("[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Settings')", 60))
            << "not signed in";
    }
    void TearDown() override {
        WebviewShellOf<PlayerScreen>::TearDown();
        server.reset();
        if (home_before) ::setenv("HOME", home_before->c_str(), 1);
    }
    void configure(AppOptions& options) override {
        auto table = assets::AssetTable::from_folder(front_end());
        ASSERT_TRUE(table) << table.error().chain();
        options.assets = std::move(*table);
    }
    void prepare() override {
        *app->runtime().server_url.lock() = server->origin() + "/";
        *app->runtime().sign_in_token.lock() = SecretBytes(testing::kViewerToken);
    }
    std::string loaded_condition() const override {
        return "document.readyState === 'complete' && location.href !== 'about:blank' && !!window.__VELMORA__";
    }

    // Whether the page expression came to hold within `seconds`.
    bool page_until(const std::string& expression, double seconds) {
        return shell->run_until(
            [&] {
                auto r = page("main", "try { return Boolean(" + expression + "); } catch (e) { return false; }");
                return r && *r == "true";
            },
            seconds);
    }
    std::string page_text() {
        auto r = page("main", "return document.body.innerText;");
        return r ? *r : r.error().message();
    }
    std::string eval(const std::string& body) {
        auto r = page("main", body);
        return r ? *r : "page failed: " + r.error().message();
    }
    // Clicks the enabled button with this text, once there is one.
    bool click(const std::string& text, double seconds = 30) {
        return page_until("(() => { const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " +
                              quoted(text) + " && !b.disabled); if (b) b.click(); return b; })()",
                          seconds);
    }

    Reply call(std::string command, Payload args) {
        auto out = std::make_shared<std::optional<Reply>>();
        auto ch = std::make_shared<AnswerChannel>([out](Reply r) { *out = std::move(r); });
        EXPECT_TRUE(app->dispatcher().invoke_handler(Call{std::move(command), "main", std::move(args), ch}));
        EXPECT_TRUE(shell->run_until([&] { return out->has_value(); }, 120)) << "no answer";
        return out->value_or(Reply::fail("not answered"));
    }
    static std::string error_of(const Reply& r) { return r.kind == Reply::Kind::error ? r.error : "(no error)"; }

    void host_event(const std::string& session, std::string kind, std::string detail) {
        test::post_host_event(*server, session, std::move(kind), std::move(detail));
    }
    std::string server_session() { return test::open_server_session(*server, app->runtime(), runtime::https_transport()); }

    // Records `video` through the commands as the session's recording, with the Host's notices
    // around it and `marks` events during it, `gap` apart in the server's time. The file's name.
    std::string record(const fs::path& video, int marks, std::chrono::milliseconds gap) {
        const std::string id = server_session();
        if (id.empty()) return {};
        host_event(id, "session.recording_on", session::recording_notice(true, true, recording::now_seconds(), std::nullopt));
        const Reply begun = call("recording_start", json::object({{"id", id}, {"host", "Front Desk PC"}}));
        EXPECT_EQ(begun.kind, Reply::Kind::json) << error_of(begun);
        if (begun.kind != Reply::Kind::json) return {};
        const auto started = std::chrono::steady_clock::now();
        const test::Bytes media = test::read_bytes(video);
        constexpr std::size_t kPiece = 1024 * 1024;
        for (std::size_t at = 0; at < media.size(); at += kPiece) {
            const auto end = media.begin() + static_cast<std::ptrdiff_t>(std::min(media.size(), at + kPiece));
            const Reply appended = call("recording_append", RawBody{test::Bytes(media.begin() + static_cast<std::ptrdiff_t>(at), end),
                                                                    {{"x-session", id}}});
            EXPECT_EQ(appended.kind, Reply::Kind::json) << error_of(appended);
        }
        // The events fall at known places along the recording: each once the server's clock passed it.
        const char* kinds[] = {"file.sent", "clipboard.read", "tool.run"};
        for (int k = 0; k < marks; ++k) {
            EXPECT_TRUE(test::eventually(30s, [&] { return std::chrono::steady_clock::now() - started >= gap * (k + 1); }));
            host_event(id, kinds[k % 3], std::string("mark ") + std::to_string(k + 1));
        }
        EXPECT_EQ(call("recording_stop", json::object({{"id", id}})).kind, Reply::Kind::json);
        host_event(id, "session.recording_off", session::recording_notice(false, false, recording::now_seconds(), std::nullopt));
        return *begun.value.as_string();
    }

    // The console's "Recordings on this PC": the recording chosen, opened as video with the
    // server's key and played with its events, until the video has its first stretch.
    void open_and_play(const std::string& name) {
        open_player(name);
        ASSERT_TRUE(page_until("document.querySelector('.recording-player video')?.readyState >= 2", 30)) << page_text();
        EXPECT_FALSE(page_until("document.body.innerText.includes('The opened copy could not be played here')", 0.5));
    }
    // The recording chosen, opened as video and its player opened.
    void open_player(const std::string& name) {
        ASSERT_TRUE(click("Sessions"));
        ASSERT_TRUE(click("Settings"));
        const std::string panel = "document.querySelector('[aria-label=\"Recordings on this PC\"]')";
        ASSERT_TRUE(page_until("(() => { const s = " + panel + "?.querySelector('select'); if (!s || ![...s.options].some((o) => o.value === " +
                                   quoted(name) + ")) return false; s.value = " + quoted(name) +
                                   "; s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()",
                               30))
            << page_text();
        ASSERT_TRUE(click("Open as video"));
        ASSERT_TRUE(click("Play with its events", 60)) << page_text();
    }
    // The player's video: played at `rate` until it ends.
    bool play_to_end(double rate, double seconds) {
        eval("const v = document.querySelector('.recording-player video'); v.muted = true; v.playbackRate = " + std::to_string(rate) +
             "; v.play(); return 1;");
        return page_until("document.querySelector('.recording-player video').ended", seconds);
    }
    // The colour in the middle of the frame the video shows now (the mean of its middle quarter).
    test::Rgb drawn_colour() {
        const std::string got = eval(R"(
            const v = document.querySelector('.recording-player video');
            const c = document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight;
            const g = c.getContext('2d'); g.drawImage(v, 0, 0);
            const d = g.getImageData(c.width / 4, c.height / 4, c.width / 2, c.height / 2).data;
            let r = 0, gr = 0, b = 0; for (let i = 0; i < d.length; i += 4) { r += d[i]; gr += d[i + 1]; b += d[i + 2]; }
            const n = d.length / 4; return [Math.round(r / n), Math.round(gr / n), Math.round(b / n)].join(",");)");
        test::Rgb c;
        std::sscanf(got.c_str(), "\"%d,%d,%d\"", &c.r, &c.g, &c.b);
        return c;
    }
    // Whether the frame drawn comes to be one that `ok` takes (the picture follows a seek to data
    // just appended a moment after it); `last` is the last one drawn.
    template <class Ok>
    bool shows(Ok ok, test::Rgb& last) {
        return shell->run_until([&] { return ok(last = drawn_colour()); }, 5);
    }
    std::string video_state() {
        return eval("const v = document.querySelector('.recording-player video'); const b = []; "
                    "for (let i = 0; i < v.buffered.length; i++) b.push(v.buffered.start(i) + '-' + v.buffered.end(i)); "
                    "return [v.currentTime, v.duration, v.playbackRate, v.readyState, v.seeking, b.join(' '), v.error && v.error.message].join(' | ');");
    }
    // Seeks the paused video as `set_position` does, then waits for the frame there.
    bool seeked_to(const std::string& set_position) {
        eval("const v = document.querySelector('.recording-player video'); v.pause(); window.__seeked = false; "
             "v.addEventListener('seeked', () => { window.__seeked = true; }, { once: true }); " + set_position + " return 1;");
        return page_until("window.__seeked && document.querySelector('.recording-player video').readyState >= 2", 60);
    }
    double position() { return std::stod(eval("return document.querySelector('.recording-player video').currentTime;")); }
    void close_player() { ASSERT_TRUE(page_until("(() => { const b = document.querySelector('button[aria-label=\"Close the player\"]'); b?.click(); return b; })()", 10)); }

    test::TempDir home;
    test::TempDir work;
    std::optional<std::string> home_before;
    std::unique_ptr<devserver::DevServer> server;
};

TEST_F(RecordingPlayerShell, Vp8AndVp9RecordingsPlayToTheirEndAndSeekToTheirEventsFrames) {
    for (const std::string codec : {"libvpx", "libvpx-vp9"}) {
        SCOPED_TRACE(codec);
        const fs::path source = work.path() / ("colour-" + codec + ".webm");
        test::ColourVideo video;
        video.codec = codec;
        video.frames = 60;
        ASSERT_EQ(test::make_colour_webm(source, video), "");
        const std::string name = record(source, 3, 900ms);
        ASSERT_FALSE(name.empty());
        open_and_play(name);

        const std::string markers = "document.querySelectorAll('.recording-timeline .recording-marker')";
        ASSERT_TRUE(page_until(markers + ".length >= 5", 30)) << page_text();
        // Each event's marker seeks there; the frame drawn is the source's frame of that moment.
        for (const std::string mark : {"mark 1", "mark 2", "mark 3"}) {
            SCOPED_TRACE(mark);
            ASSERT_TRUE(seeked_to("[..." + markers + "].find((m) => m.getAttribute('aria-label').endsWith(': " + mark + "')).click();"));
            const double at = position();
            EXPECT_GT(at, 0.3);
            // The position comes back rounded (2.5999999 for a marker at 2.6 s): within a hair of a
            // frame's start, the frame before it is the one at that time as well.
            const int frame = static_cast<int>(std::floor(at * video.fps + 1e-4));
            const int or_before = static_cast<int>(std::floor(at * video.fps - 1e-4));
            test::Rgb c;
            EXPECT_TRUE(shows([&](test::Rgb got) {
                const int shown = test::frame_of_colour(got, 6);
                return shown == frame % 28 || shown == or_before % 28;
            }, c)) << "at " << at << " s the video shows " << c.r << "," << c.g << "," << c.b << ", frame "
                   << test::frame_of_colour(c, 6) << " for " << frame;
        }
        // Then played from its start to its end. (Seeked after its end, WebKitGTK 2.50 first shows
        // the frame after the one asked for, so the seeks come first.)
        ASSERT_TRUE(seeked_to("v.currentTime = 0;"));
        ASSERT_TRUE(play_to_end(2, 30)) << eval("const v = document.querySelector('.recording-player video'); return [v.currentTime, v.duration, v.error && v.error.message];");
        EXPECT_NEAR(position(), 6.0, 0.25);
        close_player();
        EXPECT_TRUE(page_until("!document.querySelector('.recording-player')", 10));
    }
}

// Recordings that a browser's MediaRecorder made (Chromium's here, from a canvas): clusters of
// unknown size, no cues, no duration, and no frame with a duration, as simple blocks (an opaque
// canvas, as the session's is) or as block groups with the frames' alpha. Each plays to its last
// frame in one stretch. Into the simple blocks, a seek shows the frame of that time, and the end
// the last frame (as libavcodec reads them; it reads the colours of frames with alpha otherwise
// than they were painted, and WebKitGTK 2.50, seeked into them, shows the key frame before them).
TEST_F(RecordingPlayerShell, MediaRecorderRecordingsWithoutFrameDurationsPlayToTheirEnd) {
    const fs::path script = fs::path(VELMORA_SOURCE_DIR) / "tests/desktop/recording/media_recorder_webm.mjs";
    for (const auto& [codec, surface] : {std::pair{"vp9", "opaque"}, std::pair{"vp8", "alpha"}}) {
        SCOPED_TRACE(std::string(codec) + " " + surface);
        const bool opaque = std::string_view(surface) == "opaque";
        const fs::path source = work.path() / (std::string("recorder-") + codec + "-" + surface + ".webm");
        const auto made = test::run_process({"node", script.string(), source.string(), codec, surface, "40", "10"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const std::vector<double> times = test::frame_times(source);
        ASSERT_GE(times.size(), 20u);
        const std::vector<test::Rgb> colours = test::decode_frame_colours(source);
        ASSERT_EQ(colours.size(), times.size());
        // The frame whose colour libavcodec reads for the `n`th frame.
        const auto frame_at = [&](std::size_t n) {
            const int frame = test::frame_of_colour(colours[n], 6);
            EXPECT_GE(frame, 0) << "frame " << n << " reads " << colours[n].r << "," << colours[n].g << "," << colours[n].b;
            return frame;
        };
        const std::string name = record(source, 0, 0ms);
        ASSERT_FALSE(name.empty());
        open_and_play(name);

        test::Rgb c;
        if (opaque) {
            // Halfway in, the frame of that time.
            const std::size_t middle = times.size() / 2;
            const double at = (times[middle] + times[middle + 1]) / 2;
            const int frame = frame_at(middle);
            ASSERT_TRUE(seeked_to("v.currentTime = " + std::to_string(at) + ";")) << video_state();
            EXPECT_TRUE(shows([&](test::Rgb got) { return test::frame_of_colour(got, 6) == frame; }, c))
                << "at " << at << " s the video shows " << c.r << "," << c.g << "," << c.b << " for frame " << frame << "; "
                << video_state();
            ASSERT_TRUE(seeked_to("v.currentTime = 0;")) << video_state();
        }
        // From its start to its last frame, in one stretch.
        ASSERT_TRUE(play_to_end(2, 60)) << video_state();
        EXPECT_GE(position(), times.back()) << video_state();
        EXPECT_EQ(eval("return document.querySelector('.recording-player video').buffered.length;"), "1") << video_state();
        if (opaque) {
            const int last = frame_at(times.size() - 1);
            EXPECT_TRUE(shows([&](test::Rgb got) { return test::frame_of_colour(got, 6) == last; }, c))
                << "at its end the video shows " << c.r << "," << c.g << "," << c.b << " for frame " << last << "; " << video_state();
        }
        close_player();
        EXPECT_TRUE(page_until("!document.querySelector('.recording-player')", 10));
    }
}

// Recordings whose last frame lasts past its own time: a browser's recording of a canvas that did
// not change in its last seconds (its last frame lasts until the recording's end, 1.5 s on), and
// one of the program's own muxer's kind, each frame with its duration. WebKitGTK's media source at
// times stops at the last frame's own time; played from the start at 1x and at 4x, each ends
// where its last frame does, and the video says it ended.
TEST_F(RecordingPlayerShell, RecordingsWhoseLastFrameLastsPastItsTimeEndWhereItEndsAtOneAndFourTimesTheirRate) {
    const fs::path script = fs::path(VELMORA_SOURCE_DIR) / "tests/desktop/recording/media_recorder_webm.mjs";
    const fs::path recorder = work.path() / "recorder-held.webm";
    const auto made = test::run_process({"node", script.string(), recorder.string(), "vp9", "opaque", "20", "10"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const fs::path muxed = work.path() / "colour.webm";
    ASSERT_EQ(test::make_colour_webm(muxed, test::ColourVideo{}), "");
    for (const auto& [source, held] : {std::pair{recorder, 1500ms}, std::pair{muxed, 0ms}}) {
        SCOPED_TRACE(source.filename().string());
        const std::vector<double> times = test::frame_times(source);
        ASSERT_GE(times.size(), 10u);
        // Held open after its last frame: the recording's end is the last frame's.
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(times.back())) + held;
        const std::string name = record(source, held > 0ms ? 1 : 0, gap);
        ASSERT_FALSE(name.empty());
        open_and_play(name);
        for (const double rate : {1.0, 4.0}) {
            SCOPED_TRACE(rate);
            ASSERT_TRUE(seeked_to("v.currentTime = 0;")) << video_state();
            ASSERT_TRUE(play_to_end(rate, 60)) << video_state();
            const double duration = std::stod(eval("return document.querySelector('.recording-player video').duration;"));
            EXPECT_GT(duration, times.back()) << video_state();
            if (held > 0ms) {
                EXPECT_GT(duration, times.back() + 1.0) << "the last frame lasts until the recording's end; " << video_state();
            }
            EXPECT_NEAR(position(), duration, 0.01) << video_state();
            EXPECT_EQ(eval("return document.querySelector('.recording-player video').paused;"), "true") << video_state();
        }
        close_player();
        EXPECT_TRUE(page_until("!document.querySelector('.recording-player')", 10));
    }
}

// A recording whose video has one size byte changed, so that its TimestampScale claims about
// 4.3e15 bytes: the player says at once that it cannot play it, and the page goes on.
TEST_F(RecordingPlayerShell, AVideoWithAnElementLargerThanItsParentIsRefusedAtOnce) {
    const fs::path source = work.path() / "colour.webm";
    ASSERT_EQ(test::make_colour_webm(source, test::ColourVideo{}), "");
    test::Bytes bytes = test::read_bytes(source);
    const std::array<std::uint8_t, 3> scale{0x2a, 0xd7, 0xb1};
    const auto at = std::search(bytes.begin(), bytes.end(), scale.begin(), scale.end());
    ASSERT_NE(at, bytes.end());
    at[3] = 0x01;
    test::write_bytes(source, bytes);
    const std::string name = record(source, 0, 0ms);
    ASSERT_FALSE(name.empty());
    open_player(name);
    EXPECT_TRUE(page_until("document.querySelector('.recording-player [role=\"alert\"]')?.textContent === "
                           "'The opened copy could not be played here. Open it with your browser or video player instead.'",
                           30))
        << page_text();
    EXPECT_FALSE(page_until("!!document.querySelector('.recording-player video')", 0.5));
    close_player();
    EXPECT_TRUE(page_until("!document.querySelector('.recording-player')", 10));
}

// The address of the playing copy serves the main window only, and nothing once the player closed.
TEST_F(RecordingPlayerShell, AnotherWindowGetsNothingAndTheClosedPlayersAddressNothingMore) {
    const fs::path source = work.path() / "colour.webm";
    ASSERT_EQ(test::make_colour_webm(source, test::ColourVideo{}), "");
    const std::string name = record(source, 0, 0ms);
    ASSERT_FALSE(name.empty());
    open_and_play(name);
    // The program's first playback.
    const std::string url = quoted("recording://localhost/1");
    const std::string fetch = "try { const r = await fetch(" + url + ", { headers: { Range: 'bytes=0-3' } }); "
                              "return r.status + ' ' + [...new Uint8Array(await r.arrayBuffer())].join(','); } catch (e) { return 'refused'; }";
    // The WebM's first bytes for the main window's page.
    EXPECT_EQ(eval(fetch), R"("206 26,69,223,163")");
    ASSERT_TRUE(app->open_window("chat-s1", "chat=s1", "Chat"));
    ASSERT_TRUE(wait_loaded("chat-s1"));
    auto other = page("chat-s1", fetch);
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(*other, R"("refused")");
    close_player();
    EXPECT_TRUE(page_until("!document.querySelector('.recording-player')", 10));
    EXPECT_EQ(eval(fetch), R"("refused")");
}

// Half an hour at a recording's rate: the page holds only a stretch around the play position,
// learns its length and seeks far into it by stepping through its clusters' times, and plays it to
// its end. The web process's memory is reported.
TEST_F(RecordingPlayerShell, AHalfHourRecordingPlaysToItsEndHoldingOnlyAStretchOfIt) {
    // Fifteen minutes red, then fifteen blue, with noise enough for a recording's size: ten seconds
    // of each encoded, then joined end to end as often as it takes, written as a live stream is
    // (as the recorder writes it: no cues, no duration).
    std::string list;
    for (const auto& [colour, file] : {std::pair{"0xC02020", "red.webm"}, std::pair{"0x2020C0", "blue.webm"}}) {
        const auto made = test::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                             std::string("color=c=") + colour + ":s=320x240:r=10:d=10,noise=alls=40:allf=t",
                                             "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "800k",
                                             "-g", "50", (work.path() / file).string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        for (int i = 0; i < 90; ++i) list += "file '" + (work.path() / file).string() + "'\n";
    }
    test::write_bytes(work.path() / "list.txt", test::Bytes(list.begin(), list.end()));
    const fs::path source = work.path() / "half-hour.webm";
    const auto joined = test::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0",
                                           "-i", (work.path() / "list.txt").string(), "-c", "copy", "-live", "1", source.string()});
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
    const auto bytes = fs::file_size(source);
    const std::string name = record(source, 0, 0ms);
    ASSERT_FALSE(name.empty());
    open_and_play(name);
    ASSERT_TRUE(page_until("document.querySelector('.recording-player video').duration > 1790", 30))
        << eval("return document.querySelector('.recording-player video').duration;");
    const long before = web_process_rss_kib().value_or(0);

    // Far into each half: the picture is that half's colour.
    for (const auto& [at, red] : std::vector<std::pair<double, bool>>{{1500, false}, {300, true}, {899, true}, {1200, false}}) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(seeked_to("v.currentTime = " + std::to_string(at) + ";")) << video_state();
        EXPECT_NEAR(position(), at, 1.0);
        test::Rgb c;
        EXPECT_TRUE(shows([&](test::Rgb got) { return (got.r > got.b) == red; }, c))
            << c.r << "," << c.g << "," << c.b << "; " << video_state();
    }
    // Played along its whole length, a few seconds every two minutes and then to its end (at its
    // own rate: WebKitGTK at times plays a media source at 1x whatever its playbackRate), the
    // buffer never holds more than about a minute.
    eval("const v = document.querySelector('.recording-player video'); window.__held = 0; "
         "v.addEventListener('timeupdate', () => { let s = 0; for (let i = 0; i < v.buffered.length; i++) s += v.buffered.end(i) - v.buffered.start(i); "
         "window.__held = Math.max(window.__held, s); }); v.muted = true; return 1;");
    long most = before;
    for (int at = 0; at <= 1800; at += 120) {
        SCOPED_TRACE(at);
        const double from = std::min(at, 1795);
        ASSERT_TRUE(seeked_to("v.currentTime = " + std::to_string(from) + ";")) << video_state();
        eval("document.querySelector('.recording-player video').play(); return 1;");
        const std::string played = at < 1800 ? "v.currentTime > " + std::to_string(from + 2) : "v.ended";
        ASSERT_TRUE(page_until("(() => { const v = document.querySelector('.recording-player video'); return " + played + "; })()", 60))
            << video_state();
        most = std::max(most, web_process_rss_kib().value_or(0));
    }
    const double held = std::stod(eval("return window.__held;"));
    EXPECT_LT(held, 90.0) << "seconds of video held at once";
    std::printf("half-hour recording of %.1f MB: the page held at most %.0f s of it; the web process's memory %.1f MB before "
                "playing it, at most %.1f MB while it played along it\n",
                static_cast<double>(bytes) / 1e6, held, before / 1024.0, most / 1024.0);
    RecordProperty("web_process_rss_most_kib", std::to_string(most));
}

}  // namespace
}  // namespace velmora::desktop
