// The run-once support package commands through the command dispatcher against the
// development server: the signed catalogue and its size limit, the new copy of run-once
// support in the user's Downloads folder, and the Host setup program staged in a private
// folder, run elevated (directly as root, or through a stand-in for pkexec) and removed again.

#include "desktop/commands/pellwin_update_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "desktop/commands/call_and_wait.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "engine/core/fd.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "platform/os/installer_start.hpp"
#include "support/devserver.hpp"
#include "support/kill_points.hpp"
#include "support/scoped_env.hpp"
#include "support/test_publisher.hpp"
#include "tools/devserver/release_signer.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using updates::kHostSetupProgram;
using updates::kPellwinProgram;

// Sends the package commands through a real dispatcher to a development server that each test
// starts for itself, and judges them by the reply, the folders left behind and the server's
// request log. The signed test programs are made once for the suite and shared; keys, folders and
// environment are new for each test. publish_release puts up a catalogue and the files it names,
// call waits for the answer, and tests replace members of services_ or mode_ in between, which
// works because the installed commands read them when they run.
constexpr std::string_view kCatalog = "/downloads/updates/packages.multisig.json";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The digest in hex and the length, the two facts a catalogue declares about a program and a
// download is held to.
update::Artifact artifact_of(const std::vector<std::uint8_t>& bytes) {
    return {hex::encode(crypto::sha256(bytes)), bytes.size()};
}

// A missing folder gives an empty list, because the error goes into ec instead of being thrown.
// The names are sorted since a directory is listed in no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class PellwinPackages : public ::testing::Test {
protected:
    // The programs are made once because they are the same for all tests. A test that swaps one of
    // them has to put it back, or later tests would publish the wrong program.
    static void SetUpTestSuite() {
        publisher_ = std::make_unique<velmora::test::TestPublisher>();
        // The Host package is built around this small executable, so the installation tests can
        // really run it and read the traces it leaves.
        const std::string setup = std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-setup";
        pellwin_ = std::make_unique<velmora::test::SignedProgram>(publisher_->make("Velmora", {0, 50, 0, 0}));
        host_ = std::make_unique<velmora::test::SignedProgram>(publisher_->make("Velmora Host", {0, 50, 0, 0}, setup));
    }
    static void TearDownTestSuite() {
        host_.reset();
        pellwin_.reset();
        publisher_.reset();
    }

    void SetUp() override {
        fs::create_directories(temp_ / "home/.config");
        fs::create_directories(temp_ / "home/Fetched");
        // By the XDG standard the runtime directory belongs to the user alone, hence mode 0700 on
        // the next line. The private staging folder is made below it.
        fs::create_directories(temp_ / "run");
        ::chmod((temp_ / "run").c_str(), 0700);
        // The Downloads folder is given an unusual name here, so code that simply took Downloads
        // under HOME would put its files where the tests do not look.
        velmora::test::write_text_file(temp_ / "home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
        devserver::Options options = testing::with_hooks();
        // The mutex is needed because the server may write its log while the test thread reads it.
        options.log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            log_.emplace_back(line);
        };
        server_ = testing::start_devserver(std::move(options));
        auto signer = devserver::ReleaseSigner::generate();
        ASSERT_TRUE(signer);
        signer_.emplace(std::move(*signer));

        // The program's own services come first; what follows replaces just the origin, the keys,
        // the publisher check and the launch mode.
        services_ = program_package_services(async::blocking_pool(pool_));
        services_.releases.origins = {server_->origin()};
        const auto key = signer_->trusted_key();
        // The list is replaced, not extended, so the key generated for this test is the single one
        // trusted.
        services_.releases.keys = {{key.kind, std::string(key.key), std::string(key.id)}};
        services_.publisher = publisher_->check();
        services_.launch_mode = [this] { return mode_; };
        install_pellwin_update_commands(dispatcher_, services_);
    }

    void TearDown() override {
        // Thread and pool are brought to rest before any member is destroyed, since work still
        // running could use services_, the log or the server.
        thread_.stop();
        pool_.join();
    }

    // The catalogue of `version` naming the programs as published, padded with blanks to `size`
    // bytes when given.
    std::string catalog(std::string_view version, std::optional<std::size_t> size = std::nullopt) {
        update::Packages p;
        p.product = "olvenar-packages";
        p.schema = 1;
        p.version = std::string(version);
        // The digests come from the suite's programs as they are at this moment. Tests that serve
        // another program rely on this by swapping the contents before they publish.
        p.pellwin = artifact_of(pellwin_->program);
        p.host_installer = artifact_of(host_->program);
        auto text = signer_->package_catalogue(p);
        EXPECT_TRUE(text);
        std::string out = text ? *text : std::string();
        if (size) {
            // resize would cut the catalogue if it were already longer than the wanted size.
            // Blanks after the JSON value are plain white space, so the padding changes the length
            // and not the meaning.
            EXPECT_LE(out.size(), *size);
            out.resize(*size, ' ');
        }
        return out;
    }

    void publish_release(std::string_view version, const velmora::test::SignedProgram& pellwin,
                         const velmora::test::SignedProgram& host, devserver::ReleaseServing serving = {}) {
        // The catalogue and the signatures are served normally; the special serving applies to the
        // two programs alone, so a fault set there cannot be mistaken for one in the catalogue.
        server_->releases().publish(std::string(kCatalog), bytes_of(catalog(version)));
        const std::string folder = "/downloads/releases/" + std::string(version) + "/";
        server_->releases().publish(folder + std::string(kPellwinProgram), pellwin.program, serving);
        server_->releases().publish(folder + std::string(kPellwinProgram) + ".p7s", pellwin.signature);
        server_->releases().publish(folder + std::string(kHostSetupProgram), host.program, serving);
        server_->releases().publish(folder + std::string(kHostSetupProgram) + ".p7s", host.signature);
    }

    Reply call(const std::string& command) { return test::call_and_wait(dispatcher_, command, json::Object{}); }

    // A command whose answer is awaited later.
    std::future<Reply> start(const std::string& command) {
        // The promise is shared because a std::function needs a callable that can be copied, and a
        // std::promise can only be moved.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto answered = promise->get_future();
        auto channel = std::make_shared<AnswerChannel>([promise](Reply r) { promise->set_value(std::move(r)); });
        EXPECT_TRUE(dispatcher_.invoke_handler(Call{command, "main", json::Value(json::Object{}), channel}));
        return answered;
    }

    std::vector<std::string> requests() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }
    // Searches a copy of the log for a part of a line, so a folder such as
    // /downloads/releases/0.49.4/ covers all files below it.
    bool requested(std::string_view path) {
        for (const auto& line : requests())
            if (line.find(path) != std::string::npos) return true;
        return false;
    }

    // A stand-in for pkexec named as it is, running `script` (sh) with the program and its arguments.
    static constexpr std::string_view kAllowing = "exec \"$@\"\n";
    fs::path fake_pkexec(const std::string& folder, std::string_view script) const {
        const fs::path helper = temp_ / folder / "pkexec";
        fs::create_directories(helper.parent_path());
        velmora::test::write_text_file(helper, "#!/bin/sh\n" + std::string(script));
        ::chmod(helper.c_str(), 0755);
        return helper;
    }

    fs::path downloads() const { return temp_ / "home/Fetched"; }
    fs::path private_temp() const { return temp_ / "run/velmora"; }
    // The test setup program writes this file when it runs, so its presence proves a start.
    fs::path record() const { return temp_ / "record"; }
    // Staging folders of the Host setup left in the private temporary folder.
    std::vector<std::string> tmp_folders() const {
        std::vector<std::string> out;
        for (const auto& name : names_in(private_temp()))
            if (name.starts_with(".tmp")) out.push_back(name);
        return out;
    }

    static std::unique_ptr<velmora::test::TestPublisher> publisher_;
    static std::unique_ptr<velmora::test::SignedProgram> pellwin_;
    static std::unique_ptr<velmora::test::SignedProgram> host_;

    // Declared first because the variables below are built from its path. Members are destroyed in
    // reverse order, so the environment is restored only after the dispatcher, the pool and the
    // server have gone.
    velmora::test::TempDir temp_;
    velmora::test::ScopedEnv home_{"HOME", (temp_ / "home").string()};
    // Unset, so the configuration is looked for in .config under HOME, where SetUp wrote the file.
    velmora::test::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
    velmora::test::ScopedEnv run_{"XDG_RUNTIME_DIR", (temp_ / "run").string()};
    velmora::test::ScopedEnv record_{"VELMORA_TEST_SETUP_RECORD", (temp_ / "record").string()};
    // This variable and the next are cleared for the whole test, so values from the surrounding
    // environment cannot change how the setup program behaves.
    velmora::test::ScopedEnv exit_{"VELMORA_TEST_SETUP_EXIT", std::nullopt};
    velmora::test::ScopedEnv hold_{"VELMORA_TEST_SETUP_HOLD", std::nullopt};
    std::mutex log_mutex_;
    std::vector<std::string> log_;
    std::unique_ptr<devserver::DevServer> server_;
    std::optional<devserver::ReleaseSigner> signer_;
    runtime::LaunchMode mode_ = runtime::LaunchMode::pellwin;
    runtime::RuntimeThread thread_;
    // Two threads, so one held by a setup program that is still running leaves another for the
    // next command.
    boost::asio::thread_pool pool_{2};
    // Comes after the thread and the pool, since it is built with both and members are initialised
    // in the order of their declaration.
    Dispatcher dispatcher_{[this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); },
                           thread_.executor()};
    updates::PackageServices services_;
};

std::unique_ptr<velmora::test::TestPublisher> PellwinPackages::publisher_;
std::unique_ptr<velmora::test::SignedProgram> PellwinPackages::pellwin_;
std::unique_ptr<velmora::test::SignedProgram> PellwinPackages::host_;

// An update is offered just for a higher version; an equal or lower one gives available false, yet
// its number is still reported.
TEST_F(PellwinPackages, CheckComparesTheCatalogueWithTheRunningVersion) {
    struct Case {
        std::string version;
        std::string expected;
    } cases[] = {
        {"0.50.0", R"({"available":true,"currentVersion":"0.49.4","version":"0.50.0"})"},
        {"0.49.4", R"({"available":false,"currentVersion":"0.49.4","version":"0.49.4"})"},
        {"0.49.3", R"({"available":false,"currentVersion":"0.49.4","version":"0.49.3"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Published again at the same path, so each row replaces the catalogue of the row before.
        server_->releases().publish(std::string(kCatalog), bytes_of(catalog(c.version)));
        auto checked = call("check_pellwin_update");
        ASSERT_EQ(checked.kind, Reply::Kind::json) << checked.error;
        EXPECT_EQ(json::to_text(checked.value), c.expected);
    }
}

// The limit holds for both ways of sending. With a length the excess can be seen before the body;
// a chunked answer announces none, so the bytes have to be counted as they arrive. 16,384 is still
// accepted and 16,385 is one too many.
TEST_F(PellwinPackages, CatalogueOfAtMost16384Bytes) {
    struct Case {
        std::size_t size;
        bool chunked;
        std::string error;  // empty: read
    } cases[] = {
        {16384, false, ""},
        {16384, true, ""},
        {16385, false, "Package exceeds size limit"},
        {16385, true, "Package exceeds size limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with length"));
        devserver::ReleaseServing serving;
        serving.chunked = c.chunked;
        server_->releases().publish(std::string(kCatalog), bytes_of(catalog("0.50.0", c.size)), serving);
        auto checked = call("check_pellwin_update");
        if (c.error.empty()) {
            ASSERT_EQ(checked.kind, Reply::Kind::json) << checked.error;
            EXPECT_EQ(*checked.value.find("version")->as_string(), "0.50.0");
        } else {
            EXPECT_EQ(checked.kind, Reply::Kind::error);
            EXPECT_EQ(checked.error, c.error);
        }
    }
}

TEST_F(PellwinPackages, CatalogueChecks) {
    // Served as a catalogue, each refused with the verifier's text.
    update::Packages other;
    // Correctly signed, but for another product: a good signature alone must not be enough.
    other.product = "olvenar-host-service";
    other.schema = 1;
    other.version = "0.50.0";
    other.pellwin = artifact_of(pellwin_->program);
    other.host_installer = artifact_of(host_->program);
    auto wrong_product = signer_->package_catalogue(other);
    ASSERT_TRUE(wrong_product);
    const devserver::ReleaseSignature damaged[] = {devserver::ReleaseSignature::Damaged};
    // A copy with the right product name, so that the damaged signature is the one thing wrong
    // with it.
    update::Packages good = other;
    good.product = "olvenar-packages";
    auto badly_signed = signer_->package_catalogue(good, damaged);
    ASSERT_TRUE(badly_signed);
    server_->releases().publish(std::string(kCatalog), bytes_of(*wrong_product));
    EXPECT_EQ(call("check_pellwin_update").error, "Wrong package catalog");
    server_->releases().publish(std::string(kCatalog), bytes_of(*badly_signed));
    const auto unverified = call("check_pellwin_update");
    EXPECT_EQ(unverified.kind, Reply::Kind::error);
    EXPECT_EQ(unverified.error,
              "No trusted signature verifies (velmora-development-release: ES256 signature does not verify)");
    // No catalogue at all: the server's status.
    server_->releases().withdraw(std::string(kCatalog));
    EXPECT_EQ(call("check_pellwin_update").error, "The release server answered HTTP 404");
}

TEST_F(PellwinPackages, OriginsInTurn) {
    // A server that publishes nothing, so it answers 404 for the catalogue.
    auto other = testing::start_devserver(testing::with_hooks());
    const std::string catalog_text = catalog("0.50.0");
    server_->releases().publish(std::string(kCatalog), bytes_of(catalog_text));
    // The first origin has nothing: the second's catalogue is read.
    services_.releases.origins = {other->origin(), server_->origin()};
    auto checked = call("check_pellwin_update");
    ASSERT_EQ(checked.kind, Reply::Kind::json) << checked.error;
    EXPECT_EQ(*checked.value.find("version")->as_string(), "0.50.0");
    // Both fail: the second origin's error is answered.
    devserver::ReleaseServing too_long;
    // Just the announced length is too great; the body stays the small valid catalogue. The
    // refusal therefore rests on the header.
    too_long.announced = updates::kMaxCatalog + 1;
    server_->releases().set_serving(std::string(kCatalog), too_long);
    EXPECT_EQ(call("check_pellwin_update").error, "Package exceeds size limit");
    // The same two failures in the other order now give the 404, so it is the last origin's error
    // that is answered, not the first or the worst.
    services_.releases.origins = {server_->origin(), other->origin()};
    EXPECT_EQ(call("check_pellwin_update").error, "The release server answered HTTP 404");
    // With no origins there is no server error to pass on, so this case has a text of its own.
    services_.releases.origins = {};
    EXPECT_EQ(call("check_pellwin_update").error, "No release origin");
}

TEST_F(PellwinPackages, OutsideRunOnceSupportNothingIsRequested) {
    // Everything the commands could want is published, so the refusals below come from the launch
    // mode and not from a missing file.
    publish_release("0.50.0", *pellwin_, *host_);
    for (auto mode : {runtime::LaunchMode::viewer, runtime::LaunchMode::host, runtime::LaunchMode::installed_host}) {
        SCOPED_TRACE(std::string(runtime::launch_mode_name(mode)));
        mode_ = mode;
        for (const char* command : {"check_pellwin_update", "download_pellwin_update", "install_host_from_pellwin"}) {
            SCOPED_TRACE(command);
            auto answered = call(command);
            EXPECT_EQ(answered.kind, Reply::Kind::error);
            EXPECT_EQ(answered.error, "Open Pellwin to use this action");
        }
    }
    // Publishing goes straight into the server without a request, so an empty log shows that the
    // mode is checked before anything is sent.
    EXPECT_EQ(requests(), std::vector<std::string>{});
    EXPECT_EQ(names_in(downloads()), std::vector<std::string>{});
}

TEST_F(PellwinPackages, DownloadPutsTheNewCopyInItsOwnFolderInDownloads) {
    publish_release("0.50.0", *pellwin_, *host_);
    auto downloaded = call("download_pellwin_update");
    ASSERT_EQ(downloaded.kind, Reply::Kind::json) << downloaded.error;
    const auto folders = names_in(downloads());
    ASSERT_EQ(folders.size(), 1u);
    // The name holds the version and six random letters or digits, which lets several copies of
    // one version lie side by side.
    EXPECT_TRUE(std::regex_match(folders[0], std::regex("Velmora-0\\.50\\.0-[A-Za-z0-9]{6}"))) << folders[0];
    const fs::path program = downloads() / folders[0] / kPellwinProgram;
    EXPECT_EQ(*downloaded.value.as_string(), program.string());
    // The program is alone in its folder: neither the signature nor a staging file is left beside
    // it.
    EXPECT_EQ(names_in(downloads() / folders[0]), std::vector<std::string>{std::string(kPellwinProgram)});
    const std::string text = velmora::test::read_text_file(program);
    EXPECT_EQ(std::vector<std::uint8_t>(text.begin(), text.end()), pellwin_->program);
    // A second download is a second folder; the first stays the person's.
    auto again = call("download_pellwin_update");
    ASSERT_EQ(again.kind, Reply::Kind::json) << again.error;
    EXPECT_EQ(names_in(downloads()).size(), 2u);
    // A Downloads folder that was never made is made.
    fs::remove_all(downloads());
    auto fresh = call("download_pellwin_update");
    ASSERT_EQ(fresh.kind, Reply::Kind::json) << fresh.error;
    EXPECT_EQ(names_in(downloads()).size(), 1u);
}

// The copy into Downloads killed before each of its file calls: no program is ever left under
// its name that is not whole and checked, nothing left is runnable, and the next copy removes
// the folder a killed one left, empty or with its staging file.
TEST_F(PellwinPackages, ACopyKilledAtAnyStepLeavesNoProgramUnderItsNameAndTheNextRemovesItsFolder) {
    // Stopping a process before a chosen file call needs help from the system, so the test is
    // skipped where that is not to be had.
    if (auto available = velmora::test::kill_points_available(); !available)
        GTEST_SKIP() << "no kill points here: " << available.error().message();
    const std::string whole(pellwin_->program.begin(), pellwin_->program.end());
    int points = 0, clean = 0;
    for (int k = 1;; ++k) {
        // Every round starts without a Downloads folder, so the copy makes the same calls each
        // time and k moves the kill one call further.
        fs::remove_all(downloads());
        auto run = velmora::test::run_with_kill_point(
            {velmora::test::KillPoint::kill, k, {temp_.path()}, false, false, true}, [&](int) {
                return updates::stage_pellwin(downloads(), "0.50.0", pellwin_->program, pellwin_->signature,
                                     publisher_->check())
                           ? 0
                           : 1;
            });
        ASSERT_TRUE(run) << run.error().message();
        // The copy ended before its k-th call, so all earlier calls have been tried and the loop
        // is done.
        if (!run->reached) break;
        ++points;
        SCOPED_TRACE("killed before " + run->calls.back());
        std::string left;
        // Collects what is amiss as words in left: cut for a damaged program under its final name,
        // runnable for an executable staging file, staged for any other file, and folder for one
        // without the program.
        const auto look = [&] {
            left.clear();
            for (const auto& e : fs::recursive_directory_iterator(downloads())) {
                if (!e.is_regular_file()) continue;
                const auto name = e.path().filename().string();
                struct stat st {};
                ::lstat(e.path().c_str(), &st);
                if (name == kPellwinProgram && velmora::test::read_text_file(e.path()) != whole) left += " cut:" + name;
                // Made runnable just before its rename: only a kill at that rename leaves one so.
                if (name != kPellwinProgram && (st.st_mode & 0111) != 0 &&
                    !run->calls.back().starts_with("rename " + e.path().string() + " -> "))
                    left += " runnable:" + name;
                if (name != kPellwinProgram) left += " staged:" + name;
            }
            for (const auto& e : fs::directory_iterator(downloads()))
                if (!fs::exists(e.path() / kPellwinProgram)) left += " folder:" + e.path().filename().string();
        };
        // A kill at an early step can come before the Downloads folder exists, and the directory
        // iterators throw for a missing path.
        if (fs::exists(downloads())) look();
        // Right after a kill a staging file or an empty folder is acceptable, so just the two
        // serious marks are looked for.
        EXPECT_EQ(left.find("cut:"), std::string::npos) << left;
        EXPECT_EQ(left.find("runnable:"), std::string::npos) << left;
        // The person presses the button again.
        ASSERT_TRUE(updates::stage_pellwin(downloads(), "0.50.0", pellwin_->program, pellwin_->signature, publisher_->check()));
        look();
        // After the next copy nothing may be left at all, so the whole string is compared. A
        // killed run that had already renamed its program leaves a complete copy, which is no
        // remainder.
        EXPECT_EQ(left, "");
        if (left.empty()) ++clean;
    }
    // A lower bound, so the test cannot pass because hardly any call was intercepted.
    EXPECT_GE(points, 4);
    EXPECT_EQ(clean, points);
}

// What the next copy finds in Downloads: an attempt's folder, empty or with its staging file, goes
// once no attempt holds it locked, however young; one an attempt still holds stays, and so does a
// folder that holds anything else, or one whose name is not of the copy's pattern.
TEST_F(PellwinPackages, TheNextCopyRemovesTheFoldersOfAttemptsThatNoLongerRun) {
    // held means that the test locks the folder as a running attempt would, and removed is what
    // the next copy is expected to do with it. In the first row the folder is of another version
    // than the one being copied and must go all the same.
    struct Case {
        std::string name;
        std::string folder;
        std::vector<std::string> inside;
        bool held;
        bool removed;
    } cases[] = {
        {"killed after its folder", "Velmora-0.49.0-Ab3dE6", {}, false, true},
        {"killed while writing", "Velmora-0.50.0-xYz123", {std::string(kPellwinProgram) + ".partial"}, false, true},
        {"running, its folder made", "Velmora-0.50.0-Runs01", {}, true, false},
        {"running, writing", "Velmora-0.50.0-Runs02", {std::string(kPellwinProgram) + ".partial"}, true, false},
        {"a whole copy", "Velmora-0.50.0-Whole1", {std::string(kPellwinProgram)}, false, false},
        {"the person's file beside", "Velmora-0.50.0-Notes1", {std::string(kPellwinProgram) + ".partial", "notes.txt"},
         false, false},
        {"another pattern", "Velmora-0.50.0-long-name", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(downloads());
        const fs::path folder = downloads() / c.folder;
        fs::create_directories(folder);
        for (const auto& name : c.inside) velmora::test::write_text_file(folder / name, "x");
        // Declared outside the condition, because closing the descriptor would give up the lock
        // before the copy runs.
        Fd held;
        if (c.held) {
            held = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // A flock belongs to the opened file and not to the process, so this lock also holds
            // against the copy made below in the same process.
            ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        }
        auto staged = updates::stage_pellwin(downloads(), "0.50.0", pellwin_->program, pellwin_->signature,
                                             publisher_->check());
        ASSERT_TRUE(staged) << staged.error().chain();
        EXPECT_EQ(fs::exists(folder), !c.removed);
        // One folder is the new copy alone; two are the new copy beside the one that had to stay.
        EXPECT_EQ(names_in(downloads()).size(), c.removed ? 1u : 2u);
        if (!c.held) continue;
        // Its attempt over (killed): the next copy removes it.
        held = Fd();
        ASSERT_TRUE(updates::stage_pellwin(downloads(), "0.50.0", pellwin_->program, pellwin_->signature,
                                           publisher_->check()));
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST_F(PellwinPackages, DownloadFailuresLeaveNoFolder) {
    // Carries the right product name and version, so nothing but its publisher can be the reason
    // for refusal.
    const auto stranger = publisher_->make("Velmora", {0, 50, 0, 0}, "/usr/bin/true", false);
    const auto viewer = publisher_->make("Velmora Viewer", {0, 50, 0, 0});
    devserver::ReleaseServing flipped;
    // The served bytes then differ from the digest in the catalogue while their length is
    // unchanged.
    flipped.flip_byte = true;
    devserver::ReleaseServing too_long;
    too_long.announced = updates::kMaxPackage + 1;
    struct Case {
        std::string name;
        std::string version;
        const velmora::test::SignedProgram* program;  // served; the catalogue declares its digest
        devserver::ReleaseServing serving;
        std::string error;
    } cases[] = {
        {"same version", "0.49.4", pellwin_.get(), {}, "Pellwin is up to date"},
        {"changed byte", "0.50.0", pellwin_.get(), flipped,
         "Update file length or SHA-256 differs from signed declaration"},
        {"announced too long", "0.50.0", pellwin_.get(), too_long, "Package exceeds size limit"},
        {"another publisher", "0.50.0", &stranger, {}, "Installer was signed by a different publisher"},
        {"another product", "0.50.0", &viewer, {},
         "Expected Velmora, but the signed program is Velmora Viewer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The catalogue declares the served program, so only the check under test fails.
        const auto saved = std::make_unique<velmora::test::SignedProgram>(*pellwin_);
        *pellwin_ = *c.program;
        // Published while pellwin_ holds the case's program, because catalog() takes its digest
        // from there. The shared program is put back directly afterwards, before a check can end
        // the test.
        publish_release(c.version, *pellwin_, *host_, c.serving);
        *pellwin_ = *saved;
        auto downloaded = call("download_pellwin_update");
        EXPECT_EQ(downloaded.kind, Reply::Kind::error);
        EXPECT_EQ(downloaded.error, c.error);
        // All these failures must leave Downloads untouched, without even an empty folder.
        EXPECT_EQ(names_in(downloads()), std::vector<std::string>{});
    }
    // The same version asked for no file.
    EXPECT_FALSE(requested("/downloads/releases/0.49.4/"));
}

TEST_F(PellwinPackages, DownloadWithoutADownloadsFolder) {
    publish_release("0.50.0", *pellwin_, *host_);
    // Hides the fixture's HOME until the end of this test. Without it neither the user-dirs file
    // nor a default folder can be found.
    velmora::test::ScopedEnv no_home("HOME", std::nullopt);
    auto downloaded = call("download_pellwin_update");
    EXPECT_EQ(downloaded.error, "unknown path");
}

// The Host setup program, run as this root process runs it: directly, no prompt.
TEST_F(PellwinPackages, HostSetupRunsDirectlyAsRootAndIsRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "a root process runs the setup program itself; this one is not root";
    struct Case {
        std::optional<std::string> exit;
        bool ok;
        std::string error;
    } cases[] = {
        {std::nullopt, true, ""},
        // Linux keeps the low eight bits of an exit code: 1603 ends as 67.
        {"1603", false, "Host setup did not complete (exit 67)"},
        {"5", false, "Host setup did not complete (exit 5)"},
    };
    // Unlike the update of the running copy, which needs a higher version, the Host is installed
    // from a catalogue of the same version.
    publish_release("0.49.4", *pellwin_, *host_);  // an equal version installs
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit.value_or("0"));
        // The record of the row before is removed, so finding one afterwards proves that this
        // row's program ran.
        fs::remove(record());
        // Set before the command, since the setup program inherits its environment. The value is
        // the exit code to end with; 1603 less six times 256 is 67.
        velmora::test::ScopedEnv code("VELMORA_TEST_SETUP_EXIT", c.exit);
        auto installed = call("install_host_from_pellwin");
        if (c.ok) {
            ASSERT_EQ(installed.kind, Reply::Kind::json) << installed.error;
            EXPECT_TRUE(installed.value.is_null());
        } else {
            EXPECT_EQ(installed.kind, Reply::Kind::error);
            EXPECT_EQ(installed.error, c.error);
        }
        // It ran, without parameters.
        EXPECT_EQ(velmora::test::read_text_file(record()), "");
        // The staging folder has to go after a failed setup as well as after a successful one.
        EXPECT_EQ(tmp_folders(), std::vector<std::string>{});
    }
}

// Where pkexec cannot ask anyone, a stand-in takes its place: one that lets the program run and one
// that ends as pkexec does when the person dismisses the prompt.
TEST_F(PellwinPackages, HostSetupThroughTheElevationPrompt) {
    const fs::path allowing = fake_pkexec("allowing", kAllowing);
    const fs::path dismissing = fake_pkexec("dismissing", "exit 126\n");
    struct Case {
        fs::path helper;
        bool ran;
        std::string error;
    } cases[] = {
        {allowing, true, ""},
        {dismissing, false, "Host setup was cancelled or could not start"},
    };
    publish_release("0.50.0", *pellwin_, *host_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.helper.string());
        fs::remove(record());
        // The helper path is copied into the lambda, which stays in services_ after this row has
        // ended.
        services_.run_installer = [helper = c.helper](const os::StagedInstaller& setup) {
            return os::run_installer_elevated(setup, os::Elevation{helper, false});
        };
        auto installed = call("install_host_from_pellwin");
        if (c.error.empty()) {
            ASSERT_EQ(installed.kind, Reply::Kind::json) << installed.error;
            EXPECT_TRUE(installed.value.is_null());
        } else {
            EXPECT_EQ(installed.error, c.error);
        }
        // A dismissed prompt must also mean that the setup program was not started, not just that
        // an error is answered.
        EXPECT_EQ(fs::exists(record()), c.ran);
        EXPECT_EQ(tmp_folders(), std::vector<std::string>{});
    }
}

// What the Windows setup reports as 1603 reaches the person unchanged, and the folder still goes.
TEST_F(PellwinPackages, HostSetupFailureTextPassesAndTheFolderGoes) {
    publish_release("0.50.0", *pellwin_, *host_);
    // Filled while the installer runs, because the staging folder is gone by the time the command
    // answers.
    std::vector<std::string> seen;
    // Each check fails with a text of its own, so a wrong file, digest or folder shows up as a
    // different error in the reply. If all of them hold, the last line gives the error the test
    // expects.
    services_.run_installer = [&](const os::StagedInstaller& setup) -> Status {
        seen = names_in(setup.path.parent_path());
        const std::string text = velmora::test::read_text_file(setup.path);
        if (std::vector<std::uint8_t>(text.begin(), text.end()) != host_->program) return fail("another file");
        if (setup.digest != crypto::sha256(host_->program)) return fail("another digest");
        if (!setup.path.parent_path().filename().string().starts_with(".tmp")) return fail("another folder");
        return fail("Host setup did not complete (exit 1603)");
    };
    auto installed = call("install_host_from_pellwin");
    EXPECT_EQ(installed.error, "Host setup did not complete (exit 1603)");
    EXPECT_EQ(seen, std::vector<std::string>{std::string(kHostSetupProgram)});
    EXPECT_EQ(tmp_folders(), std::vector<std::string>{});
}

TEST_F(PellwinPackages, HostSetupRefusals) {
    // It contains the same executable as the Host package and differs in the product name it is
    // signed for.
    const auto viewer = publisher_->make("Velmora Viewer", {0, 50, 0, 0},
                                         std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-setup");
    bool ran = false;
    services_.run_installer = [&ran](const os::StagedInstaller&) -> Status {
        ran = true;
        return {};
    };
    // An older catalogue: nothing is downloaded.
    publish_release("0.49.3", *pellwin_, *host_);
    auto installed = call("install_host_from_pellwin");
    EXPECT_EQ(installed.error, "Host package is older than this Pellwin; contact your technician");
    // The catalogue lies under /downloads/updates/, so reading it does not count here; the refusal
    // came before any program was fetched.
    EXPECT_FALSE(requested("/downloads/releases/"));
    // A setup program of another product is never started.
    const auto saved = std::make_unique<velmora::test::SignedProgram>(*host_);
    *host_ = viewer;
    publish_release("0.50.0", *pellwin_, *host_);
    *host_ = *saved;
    installed = call("install_host_from_pellwin");
    EXPECT_EQ(installed.error, "Expected Velmora Host, but the signed program is Velmora Viewer");
    // Covers both refusals above, since the flag is not reset between them.
    EXPECT_FALSE(ran);
    EXPECT_EQ(tmp_folders(), std::vector<std::string>{});
}

// One package download or installation at a time: while the Host setup waits, both commands are
// refused at once with their own texts; afterwards the next one runs.
TEST_F(PellwinPackages, OnePackageActionAtATime) {
    publish_release("0.50.0", *pellwin_, *host_);
    // The setup program keeps running until this file appears, which lets the test decide how long
    // the installation lasts.
    const fs::path release = temp_ / "release-setup";
    services_.run_installer = [](const os::StagedInstaller& setup) { return os::run_installer_elevated(setup); };
    if (::geteuid() != 0) {
        const fs::path allowing = fake_pkexec("allowing", kAllowing);
        services_.run_installer = [allowing](const os::StagedInstaller& setup) {
            return os::run_installer_elevated(setup, os::Elevation{allowing, false});
        };
    }
    velmora::test::ScopedEnv hold("VELMORA_TEST_SETUP_HOLD", release.string());
    auto first = start("install_host_from_pellwin");
    // The setup program has started once its record is there.
    for (int i = 0; i < 6000 && !fs::exists(record()); ++i) {
        // The loop waits up to 6,000 times 10 milliseconds, a minute in all, and stops early if
        // the command has already answered, since no record will come then.
        if (first.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    }
    ASSERT_TRUE(fs::exists(record()));
    const auto staged = tmp_folders();
    // Exactly one staging folder exists while the setup runs, which shows that the empty list at
    // the end comes from its removal.
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(names_in(private_temp() / staged[0]), std::vector<std::string>{std::string(kHostSetupProgram)});

    // The two commands refuse with different texts, although it is the same running installation
    // that blocks them.
    EXPECT_EQ(call("download_pellwin_update").error, "A download is already in progress");
    EXPECT_EQ(call("install_host_from_pellwin").error, "A download or installation is already in progress");
    // A check is no package action.
    EXPECT_EQ(call("check_pellwin_update").kind, Reply::Kind::json);

    // Lets the waiting setup program finish, after which the first command can answer.
    velmora::test::write_text_file(release, "");
    auto ended = first.get();
    ASSERT_EQ(ended.kind, Reply::Kind::json) << ended.error;
    EXPECT_TRUE(ended.value.is_null());
    EXPECT_EQ(tmp_folders(), std::vector<std::string>{});
    // The claim on the single action is given up when the installation ends, so a download is
    // accepted again.
    auto downloaded = call("download_pellwin_update");
    EXPECT_EQ(downloaded.kind, Reply::Kind::json) << downloaded.error;
}

}  // namespace
}  // namespace velmora::desktop
