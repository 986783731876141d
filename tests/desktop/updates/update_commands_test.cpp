// The update commands end to end through the command dispatcher against the
// development server: check_update, download_update with its update-progress
// events and cleaned notes, and install_update, which starts the verified
// setup program (a signed test program that records its arguments) and ends
// the program.

#include "desktop/commands/update_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <mutex>
#include <thread>

#include "desktop/commands/call_and_wait.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "engine/json/json.hpp"
#include "support/devserver.hpp"
#include "support/scoped_env.hpp"
#include "support/test_publisher.hpp"
#include "tools/devserver/release_signer.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

// The three commands run in order on one dispatcher and one set of services, so what the services
// keep from one command is there for the next.
TEST(UpdateCommands, CheckDownloadAndInstallThroughTheDispatcher) {
    velmora::test::TestPublisher publisher;
    auto signer = devserver::ReleaseSigner::generate();
    ASSERT_TRUE(signer);
    const auto setup = publisher.make("Velmora Viewer", {0, 50, 0, 0},
                                      std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-setup");
    auto server = testing::start_devserver(testing::with_hooks());
    const std::string path = "/downloads/releases/0.50.0/Velmora-Viewer-Setup";
    auto entry = signer->installer_entry(update::Flavour::Viewer, "0.50.0", server->origin() + path, setup.program);
    ASSERT_TRUE(entry);
    updates::Manifest feed;
    feed.version = "0.50.0";
    // The reply to download_update below shows what cleaning makes of this: three CRLF breaks
    // become two plain \n, the link becomes [link removed] and the tab a space.
    feed.notes = "What is new:\r\n\r\n\r\n* see https://example.com\tnow";
    feed.platforms.emplace(std::string(updates::kPlatformKey), *entry);
    const std::string feed_text = json::to_text(feed);
    server->releases().publish("/downloads/updates/viewer.json", {feed_text.begin(), feed_text.end()});
    server->releases().publish(path, setup.program);
    server->releases().publish(path + ".p7s", setup.signature);

    velmora::test::TempDir temp;
    const fs::path record = temp / "arguments";
    // Set before install_update starts the setup program, which finds in it where to write the
    // arguments it was given.
    velmora::test::ScopedEnv record_env("VELMORA_TEST_SETUP_RECORD", record.string());

    runtime::Runtime rt;
    runtime::RuntimeThread thread;
    boost::asio::thread_pool pool(2);
    Dispatcher dispatcher([&pool](std::function<void()> f) { boost::asio::post(pool, std::move(f)); },
                          thread.executor());
    // Guards progress and exits: the callbacks fill them while commands run, possibly on a pool or
    // runtime thread, and the test thread reads them between commands.
    std::mutex mutex;
    std::vector<json::Value> progress;
    std::vector<int> exits;
    UpdateSources sources;
    sources.releases.origins = {server->origin()};
    const auto key = signer->trusted_key();
    sources.releases.keys = {{key.kind, std::string(key.key), std::string(key.id)}};
    sources.ring = [] { return std::optional<std::string>(); };
    sources.publisher = publisher.check();
    sources.staging_parent = temp.path();
    UpdateCommandServices services;
    wire_update_services(
        services, rt, async::blocking_pool(pool),
        [&](const std::string& event, const json::Value& payload) {
            std::lock_guard lock(mutex);
            if (event == "update-progress") progress.push_back(payload);
        },
        [&](int code) {
            // Records the code instead of ending the process, so the test outlives the install and
            // can look at what it left.
            std::lock_guard lock(mutex);
            exits.push_back(code);
        },
        std::move(sources));
    // This test program is neither an installed Viewer nor started with a Viewer's arguments.
    services.services.product = [] { return Result<bool>(true); };
    services.services.launch_mode = [] { return runtime::LaunchMode::viewer; };
    // --launch and its link are not handed on; --foo and a b are, the latter still as one argument
    // in spite of its space.
    services.services.arguments = {"--launch", "velmora://x", "--foo", "a b"};
    install_update_commands(dispatcher, services);

    auto checked = test::call_and_wait(dispatcher, "check_update", json::Object{});
    ASSERT_EQ(checked.kind, Reply::Kind::json) << checked.error;
    // The feed sets 0.50.0, but nothing here sets 0.49.4: that comes from the code under test, and
    // this text has to follow when it changes.
    EXPECT_EQ(json::to_text(checked.value), R"({"currentVersion":"0.49.4","version":"0.50.0"})");

    auto downloaded = test::call_and_wait(dispatcher, "download_update", json::Object{});
    ASSERT_EQ(downloaded.kind, Reply::Kind::json) << downloaded.error;
    EXPECT_EQ(json::to_text(downloaded.value),
              R"({"notes":"What is new:\n\n* see [link removed] now","version":"0.50.0"})");
    {
        std::lock_guard lock(mutex);
        // Only the last event is compared, since how many come before it depends on how the bytes
        // arrive. The total is known because the server sends a length.
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(json::to_text(progress.back()), "{\"received\":" + std::to_string(setup.program.size()) +
                                                      ",\"total\":" + std::to_string(setup.program.size()) + "}");
    }

    auto installed = test::call_and_wait(dispatcher, "install_update", json::Object{});
    ASSERT_EQ(installed.kind, Reply::Kind::json) << installed.error;
    EXPECT_TRUE(installed.value.is_null());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(exits, std::vector<int>{0});
    }
    // The setup program runs on its own; its record appears once it has written it whole.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(velmora::test::read_text_file(record), "/P\n/UPDATE\n/R\n/ARGS\n--foo\na b\n");
    // The update lock is free again.
    EXPECT_TRUE(rt.update_lock.try_write());
    // Both are stopped by hand here: mutex, progress and exits are declared after them and so
    // destroyed before them, while the callbacks hold references to all three.
    thread.stop();
    pool.join();
}

}  // namespace
}  // namespace velmora::desktop
