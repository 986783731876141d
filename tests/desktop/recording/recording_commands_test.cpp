// The recording commands through the dispatcher against the development server: the key gate,
// the file a start creates, the records that appends and the stop make, and the settings.

#include <gtest/gtest.h>

#include <fcntl.h>

#include "desktop/commands/recording_commands.hpp"
#include "desktop/recording/decrypt.hpp"
#include "desktop/recording/folder.hpp"
#include "engine/recording/format.hpp"
#include "engine/recording/reader.hpp"
#include "engine/core/base64.hpp"
#include "support/devserver.hpp"
#include "support/file_bytes.hpp"
#include "support/process.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

const std::string kSession = "3f2a9c1e77aa4bb18c1e0123456789ab";
const std::string kOther = "9999999977aa4bb18c1e0123456789ab";
constexpr std::uint64_t kStart = 1767225600 + 3600 + 2 * 60 + 3;  // 2026-01-01 01:02:03 UTC

class RecordingCommands : public ::testing::Test {
protected:
    void SetUp() override {
        server = testing::start_devserver(testing::with_hooks());
        *rt.server_url.lock() = server->origin() + "/";
        *rt.sign_in_token.lock() = SecretBytes(testing::kViewerToken);
        rt.viewer_sessions.lock()->emplace(kSession, ViewerSession{});
        ViewerSession other;
        other.window = "session-" + kOther;
        rt.viewer_sessions.lock()->emplace(kOther, std::move(other));
        services = RecordingServices{&rt, runtime::https_transport(), recordings,
                                     [this]() -> Result<fs::path> { return dir.path() / "Recordings"; },
                                     [this]() -> Result<fs::path> { return dir.path() / "Velmora" / "recording-keys.json"; },
                                     [] { return kStart; }};
        fs::create_directories(dir.path() / "Recordings");
        install_recording_commands(dispatcher, services);
    }

    Reply call(std::string command, json::Value args, std::string window = "main") {
        Reply out = Reply::fail("not answered");
        auto ch = std::make_shared<AnswerChannel>([&out](Reply r) { out = std::move(r); });
        EXPECT_TRUE(dispatcher.invoke_handler(Call{std::move(command), std::move(window), std::move(args), ch}));
        return out;
    }
    Reply start(const std::string& id = kSession, std::string host = "Front Desk PC #2", std::string window = "main") {
        return call("recording_start", json::object({{"id", id}, {"host", std::move(host)}}), std::move(window));
    }
    Reply append(const test::Bytes& bytes, std::map<std::string, std::string> headers = {{"x-session", kSession}},
                 std::string window = "main") {
        Reply out = Reply::fail("not answered");
        auto ch = std::make_shared<AnswerChannel>([&out](Reply r) { out = std::move(r); });
        EXPECT_TRUE(dispatcher.invoke_handler(
            Call{"recording_append", std::move(window), RawBody{bytes, std::move(headers)}, ch}));
        return out;
    }
    Reply stop(const std::string& id = kSession, std::string window = "main") {
        return call("recording_stop", json::object({{"id", id}}), std::move(window));
    }
    void hook(json::Value body) {
        auto r = test_post("/v1/test/recording", json::to_text(body));
        ASSERT_EQ(r, 200);
    }
    int test_post(std::string path, std::string body) {
        runtime::ApiRequest request;
        request.method = "POST";
        request.url = server->origin() + path;
        request.target = path;
        request.headers = {{"content-type", "application/json"}};
        request.body = std::move(body);
        auto reply = runtime::https_transport()(request);
        return reply ? static_cast<int>(reply->status) : -1;
    }
    std::vector<fs::path> files() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir.path() / "Recordings")) out.push_back(e.path());
        return out;
    }
    static std::string error_of(const Reply& r) { return r.kind == Reply::Kind::error ? r.error : "(no error)"; }

    test::TempDir dir;
    std::unique_ptr<devserver::DevServer> server;
    runtime::Runtime rt;
    std::shared_ptr<recordings::Recordings> recordings = std::make_shared<recordings::Recordings>();
    RecordingServices services;
    Dispatcher dispatcher{[](std::function<void()> f) { f(); }};
};

TEST_F(RecordingCommands, ARecordingFromStartToStopReadsBackWithTheServersKey) {
    const Reply started = start();
    ASSERT_EQ(started.kind, Reply::Kind::json) << error_of(started);
    EXPECT_EQ(*started.value.as_string(), "20260101-010203-Front-Desk-PC--2-3f2a9c1e.kz4wrec");
    const fs::path path = dir.path() / "Recordings" / *started.value.as_string();

    const test::Bytes media = test::pattern(150000 + 120001);
    const Reply first = append(test::Bytes(media.begin(), media.begin() + 150000));
    ASSERT_EQ(first.kind, Reply::Kind::json) << error_of(first);
    EXPECT_EQ(first.value.as_u64(), 150000u);
    const Reply empty = append({});
    EXPECT_EQ(empty.value.as_u64(), 150000u);
    const Reply second = append(test::Bytes(media.begin() + 150000, media.end()), {{"x-session", kSession}},
                                "session-" + kSession + "-screen-1");
    EXPECT_EQ(second.value.as_u64(), 270001u) << error_of(second);
    EXPECT_EQ(stop().kind, Reply::Kind::json);
    EXPECT_EQ(stop().kind, Reply::Kind::json);  // a second stop has nothing to do
    EXPECT_EQ(error_of(append({1, 2, 3})), "This session is not being recorded");

    test::Bytes read;
    const recording::MediaSink sink = [&](std::span<const std::uint8_t> m) -> Status {
        read.insert(read.end(), m.begin(), m.end());
        return {};
    };
    auto summary = recording::open_recording(path, server->recording().private_key_text(), &sink);
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(read, media);
    EXPECT_EQ(summary->integrity, recording::Integrity::Closed);
    // 150000 as 60000, 60000, 30000; 120001 as 60000, 60000, 1.
    EXPECT_EQ(summary->records, 6u);
    EXPECT_EQ(summary->header.sessionId, kSession);
    EXPECT_EQ(summary->header.host, "Front Desk PC #2");
    EXPECT_EQ(summary->header.startedAt, kStart);
    EXPECT_EQ(summary->header.media, "video/webm");
    EXPECT_EQ(summary->header.technician, "Development Technician");

    // The first key seen for this server and tenant was stored, under the URL without its "/".
    auto pins = recording::read_accepted_keys(dir.path() / "Velmora" / "recording-keys.json");
    ASSERT_TRUE(pins);
    ASSERT_EQ(pins->keys.size(), 1u);
    EXPECT_EQ(pins->keys.begin()->first, server->origin() + "|" + std::string(testing::kTenantId));
}

TEST_F(RecordingCommands, ASecondStartOfTheSessionIsRefusedAndCreatesNothing) {
    ASSERT_EQ(start().kind, Reply::Kind::json);
    EXPECT_EQ(error_of(start(kSession, "Another name")), "This session is already being recorded");
    EXPECT_EQ(files().size(), 1u);
    // While the first is being prepared, too: the entry is held before the file is made.
    ASSERT_TRUE(recordings->reserve(kOther));
    EXPECT_EQ(error_of(start(kOther, "x", "session-" + kOther)), "This session is already being recorded");
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(RecordingCommands, StartRefusals) {
    EXPECT_EQ(error_of(start(kOther)), "This session is shown in another window");
    EXPECT_EQ(error_of(start("no-such-session")), "Session has ended");
    hook(json::object({{"mode", "off"}}));
    EXPECT_EQ(error_of(start()), "Recording is turned off for your organisation");
    hook(json::object({{"mode", "always"}}));
    ASSERT_EQ(start().kind, Reply::Kind::json);
    ASSERT_EQ(stop().kind, Reply::Kind::json);

    // A changed key stops recording until it is accepted.
    const auto print = [this] {
        return recording::key_fingerprint(*recording::parse_recording_key(server->recording().public_key_text()));
    };
    const std::string old_print = print();
    hook(json::object({{"rotate", true}}));
    const std::string new_print = print();
    ASSERT_NE(old_print, new_print);
    EXPECT_EQ(error_of(start()), recording::key_changed_message(old_print, new_print));

    const Reply settings = call("recording_settings", json::Object{});
    ASSERT_EQ(settings.kind, Reply::Kind::json) << error_of(settings);
    EXPECT_EQ(*settings.value.find("keyChanged")->as_bool(), true);
    EXPECT_EQ(*settings.value.find("fingerprint")->as_string(), new_print);
    EXPECT_EQ(*settings.value.find("acceptedFingerprint")->as_string(), old_print);
    EXPECT_EQ(error_of(call("recording_settings", json::object({{"accept", "AAAA"}}))),
              "The recording key changed again; check the new one");
    const Reply accepted = call("recording_settings", json::object({{"accept", new_print}}));
    EXPECT_EQ(*accepted.value.find("keyChanged")->as_bool(), false);
    EXPECT_TRUE(accepted.value.find("acceptedFingerprint")->is_null());
    // Accepted: the start goes on, and finds its name taken by the first recording of this second.
    EXPECT_TRUE(error_of(start()).starts_with("Cannot create ")) << error_of(start());
    EXPECT_EQ(start(kSession, "Other").kind, Reply::Kind::json);
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(RecordingCommands, AManagedKeyChangeIsTakenSilently) {
    ASSERT_EQ(start().kind, Reply::Kind::json);
    ASSERT_EQ(stop().kind, Reply::Kind::json);
    hook(json::object({{"rotate", true}, {"managed", true}}));
    const Reply again = start(kSession, "Second");
    EXPECT_EQ(again.kind, Reply::Kind::json) << error_of(again);
}

TEST_F(RecordingCommands, AppendRefusals) {
    ASSERT_EQ(start().kind, Reply::Kind::json);
    EXPECT_EQ(error_of(append({1}, {})), "Missing session");
    EXPECT_EQ(error_of(append({1}, {{"x-session", kSession + "\x7f"}})), "Missing session");
    EXPECT_EQ(error_of(append({1}, {{"x-session", kSession + "\xc3\xa9"}})), "Missing session");
    EXPECT_EQ(error_of(append({1}, {{"x-session", kSession}}, "session-" + kOther)),
              "This window does not show that session");
    EXPECT_EQ(error_of(stop(kSession, "session-" + kOther)), "This window does not show that session");
    EXPECT_EQ(error_of(append({1}, {{"x-session", kOther}}, "session-" + kOther)),
              "This session is not being recorded");
    const test::Bytes limit(kMaxRecordedChunk, 7);
    EXPECT_EQ(append(limit).value.as_u64(), kMaxRecordedChunk);
    test::Bytes over(kMaxRecordedChunk + 1, 7);
    EXPECT_EQ(error_of(append(over)), "Recorded chunk too large");
    EXPECT_EQ(append({}).value.as_u64(), kMaxRecordedChunk);
}

TEST_F(RecordingCommands, ServerFailuresEndTheStartWithTheirTextAndLeaveNoFile) {
    hook(json::object({{"fail", "/v1/remote/recording"}}));
    const Reply failed = start();
    ASSERT_EQ(failed.kind, Reply::Kind::error);
    EXPECT_TRUE(failed.error.starts_with("API_ERROR:500:")) << failed.error;
    EXPECT_TRUE(files().empty());
    // The session's entry was given back: once the server answers, the session records.
    hook(json::object({{"fail", ""}}));
    EXPECT_EQ(start().kind, Reply::Kind::json);
}

TEST_F(RecordingCommands, AStartThatFailsAfterCreatingItsFileRemovesIt) {
    const std::string long_id(5000, 'a');
    rt.viewer_sessions.lock()->emplace(long_id, ViewerSession{});
    EXPECT_EQ(error_of(start(long_id)), "Recording header too large");
    EXPECT_TRUE(files().empty());
    // The entry was given back.
    EXPECT_EQ(error_of(start(long_id)), "Recording header too large");
}

TEST_F(RecordingCommands, ASessionsEndReleasesItsRecordingWithoutATrailer) {
    const Reply started = start();
    ASSERT_EQ(started.kind, Reply::Kind::json);
    ASSERT_EQ(append(test::pattern(1000)).value.as_u64(), 1000u);
    EXPECT_TRUE(recordings->release_session_recording(kSession));
    EXPECT_EQ(error_of(append({1})), "This session is not being recorded");
    auto summary = recording::open_recording(dir.path() / "Recordings" / *started.value.as_string(),
                                             server->recording().private_key_text(), nullptr);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->integrity, recording::Integrity::NotClosed);
    EXPECT_EQ(summary->bytes, 1000u);
}

TEST_F(RecordingCommands, DecryptionWritesTheLowestFreeCopyAndLeavesNothingOnFailure) {
    const Reply started = start();
    ASSERT_EQ(started.kind, Reply::Kind::json);
    const std::string name = *started.value.as_string();
    const std::string stem = name.substr(0, name.size() - 8);
    const test::Bytes media = test::pattern(70000, 4);
    ASSERT_EQ(append(media).value.as_u64(), 70000u);
    ASSERT_EQ(stop().kind, Reply::Kind::json);
    const fs::path folder = dir.path() / "Recordings";
    const auto decrypt = [&](std::optional<std::string> key = std::nullopt) {
        json::Value args = json::object({{"name", name}});
        if (key) args["privateKey"] = *key;
        return call("recording_decrypt", std::move(args));
    };

    // The old key is the second the server gives once it has rotated.
    hook(json::object({{"rotate", true}}));
    const Reply first = decrypt();
    ASSERT_EQ(first.kind, Reply::Kind::json) << error_of(first);
    EXPECT_EQ(*first.value.find("output")->as_string(), (folder / (stem + ".webm")).string());
    EXPECT_EQ(*first.value.find("integrity")->as_string(), "closed");
    EXPECT_EQ(first.value.find("bytes")->as_u64(), 70000u);
    EXPECT_EQ(test::read_bytes(folder / (stem + ".webm")), media);
    EXPECT_EQ(*decrypt().value.find("output")->as_string(), (folder / (stem + ".2.webm")).string());
    fs::remove(folder / (stem + ".webm"));
    EXPECT_EQ(*decrypt().value.find("output")->as_string(), (folder / (stem + ".webm")).string());

    // A wrong typed key, or one around white space that does not open it, leaves nothing behind.
    const auto before = files().size();
    EXPECT_EQ(error_of(decrypt(server->recording().private_key_text())), "This key does not open this recording");
    EXPECT_EQ(error_of(decrypt("  not a key  ")), "The private key is not base64");
    EXPECT_EQ(files().size(), before);
    EXPECT_EQ(error_of(call("recording_decrypt", json::object({{"name", "../x.kz4wrec"}}))),
              "Choose a recording from the list");

    for (int n = 3; n <= recordings::kMaxVideoCopies; ++n)
        test::write_text_file(folder / (stem + "." + std::to_string(n) + ".webm"), "");
    const auto full = files().size();
    EXPECT_EQ(error_of(decrypt()), "Too many opened copies of this recording; remove some first");
    EXPECT_EQ(files().size(), full);
}

TEST_F(RecordingCommands, ACutRecordingGivesThePartBeforeTheCut) {
    const Reply started = start();
    ASSERT_EQ(started.kind, Reply::Kind::json);
    const test::Bytes media = test::pattern(180000, 6);
    ASSERT_EQ(append(media).value.as_u64(), 180000u);
    ASSERT_EQ(stop().kind, Reply::Kind::json);
    const fs::path path = dir.path() / "Recordings" / *started.value.as_string();
    test::Bytes file = test::read_bytes(path);
    // Drop the second media record.
    std::size_t at = 12 + (file[8] | (file[9] << 8));
    const auto record_end = [&](std::size_t from) { return from + 12 + (file[from] | (file[from + 1] << 8) | (file[from + 2] << 16)); };
    const std::size_t second = record_end(at);
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(second), file.begin() + static_cast<std::ptrdiff_t>(record_end(second)));
    test::write_bytes(path, file);
    const Reply cut = call("recording_decrypt", json::object({{"name", *started.value.as_string()}}));
    ASSERT_EQ(cut.kind, Reply::Kind::json) << error_of(cut);
    EXPECT_EQ(*cut.value.find("integrity")->as_string(), "cut");
    EXPECT_FALSE(*cut.value.find("complete")->as_bool());
    EXPECT_EQ(test::read_bytes(*cut.value.find("output")->as_string()), test::Bytes(media.begin(), media.begin() + 60000));
}

TEST(RecordingFileName, Table) {
    EXPECT_EQ(recording_file_name(kStart, "Front Desk PC #2", kSession),
              "20260101-010203-Front-Desk-PC--2-3f2a9c1e.kz4wrec");
    EXPECT_EQ(recording_file_name(0, "", "ab"), "19700101-000000--ab.kz4wrec");
    EXPECT_EQ(recording_file_name(951782400 + 86399, "Caf\xc3\xa9", "x"), "20000229-235959-Caf--x.kz4wrec");
    EXPECT_EQ(recording_file_name(kStart, std::string(50, 'a'), kSession),
              "20260101-010203-" + std::string(40, 'a') + "-3f2a9c1e.kz4wrec");
}

}  // namespace
}  // namespace velmora::desktop
