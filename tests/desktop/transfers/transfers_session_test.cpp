// Files between this PC and the real Host's file area over the development server's relay, through
// the program's dispatcher, session task and file commands: the Host's HOME is a folder of the
// test's own, and the dialogs are scripted.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "engine/json/json.hpp"
#include "engine/security/envelope.hpp"
#include "engine/transport/relay_origin.hpp"
#include "support/file_bytes.hpp"
#include "support/real_session.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using test::kFilesBothWays;
using velmora::test::pattern;
using velmora::test::read_bytes;
using velmora::test::write_bytes;
namespace fs = std::filesystem;

// Drives the file commands against a live session and judges them by their replies, by the bytes
// on both disks and by the progress events. A test places files in area() on the Host's side and
// in local() on this PC, connects, then issues commands that wait for their reply. progress_
// gathers the events, and its on_each hook lets a test act in the middle of a transfer. For a
// resume the order is cut_session, drop_session, then a second connect, with the partial file in
// local() carrying the state across.
class TransfersSession : public ::testing::Test, protected test::RealSession {
protected:
    // The session itself is left to connect() in the tests, so files can be laid out on both sides
    // first.
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

TEST_F(TransfersSession, AFileGoesEachWayByteIdenticalWithItsProgress) {
    // The two files differ in length and seed, so one taken for the other fails the byte
    // comparison. 300,001 is odd, so the first file cannot end on an even block boundary.
    const auto kept = pattern(300'001, 4), sent = pattern(200'000, 5);
    write_bytes(area() / "on-the-pc.bin", kept);
    write_bytes(local() / "from-here.bin", sent);
    connect();
    Reply down = download("on-the-pc.bin", local() / "saved.bin");
    ASSERT_EQ(down.kind, Reply::Kind::json) << down.error;
    EXPECT_EQ(down.value.find("size")->as_u64(), kept.size());
    EXPECT_EQ(read_bytes(local() / "saved.bin"), kept);
    auto events = progress_.take();
    // An assertion that stops the test, because back() on an empty vector is undefined. Just the
    // last event is examined, so the test does not depend on how many events a transfer sends.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(*events.back().find("direction"), json::Value("download"));
    EXPECT_EQ(*events.back().find("name"), json::Value("on-the-pc.bin"));
    EXPECT_EQ(events.back().find("offset")->as_u64(), kept.size());

    // The answer has to be queued before the command runs: the scripted dialog replies at once,
    // and with an empty queue it replies as a user who cancels.
    dialogs_->answer_next((local() / "from-here.bin").string());
    Reply up = call("upload_file", json::Object{});
    ASSERT_EQ(up.kind, Reply::Kind::json) << up.error;
    EXPECT_EQ(read_bytes(area() / "from-here.bin"), sent);
    events = progress_.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(*events.back().find("direction"), json::Value("upload"));
    // No partial file is left beside the download.
    EXPECT_EQ(local_names(), (std::vector<std::string>{"from-here.bin", "saved.bin"}));
}

TEST_F(TransfersSession, AnEmptyFileIsSentWithTheHashOfNothing) {
    write_bytes(local() / "empty.txt", {});
    connect();
    dialogs_->answer_next((local() / "empty.txt").string());
    Reply up = call("upload_file", json::Object{});
    ASSERT_EQ(up.kind, Reply::Kind::json) << up.error;
    // This is the SHA-256 of zero bytes, so a digest has to be produced even though there was no
    // content to feed it.
    EXPECT_EQ(*up.value.find("sha256"), json::Value("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    // Existence is asserted first because file_size throws for a missing file, which would hide
    // the real failure.
    ASSERT_TRUE(fs::exists(area() / "empty.txt"));
    EXPECT_EQ(fs::file_size(area() / "empty.txt"), 0u);
}

TEST_F(TransfersSession, ADownloadCutByTheSessionsEndResumesInTheNextSession) {
    // 24 MiB plus 7 makes 25,165,831 bytes: long enough for the session to end while much is still
    // missing, and with a last piece that fills no round block.
    const auto kept = pattern(24 * 1024 * 1024 + 7, 6);
    write_bytes(area() / "big.bin", kept);
    connect();
    // The session ends once part of the file has arrived.
    std::atomic<bool> cut{false};
    // The hook is called for later events too; the exchange lets at most one of them cut the
    // session.
    progress_.on_each([&](const json::Value& p) {
        if (!cut.exchange(true) && p.find("offset")->as_u64() > 0) cut_session();
    });
    Reply first = download("big.bin", local() / "big.bin");
    ASSERT_EQ(first.kind, Reply::Kind::error);
    EXPECT_EQ(first.error, "Session ended");
    // The hook refers to the local variable cut, while progress_ belongs to the fixture and
    // outlives this body, so it is taken out before the test goes on.
    progress_.on_each(nullptr);
    // The destination name appears only for a complete file; what has arrived so far lies under
    // another name in the same folder.
    EXPECT_FALSE(fs::exists(local() / "big.bin"));
    // The partial file stays for the next attempt.
    ASSERT_EQ(local_names().size(), 1u) << first.error;
    // The partial file's name is read from the folder instead of being assumed. The index is valid
    // because exactly one name was asserted just above.
    const auto partial = local() / local_names()[0];
    const auto partial_size = fs::file_size(partial);
    EXPECT_GT(partial_size, 0u);
    drop_session();
    // Empties the collected events, so that the search for a verifying event further down sees the
    // second attempt alone.
    progress_.take();

    connect();
    Reply second = download("big.bin", local() / "big.bin");
    ASSERT_EQ(second.kind, Reply::Kind::json) << second.error;
    EXPECT_EQ(read_bytes(local() / "big.bin"), kept);
    // One name means that the partial file has gone as well, not merely that the finished one has
    // come.
    EXPECT_EQ(local_names(), (std::vector<std::string>{"big.bin"}));
    // What was kept was checked against the Host's hashes, not fetched again.
    bool checked_kept = false;
    // One event with verifying set to true is enough. Events up to that one must carry the field,
    // since the result of find is dereferenced without a check.
    for (const auto& p : progress_.take()) checked_kept = checked_kept || *p.find("verifying") == json::Value(true);
    EXPECT_TRUE(checked_kept);
}

TEST_F(TransfersSession, AFileChangedOnTheHostBetweenTwoAttemptsIsNeverAccepted) {
    auto kept = pattern(24 * 1024 * 1024, 7);
    write_bytes(area() / "big.bin", kept);
    connect();
    std::atomic<bool> cut{false};
    progress_.on_each([&](const json::Value& p) {
        if (!cut.exchange(true) && p.find("offset")->as_u64() > 0) cut_session();
    });
    ASSERT_EQ(download("big.bin", local() / "big.bin").kind, Reply::Kind::error);
    progress_.on_each(nullptr);
    drop_session();
    // Byte 10 lies at the very start, within what the first attempt kept. XOR with 0xff flips all
    // its bits, so the byte is certain to differ, while the length stays the same and a comparison
    // of sizes would notice nothing.
    kept[10] ^= 0xff;
    write_bytes(area() / "big.bin", kept);

    connect();
    Reply second = download("big.bin", local() / "big.bin");
    // The second attempt must fail openly instead of joining old bytes to new ones. It also clears
    // the kept part, which is what lets the third attempt succeed.
    ASSERT_EQ(second.kind, Reply::Kind::error);
    // The kept bytes no longer match the Host's: the partial file starts over.
    EXPECT_EQ(second.error, "The earlier partial download no longer matches this file. It has been reset; download "
                            "again to start fresh.");
    EXPECT_FALSE(fs::exists(local() / "big.bin"));
    // Asked again, the file comes whole and as it now is.
    Reply third = download("big.bin", local() / "big.bin");
    ASSERT_EQ(third.kind, Reply::Kind::json) << second.error << " / " << third.error;
    EXPECT_EQ(read_bytes(local() / "big.bin"), kept);
}

TEST_F(TransfersSession, ACancelledDownloadLeavesNoPartialFile) {
    write_bytes(area() / "big.bin", pattern(24 * 1024 * 1024, 8));
    connect();
    std::atomic<bool> asked{false};
    std::thread canceller;
    progress_.on_each([&](const json::Value& p) {
        // One cancelling thread is enough: assigning to a std::thread that is still joinable would
        // end the process.
        if (asked.exchange(true)) return;
        // Copied into a string, and captured by value below, because the thread may still run
        // after the event p has gone. It is a separate thread because call() waits for a reply
        // while this hook is still inside the delivery of a progress event.
        const std::string transfer = *p.find("transfer")->as_string();
        // Twice, through the dispatcher as the page's calls would come.
        canceller = std::thread([this, transfer] {
            Reply r = call("cancel_file_transfer", json::object({{"transfer", transfer}}));
            EXPECT_EQ(r.kind, Reply::Kind::json) << r.error;
            // Cancelling again must also be answered as a success, whether or not the transfer has
            // already ended by then.
            r = call("cancel_file_transfer", json::object({{"transfer", transfer}}));
            EXPECT_EQ(r.kind, Reply::Kind::json) << r.error;
        });
    });
    Reply r = download("big.bin", local() / "big.bin");
    progress_.on_each(nullptr);
    // The join stands before the assertions, because a failing ASSERT returns at once and
    // destroying a joinable thread terminates the process. The thread is not joinable if no event
    // ever came.
    if (canceller.joinable()) canceller.join();
    ASSERT_EQ(r.kind, Reply::Kind::error);
    EXPECT_EQ(r.error, "Transfer cancelled");
    // Unlike a session that ends, a cancel by the user keeps nothing to resume from.
    EXPECT_TRUE(local_names().empty());
}

TEST_F(TransfersSession, AnExistingDestinationIsRefusedBeforeAnyRequest) {
    write_bytes(area() / "a.bin", pattern(10, 1));
    // Three bytes here against ten on the Host, with another seed, so any overwriting would show
    // in the comparison below.
    write_bytes(local() / "a.bin", pattern(3, 2));
    connect();
    Reply r = download("a.bin", local() / "a.bin");
    ASSERT_EQ(r.kind, Reply::Kind::error);
    EXPECT_EQ(r.error, "Choose a new filename; existing files are never overwritten");
    EXPECT_EQ(read_bytes(local() / "a.bin"), pattern(3, 2));
    EXPECT_TRUE(progress_.take().empty());
}

TEST_F(TransfersSession, AFolderOf200EntriesComesIn80And80And40) {
    fs::create_directories(area() / "many");
    // Starting at 1000 gives all names four digits, so their text order equals their number order.
    // Counting from 0 would put f10 before f2.
    for (int i = 0; i < 200; ++i) write_bytes(area() / "many" / ("f" + std::to_string(1000 + i)), pattern(1, 1));
    connect();
    Reply top = call("list_files", json::Object{});
    ASSERT_EQ(top.kind, Reply::Kind::json) << top.error;
    // Paths of the Host's file area are joined with a backslash, also where its files lie in a
    // local folder with forward slashes.
    const std::string folder = *top.value.find("path")->as_string() + "\\many";
    std::vector<std::size_t> pages;
    std::vector<std::string> names;
    json::Value after = nullptr;
    // Three rounds are expected. The limit of five makes a listing that never reports its end fail
    // the page check instead of looping forever.
    for (int guard = 0; guard < 5; ++guard) {
        json::Value args = json::object({{"path", folder}, {"after", after}});
        Reply page = call("list_files", args);
        ASSERT_EQ(page.kind, Reply::Kind::json) << page.error;
        const json::Array& entries = *page.value.find("entries")->as_array();
        pages.push_back(entries.size());
        for (const auto& e : entries) names.push_back(*e.find("name")->as_string());
        after = *page.value.find("next");
        if (after.is_null()) break;
        // The cursor is the last name handed out: f1079 after the first page, f1159 after the
        // second, and null after the forty names up to f1199.
        EXPECT_EQ(after, json::Value(names.back()));
    }
    EXPECT_EQ(pages, (std::vector<std::size_t>{80, 80, 40}));
    ASSERT_EQ(names.size(), 200u);
    EXPECT_TRUE(std::ranges::is_sorted(names));
    EXPECT_EQ(names.front(), "f1000");
    EXPECT_EQ(names.back(), "f1199");

    Reply made = call("create_remote_directory", json::object({{"path", folder}, {"name", "sub"}}));
    ASSERT_EQ(made.kind, Reply::Kind::json) << made.error;
    EXPECT_EQ(*made.value.find("path"), json::Value(folder + "\\sub"));
    EXPECT_TRUE(fs::is_directory(area() / "many" / "sub"));
}

TEST_F(TransfersSession, TheThirdOfFiveDroppedFilesFailingStopsTheRest) {
    std::vector<fs::path> paths;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
        write_bytes(local() / name, pattern(1000, 3));
        paths.push_back(local() / name);
    }
    // The PC already has a c.txt, which an upload never replaces.
    write_bytes(area() / "c.txt", pattern(5, 9));
    connect();
    // The drop registers the paths and yields a token; the upload command is given the token and
    // no paths.
    auto report = dropped_files::accept_drop(dropped_, "main", paths, 10, 10, std::chrono::steady_clock::now());
    ASSERT_FALSE(report.error);
    Reply r = call("upload_dropped_files", json::object({{"token", report.token}}));
    ASSERT_EQ(r.kind, Reply::Kind::error);
    // The files go in order, so a.txt and b.txt are counted, c.txt fails, and d.txt and e.txt are
    // not tried.
    EXPECT_TRUE(r.error.starts_with("2 file(s) sent before this error: ")) << r.error;
    EXPECT_NE(r.error.find("Destination exists"), std::string::npos) << r.error;
    EXPECT_EQ(read_bytes(area() / "a.txt"), pattern(1000, 3));
    EXPECT_EQ(read_bytes(area() / "b.txt"), pattern(1000, 3));
    EXPECT_EQ(read_bytes(area() / "c.txt"), pattern(5, 9));
    EXPECT_FALSE(fs::exists(area() / "d.txt"));
    EXPECT_FALSE(fs::exists(area() / "e.txt"));
    // The token is used up even though its upload failed part-way, so the remaining files need a
    // new drop.
    EXPECT_EQ(call("upload_dropped_files", json::object({{"token", report.token}})).error,
              "Drop these files again to send them");
}

// The Viewer in a process of its own, killed with SIGKILL while the download runs; a new one
// downloads the same file to the same destination.
TEST_F(TransfersSession, AViewerKilledMidDownloadLeavesAPartialFileThatTheNextOneResumes) {
    const auto kept = pattern(48 * 1024 * 1024 + 3, 11);
    write_bytes(area() / "big.bin", kept);
    const fs::path destination = local() / "big.bin";
    // Starts a Viewer process, waits for the grant it prints, starts a Host for that grant, and
    // writes the file named go last, once the Host exists. Both runs share the destination and the
    // Host keys.
    auto run_viewer = [&](int n) {
        // A folder for each run keeps the go file and the log of the first Viewer away from the
        // second one.
        const fs::path folder = dir_.path() / ("viewer-" + std::to_string(n));
        fs::create_directories(folder);
        auto child = testing::Daemon::start(
            {std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-downloader", server_->origin(),
             std::string(testing::kViewerToken), folder.string(), "big.bin", destination.string()},
            {"SSL_CERT_FILE=" + testing::test_ca().ca_certificate.string(), "HOME=" + (dir_.path() / "home").string()},
            folder / "out.log");
        EXPECT_TRUE(child) << child.error().chain();
        // An ASSERT cannot be used in a lambda that returns a value, so an empty optional reports
        // the failure and the caller asserts on it.
        if (!child) return std::optional<testing::Daemon>();
        EXPECT_TRUE(child->wait_until([&] { return child->output().find("grant ") != std::string::npos; }, "its grant"));
        const std::string out = child->output();
        // Six is the length of "grant " with its space; the JSON runs from there to the end of the
        // line.
        const auto at = out.find("grant ") + 6;
        auto asked = json::from_text<json::Value>(out.substr(at, out.find('\n', at) - at));
        EXPECT_TRUE(asked);
        auto opened = security::open_signed_grant(*asked->find("grant")->as_string(), *asked->find("issuer")->as_string());
        EXPECT_TRUE(opened);
        host_ = std::make_unique<testing::RealHost>(server_->origin(), display_,
                                                   dir_.path() / ("desktop-" + std::to_string(++hosts_)), *opened,
                                                   kFilesBothWays, host_keys_);
        velmora::test::write_text_file(folder / "go", "");
        return std::optional<testing::Daemon>(std::move(*child));
    };
    // The last "progress <offset>" the Viewer wrote.
    auto last_offset = [](const std::string& out) -> std::uint64_t {
        // The search runs from the end, so the latest line counts. Nine is the length of "progress
        // ", and stoull stops at the first character that is not a digit: "progress 4096
        // verifying" gives 4096.
        const auto at = out.rfind("progress ");
        return at == std::string::npos ? 0 : std::stoull(out.substr(at + 9));
    };

    std::optional<testing::Daemon> first = run_viewer(1);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait_until([&] { return last_offset(first->output()) > 0; }, "part of the file", 60s));
    ::kill(first->pid(), SIGKILL);
    first->stop();
    const std::string first_out = first->output();
    // SIGKILL cannot be caught, so the Viewer had no chance to tidy up; but if it had already
    // finished, the rest of the test would prove nothing.
    ASSERT_EQ(first_out.find("done "), std::string::npos) << "the download ended before the kill";
    EXPECT_FALSE(fs::exists(destination));
    ASSERT_EQ(local_names().size(), 1u);
    EXPECT_GT(fs::file_size(local() / local_names()[0]), 0u);
    // The first Host is stopped and waited for before run_viewer puts another in host_.
    host_->stop();
    (void)host_->wait();

    std::optional<testing::Daemon> second = run_viewer(2);
    ASSERT_TRUE(second);
    // Waiting for either word lets a failed download end the wait at once instead of using up the
    // 120 seconds; the next assertion tells the two apart.
    ASSERT_TRUE(second->wait_until(
        [&] {
            const std::string out = second->output();
            return out.find("done ") != std::string::npos || out.find("error ") != std::string::npos;
        },
        "the end of the download", 120s));
    const std::string out = second->output();
    ASSERT_NE(out.find("done "), std::string::npos) << out;
    // It began by checking what the killed Viewer had kept.
    EXPECT_NE(out.find(" verifying"), std::string::npos);
    EXPECT_EQ(read_bytes(destination), kept);
    EXPECT_EQ(local_names(), (std::vector<std::string>{"big.bin"}));
}

}  // namespace
}  // namespace velmora::desktop
