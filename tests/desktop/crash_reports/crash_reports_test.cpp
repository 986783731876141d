// The crash report commands and upload end to end: a child that really
// crashes, its report listed through the command dispatcher, the upload to
// the development server over HTTPS with scripted answers, and the dismissal.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/crash_reports/crash_reports.hpp"
#include "engine/crash_report/os_reports.hpp"
#include "engine/crash_report/store.hpp"
#include "engine/paths/paths.hpp"
#include "platform/crash_signals/fatal_signals.hpp"
#include "support/devserver.hpp"
#include "support/memory_key_store.hpp"
#include "support/null_write.hpp"
#include "support/process.hpp"

namespace velmora::desktop::crash_reports {
namespace {

namespace fs = std::filesystem;
using runtime::LaunchMode;

using test::write_through_null;

crash_report::CrashSummary fault(std::string message, std::uint64_t first_seen) {
    crash_report::CrashSummary s;
    s.program = "viewer";
    s.version = "0.49.4";
    s.channel = "release";
    s.os = "linux-x86_64";
    s.kind = "panic";
    s.message = std::move(message);
    s.count = 1;
    s.first_seen = s.last_seen = first_seen;
    return s;
}

struct Folder {
    test::TempDir dir;
    paths::ScopedRoots roots{dir.path()};
    test::MemoryKeyStore keys;
    fs::path folder = *report_folder(LaunchMode::viewer);

    // Reports stored oldest first; their ids in that order.
    std::vector<std::string> store(int n) {
        const std::uint64_t now = session_now();
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            auto path = crash_report::store_report(keys, folder, fault("fault-" + std::to_string(i), now - 100 + i));
            EXPECT_TRUE(path);
            ids.push_back(path->stem().string());
        }
        return ids;
    }
    std::vector<std::string> left() {
        std::vector<std::string> ids;
        for (const auto& r : crash_report::load_pending_reports(keys, folder)) ids.push_back(r.id);
        return ids;
    }
    static std::uint64_t session_now() {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }
};

Reply call(Dispatcher& dispatcher, std::string command, json::Value payload) {
    std::optional<Reply> reply;
    auto channel = std::make_shared<AnswerChannel>([&](Reply r) { reply = std::move(r); });
    dispatcher.invoke_handler(Call{std::move(command), "main", std::move(payload), channel});
    return reply ? std::move(*reply) : Reply::fail("no answer");
}

UploadInputs inputs_for(const devserver::DevServer& server) {
    return {runtime::https_transport(), server.origin(), std::string(testing::kTenantId),
            std::string(testing::kHostId), SecretBytes(testing::kHostSecret), std::chrono::seconds(10)};
}

TEST(CrashReports, ARealCrashIsListedUploadedAndGone) {
    Folder f;
    const fs::path queue = *platform::user_report_queue();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!platform::install_fatal_signal_handler({queue, "Velmora-Viewer", "0.49.4"})) ::_exit(1);
        if (!platform::fatal_signal_handler_active(SIGSEGV)) ::_exit(77);
        write_through_null();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "AddressSanitizer keeps SIGSEGV for its own reports (allow_user_segv_handler=0)";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;

    Dispatcher dispatcher([](std::function<void()> task) { task(); });
    install_commands(dispatcher, LaunchMode::viewer, f.keys);
    const Reply listed = call(dispatcher, "crash_reports_pending", json::Object{});
    ASSERT_EQ(listed.kind, Reply::Kind::json) << listed.error;
    ASSERT_TRUE(listed.value.is_array());
    ASSERT_EQ(listed.value.as_array()->size(), 1u) << json::to_text(listed.value);
    const json::Value& entry = (*listed.value.as_array())[0];
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry.as_object()->size(), 2u);
    const json::Value* summary = entry.find("summary");
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(*summary->find("kind")->as_string(), "windows-error-report");
    EXPECT_EQ(*summary->find("program")->as_string(), "viewer");
    EXPECT_EQ(*summary->find("exception")->as_string(), "0xc0000005");
    EXPECT_EQ(summary->find("frames")->as_array()->size(), 0u);

    auto server = testing::start_devserver(testing::with_hooks());
    upload_pending(inputs_for(*server), f.keys, LaunchMode::viewer);
    const auto kept = server->crash_reports(std::string(testing::kTenantId), std::string(testing::kHostId));
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].kind, "windows-error-report");
    EXPECT_TRUE(f.left().empty());
    EXPECT_EQ(call(dispatcher, "crash_reports_pending", json::Object{}).value, json::Value(json::Array{}));
}

TEST(CrashReports, UploadAnswersDecideWhatStays) {
    struct Case {
        std::string_view name;
        int reports;
        std::vector<devserver::CrashUploadAnswer> answers;
        std::vector<int> left;  // indexes of the reports that stay
        std::size_t kept;       // reports the server kept
    };
    const Case cases[] = {
        {"200 then 503", 3, {{200}, {503}}, {1, 2}, 1},
        {"413 then 201", 2, {{413}, {201}}, {}, 1},
        {"400 and 422 are refusals for good", 3, {{400}, {422}}, {}, 1},
        {"401 stops at once", 2, {{401}}, {0, 1}, 0},
        {"429 stops", 2, {{200}, {429}}, {1}, 1},
        {"a stall ends the run", 2, {{200, true}}, {0, 1}, 0},
    };
    for (const Case& c : cases) {
        Folder f;
        const auto ids = f.store(c.reports);
        auto server = testing::start_devserver(testing::with_hooks());
        ASSERT_TRUE(server->script_crash_uploads(c.answers));
        UploadInputs inputs = inputs_for(*server);
        inputs.timeout = std::chrono::seconds(1);
        upload_pending(inputs, f.keys, LaunchMode::viewer);
        std::vector<std::string> expected;
        for (int i : c.left) expected.push_back(ids[static_cast<std::size_t>(i)]);
        EXPECT_EQ(f.left(), expected) << c.name;
        EXPECT_EQ(server->crash_reports(std::string(testing::kTenantId), std::string(testing::kHostId))->size(), c.kept)
            << c.name;
    }
}

TEST(CrashReports, WhatTheServerRefusesAndWhatIsNeverSent) {
    Folder f;
    const auto ids = f.store(2);
    auto server = testing::start_devserver(testing::with_hooks());
    // A plain HTTP origin: nothing is scanned and nothing sent.
    const fs::path queue = *platform::user_report_queue();
    fs::create_directories(queue / "AppCrash_Velmora-Viewer_1");
    test::write_text_file(queue / "AppCrash_Velmora-Viewer_1/Report.wer",
                          "Sig[1].Name=Exception Code\nSig[1].Value=c0000005\n");
    UploadInputs plain = inputs_for(*server);
    plain.origin = "http://127.0.0.1:" + std::to_string(server->endpoint().port());
    upload_pending(plain, f.keys, LaunchMode::viewer);
    const fs::path seen = f.folder / std::string(crash_report::kSeenListName);
    EXPECT_FALSE(fs::exists(seen));
    EXPECT_EQ(f.left(), ids);

    // A secret the server does not accept: the scan takes the new report, the 401 removes nothing.
    UploadInputs wrong = inputs_for(*server);
    wrong.host_secret = SecretBytes(std::string_view("not-the-secret"));
    upload_pending(wrong, f.keys, LaunchMode::viewer);
    EXPECT_TRUE(fs::exists(seen));
    EXPECT_EQ(f.left().size(), 3u);

    // No Host id: the scan runs, nothing is sent.
    fs::remove(seen);
    UploadInputs anonymous = inputs_for(*server);
    anonymous.host_id.clear();
    upload_pending(anonymous, f.keys, LaunchMode::viewer);
    EXPECT_TRUE(fs::exists(seen));
    EXPECT_EQ(f.left().size(), 3u);
    EXPECT_TRUE(server->crash_reports(std::string(testing::kTenantId), std::string(testing::kHostId))->empty());

    // An origin with trailing slashes reaches the same route.
    UploadInputs slashes = inputs_for(*server);
    slashes.origin += "//";
    upload_pending(slashes, f.keys, LaunchMode::viewer);
    EXPECT_TRUE(f.left().empty());
    EXPECT_EQ(server->crash_reports(std::string(testing::kTenantId), std::string(testing::kHostId))->size(), 3u);
}

TEST(CrashReports, SentRemovesTheFirstTwentyIds) {
    Folder f;
    auto ids = f.store(20);
    Dispatcher dispatcher([](std::function<void()> task) { task(); });
    install_commands(dispatcher, LaunchMode::viewer, f.keys);
    json::Array sent_ids;
    sent_ids.push_back("not-an-id");
    for (std::size_t i = 1; i < ids.size(); ++i) sent_ids.push_back(ids[i]);
    sent_ids.push_back(ids[0]);  // the 21st: ignored
    const Reply reply = call(dispatcher, "crash_reports_sent", json::Object{{"ids", std::move(sent_ids)}});
    ASSERT_EQ(reply.kind, Reply::Kind::json) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(f.left(), (std::vector<std::string>{ids[0]}));
    // Not an array of texts: the standard refusal, nothing removed.
    EXPECT_EQ(call(dispatcher, "crash_reports_sent", json::Object{{"ids", 3}}).kind, Reply::Kind::error);
    EXPECT_EQ(f.left().size(), 1u);
}

TEST(CrashReports, ProgramKindsOfTheLaunchModes) {
    EXPECT_EQ(program_kind(LaunchMode::viewer), "viewer");
    EXPECT_EQ(program_kind(LaunchMode::pellwin), "pellwin");
    EXPECT_EQ(program_kind(LaunchMode::host), "host");
    EXPECT_EQ(program_kind(LaunchMode::installed_host), "host-status");
    EXPECT_TRUE(crash_report::is_https_url("HTTPS://x"));
    EXPECT_FALSE(crash_report::is_https_url("https://"));
    EXPECT_FALSE(crash_report::is_https_url("http://example.test"));
}

TEST(CrashReports, NoDataFolderNoReports) {
    EXPECT_EQ(pending(*std::make_unique<test::MemoryKeyStore>(), "viewer", std::nullopt, {}), json::Value(json::Array{}));
}

}  // namespace
}  // namespace velmora::desktop::crash_reports
