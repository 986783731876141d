// Remote files offered for pasting, with the real Host's file area over the development server's
// relay: the offer goes through the program's command onto the Viewer's own X display, and only a
// paste by another program there reads the files from the Host.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/clipboard_transfer/remote_paste.hpp"
#include "desktop/commands/offer_commands.hpp"
#include "platform/clipboard/x11_offer_clipboard.hpp"
#include "support/file_bytes.hpp"
#include "support/real_session.hpp"
#include "tests/platform/clipboard/support/other_program.hpp"

namespace velmora::desktop {
namespace {

using velmora::test::pattern;
using velmora::test::read_bytes;
using velmora::test::write_bytes;
namespace ct = clipboard_transfer;
namespace vc = velmora::virtual_clipboard;
using namespace std::chrono_literals;

constexpr std::uint32_t kReadClipboardAndFiles = 1 | 2 | 4 | 16 | 32;

class RemotePasteSession : public ::testing::Test, protected test::RealSession {
protected:
    void SetUp() override {
        start();
        if (HasFatalFailure()) return;
        // The Viewer's own display, beside the Host's.
        std::filesystem::create_directories(dir_.path() / "viewer");
        auto x = testing::start_xvfb(dir_.path() / "viewer", viewer_display_);
        ASSERT_TRUE(x) << x.error().chain();
        viewer_x_.emplace(std::move(*x));
        install_offer_commands(dispatcher_, files_);
        std::filesystem::create_directories(area() / "Photos" / "2024");
        write_bytes(area() / "Photos" / "2024" / "a.jpg", photo_);
        write_bytes(area() / "notes.txt", notes_);
    }
    void TearDown() override { stop(); }
    // The Host's own path of its file area, as its listing names it.
    std::string area_path() {
        Reply top = call("list_files", json::Object{});
        EXPECT_EQ(top.kind, Reply::Kind::json) << top.error;
        return top.kind == Reply::Kind::json ? *top.value.find("path")->as_string() : std::string();
    }
    std::shared_ptr<ct::RemotePasteSource> photos_source(const std::string& root) {
        return std::make_shared<ct::RemotePasteSource>(thread_.executor(), files_.transfers, session_id_,
                                                       std::vector<ct::OfferedEntry>{{"Photos", root, 0, true}});
    }
    bool any_download_seen() {
        bool seen = false;
        for (const auto& p : progress_.take()) seen = seen || *p.find("direction") == json::Value("download");
        return seen;
    }

    const std::vector<std::uint8_t> photo_ = pattern(300'007, 3), notes_ = pattern(1'000, 9);
    velmora::test::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", (dir_.path() / "run").string()};
    std::string viewer_display_;
    std::optional<testing::Daemon> viewer_x_;
};

TEST_F(RemotePasteSession, ListAndFetchFromAPlainThreadReadTheHostsTreeAndFailOnceTheSessionIsGone) {
    connect(kReadClipboardAndFiles);
    const std::string root = area_path();
    ASSERT_FALSE(root.empty());
    auto source = photos_source(root);
    Result<std::vector<vc::PasteEntry>> listed = fail("not run");
    std::thread([&] { listed = source->list(); }).join();
    ASSERT_TRUE(listed) << listed.error().chain();
    const std::string photos = root + "\\Photos";
    const std::vector<vc::PasteEntry> expected{{"Photos", root, 0, true},
                                               {"Photos\\2024", photos, 0, true},
                                               {"Photos\\2024\\a.jpg", photos + "\\2024", photo_.size(), false}};
    EXPECT_EQ(*listed, expected);
    EXPECT_FALSE(any_download_seen()) << "a listing reads no file";

    Status fetched = fail("not run");
    std::thread([&] { fetched = source->fetch(expected[2], local() / "0.part"); }).join();
    ASSERT_TRUE(fetched) << fetched.error().chain();
    EXPECT_EQ(read_bytes(local() / "0.part"), photo_);

    drop_session();
    std::thread([&] {
        listed = source->list();
        fetched = source->fetch(expected[2], local() / "1.part");
    }).join();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "Session has ended");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "Session has ended");
    EXPECT_FALSE(std::filesystem::exists(local() / "1.part"));
}

// The paste folder of a pasted file's URI: "<pid>-<clock>-<counter>".
std::string paste_folder_of(const std::string& uris) {
    const std::string marker = "/Velmora%20paste/";
    const std::size_t at = uris.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t from = at + marker.size();
    return uris.substr(from, uris.find('/', from) - from);
}

TEST_F(RemotePasteSession, OfferedFilesAreReadFromTheHostOnlyWhenAProgramHerePastesThem) {
    // The process's clipboard thread, on the Viewer's display; counted to see it start once.
    std::atomic<int> starts{0};
    vc::set_clipboard_maker([display = viewer_display_, &starts] {
        ++starts;
        return platform::clipboard::make_x11_offer_clipboard(display);
    });
    connect(kReadClipboardAndFiles);
    const std::string root = area_path();
    ASSERT_FALSE(root.empty());
    progress_.take();

    // What the command refuses, before anything reaches the clipboard.
    const json::Value one_file = json::Array{json::object({{"name", "notes.txt"}, {"path", root}})};
    json::Array hundred_and_one(101, json::object({{"name", "notes.txt"}, {"path", root}}));
    const struct {
        json::Value args;
        const char* error;
    } refused[] = {
        {json::Object{}, "No files to copy"},
        {json::object({{"files", json::Array{}}, {"folders", nullptr}}), "No files to copy"},
        {json::object({{"files", json::Value(hundred_and_one)}}), "No files to copy"},
        {json::object({{"files", json::Array{json::object({{"name", "notes.txt"}})}}}), "Missing folder path"},
        {json::object({{"folders", json::Array{json::object({{"path", root}})}}}), "Missing file name"},
        {json::object({{"files", json::Array{json::object({{"name", "CON"}, {"path", root}})}}}),
         "CON: this name cannot be copied"},
    };
    for (const auto& row : refused) {
        Reply r = call("offer_remote_files", row.args);
        ASSERT_EQ(r.kind, Reply::Kind::error) << row.error;
        EXPECT_EQ(r.error, row.error);
    }
    EXPECT_EQ(starts, 0) << "no refused offer starts the clipboard thread";

    Reply offered = call("offer_remote_files",
                         json::object({{"files", json::Array{json::object({{"name", "notes.txt"},
                                                                           {"path", root},
                                                                           {"bytes", notes_.size()}})}},
                                       {"folders", json::Array{json::object({{"name", "Photos"}, {"path", root}})}}}));
    ASSERT_EQ(offered.kind, Reply::Kind::json) << offered.error;
    EXPECT_EQ(*offered.value.find("count"), json::Value(2));
    ASSERT_TRUE(offered.value.find("sequence")->as_u64());
    EXPECT_FALSE(any_download_seen()) << "nothing is read from the Host before a paste";

    // Another program on the Viewer's display pastes: the files come now, byte for byte.
    auto uris = velmora::platform::clipboard::test::other_program_reads(viewer_display_, "text/uri-list");
    ASSERT_TRUE(uris) << "the paste got no file list";
    const std::string text(uris->begin(), uris->end());
    const std::string first_folder = paste_folder_of(text);
    ASSERT_FALSE(first_folder.empty()) << text;
    const auto pasted = dir_.path() / "run" / "velmora" / "Velmora paste" / first_folder / "files";
    EXPECT_NE(text.find(platform::clipboard::file_uri((pasted / "notes.txt").string())), std::string::npos) << text;
    EXPECT_NE(text.find(platform::clipboard::file_uri((pasted / "Photos").string())), std::string::npos) << text;
    EXPECT_EQ(read_bytes(pasted / "notes.txt"), notes_);
    EXPECT_EQ(read_bytes(pasted / "Photos" / "2024" / "a.jpg"), photo_);
    EXPECT_TRUE(any_download_seen());

    // A second offer uses the same thread, in the next paste folder of the process.
    Reply again = call("offer_remote_files",
                       json::object({{"files", one_file}}));
    ASSERT_EQ(again.kind, Reply::Kind::json) << again.error;
    EXPECT_EQ(*again.value.find("count"), json::Value(1));
    EXPECT_EQ(starts, 1);
    auto second = velmora::platform::clipboard::test::other_program_reads(viewer_display_, "text/uri-list");
    ASSERT_TRUE(second);
    const std::string second_folder = paste_folder_of(std::string(second->begin(), second->end()));
    const auto counter = [](const std::string& folder) { return std::stoull(folder.substr(folder.rfind('-') + 1)); };
    EXPECT_EQ(counter(second_folder), counter(first_folder) + 1);
}

TEST_F(RemotePasteSession, TheEndOfTheSessionTakesItsOfferOffTheClipboard) {
    vc::set_clipboard_maker([display = viewer_display_] { return platform::clipboard::make_x11_offer_clipboard(display); });
    connect(kReadClipboardAndFiles);
    const std::string root = area_path();
    ASSERT_FALSE(root.empty());
    Reply offered = call("offer_remote_files",
                         json::object({{"files", json::Array{json::object({{"name", "notes.txt"}, {"path", root}})}}}));
    ASSERT_EQ(offered.kind, Reply::Kind::json) << offered.error;
    ASSERT_TRUE(velmora::platform::clipboard::test::clipboard_owned(viewer_display_));
    auto thread = vc::clipboard_thread();
    ASSERT_TRUE(thread) << thread.error().chain();
    EXPECT_EQ((*thread)->current_key(), session_id_);
    progress_.take();

    drop_session();
    // The end does not wait for the withdrawal.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         (*thread)->current_key() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ((*thread)->current_key(), std::nullopt);
    // The withdrawal asks the clipboard's own X thread to give the selection up; it follows soon.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         velmora::platform::clipboard::test::clipboard_owned(viewer_display_) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(velmora::platform::clipboard::test::clipboard_owned(viewer_display_)) << "the offer left the clipboard";
    EXPECT_FALSE(velmora::platform::clipboard::test::other_program_reads(viewer_display_, "text/uri-list"))
        << "a paste after the end gets no files";
    EXPECT_FALSE(any_download_seen()) << "nothing asked the ended session for a file";
}

}  // namespace
}  // namespace velmora::desktop
