// Files across whole sessions on Xvfb, the PC's file area in a folder of the
// test's own: the Viewer uploads a file and downloads another, each ending
// byte-identical, and an upload cut by the Viewer's death resumes in the next
// session where it stopped and ends byte-identical too.

#include <cstdlib>

#include "e2e_fixture.hpp"
#include "engine/session/session_errors.hpp"
#include "support/file_bytes.hpp"

namespace velmora::e2e::test {
namespace {

using velmora::test::pattern;
using velmora::test::read_bytes;
using velmora::test::write_bytes;

class SessionFiles : public SessionE2E {
protected:
    // The desktop side's file area is the user's Downloads folder; the user here is the test's.
    void SetUp() override {
        SessionE2E::SetUp();
        if (HasFatalFailure()) return;
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        std::filesystem::create_directories(area());
        ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    }
    void TearDown() override {
        SessionE2E::TearDown();
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    std::filesystem::path area() const { return dir_.path() / "home" / "Downloads" / "Velmora"; }
    // An entry of the file area as the audit records name it: the PC's path in its Windows shape.
    std::string audit_path(std::string_view name) const {
        std::string out = "C:" + area().string();
        std::ranges::replace(out, '/', '\\');
        return out + "\\" + std::string(name);
    }

    std::optional<std::string> old_home_;
};

class SessionFileChunks : public SessionFiles, public ::testing::WithParamInterface<bool> {};

// Chunks as base64 text in the commands and answers, or raw in file frames both ways.
TEST_P(SessionFileChunks, AnUploadAndADownloadEndByteIdentical) {
    const bool frames = GetParam();
    const auto sent = pattern(100'000, 3), kept = pattern(70'001, 4);
    write_bytes(area() / "on-the-pc.bin", kept);
    start_host("e2e-files", kEverything);
    std::string error;
    std::vector<std::uint8_t> downloaded;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join_ready();
        if (!joined) co_return noted(error, joined.error());
        TestViewer& v = **joined;
        const std::string up = "from-the-viewer.bin", down = "on-the-pc.bin";
        auto uploading = upload(v, up, sent, sent.size(), frames);
        auto uploaded = co_await std::move(uploading);
        if (!uploaded) error = "upload: " + uploaded.error().chain();
        auto downloading = download(v, down, frames);
        auto got = co_await std::move(downloading);
        if (!got) error += "download: " + got.error().chain();
        else downloaded = std::move(*got);
        co_await end_session(v);
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(error, "");
    EXPECT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(read_bytes(area() / "from-the-viewer.bin"), sent);
    EXPECT_EQ(downloaded, kept);
    // Each transfer is recorded once at its start, and the upload again at its commit; the
    // download's reads are not.
    const std::string up = audit_path("from-the-viewer.bin");
    EXPECT_EQ(host_->audits(), (std::vector<std::string>{
                                   "file.received: Begin file: " + up + " (100000 bytes)",
                                   "file.received: Verify SHA-256 and commit: " + up,
                                   "file.sent: Open file: " + audit_path("on-the-pc.bin") + " (70001 bytes)",
                               }));
    host_.reset();
    expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(TextOrFrames, SessionFileChunks, ::testing::Values(false, true));

TEST_F(SessionFiles, AnUploadCutByTheViewersDeathResumesInTheNextSessionAndEndsByteIdentical) {
    const auto sent = pattern(120'000, 5);
    constexpr std::size_t kCut = 3 * 16384;
    const std::string name = "resumed.bin";
    std::string error;
    std::uint64_t first_from = 1, resumed_from = 0;
    start_host("e2e-cut", kEverything);
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join_ready();
        if (!joined) co_return noted(error, joined.error());
        auto uploading = upload(**joined, name, sent, kCut);
        auto cut = co_await std::move(uploading);
        if (!cut) error = "first part: " + cut.error().chain();
        else first_from = *cut;
        (*joined)->drop();
        co_return true;
    }());
    const Status cut = host_end();
    ASSERT_EQ(error, "");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), session::kViewerDisconnected);
    EXPECT_FALSE(std::filesystem::exists(area() / name));
    const std::string text = audit_path(name);
    EXPECT_EQ(host_->audits(), (std::vector<std::string>{"file.received: Begin file: " + text + " (120000 bytes)"}));
    host_.reset();

    start_host("e2e-resumed", kEverything);
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join_ready();
        if (!joined) co_return noted(error, joined.error());
        auto uploading = upload(**joined, name, sent, sent.size());
        auto resumed = co_await std::move(uploading);
        if (!resumed) error = "second part: " + resumed.error().chain();
        else resumed_from = *resumed;
        co_await end_session(**joined);
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(error, "");
    EXPECT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(first_from, 0u);
    EXPECT_EQ(resumed_from, kCut);
    EXPECT_EQ(read_bytes(area() / name), sent);
    EXPECT_EQ(host_->audits(), (std::vector<std::string>{
                                   "file.received: Begin file: " + text + " (120000 bytes, resuming at 49152)",
                                   "file.received: Verify SHA-256 and commit: " + text,
                               }));
    host_.reset();
    expect_nothing_held();
}

}  // namespace
}  // namespace velmora::e2e::test
