// The manual update commands over scripted services: the notes shown, the
// setup program's command line, the two records kept between the steps, and
// the guard that protects running sessions and the installed Host.

#include "desktop/updates/manual.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/async.hpp"
#include "support/process.hpp"

namespace velmora::updates {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using desktop::runtime::LaunchMode;
using testing::run_async;

// Checks the text rules with tables of input and expected output, then runs the check, download
// and install commands over services replaced by lambdas. The lambdas read the fixture's fields
// when they are called, so a test steers the next command by changing a field. The commands share
// pending_: a check leaves a record of the release, a download turns that record into a staged
// installer, and an install starts the staged one or downloads first. Replies are compared as
// text, and side effects through counters, recorded starts and the folders left in temp_.
TEST(ReleaseNotes, Cleaning) {
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\n";
    std::string first24;
    for (int i = 1; i <= 24; ++i) first24 += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
    const std::string word1300(1300, 'w');
    const struct {
        std::string in;
        std::optional<std::string> out;
    } rows[] = {
        {"a\r\nb\rc\nd", "a\nb\nc\nd"},
        {"one\ttwo   three  ", "one two three"},
        {"\n\n  \nfirst\n\n\n\nsecond\n\n", "first\n\nsecond"},
        {thirty, first24 + "\u2026"},
        {word1300, std::string(1200, 'w') + "\u2026"},
        {std::string(1199, 'a') + " b", std::string(1199, 'a') + "\u2026"},  // the cut ends in a space, dropped
        {" \t\r\n\x01\x7f", std::nullopt},
        {"", std::nullopt},
        {"zero\u200bwidth \u202eflip\u2066 bom\ufeff \u0085x", "zero width flip bom x"},
        {"see https://example.com/a and www.x.org or mail@ex.ample now", "see [link removed] and [link removed] or [link removed] now"},
        {"version 1.2.3 ready", "version 1.2.3 ready"},
    };
    for (const auto& row : rows) EXPECT_EQ(clean_release_notes(row.in), row.out) << row.in;
}

// A word counts as a link by a known beginning in either case, or by a dotted name whose last part
// has at least two letters and nothing else. So a.b, 1.2.3 and a.c0m stay, as do .com and --.com,
// which have no letter or digit before the dot. file.txt has the form of a host name and is
// removed.
TEST(ReleaseNotes, LinkWords) {
    const struct {
        std::string word;
        bool link;
    } rows[] = {
        {"ab.cd/ef", true}, {"(ab.cd", true}, {"file.txt", true}, {"1.2.3", false}, {"a.b", false},
        {"ab.cd.", false},  {"HTTP://X", true}, {"mailto:me", true}, {"WWW.example", true}, {".com", false},
        {"--.com", false},  {"a.c0m", false}, {"plain", false}, {"", false},
    };
    // A link is replaced as a whole, with the bracket before it; any other word must come back
    // unchanged.
    for (const auto& row : rows)
        EXPECT_EQ(next_word_without_links(row.word), row.link ? std::string(kLinkRemoved) : row.word) << row.word;
}

TEST(InstallerParameters, Quoting) {
    // Backslashes matter only before a quote. In the third row the argument gets quotes for its
    // space, so its final backslash is doubled, or it would escape the closing quote. The last row
    // needs no quotes and keeps its single backslash. A slash also forces quotes, which sets x/y
    // apart from the setup program's own switches.
    const struct {
        std::string in, out;
    } rows[] = {
        {"", "\"\""},
        {"plain", "plain"},
        {"a b\\", "\"a b\\\\\""},
        {"a\"b", "a\\\"b"},
        {"a\\\"b", "a\\\\\\\"b"},
        {"x/y", "\"x/y\""},
        {"tab\there", "\"tab\there\""},
        {"back\\slash", "back\\slash"},
        {"end\\", "end\\"},
    };
    for (const auto& row : rows) EXPECT_EQ(quote_installer_argument(row.in), row.out) << row.in;
    // The option --launch goes together with the argument after it, so just --foo is passed on.
    const std::vector<std::string> args = {"--launch", "velmora://link", "--foo"};
    EXPECT_EQ(installer_parameters(args), "/P /UPDATE /R /ARGS --foo");
    EXPECT_EQ(installer_parameters({}), "/P /UPDATE /R /ARGS");
    // Here --launch is the last argument and has no value; it is dropped without reading past the
    // end.
    const std::vector<std::string> last = {"a", "--launch"};
    EXPECT_EQ(installer_parameters(last), "/P /UPDATE /R /ARGS a");
    // The joined form --launch=z is a single argument and stays, and an empty argument is kept as
    // a pair of quotes instead of vanishing.
    const std::vector<std::string> mixed = {"", "x y", "--launch=z"};
    EXPECT_EQ(installer_parameters(mixed), "/P /UPDATE /R /ARGS \"\" \"x y\" --launch=z");
}

// Runs the work at once on the calling thread, so its effects are in place when the command ends.
// The function is taken by value, so it lives in the coroutine's frame for as long as the
// coroutine does.
asio::awaitable<Status> run_inline(std::function<Status()> work) { co_return work(); }

// Scripted services: a feed of the version set, downloads that stage a file in a folder of
// their own, a recorded start of the setup program.
class ManualUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_.product = [this]() -> Result<bool> { return is_viewer_; };
        s_.check_release = [this](bool) -> asio::awaitable<Result<Manifest>> {
            ++checks_;
            if (feed_error_) co_return fail(std::string(*feed_error_));
            Manifest m;
            m.version = version_;
            m.notes = notes_;
            update::Platform p;
            p.url = "https://downloads.velmora.example/downloads/releases/" + version_ + "/setup";
            m.platforms.emplace(std::string(kPlatformKey), p);
            co_return m;
        };
        // Lower than the default version_ of 0.50.0, so a test that changes nothing finds an
        // update.
        s_.current_version = "0.49.4";
        // The real selection runs here, over the source_ whose origin matches the start of the
        // download address above.
        s_.select = [this](const Manifest& m, bool v, std::string_view r) {
            return select_update(m, v, r, source_);
        };
        s_.download = [this](AvailableUpdate u) -> asio::awaitable<Result<DownloadedUpdate>> {
            ++downloads_;
            if (download_error_) co_return fail(std::string(*download_error_));
            // A new folder for each download, directly in temp_, so the number of folders there
            // tells how many installers are staged.
            auto folder = make_unique_folder(temp_.path(), "Velmora-update-");
            if (!folder) co_return fail(std::move(folder.error()));
            const fs::path installer = *folder / ("Velmora-" + u.version + "-setup.exe");
            std::ofstream(installer) << "setup";
            co_return DownloadedUpdate(u.version, installer, *folder, Fd(), u.is_viewer);
        };
        s_.no_sessions_open = [this] { return !session_open_; };
        s_.launch_mode = [this] { return mode_; };
        s_.host_status = [this]() -> asio::awaitable<Result<json::Value>> {
            ++status_requests_;
            co_return status_;
        };
        s_.start_installer = [this](const fs::path& installer, std::string_view parameters) -> Status {
            // Recorded before the scripted error is looked at, so a start that fails is listed in
            // started_ too.
            started_.emplace_back(installer, std::string(parameters));
            if (start_error_) return fail(std::string(*start_error_));
            return {};
        };
        s_.run_blocking = run_inline;
        s_.arguments = {"--launch", "x", "--foo"};
        // The commands use the fixture's own lock, so a test can hold it to play another starting
        // action and can try it after a command.
        s_.update_lock = &lock_;
        // The exit is recorded instead of carried out; otherwise a successful install would end
        // the test process.
        s_.exit = [this](int code) { exits_.push_back(code); };
        source_.origins = {"https://downloads.velmora.example"};
    }

    // Success and failure become one string, so a single comparison covers both. A success without
    // a value reads "null".
    std::string text(const Result<json::Value>& r) { return r ? json::to_text(*r) : "error: " + r.error().message(); }
    std::string check() { return text(run_async(check_update(pending_, s_))); }
    std::string download() { return text(run_async(download_update(pending_, s_))); }
    std::string install() { return text(run_async(install_update(pending_, s_))); }
    std::size_t staged_folders() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()));
    }

    UpdateServices s_;
    PendingUpdate pending_;
    desktop::runtime::TryLock lock_;
    ReleaseSource source_;
    test::TempDir temp_;
    bool is_viewer_ = true;
    std::string version_ = "0.50.0";
    std::optional<std::string> notes_;
    std::optional<std::string> feed_error_, download_error_, start_error_;
    bool session_open_ = false;
    LaunchMode mode_ = LaunchMode::viewer;
    json::Value status_ = nullptr;
    int checks_ = 0, downloads_ = 0, status_requests_ = 0;
    std::vector<std::pair<fs::path, std::string>> started_;
    std::vector<int> exits_;
};

TEST_F(ManualUpdateTest, CheckDownloadInstall) {
    // The raw notes show that cleaning happens on the way: the check's reply has no notes, and the
    // download's reply has the three line ends reduced to one blank line and the tab to a space.
    notes_ = "New:\r\n\r\n\r\n* faster\tstart";
    EXPECT_EQ(check(), R"({"currentVersion":"0.49.4","version":"0.50.0"})");
    EXPECT_EQ(download(), R"({"notes":"New:\n\n* faster start","version":"0.50.0"})");
    EXPECT_EQ(staged_folders(), 1u);
    // The record was taken: a second download needs a new check.
    EXPECT_EQ(download(), "error: Check for an update first");
    EXPECT_EQ(install(), "null");
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].second, "/P /UPDATE /R /ARGS --foo");
    EXPECT_EQ(started_[0].first.filename(), "Velmora-0.50.0-setup.exe");
    EXPECT_EQ(exits_, std::vector<int>{0});
    // Still one download: the install used the staged installer and fetched nothing again.
    EXPECT_EQ(downloads_, 1);
    EXPECT_TRUE(fs::exists(started_[0].first));  // kept for the running setup program
    // The lock was released when the command ended.
    EXPECT_TRUE(lock_.try_write());
}

TEST_F(ManualUpdateTest, CheckKeepsOrDropsTheStagedInstaller) {
    check();
    download();
    EXPECT_EQ(staged_folders(), 1u);
    // The same version found again: the staged installer stays and is installed without a download.
    EXPECT_EQ(check(), R"({"currentVersion":"0.49.4","version":"0.50.0"})");
    EXPECT_EQ(staged_folders(), 1u);
    // A failing check leaves both records.
    feed_error_ = "feed down";
    EXPECT_EQ(check(), "error: feed down");
    EXPECT_EQ(staged_folders(), 1u);
    feed_error_.reset();
    // No newer release: the staged installer goes and nothing is available.
    version_ = "0.49.4";
    // 0.49.4 equals the current version, and an equal version is no update, so the reply is null
    // instead of an error.
    EXPECT_EQ(check(), "null");
    EXPECT_EQ(staged_folders(), 0u);
    EXPECT_EQ(install(), "error: Check for an update first");
    // Another version found: the staged one goes.
    version_ = "0.50.0";
    check();
    download();
    version_ = "0.50.1";
    check();
    EXPECT_EQ(staged_folders(), 0u);
    // Nothing is staged any more, but the last check left a record of 0.50.1, so the install
    // fetches that version itself.
    EXPECT_EQ(install(), "null");
    EXPECT_EQ(started_.back().first.filename(), "Velmora-0.50.1-setup.exe");
    EXPECT_EQ(downloads_, 3);  // the staged 0.50.0 was dropped, so the install downloads 0.50.1
}

TEST_F(ManualUpdateTest, FailedDownloadTakesTheRecord) {
    check();
    download_error_ = "Update download timed out";
    EXPECT_EQ(download(), "error: Update download timed out");
    // With the scripted error gone, the refusals below can come only from the missing record: it
    // was taken before the download began and was not put back.
    download_error_.reset();
    EXPECT_EQ(download(), "error: Check for an update first");
    EXPECT_EQ(install(), "error: Check for an update first");
    EXPECT_TRUE(started_.empty());
}

TEST_F(ManualUpdateTest, RecordOfTheOtherProductIsRefused) {
    check();
    is_viewer_ = false;
    EXPECT_EQ(download(), "error: Check for an update first");
    is_viewer_ = true;
    // A new check and download leave an installer staged for the Viewer before the product changes
    // again.
    check();
    download();
    is_viewer_ = false;
    mode_ = LaunchMode::viewer;  // the guard passes; the record is of the Viewer
    EXPECT_EQ(install(), "error: Check for an update first");
    // The refused record is also discarded, and its folder goes with it.
    EXPECT_EQ(staged_folders(), 0u);
}

TEST_F(ManualUpdateTest, GuardRefusesAndKeepsTheRecords) {
    check();
    download();
    session_open_ = true;
    EXPECT_EQ(install(), "error: Close support sessions before updating");
    EXPECT_EQ(staged_folders(), 1u);
    session_open_ = false;

    // A held read lock stands for a connection that is just starting. The install needs the write
    // lock and refuses at once instead of waiting.
    auto held = lock_.try_read();
    EXPECT_EQ(install(), "error: A connection or update is starting; try again");
    held.reset();

    mode_ = LaunchMode::installed_host;
    is_viewer_ = false;
    // The Host may be replaced only if paused is the boolean true and active is the boolean false.
    // A missing field, the text "true", a null or a reply that is no object all count as a
    // refusal.
    const struct {
        std::string reply;
        bool allowed;
    } replies[] = {
        {R"({"status":{"paused":true,"active":true}})", false},
        {R"({"status":{"active":false}})", false},
        {R"({"status":{"paused":"true","active":false}})", false},
        {R"({"status":{"paused":true,"active":null}})", false},
        {R"([1])", false},
        {R"({"status":{"paused":true,"active":false}})", true},
    };
    for (const auto& row : replies) {
        SCOPED_TRACE(row.reply);
        status_ = json::read<json::Value>(row.reply).value();
        // The guard is asked directly, so the row that passes does not start an installation and
        // use up the staged installer needed below.
        auto allowed = run_async(check_install_allowed(s_));
        EXPECT_EQ(allowed ? "allowed" : allowed.error().message(), row.allowed ? "allowed" : std::string(kPauseHost));
    }
    // Not paused: refused before anything is taken.
    status_ = json::read<json::Value>(R"({"status":{"paused":false,"active":false}})").value();
    EXPECT_EQ(install(), "error: " + std::string(kPauseHost));
    EXPECT_EQ(staged_folders(), 1u);
    EXPECT_TRUE(started_.empty());
}

TEST_F(ManualUpdateTest, InstallWithoutDownloadDownloadsFirst) {
    check();
    // The failure comes at the last step, after the download, which shows what is undone: the
    // staged folder goes, the program does not exit, and a retry needs a new check.
    start_error_ = "The update was cancelled or could not start";
    EXPECT_EQ(install(), "error: The update was cancelled or could not start");
    EXPECT_EQ(downloads_, 1);
    EXPECT_EQ(staged_folders(), 0u);  // the record is discarded with its folder
    EXPECT_TRUE(exits_.empty());
    EXPECT_EQ(install(), "error: Check for an update first");
}

}  // namespace
}  // namespace velmora::updates
