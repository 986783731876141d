// The release feed and the update download against two development servers:
// origin order, size limits with and without a length, the ring, the choice
// of the release, the download's progress, its verification and staging.

#include "desktop/updates/updates.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "engine/json/json.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/test_publisher.hpp"
#include "tools/devserver/release_signer.hpp"

namespace velmora::updates {
namespace {

namespace fs = std::filesystem;
using testing::run_async;

constexpr std::string_view kRunning = "0.49.4";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Chunked answers carry no length, so the client cannot know the size in advance: the size limit
// then has to be found while reading, and progress has no total.
devserver::ReleaseServing chunked_if(bool chunked) {
    devserver::ReleaseServing s;
    s.chunked = chunked;
    return s;
}
// The announced length is independent of the body that is served, which lets a test claim more or
// fewer bytes than there are.
devserver::ReleaseServing announcing(std::uint64_t length) {
    devserver::ReleaseServing s;
    s.announced = length;
    return s;
}
// A changed byte leaves the length as it was, so the SHA-256 has to catch it.
devserver::ReleaseServing flipping() {
    devserver::ReleaseServing s;
    s.flip_byte = true;
    return s;
}
devserver::ReleaseServing stalling(std::chrono::milliseconds stall) {
    devserver::ReleaseServing s;
    s.stall = stall;
    return s;
}

// Publisher, signer and Viewer program are made once and shared by the whole suite. Servers,
// client, source and staging folder are new for each test, which may stop a server or reorder the
// origins without affecting the next.
class UpdatesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        publisher_ = std::make_unique<test::TestPublisher>();
        auto signer = devserver::ReleaseSigner::generate();
        ASSERT_TRUE(signer) << signer.error().chain();
        signer_ = std::make_unique<devserver::ReleaseSigner>(std::move(*signer));
        viewer_ = std::make_unique<test::SignedProgram>(publisher_->make("Velmora Viewer", {0, 50, 0, 0}));
    }
    static void TearDownTestSuite() {
        publisher_.reset();
        signer_.reset();
        viewer_.reset();
    }

    void SetUp() override {
        // The first server comes first in the list of origins and is asked first. The list keeps
        // its address after a test has stopped it, which is how an unreachable origin is made.
        first_ = testing::start_devserver(testing::with_hooks());
        second_ = testing::start_devserver(testing::with_hooks());
        auto c = release_client();
        ASSERT_TRUE(c);
        client_ = std::move(*c);
        source_.origins = {first_->origin(), second_->origin()};
        const auto key = signer_->trusted_key();
        source_.keys = {{key.kind, std::string(key.key), std::string(key.id)}};
    }

    Releases releases() const { return {source_, client_}; }

    // A feed of `version` whose Viewer entry lies on `server` at the usual release path.
    std::string feed(std::string_view version, const devserver::DevServer& server,
                     std::optional<std::string> notes = std::nullopt) {
        const std::string url = server.origin() + "/downloads/releases/" + std::string(version) + "/Velmora-Viewer-Setup";
        // The entry describes viewer_ whatever version is asked for. Feeds of 0.49.4 and 0.51.0
        // therefore serve to test the choice alone; the program itself is a 0.50.0 and a download
        // under another version would be refused.
        auto entry = signer_->installer_entry(update::Flavour::Viewer, version, url, viewer_->program);
        EXPECT_TRUE(entry);
        Manifest m;
        m.version = std::string(version);
        m.notes = std::move(notes);
        m.platforms.emplace(std::string(kPlatformKey), *entry);
        return json::to_text(m);
    }

    void publish_release(devserver::DevServer& server, std::string_view version, const test::SignedProgram& program) {
        const std::string path = "/downloads/releases/" + std::string(version) + "/Velmora-Viewer-Setup";
        server.releases().publish(path, program.program);
        server.releases().publish(path + ".p7s", program.signature);
    }

    // Folds both outcomes into one text, the version found or the error's message, so that a test
    // compares a single string. It always asks for the Viewer's feed.
    std::string check(std::optional<std::string> ring = std::nullopt) {
        auto m = run_async(check_release(releases(), true, std::move(ring)));
        return m ? m->version : m.error().message();
    }

    DownloadPlace place(std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>* seen = nullptr) {
        DownloadPlace p;
        p.parent = parent_.path();
        p.publisher = publisher_->check();
        // Without seen no progress callback is set. With it, the pairs of received bytes and total
        // are appended to the caller's vector, which has to outlive the download.
        if (seen) p.progress = [seen](std::uint64_t r, std::optional<std::uint64_t> t) { seen->emplace_back(r, t); };
        return p;
    }

    // Goes through the real check and choice, so a newer feed has to be published before the call.
    AvailableUpdate available() {
        auto m = run_async(check_release(releases(), true, std::nullopt));
        EXPECT_TRUE(m) << m.error().message();
        auto u = select_update(*m, true, kRunning, source_);
        EXPECT_TRUE(u && *u);
        return std::move(**u);
    }

    // Counts files and folders directly below the staging parent; 0 after a failed download means
    // its staging folder is gone too.
    std::size_t entries_in_parent() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(parent_.path()), fs::directory_iterator()));
    }

    static inline std::unique_ptr<test::TestPublisher> publisher_;
    static inline std::unique_ptr<devserver::ReleaseSigner> signer_;
    static inline std::unique_ptr<test::SignedProgram> viewer_;
    // Held by pointer so that a test can stop a server by resetting it.
    std::unique_ptr<devserver::DevServer> first_, second_;
    ReleaseClient client_;
    ReleaseSource source_;
    test::TempDir parent_;
};

TEST_F(UpdatesTest, FeedComesFromTheFirstOriginThatServesIt) {
    second_->releases().publish("/downloads/updates/viewer.json", bytes_of(feed("0.50.0", *second_)));
    // The first serves nothing (404): the second's feed is used.
    EXPECT_EQ(check(), "0.50.0");
    // The first down (its port closed): still the second's.
    first_.reset();
    EXPECT_EQ(check(), "0.50.0");
    // Both failing: the last origin's error.
    second_->releases().withdraw("/downloads/updates/viewer.json");
    EXPECT_EQ(check(), "The release server answered HTTP 404");
    // Turns the order round so that the stopped server is asked last and its error is the one
    // returned. The test does not fix that text, only that it is neither empty nor the 404.
    source_.origins = {second_->origin(), source_.origins[0]};
    const std::string down = check();
    EXPECT_NE(down, "The release server answered HTTP 404");
    EXPECT_FALSE(down.empty());
    source_.origins.clear();
    EXPECT_EQ(check(), "No release origin");
}

TEST_F(UpdatesTest, FeedSizeLimitWithAndWithoutLength) {
    std::string exact = feed("0.50.0", *first_);
    // Spaces after the JSON keep it readable while bringing it to exactly kMaxFeedSize, which is
    // still accepted. The subtraction is unsigned, so the feed has to be shorter than the limit.
    exact += std::string(kMaxFeedSize - exact.size(), ' ');
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        first_->releases().publish("/downloads/updates/viewer.json", bytes_of(exact), chunked_if(chunked));
        EXPECT_EQ(check(), "0.50.0");
        first_->releases().publish("/downloads/updates/viewer.json", bytes_of(exact + " "), chunked_if(chunked));
        source_.origins = {first_->origin()};  // its error is then not replaced by another origin's
        EXPECT_EQ(check(), "Update exceeds package size limit");
    }
}

TEST_F(UpdatesTest, RingIsUsedOnlyWhenNewer) {
    first_->releases().publish("/downloads/updates/viewer.json", bytes_of(feed("0.50.0", *first_)));
    EXPECT_EQ(check("lab"), "0.50.0");  // no ring feed: the stable one, no error
    // Both feeds have the same version, so the notes tell them apart: lab would show that the
    // ring's was taken.
    first_->releases().publish("/downloads/updates/lab/viewer.json", bytes_of(feed("0.50.0", *first_, "lab")));
    auto m = run_async(check_release(releases(), true, "lab"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->notes, std::nullopt);  // the same version: the stable feed
    first_->releases().publish("/downloads/updates/lab/viewer.json", bytes_of(feed("0.51.0", *first_)));
    EXPECT_EQ(check("lab"), "0.51.0");
    EXPECT_EQ(check(), "0.50.0");
    // A failing stable feed fails the check, whatever the ring says.
    first_->releases().withdraw("/downloads/updates/viewer.json");
    source_.origins = {first_->origin()};
    EXPECT_EQ(check("lab"), "The release server answered HTTP 404");
}

TEST_F(UpdatesTest, SelectionOfTheRelease) {
    // The running version itself is no update: the call succeeds with an empty optional, which
    // callers have to tell from an error.
    Manifest m = json::read<Manifest>(feed("0.49.4", *first_)).value();
    auto none = select_update(m, true, kRunning, source_);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    m = json::read<Manifest>(feed("0.50.0", *first_, "notes")).value();
    // The flag is false although the entry was made for the Viewer; the choice takes the flag as
    // given and passes it on in is_viewer.
    auto found = select_update(m, false, kRunning, source_);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "0.50.0");
    EXPECT_EQ((*found)->current_version, kRunning);
    EXPECT_EQ((*found)->notes, "notes");
    EXPECT_FALSE((*found)->is_viewer);
    EXPECT_EQ((*found)->download_url.buffer(), m.platforms.begin()->second.url);

    Manifest other = m;
    other.platforms.clear();
    EXPECT_EQ(select_update(other, true, kRunning, source_).error().message(), "The update has no windows-x86_64 package");
    // Each refused row breaks one rule: another directory, a .. that resolves to /downloads/x
    // though the text begins with the release directory, a query, another port, and a host that is
    // no origin. The accepted row shows that the file name does not matter.
    const struct {
        std::string url;
        bool accepted;
    } urls[] = {
        {first_->origin() + "/downloads/releases/0.50.0/x", true},
        {first_->origin() + "/downloads/updates/x", false},
        {first_->origin() + "/downloads/releases/../x", false},
        {first_->origin() + "/downloads/releases/0.50.0/x?a=1", false},
        {"https://127.0.0.1:1/downloads/releases/0.50.0/x", false},  // the origin's host on another port
        {"https://downloads.velmora.example:8443/downloads/releases/0.50.0/x", false},
    };
    for (const auto& row : urls) {
        SCOPED_TRACE(row.url);
        other = m;
        other.platforms.begin()->second.url = row.url;
        auto r = select_update(other, true, kRunning, source_);
        if (row.accepted) {
            EXPECT_TRUE(r);
        } else {
            EXPECT_EQ(r.error().message(), "Update location is outside the release directory");
        }
    }
    // A running version that cannot be read is an error, not a reason to offer the update.
    EXPECT_FALSE(select_update(json::read<Manifest>(feed("0.50.0", *first_)).value(), true, "not a version", source_));
}

TEST_F(UpdatesTest, DownloadVerifiesStagesAndReportsProgress) {
    first_->releases().publish("/downloads/updates/viewer.json", bytes_of(feed("0.50.0", *first_)));
    publish_release(*first_, "0.50.0", *viewer_);
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        first_->releases().set_serving("/downloads/releases/0.50.0/Velmora-Viewer-Setup", chunked_if(chunked));
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
        auto staged = run_async(download(available(), releases(), place(&seen)));
        ASSERT_TRUE(staged) << staged.error().chain();
        EXPECT_TRUE(staged->is_viewer);
        EXPECT_EQ(staged->version, "0.50.0");
        EXPECT_EQ(staged->installer.filename(), "Velmora-0.50.0-setup.exe");
        EXPECT_EQ(staged->installer.parent_path(), staged->staging_folder);
        EXPECT_TRUE(staged->staging_folder.filename().string().starts_with("Velmora-update-"));
        EXPECT_EQ(staged->staging_folder.filename().string().size(), std::string("Velmora-update-").size() + 6);
        EXPECT_EQ(staged->staging_folder.parent_path(), parent_.path());
        EXPECT_EQ(test::read_text_file(staged->installer),
                  std::string(viewer_->program.begin(), viewer_->program.end()));
        // The folder holds the installer alone.
        EXPECT_EQ(std::distance(fs::directory_iterator(staged->staging_folder), fs::directory_iterator()), 1);
        EXPECT_TRUE(staged->installer_handle);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().first, viewer_->program.size());
        // With a length every event names the full size as total, with chunked none does. The
        // received count grows strictly, so no event repeats the one before.
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].second, chunked ? std::nullopt : std::optional<std::uint64_t>(viewer_->program.size()));
            if (i > 0) {
                EXPECT_GT(seen[i].first, seen[i - 1].first);
            }
        }
        // Copied first, because staged is moved from on the next line. The folder belongs to
        // whichever object holds the download, and is deleted when that one ends.
        const fs::path folder = staged->staging_folder;
        { DownloadedUpdate dropped = std::move(*staged); }
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST_F(UpdatesTest, KeptDownloadStays) {
    first_->releases().publish("/downloads/updates/viewer.json", bytes_of(feed("0.50.0", *first_)));
    publish_release(*first_, "0.50.0", *viewer_);
    fs::path folder;
    {
        auto staged = run_async(download(available(), releases(), place()));
        ASSERT_TRUE(staged) << staged.error().chain();
        folder = staged->staging_folder;
        // Gives up the deletion at the end of the object, so the installer is still there after
        // this block.
        staged->keep();
    }
    EXPECT_TRUE(fs::exists(folder / "Velmora-0.50.0-setup.exe"));
}

TEST_F(UpdatesTest, DownloadFailuresLeaveNothingBehind) {
    first_->releases().publish("/downloads/updates/viewer.json", bytes_of(feed("0.50.0", *first_)));
    const std::string path = "/downloads/releases/0.50.0/Velmora-Viewer-Setup";
    // Each of these three is wrong in one respect: stranger in its signer, host in its product
    // name, older in its own version, 0.49.9 instead of 0.50.0.
    const auto stranger = publisher_->make("Velmora Viewer", {0, 50, 0, 0}, "/usr/bin/true", false);
    const auto host = publisher_->make("Velmora Host", {0, 50, 0, 0});
    const auto older = publisher_->make("Velmora Viewer", {0, 49, 9, 0});
    // The three wrong lengths take different ways. Over kMaxDownload the announcement is enough
    // for a refusal, though the body is no larger than usual. One byte too many leaves the reader
    // waiting for a byte that never comes, a partial message. One too few ends the reading early,
    // and the result no longer matches what the feed declares.
    struct Case {
        std::string name;
        test::SignedProgram program;  // what is served (the feed declares viewer_)
        devserver::ReleaseServing serving;
        std::string expected;  // a prefix of the error
    } cases[] = {
        {"announced too long", *viewer_, announcing(kMaxDownload + 1), "Update exceeds package size limit"},
        {"ends before its announced length", *viewer_, announcing(viewer_->program.size() + 1), "partial message"},
        {"goes on past its announced length", *viewer_, announcing(viewer_->program.size() - 1),
         "Installer length or SHA-256 differs"},
        {"changed byte", *viewer_, flipping(), "Installer length or SHA-256 differs"},
        {"another program", *viewer_, {}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        first_->releases().publish(path, c.program.program, c.serving);
        first_->releases().publish(path + ".p7s", c.program.signature);
        if (c.expected.empty()) continue;
        auto staged = run_async(download(available(), releases(), place()));
        ASSERT_FALSE(staged);
        EXPECT_TRUE(staged.error().message().starts_with(c.expected)) << staged.error().message();
        EXPECT_EQ(entries_in_parent(), 0u);
    }
    // Declared and signed, but failing the checks after the download: the stranger's signature,
    // another product, an installer whose own version differs. Each is declared by the feed.
    const struct {
        std::string name;
        const test::SignedProgram& program;
        std::string expected;
    } staged_cases[] = {
        {"stranger", stranger, "Installer was signed by a different publisher"},
        {"host program", host, "Expected Velmora Viewer, but the signed program is Velmora Host"},
        {"older inside", older, "Installer version 0.49.9 differs from the signed update 0.50.0"},
    };
    for (const auto& c : staged_cases) {
        SCOPED_TRACE(c.name);
        const std::string url = first_->origin() + path;
        // Made for the very program that is served, so length and SHA-256 agree and the download
        // gets as far as the checks of signature, product and version.
        auto entry = signer_->installer_entry(update::Flavour::Viewer, "0.50.0", url, c.program.program);
        ASSERT_TRUE(entry);
        Manifest m;
        m.version = "0.50.0";
        m.platforms.emplace(std::string(kPlatformKey), *entry);
        first_->releases().publish(path, c.program.program);
        first_->releases().publish(path + ".p7s", c.program.signature);
        auto u = select_update(m, true, kRunning, source_);
        ASSERT_TRUE(u && *u);
        auto staged = run_async(download(std::move(**u), releases(), place()));
        ASSERT_FALSE(staged);
        // Looks through the whole chain, since the cause may lie beneath an outer message.
        EXPECT_TRUE(staged.error().chain().find(c.expected) != std::string::npos) << staged.error().chain();
        EXPECT_EQ(entries_in_parent(), 0u);
    }
}

TEST_F(UpdatesTest, StalledDownloadTimesOut) {
    first_->releases().publish("/downloads/updates/viewer.json", bytes_of(feed("0.50.0", *first_)));
    publish_release(*first_, "0.50.0", *viewer_);
    first_->releases().set_serving("/downloads/releases/0.50.0/Velmora-Viewer-Setup",
                                   stalling(std::chrono::seconds(30)));
    auto p = place();
    // 300 ms against a stall of 30 s: the limit passes long before the server would go on.
    p.limit = std::chrono::milliseconds(300);
    auto staged = run_async(download(available(), releases(), std::move(p)));
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), "Update download timed out");
    EXPECT_EQ(entries_in_parent(), 0u);
}

// The staged copy is read back and compared in pieces of 1 MiB: programs that end on a piece's
// edge or a little past one stage whole, and a path already taken is never written over.
TEST_F(UpdatesTest, StagingReadsBackProgramsOfAnySize) {
    // 1 << 20 is 1048576 bytes, exactly one piece with no rest; (2 << 20) + 8 is 2097160 bytes,
    // two pieces and a rest of 8.
    for (const std::uint64_t size : {std::uint64_t{1} << 20, (std::uint64_t{2} << 20) + 8}) {
        SCOPED_TRACE(size);
        const auto program = publisher_->make_of_size("Velmora Viewer", {0, 50, 0, 0}, size);
        const fs::path path = parent_.path() / ("staged-" + std::to_string(size));
        auto staged = stage_package(path, program.program, program.signature, "Velmora Viewer", publisher_->check());
        ASSERT_TRUE(staged) << staged.error().chain();
        EXPECT_EQ(test::read_text_file(path), std::string(program.program.begin(), program.program.end()));
        // A different program is offered for the same path. The refusal comes from creating the
        // file, and the size afterwards shows the first copy still in place.
        auto again = stage_package(path, viewer_->program, viewer_->signature, "Velmora Viewer", publisher_->check());
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().message().starts_with("Cannot create")) << again.error().message();
        EXPECT_EQ(fs::file_size(path), size);
    }
}

TEST(UpdateProduct, MarkerAndLaunchMode) {
    using desktop::runtime::LaunchMode;
    // The marker is compared whole: the last two rows have three and five dashes instead of four
    // and are refused like another package kind. It is also looked at before the mode, as the MSI
    // row with pellwin gets the message about the setup program.
    const std::string nss = "velmora-package-kind----NSS";
    const struct {
        std::string marker;
        LaunchMode mode;
        std::string expected;
    } rows[] = {
        {nss, LaunchMode::viewer, "viewer"},
        {nss, LaunchMode::installed_host, "host"},
        {nss, LaunchMode::pellwin, "Pellwin uses a fresh download from your technician"},
        {nss, LaunchMode::host, "Pellwin uses a fresh download from your technician"},
        {"velmora-package-kind----DEB", LaunchMode::viewer, "Install the Viewer or Host with its setup program to use in-app updates"},
        {"velmora-package-kind----MSI", LaunchMode::pellwin, "Install the Viewer or Host with its setup program to use in-app updates"},
        {"velmora-package-kind---NSS", LaunchMode::viewer, "Install the Viewer or Host with its setup program to use in-app updates"},
        {"velmora-package-kind-----NSS", LaunchMode::viewer, "Install the Viewer or Host with its setup program to use in-app updates"},
    };
    for (const auto& row : rows) {
        auto r = update_product(row.marker, row.mode);
        // The value inside the result is a flag: true for the Viewer, false for the Host. An error
        // shows as its message.
        EXPECT_EQ(r ? (*r ? "viewer" : "host") : r.error().message(), row.expected) << row.marker;
    }
    EXPECT_EQ(kPackageKindMarker, nss);
    // A ring adds a folder of its name before the file; without one the path has none. The flag
    // picks viewer.json or host.json.
    EXPECT_EQ(feed_path(true, std::nullopt), "/downloads/updates/viewer.json");
    EXPECT_EQ(feed_path(false, "lab"), "/downloads/updates/lab/host.json");
}

}  // namespace
}  // namespace velmora::updates
