// The clipboard between two real X displays: this PC's (the Viewer's, an Xvfb of the test's own)
// and the remote PC's (the real Host's desktop side on its Xvfb), over the development server's
// relay, through the program's clipboard exchange commands. The remote clipboard is read by a
// client of its own on the Host's display, as another program there would paste; what another
// program there copies is read through the session and fetched.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/commands/clipboard_transfer_commands.hpp"
#include "desktop/clipboard_transfer/staging.hpp"
#include "engine/clipboard/bundle/bundle.hpp"
#include "engine/clipboard/clipboard.hpp"
#include "engine/clipboard/formats.hpp"
#include "engine/clipboard/support/dib.hpp"
#include "platform/clipboard/x11_clipboard.hpp"
#include "support/eventually.hpp"
#include "support/file_bytes.hpp"
#include "support/real_session.hpp"
// Xlib last: its macros clash with names above.
#include "platform/clipboard/support/other_program.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using velmora::test::pattern;
using velmora::test::read_bytes;
using velmora::test::write_bytes;
namespace fs = std::filesystem;

constexpr std::uint32_t kClipboardBothWays = 1 | 2 | 4 | 8 | 16 | 32;

class ClipboardSession : public ::testing::Test, protected test::RealSession {
protected:
    void SetUp() override {
        start();
        fs::create_directories(dir_.path() / "run");
        fs::permissions(dir_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        run_.emplace("XDG_RUNTIME_DIR", (dir_.path() / "run").string());
        fs::create_directories(dir_.path() / "viewer-x");
        auto x = testing::start_xvfb(dir_.path() / "viewer-x", viewer_display_, {"-br"}, "320x240x24");
        ASSERT_TRUE(x) << x.error().chain();
        viewer_x_.emplace(std::move(*x));
        auto here = platform::clipboard::X11Clipboard::open(viewer_display_);
        ASSERT_TRUE(here) << here.error().chain();
        here_ = std::move(*here);
        auto there = platform::clipboard::X11Clipboard::open(display_);
        ASSERT_TRUE(there) << there.error().chain();
        there_ = std::move(*there);
        clipboard_.transfers = &files_.transfers;
        clipboard_.clipboard = [this]() -> Result<clipboard::ClipboardBackend*> { return here_.get(); };
        install_clipboard_transfer_commands(dispatcher_, clipboard_);
    }
    void TearDown() override {
        stop();
        here_.reset();
        there_.reset();
    }
    // Connected, and the Host's clipboard features applied.
    void connect_clipboard() {
        connect(kClipboardBothWays);
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            {
                auto sessions = rt_.viewer_sessions.lock();
                auto it = sessions->find(session_id_);
                if (it != sessions->end() && it->second.features.clipboard_folders) return;
            }
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the Host never offered clipboard folders";
    }
    // What a program on the remote PC would paste, once it holds something of `type`.
    clipboard::ClipboardKind remote_clipboard(clipboard::ClipboardKind::Type type) {
        clipboard::ClipboardKind last;
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            if (auto kind = clipboard::read_files_or_picture(*there_); kind && kind->type == type) return *kind;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the remote clipboard never held what was sent";
        return last;
    }
    fs::path received() const { return dir_.path() / "home" / "Downloads" / "Velmora" / "Clipboard"; }

    std::optional<velmora::test::ScopedEnv> run_;
    std::string viewer_display_;
    std::optional<testing::Daemon> viewer_x_;
    std::unique_ptr<platform::clipboard::X11Clipboard> here_, there_;
    clipboard_transfer::ClipboardServices clipboard_;
};

TEST_F(ClipboardSession, FilesAndAFolderCopiedHerePasteThereByteIdentical) {
    const auto report = pattern(70'001, 1), photo = pattern(150'000, 2);
    write_bytes(local() / "report.pdf", report);
    fs::create_directories(local() / "Photos" / "2024");
    write_bytes(local() / "Photos" / "2024" / "a.jpg", photo);
    fs::create_directories(local() / "Photos" / "empty");
    // Two folders of that name are on the remote PC already.
    fs::create_directories(area() / "Photos");
    fs::create_directories(area() / "Photos (2)");
    ASSERT_TRUE(clipboard::write_file_list(*here_, {(local() / "Photos").string(), (local() / "report.pdf").string()}));
    connect_clipboard();
    Reply sequence = call("local_clipboard_sequence", json::Object{});
    ASSERT_EQ(sequence.kind, Reply::Kind::json) << sequence.error;
    Reply request = call("next_paste_request", json::Object{});
    Reply sent = call("send_local_clipboard", json::object({{"request", request.value}, {"sequence", sequence.value}}));
    ASSERT_EQ(sent.kind, Reply::Kind::json) << sent.error;
    EXPECT_EQ(json::to_text(sent.value), json::to_text(json::object({{"kind", "files"}, {"count", 2}, {"files", 2}, {"folders", 1}})));
    EXPECT_EQ(read_bytes(area() / "report.pdf"), report);
    EXPECT_EQ(read_bytes(area() / "Photos (3)" / "2024" / "a.jpg"), photo);
    EXPECT_TRUE(fs::is_directory(area() / "Photos (3)" / "empty"));
    auto pasted = remote_clipboard(clipboard::ClipboardKind::Type::Files);
    ASSERT_EQ(pasted.files.size(), 2u);
    EXPECT_TRUE(pasted.files[0].ends_with("report.pdf")) << pasted.files[0];
    EXPECT_TRUE(pasted.files[1].ends_with("Photos (3)")) << pasted.files[1];
    // Another program there pastes them from their real places.
    const std::string there = platform::clipboard::file_uri(fs::canonical(area()).string());
    EXPECT_EQ(platform::clipboard::test::other_program_reads(display_, "text/uri-list"),
              platform::clipboard::test::bytes_of(there + "/report.pdf\r\n" + there + "/Photos%20(3)\r\n"));
}

TEST_F(ClipboardSession, APictureCopiedHereIsPastedThereWithTheSamePixels) {
    const auto dib = clipboard::test::make_dib({.width = 5, .height = 3, .bits = 24});
    ASSERT_TRUE(clipboard::write_picture(*here_, dib));
    connect_clipboard();
    Reply sent = call("send_local_clipboard", json::Object{});
    ASSERT_EQ(sent.kind, Reply::Kind::json) << sent.error;
    EXPECT_EQ(sent.value, json::Value(json::object({{"kind", "image"}})));
    auto pasted = remote_clipboard(clipboard::ClipboardKind::Type::Picture);
    auto want = clipboard::dib_to_bmp_file(dib), got = clipboard::dib_to_bmp_file(pasted.picture);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want);
}

TEST_F(ClipboardSession, ARemoteFolderArrivesHereAndAFailurePartWayKeepsWhatCame) {
    const auto a = pattern(1000, 3), b = pattern(2000, 4), deep = pattern(80'000, 5);
    write_bytes(area() / "a.txt", a);
    write_bytes(area() / "b.txt", b);
    fs::create_directories(area() / "Tree" / "x" / "y");
    write_bytes(area() / "Tree" / "x" / "y" / "deep.bin", deep);
    fs::create_directories(area() / "Tree" / "empty");
    ASSERT_TRUE(clipboard::write_text(*here_, "kept"));
    connect_clipboard();
    Reply partly = call("receive_remote_clipboard",
                        json::object({{"files", json::Array{json::object({{"name", "a.txt"}}), json::object({{"name", "b.txt"}}),
                                                            json::object({{"name", "missing.txt"}})}}}));
    ASSERT_EQ(partly.kind, Reply::Kind::error);
    EXPECT_TRUE(partly.error.ends_with(" (2 file(s) copied before this)")) << partly.error;
    EXPECT_EQ(read_bytes(received() / "a.txt"), a);
    EXPECT_EQ(read_bytes(received() / "b.txt"), b);
    EXPECT_EQ(*clipboard::read_text(*here_), "kept");

    Reply root = call("list_files", json::Object{});
    ASSERT_EQ(root.kind, Reply::Kind::json) << root.error;
    const std::string area_path = *root.value.find("path")->as_string();
    Reply whole = call("receive_remote_clipboard",
                       json::object({{"files", json::Array{json::object({{"name", "a.txt"}})}},
                                     {"folders", json::Array{json::object({{"name", "Tree"}, {"path", area_path}})}}}));
    ASSERT_EQ(whole.kind, Reply::Kind::json) << whole.error;
    EXPECT_EQ(whole.value.find("count")->as_u64(), 2u);
    EXPECT_EQ(whole.value.find("files")->as_u64(), 2u);
    // The second a.txt takes the next free name here.
    EXPECT_EQ(read_bytes(received() / "a (2).txt"), a);
    EXPECT_EQ(read_bytes(received() / "Tree" / "x" / "y" / "deep.bin"), deep);
    EXPECT_TRUE(fs::is_directory(received() / "Tree" / "empty"));
    auto held = clipboard::read_files_or_picture(*here_);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->files, (std::vector<std::string>{(received() / "a (2).txt").string(), (received() / "Tree").string()}));
}

TEST_F(ClipboardSession, AFileAndAFolderCopiedThereArriveHereByteIdentical) {
    // Copied by another program on the remote PC, outside its transfer folder, under names that
    // its file URIs percent-encode.
    const fs::path pc = dir_.path() / "pc files" / "Q3 #1";
    const auto report = pattern(90'001, 6), photo = pattern(70'000, 7), note = pattern(10, 8);
    fs::create_directories(pc / "Photos é" / "2024");
    write_bytes(pc / "report 100%.pdf", report);
    write_bytes(pc / "Photos é" / "2024" / "a b.jpg", photo);
    write_bytes(pc / "Photos é" / "note.txt", note);
    fs::create_directories(pc / "Photos é" / "empty");
    const std::string uris = platform::clipboard::file_uri((pc / "report 100%.pdf").string()) + "\r\n" +
                             platform::clipboard::file_uri((pc / "Photos é").string()) + "\r\n";
    ASSERT_NE(uris.find("report%20100%25.pdf"), std::string::npos) << uris;
    ASSERT_NE(uris.find("Photos%20%C3%A9"), std::string::npos) << uris;
    std::mutex mutex;
    std::optional<json::Value> answer;
    const auto before = sessions_.emit_all;
    sessions_.emit_all = [&, before](const std::string& e, const json::Value& p) {
        if (before) before(e, p);
        const json::Value* event = p.find("event");
        const json::Value* type = event != nullptr ? event->find("type") : nullptr;
        if (e == "session-event" && type != nullptr && type->as_string() && *type->as_string() == "clipboard") {
            std::lock_guard lock(mutex);
            answer = *event;
        }
    };
    connect_clipboard();
    platform::clipboard::test::OtherProgram other(display_, {{"text/uri-list", platform::clipboard::test::bytes_of(uris)}});
    Reply asked = call("send_command", json::object({{"command", json::object({{"type", "clipboardRead"}})}}));
    ASSERT_EQ(asked.kind, Reply::Kind::json) << asked.error;
    json::Value remote;
    ASSERT_TRUE(velmora::test::eventually(20s, [&] {
        std::lock_guard lock(mutex);
        if (answer) remote = *answer;
        return !remote.is_null();
    })) << "the remote clipboard was never read";
    // Its folders as the Host's file requests take them: by drive.
    for (const char* list : {"files", "folders"}) {
        const json::Array* entries = remote.find(list) != nullptr ? remote.find(list)->as_array() : nullptr;
        ASSERT_TRUE(entries != nullptr && entries->size() == 1) << json::to_text(remote);
        const std::string* folder = (*entries)[0].find("path")->as_string();
        ASSERT_TRUE(folder != nullptr && folder->size() > 3 && (*folder)[1] == ':' && (*folder)[2] == '\\')
            << json::to_text(remote);
    }
    // As the page fetches what the strip offers.
    Reply fetched = call("receive_remote_clipboard",
                         json::object({{"files", *remote.find("files")}, {"folders", *remote.find("folders")}}));
    ASSERT_EQ(fetched.kind, Reply::Kind::json) << fetched.error;
    EXPECT_EQ(fetched.value.find("count")->as_u64(), 2u);
    EXPECT_EQ(fetched.value.find("files")->as_u64(), 3u);
    EXPECT_EQ(read_bytes(received() / "report 100%.pdf"), report);
    EXPECT_EQ(read_bytes(received() / "Photos é" / "2024" / "a b.jpg"), photo);
    EXPECT_EQ(read_bytes(received() / "Photos é" / "note.txt"), note);
    EXPECT_TRUE(fs::is_directory(received() / "Photos é" / "empty"));
    auto held = clipboard::read_files_or_picture(*here_);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->files, (std::vector<std::string>{(received() / "report 100%.pdf").string(), (received() / "Photos é").string()}));
}

TEST_F(ClipboardSession, ThisPcsSequenceChangesWhenAnotherClientCopies) {
    connect_clipboard();
    Reply before = call("local_clipboard_sequence", json::Object{});
    ASSERT_EQ(before.kind, Reply::Kind::json) << before.error;
    EXPECT_EQ(call("local_clipboard_sequence", json::Object{}).value, before.value);
    auto other = platform::clipboard::X11Clipboard::open(viewer_display_);
    ASSERT_TRUE(other);
    ASSERT_TRUE(clipboard::write_text(**other, "copied elsewhere"));
    json::Value after = before.value;
    for (auto until = std::chrono::steady_clock::now() + 20s; after == before.value && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        after = call("local_clipboard_sequence", json::Object{}).value;
    }
    EXPECT_NE(after, before.value);
    Reply kind = call("local_clipboard_kind", json::Object{});
    ASSERT_EQ(kind.kind, Reply::Kind::json) << kind.error;
    EXPECT_EQ(*kind.value.find("kind"), json::Value("text"));
}

TEST_F(ClipboardSession, FormattedTextCrossesBothWaysAsBundles) {
    clipboard::ClipboardContents formatted;
    formatted.text = "Quarterly figures";
    formatted.html = "<html><body><b>Quarterly</b> figures</body></html>";
    ASSERT_TRUE(clipboard::write_contents(*here_, formatted));
    connect_clipboard();
    Reply sent = call("send_local_formats", json::object({{"request", 9}}));
    ASSERT_EQ(sent.kind, Reply::Kind::json) << sent.error;
    EXPECT_NE(sent.value.find("kinds")->as_string()->find("formatting"), std::string::npos) << json::to_text(sent.value);
    clipboard::ClipboardContents pasted;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (auto read = clipboard::read_contents(*there_); read && read->html) {
            pasted = std::move(*read);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(pasted.text, formatted.text);
    ASSERT_TRUE(pasted.html);
    EXPECT_NE(pasted.html->find("<b>Quarterly</b>"), std::string::npos) << *pasted.html;
    EXPECT_TRUE(fs::is_empty(dir_.path() / "run" / "velmora" / "Velmora clipboard"));

    // A bundle the remote PC made comes here under the next free name, which is gone afterwards;
    // the file that held the name before is left as it was.
    clipboard::ClipboardContents remote;
    remote.text = "from the remote PC";
    remote.rtf = "{\\rtf1 from the remote PC}";
    auto bundle = clipboard::bundle::encode(remote);
    ASSERT_TRUE(bundle);
    write_bytes(area() / "Velmora clipboard 5-6.vlclip", *bundle);
    auto staging = clipboard_transfer::clipboard_temp_folder();
    ASSERT_TRUE(staging);
    write_bytes(*staging / "Velmora clipboard 5-6.vlclip", {1, 2, 3});
    Reply received = call("receive_remote_formats", json::object({{"name", "Velmora clipboard 5-6.vlclip"}}));
    ASSERT_EQ(received.kind, Reply::Kind::json) << received.error;
    auto here = clipboard::read_contents(*here_);
    ASSERT_TRUE(here);
    EXPECT_EQ(here->text, remote.text);
    EXPECT_TRUE(here->rtf);
    EXPECT_EQ(received.value.find("sequence")->as_u64(), here_->sequence_number());
    EXPECT_EQ(read_bytes(*staging / "Velmora clipboard 5-6.vlclip"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(fs::exists(*staging / "Velmora clipboard 5-6 (2).vlclip"));
}

TEST_F(ClipboardSession, APictureOfSixtyFourMebibytesIsFetchedOneByteMoreIsNot) {
    connect_clipboard();
    constexpr std::size_t kLimit = 67'108'864;
    for (std::size_t size : {kLimit + 1, kLimit}) {
        const std::string name = "picture-" + std::to_string(size) + ".bmp";
        std::ofstream(area() / name).close();
        fs::resize_file(area() / name, size);
        Reply got = call("receive_remote_clipboard", json::object({{"image", json::object({{"name", name}})}}));
        ASSERT_EQ(got.kind, Reply::Kind::error);
        // Over the limit the download refuses it; at the limit it arrives, is no picture, and goes.
        EXPECT_EQ(got.error.find("too large") != std::string::npos, size > kLimit) << got.error;
        EXPECT_FALSE(fs::exists(received() / name)) << size;
    }
    EXPECT_TRUE(fs::is_empty(received()));
}

}  // namespace
}  // namespace velmora::desktop
