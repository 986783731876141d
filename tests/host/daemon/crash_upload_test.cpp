// The service's crash-report upload against the development server's upload
// route, with scripted statuses, over a report folder and a "WER" root of the
// test's own.

#include "host/daemon/crash_upload.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>

#include "engine/crash_report/os_reports.hpp"
#include "engine/crash_report/store.hpp"
#include "engine/session/clock.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/freed_memory.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"

namespace velmora::daemon {
namespace {

namespace fs = std::filesystem;

// Runs upload_crash_reports to its end and compares the reports still pending in the folder with
// those the server recorded. Reports reach the folder in two ways: stored directly through the key
// store, or collected by the upload from a report file under the WER root. The upload helper
// builds the setup and blocks until the coroutine is done, so a test can check both sides straight
// afterwards. A stored report's id is the stem of its file name, which ties what was stored to
// what is left.
crash_report::CrashSummary fault(std::string message, std::uint64_t seen) {
    crash_report::CrashSummary s;
    s.program = "host";
    s.version = "0.49.4";
    s.channel = "release";
    s.os = std::string(crash_report::build_os());
    s.kind = "panic";
    s.message = std::move(message);
    s.count = 1;
    s.first_seen = seen;
    s.last_seen = seen;
    return s;
}

class CrashUploadTest : public ::testing::Test {
protected:
    CrashUploadTest() : server(testing::start_devserver(testing::with_hooks())) {
        auto built = build_api_client(std::chrono::seconds(5));
        // Thrown because gtest's ASSERT macros cannot be used in a constructor.
        if (!built) throw std::runtime_error(built.error().chain());
        client = std::move(*built);
        fs::create_directories(folder);
        fs::create_directories(wer_root);
    }

    std::vector<std::string> store(int n) {
        const std::uint64_t now = session::unix_now();
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            // The times are one second apart and rising, so ids run from oldest to newest: for
            // three reports, now - 100, now - 99 and now - 98.
            auto path = crash_report::store_report(keys, folder, fault("fault-" + std::to_string(i), now - 100 + i));
            EXPECT_TRUE(path);
            if (path) ids.push_back(path->stem().string());
        }
        return ids;
    }
    std::vector<std::string> left() {
        std::vector<std::string> ids;
        for (const auto& r : crash_report::load_pending_reports(keys, folder)) ids.push_back(r.id);
        return ids;
    }
    std::size_t kept() {
        return server->crash_reports(std::string(testing::kTenantId), std::string(testing::kHostId))->size();
    }
    // Writes a report with an exception code and nothing about a module or place, so the summary
    // made from it has neither.
    void fault_report() {
        fs::create_directories(wer_root / "AppCrash_Velmora-Service_1");
        test::write_text_file(wer_root / "AppCrash_Velmora-Service_1/Report.wer",
                              "Sig[1].Name=Exception Code\nSig[1].Value=c0000005\n");
    }
    CrashUploadIdentity identity(std::string server_origin = {}) {
        return CrashUploadIdentity{server_origin.empty() ? server->origin() : server_origin,
                                   std::string(testing::kTenantId), std::string(testing::kHostId),
                                   SecretBytes(testing::kHostSecret)};
    }
    void upload(CrashUploadIdentity id) {
        CrashUploadSetup setup;
        setup.folder = folder;
        setup.keys = &keys;
        setup.pool = async::blocking_pool(threads);
        setup.service_events = [this](const fs::path& f) {
            EXPECT_EQ(f, folder);
            ++service_event_runs;
        };
        setup.wer_roots = {wer_root};
        // The coroutine uses the lambda's captures by reference. The lambda lives to the end of
        // this statement, and run returns only when the coroutine has finished, so they stay valid
        // throughout.
        runtime.run([&]() -> boost::asio::awaitable<int> {
            co_await upload_crash_reports(std::move(id), client, std::move(setup));
            co_return 0;
        }());
    }

    // Must stay above folder and wer_root, whose initialisers call dir.path(): members are
    // initialised in the order they are declared.
    test::TempDir dir;
    fs::path folder = dir.path() / "crash-reports";
    fs::path wer_root = dir.path() / "WER" / "ReportQueue";
    test::MemoryKeyStore keys;
    std::unique_ptr<devserver::DevServer> server;
    HttpClient client;
    testing::Runtime runtime;
    boost::asio::thread_pool threads{1};
    std::atomic<int> service_event_runs{0};
};

TEST_F(CrashUploadTest, StatusesDecideWhichReportsGo) {
    struct Case {
        const char* name;
        std::vector<devserver::CrashUploadAnswer> answers;
        std::vector<int> left;
        std::size_t kept;
    };
    // In each row, left holds indexes into the three stored reports and kept is the server's
    // count. A 400, 413 or 422 drops that report and goes on; a 401, 429 or 503 stops the run and
    // leaves that report and the later ones. With 200 then 429, report 0 is taken and 1 and 2
    // stay. Reports beyond the scripted answers are accepted.
    const Case cases[] = {
        {"all taken", {}, {}, 3},
        {"the first answered 503", {{503, false}}, {0, 1, 2}, 0},
        {"the first answered 413", {{413, false}}, {}, 2},
        {"400 then 422 then 201", {{400, false}, {422, false}, {201, false}}, {}, 1},
        {"the second answered 429", {{200, false}, {429, false}}, {1, 2}, 1},
        {"the second answered 401", {{200, false}, {401, false}}, {1, 2}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& id : left()) crash_report::remove_report(folder, id);
        // A new server for each case, so that its count of reports starts from zero.
        server = testing::start_devserver(testing::with_hooks());
        const auto ids = store(3);
        ASSERT_TRUE(server->script_crash_uploads(c.answers));
        upload(identity());
        std::vector<std::string> expected;
        for (int i : c.left) expected.push_back(ids[static_cast<std::size_t>(i)]);
        EXPECT_EQ(left(), expected);
        EXPECT_EQ(kept(), c.kept);
        EXPECT_EQ(service_event_runs, 1);
        service_event_runs = 0;
    }
}

// The task's copy of the Host secret, and what it sent the secret with, is wiped before its
// memory goes back.
TEST_F(CrashUploadTest, TheHostSecretLeavesNoCopyInFreedMemory) {
    store(2);
    // Set up before identity() makes its copy of the secret, so that copy is watched too.
    testing::FreedMemoryWatch watch(testing::kHostSecret);
    upload(identity());
    EXPECT_EQ(kept(), 2u);
    // Shows that the watch did see memory being freed; without this, zero leaks could simply mean
    // that nothing was looked at.
    EXPECT_GT(watch.freed(), 0u);
    EXPECT_EQ(watch.leaks(), 0u);
}

TEST_F(CrashUploadTest, APlainOriginSendsAndScansNothingButRunsTheServiceEvents) {
    const auto ids = store(2);
    fault_report();
    // The same port as the test server but with http, so only the scheme differs from an origin
    // that is used.
    upload(identity("http://127.0.0.1:" + std::to_string(server->endpoint().port())));
    EXPECT_EQ(service_event_runs, 1);
    EXPECT_EQ(left(), ids);
    // The list of reports already seen is written by a scan, so its absence shows that the WER
    // root was not read.
    EXPECT_FALSE(fs::exists(folder / std::string(crash_report::kSeenListName)));
    EXPECT_EQ(kept(), 0u);
}

TEST_F(CrashUploadTest, AnEmptyHostIdCollectsButSendsNothing) {
    store(1);
    fault_report();
    CrashUploadIdentity id = identity();
    // Only the host id is missing. Collecting still happens, so the one stored report and the one
    // under the WER root are both left.
    id.host_id.clear();
    upload(std::move(id));
    EXPECT_EQ(left().size(), 2u);  // the fault handler's report was taken in
    EXPECT_EQ(kept(), 0u);
}

TEST_F(CrashUploadTest, TrailingSlashesOfTheOriginGiveOneSlash) {
    store(1);
    fault_report();
    // Joined carelessly, this origin would give a path starting with several slashes; the exact
    // target is compared below.
    upload(identity(server->origin() + "//"));
    EXPECT_TRUE(left().empty());
    ASSERT_EQ(kept(), 2u);
    auto seen = server->seen_requests();
    ASSERT_TRUE(seen);
    std::size_t uploads = 0;
    for (const auto& r : *seen) {
        // The server lists every request it saw, so others are passed over and only uploads are
        // counted.
        if (r.target.find("crash-reports") == std::string::npos) continue;
        ++uploads;
        EXPECT_EQ(r.target, "/v1/remote/hosts/host-1/crash-reports");
        EXPECT_EQ(r.method, "POST");
    }
    EXPECT_EQ(uploads, 2u);
    // The fault handler's report, as the server took it: no location or module was written.
    const auto reports = *server->crash_reports(std::string(testing::kTenantId), std::string(testing::kHostId));
    EXPECT_FALSE(reports[0].location);
    EXPECT_FALSE(reports[0].module);
}

TEST_F(CrashUploadTest, NoFolderEndsAtOnce) {
    // The folder is left unset, and the run ends before the service events are read. With a plain
    // origin, by contrast, they are still read.
    CrashUploadSetup setup;
    setup.keys = &keys;
    setup.service_events = [this](const fs::path&) { ++service_event_runs; };
    runtime.run([&]() -> boost::asio::awaitable<int> {
        co_await upload_crash_reports(identity(), client, std::move(setup));
        co_return 0;
    }());
    EXPECT_EQ(service_event_runs, 0);
}

}  // namespace
}  // namespace velmora::daemon
