// The recording commands through the dispatcher against the development server: the key gate,
// the file a start creates, the records that appends and the stop make, the settings, and the
// check of a decrypted or played recording against its session's events on the server.

#include <gtest/gtest.h>

#include <fcntl.h>

#include "desktop/commands/recording_commands.hpp"
#include "desktop/recording/decrypt.hpp"
#include "desktop/recording/folder.hpp"
#include "desktop/recording/player.hpp"
#include "engine/recording/format.hpp"
#include "engine/recording/reader.hpp"
#include "engine/core/base64.hpp"
#include "engine/session/audit_text.hpp"
#include "support/devserver.hpp"
#include "tests/desktop/recording/colour_video.hpp"
#include "tests/desktop/recording/server_sessions.hpp"
#include "support/file_bytes.hpp"
#include "support/process.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

// The two ids differ in their first eight characters, and those eight are what a recording's file
// name takes from the id: 3f2a9c1e here.
const std::string kSession = "3f2a9c1e77aa4bb18c1e0123456789ab";
const std::string kOther = "9999999977aa4bb18c1e0123456789ab";
// The sum is midnight plus 3723 seconds, so file names made under this clock begin with
// 20260101-010203.
constexpr std::uint64_t kStart = 1767225600 + 3600 + 2 * 60 + 3;  // 2026-01-01 01:02:03 UTC
// Handed to serve_recording as the origin of the program's own pages, and expected back unchanged
// in Access-Control-Allow-Origin.
constexpr std::string_view kOrigin = "velmora://localhost";

// Gives each test its own development server, temporary folder, runtime state and dispatcher with
// the recording commands installed. The helpers below send a command as a named window would and
// return its reply, so a test reads as a sequence of page actions. State outside the commands is
// changed through hook() for the server, rt for the sessions and recordings for the table of
// running recordings.
class RecordingCommands : public ::testing::Test {
protected:
    void SetUp() override {
        server = testing::start_devserver(testing::with_hooks());
        *rt.server_url.lock() = server->origin() + "/";
        *rt.sign_in_token.lock() = SecretBytes(testing::kViewerToken);
        // This session keeps a default ViewerSession, so the main window may start it. The second
        // one names a window of its own, which is why a start of kOther from "main" is refused
        // while one from "session-" plus its id passes that check.
        rt.viewer_sessions.lock()->emplace(kSession, ViewerSession{});
        ViewerSession other;
        other.window = "session-" + kOther;
        rt.viewer_sessions.lock()->emplace(kOther, std::move(other));
        // The recordings folder and the key file are given as functions into the temporary folder,
        // so nothing touches the user's own files. The clock stands still at kStart, which makes
        // file names predictable but also makes two starts with the same host and session ask for
        // the same name.
        services = RecordingServices{&rt, runtime::https_transport(), recordings,
                                     [this]() -> Result<fs::path> { return dir.path() / "Recordings"; },
                                     [this]() -> Result<fs::path> { return dir.path() / "Velmora" / "recording-keys.json"; },
                                     [] { return kStart; }};
        // Made before any command runs because files() iterates this folder, and a
        // directory_iterator on a path that does not exist throws.
        fs::create_directories(dir.path() / "Recordings");
        // Some tests replace services.now after this point and expect the next start to use the
        // new clock, so the commands have to keep working on this member and not on values taken
        // at installation.
        install_recording_commands(dispatcher, services);
    }

    // The reply is written into a local captured by reference, so it must arrive before
    // invoke_handler returns. That holds because the dispatcher below runs its work at once. If no
    // answer comes, the preset failure "not answered" is returned and shows up in the test's
    // message.
    Reply call(std::string command, json::Value args, std::string window = "main") {
        Reply out = Reply::fail("not answered");
        auto ch = std::make_shared<AnswerChannel>([&out](Reply r) { out = std::move(r); });
        EXPECT_TRUE(dispatcher.invoke_handler(Call{std::move(command), std::move(window), std::move(args), ch}));
        return out;
    }
    // The default host has spaces and a "#", characters that do not survive into the file name, so
    // an ordinary start also covers their replacement.
    Reply start(const std::string& id = kSession, std::string host = "Front Desk PC #2", std::string window = "main") {
        return call("recording_start", json::object({{"id", id}, {"host", std::move(host)}}), std::move(window));
    }
    // An append carries raw bytes, not JSON arguments, so the session travels in the x-session
    // header. Tests replace the header map to leave the session out or to spoil it. A successful
    // reply is the total number of media bytes recorded so far, not the size of this piece.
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
    // Changes how the server behaves from now on, for example its recording mode, its key or a
    // path that fails. ASSERT_EQ leaves only this helper, so after a failed hook the calling test
    // still runs on, already marked as failed.
    void hook(json::Value body) {
        auto r = test_post("/v1/test/recording", json::to_text(body));
        ASSERT_EQ(r, 200);
    }
    // Goes through the same transport as the commands. A request that gets no reply gives -1,
    // which no HTTP status equals, so the comparison with 200 fails in that case too.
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
    void host_event(const std::string& session, std::string kind, std::string detail) {
        test::post_host_event(*server, session, std::move(kind), std::move(detail));
    }
    // Unlike kSession, this session exists on the server, so its events can be posted and read
    // back. Callers assert that the id is not empty before they use it.
    std::string server_session() { return test::open_server_session(*server, rt, services.api); }
    // The order of a directory_iterator is unspecified, so tests use only the number of entries.
    // Links and opened video copies count as well as recordings.
    std::vector<fs::path> files() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir.path() / "Recordings")) out.push_back(e.path());
        return out;
    }
    // A reply that is not an error gives a fixed text, so a refusal that did not happen fails the
    // comparison with a readable message.
    static std::string error_of(const Reply& r) { return r.kind == Reply::Kind::error ? r.error : "(no error)"; }

    // Members are destroyed from the last to the first: the dispatcher goes before the services
    // its commands use, the services before the runtime they point to, and the temporary folder
    // goes last, after everything that may hold a file in it.
    test::TempDir dir;
    std::unique_ptr<devserver::DevServer> server;
    runtime::Runtime rt;
    // Shared with the services, so a test can reserve or release a session's entry directly and
    // see how the commands react to it.
    std::shared_ptr<recordings::Recordings> recordings = std::make_shared<recordings::Recordings>();
    RecordingServices services;
    // Runs each posted function at once on the calling thread. With a real queue the helpers above
    // would return before the answer was written.
    Dispatcher dispatcher{[](std::function<void()> f) { f(); }};
};

TEST_F(RecordingCommands, ARecordingFromStartToStopReadsBackWithTheServersKey) {
    const Reply started = start();
    ASSERT_EQ(started.kind, Reply::Kind::json) << error_of(started);
    // The space and the "#" each become "-", so "PC #2" gives "PC--2". The last part is the first
    // eight characters of the session id.
    EXPECT_EQ(*started.value.as_string(), "20260101-010203-Front-Desk-PC--2-3f2a9c1e.kz4wrec");
    const fs::path path = dir.path() / "Recordings" / *started.value.as_string();

    // The two appends are cut into records separately. Joined, 270001 bytes would fit in five
    // records of 60000; the six counted below show that the short end of one append is not filled
    // up from the next.
    const test::Bytes media = test::pattern(150000 + 120001);
    const Reply first = append(test::Bytes(media.begin(), media.begin() + 150000));
    ASSERT_EQ(first.kind, Reply::Kind::json) << error_of(first);
    EXPECT_EQ(first.value.as_u64(), 150000u);
    // An empty append adds nothing and answers with the running total, which other tests use to
    // ask how much has been recorded.
    const Reply empty = append({});
    EXPECT_EQ(empty.value.as_u64(), 150000u);
    // A window whose name continues after the session id, such as a second screen's, still belongs
    // to the session and adds to the same recording.
    const Reply second = append(test::Bytes(media.begin() + 150000, media.end()), {{"x-session", kSession}},
                                "session-" + kSession + "-screen-1");
    EXPECT_EQ(second.value.as_u64(), 270001u) << error_of(second);
    EXPECT_EQ(stop().kind, Reply::Kind::json);
    EXPECT_EQ(stop().kind, Reply::Kind::json);  // a second stop has nothing to do
    // The stop took the session's entry away, so the append is refused instead of writing after
    // the trailer.
    EXPECT_EQ(error_of(append({1, 2, 3})), "This session is not being recorded");

    test::Bytes read;
    // The reader hands over the decrypted media in pieces, and they are joined here for comparison
    // with what was appended.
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
    // The start was given only an id and a host, so this name did not come from the caller.
    EXPECT_EQ(summary->header.technician, "Development Technician");

    // The first key seen for this server and tenant was stored, under the URL without its "/".
    auto pins = recording::read_accepted_keys(dir.path() / "Velmora" / "recording-keys.json");
    ASSERT_TRUE(pins);
    ASSERT_EQ(pins->keys.size(), 1u);
    // An entry's key is the server's origin, a "|" and the tenant id, so the same tenant on
    // another server would have an entry of its own.
    EXPECT_EQ(pins->keys.begin()->first, server->origin() + "|" + std::string(testing::kTenantId));
}

TEST_F(RecordingCommands, ASecondStartOfTheSessionIsRefusedAndCreatesNothing) {
    ASSERT_EQ(start().kind, Reply::Kind::json);
    // The other host name would give another file name, so the refusal comes from the session's
    // entry and not from a name already in use.
    EXPECT_EQ(error_of(start(kSession, "Another name")), "This session is already being recorded");
    EXPECT_EQ(files().size(), 1u);
    // While the first is being prepared, too: the entry is held before the file is made.
    ASSERT_TRUE(recordings->reserve(kOther));
    // The start comes from the session's own window. From "main" it would be refused for the
    // window before the reservation was looked at.
    EXPECT_EQ(error_of(start(kOther, "x", "session-" + kOther)), "This session is already being recorded");
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(RecordingCommands, StartRefusals) {
    // The three refusals that follow have different causes: the session is shown in a window of
    // its own, the session is unknown, and the organisation's mode is "off".
    EXPECT_EQ(error_of(start(kOther)), "This session is shown in another window");
    EXPECT_EQ(error_of(start("no-such-session")), "Session has ended");
    hook(json::object({{"mode", "off"}}));
    EXPECT_EQ(error_of(start()), "Recording is turned off for your organisation");
    hook(json::object({{"mode", "always"}}));
    // This recording matters later: its start stores the key that the rotation is compared with,
    // and its file takes the name that the start after the acceptance runs into.
    ASSERT_EQ(start().kind, Reply::Kind::json);
    ASSERT_EQ(stop().kind, Reply::Kind::json);

    // A changed key stops recording until it is accepted.
    const auto print = [this] {
        // Reads the server's key anew on each call, so calling it before and after the rotation
        // gives the two fingerprints that the refusal has to name.
        return recording::key_fingerprint(*recording::parse_recording_key(server->recording().public_key_text()));
    };
    const std::string old_print = print();
    hook(json::object({{"rotate", true}}));
    const std::string new_print = print();
    ASSERT_NE(old_print, new_print);
    EXPECT_EQ(error_of(start()), recording::key_changed_message(old_print, new_print));

    // Without "accept" the command only reports. It shows both fingerprints, so the page can
    // present the old and the new key before anyone accepts.
    const Reply settings = call("recording_settings", json::Object{});
    ASSERT_EQ(settings.kind, Reply::Kind::json) << error_of(settings);
    EXPECT_EQ(*settings.value.find("keyChanged")->as_bool(), true);
    EXPECT_EQ(*settings.value.find("fingerprint")->as_string(), new_print);
    EXPECT_EQ(*settings.value.find("acceptedFingerprint")->as_string(), old_print);
    // The folder this PC keeps them in, for the page to name it.
    EXPECT_EQ(*settings.value.find("folder")->as_string(), (dir.path() / "Recordings").string());
    // An acceptance must name the fingerprint the server has now. One that names another is
    // refused, so a key that changed while the page was open is not accepted unseen.
    EXPECT_EQ(error_of(call("recording_settings", json::object({{"accept", "AAAA"}}))),
              "The recording key changed again; check the new one");
    const Reply accepted = call("recording_settings", json::object({{"accept", new_print}}));
    EXPECT_EQ(*accepted.value.find("keyChanged")->as_bool(), false);
    // Once the stored and the current key agree, there is no separate accepted fingerprint to
    // show, and the field is null, not absent.
    EXPECT_TRUE(accepted.value.find("acceptedFingerprint")->is_null());
    // Accepted: the start goes on, and finds its name taken by the first recording of this second.
    EXPECT_TRUE(error_of(start()).starts_with("Cannot create ")) << error_of(start());
    // Another host gives another name within the same second, so this start succeeds where the one
    // before it could not create its file.
    EXPECT_EQ(start(kSession, "Other").kind, Reply::Kind::json);
    // The recording from before the rotation and this one. The start that found its name taken
    // neither added a file nor removed the one already there.
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(RecordingCommands, AManagedKeyChangeIsTakenSilently) {
    ASSERT_EQ(start().kind, Reply::Kind::json);
    ASSERT_EQ(stop().kind, Reply::Kind::json);
    hook(json::object({{"rotate", true}, {"managed", true}}));
    // No recording_settings call comes in between: for a managed key the start itself takes the
    // new one. The other host name avoids the first recording's file.
    const Reply again = start(kSession, "Second");
    EXPECT_EQ(again.kind, Reply::Kind::json) << error_of(again);
}

TEST_F(RecordingCommands, AppendRefusals) {
    ASSERT_EQ(start().kind, Reply::Kind::json);
    EXPECT_EQ(error_of(append({1}, {})), "Missing session");
    // A header value with a control character or a byte outside ASCII counts as no session at all,
    // so the answer is not that the session is unknown or not recorded.
    EXPECT_EQ(error_of(append({1}, {{"x-session", kSession + "\x7f"}})), "Missing session");
    EXPECT_EQ(error_of(append({1}, {{"x-session", kSession + "\xc3\xa9"}})), "Missing session");
    EXPECT_EQ(error_of(append({1}, {{"x-session", kSession}}, "session-" + kOther)),
              "This window does not show that session");
    EXPECT_EQ(error_of(stop(kSession, "session-" + kOther)), "This window does not show that session");
    // Sent from kOther's own window so that the window check passes and the next check, whether
    // the session is being recorded, gives the answer.
    EXPECT_EQ(error_of(append({1}, {{"x-session", kOther}}, "session-" + kOther)),
              "This session is not being recorded");
    // The limit itself is accepted and one byte more is refused. Round brackets matter here: they
    // give a size and a fill value, where braces would make a list of two bytes.
    const test::Bytes limit(kMaxRecordedChunk, 7);
    EXPECT_EQ(append(limit).value.as_u64(), kMaxRecordedChunk);
    test::Bytes over(kMaxRecordedChunk + 1, 7);
    EXPECT_EQ(error_of(append(over)), "Recorded chunk too large");
    // The refused chunk left no part of itself behind: the total is still exactly one full chunk.
    EXPECT_EQ(append({}).value.as_u64(), kMaxRecordedChunk);
}

// A JSON body meets the same checks first, in order, and then "Expected recorded bytes"; a JSON
// call without request headers names no session.
TEST_F(RecordingCommands, AJsonBodyIsRefusedAfterTheSessionChecks) {
    ASSERT_EQ(start().kind, Reply::Kind::json);
    // Builds the call by hand because the body must arrive as raw text with its third field set to
    // true, which marks it as JSON; append() leaves that field at its default.
    const auto json_append = [&](std::map<std::string, std::string> headers, std::string window) {
        Reply out = Reply::fail("not answered");
        auto ch = std::make_shared<AnswerChannel>([&out](Reply r) { out = std::move(r); });
        const std::string text = R"({"body":[1,2,3]})";
        EXPECT_TRUE(dispatcher.invoke_handler(Call{"recording_append", std::move(window),
                                                   RawBody{test::Bytes(text.begin(), text.end()), std::move(headers), true},
                                                   ch}));
        return error_of(out);
    };
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        std::string window;
        std::string error;
    };
    // The last row shows the order of the checks: kOther is not being recorded, yet the answer is
    // about the body, so the kind of body is checked before the recording is looked up.
    const Case cases[] = {
        {"no session", {}, "main", "Missing session"},
        {"another session's window", {{"x-session", kSession}}, "session-" + kOther,
         "This window does not show that session"},
        {"the session's own window", {{"x-session", kSession}}, "session-" + kSession, "Expected recorded bytes"},
        {"a session not recorded", {{"x-session", kOther}}, "main", "Expected recorded bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_append(c.headers, c.window), c.error) << c.name;
    EXPECT_EQ(error_of(call("recording_append", json::object({{"body", "AQID"}}))), "Missing session");
    // Nothing of them was recorded.
    EXPECT_EQ(append({}).value.as_u64(), 0u);
}

TEST_F(RecordingCommands, ServerFailuresEndTheStartWithTheirTextAndLeaveNoFile) {
    // The hook names the path that is to fail; an empty name, used further down, makes the server
    // answer normally again.
    hook(json::object({{"fail", "/v1/remote/recording"}}));
    const Reply failed = start();
    ASSERT_EQ(failed.kind, Reply::Kind::error);
    // Only the beginning is compared, since the rest of the text comes from the server's answer.
    EXPECT_TRUE(failed.error.starts_with("API_ERROR:500:")) << failed.error;
    EXPECT_TRUE(files().empty());
    // The session's entry was given back: once the server answers, the session records.
    hook(json::object({{"fail", ""}}));
    EXPECT_EQ(start().kind, Reply::Kind::json);
}

TEST_F(RecordingCommands, AStartThatFailsAfterCreatingItsFileRemovesIt) {
    const std::string long_id(5000, 'a');
    // The session must be known, or the start would end with "Session has ended" before any file
    // was made. The long id does not harm the file name, which takes only eight characters of it,
    // so the failure comes from the header.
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
    // Ends the recording the way a closed session does, without the stop command, and reports that
    // there was one to release.
    EXPECT_TRUE(recordings->release_session_recording(kSession));
    EXPECT_EQ(error_of(append({1})), "This session is not being recorded");
    // No sink is given, since only the summary is wanted here.
    auto summary = recording::open_recording(dir.path() / "Recordings" / *started.value.as_string(),
                                             server->recording().private_key_text(), nullptr);
    ASSERT_TRUE(summary);
    // The state differs from that of a stopped recording, but the 1000 bytes already appended are
    // still counted.
    EXPECT_EQ(summary->integrity, recording::Integrity::NotClosed);
    EXPECT_EQ(summary->bytes, 1000u);
}

TEST_F(RecordingCommands, DecryptionWritesTheLowestFreeCopyAndLeavesNothingOnFailure) {
    const Reply started = start();
    ASSERT_EQ(started.kind, Reply::Kind::json);
    const std::string name = *started.value.as_string();
    // The 8 is the length of ".kz4wrec" with its dot; what remains is the stem that the opened
    // copies share.
    const std::string stem = name.substr(0, name.size() - 8);
    const test::Bytes media = test::pattern(70000, 4);
    ASSERT_EQ(append(media).value.as_u64(), 70000u);
    ASSERT_EQ(stop().kind, Reply::Kind::json);
    const fs::path folder = dir.path() / "Recordings";
    // Without a typed key the argument is left out, and the command tries the keys the server
    // gives.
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
    // The server made no such session: its events cannot be read, which the check says.
    EXPECT_EQ(json::to_text(*first.value.find("check")),
              R"({"error":"API_ERROR:404:No such session","status":"unavailable"})");
    // The first copy has no number and the second is ".2". After the first is deleted, its name is
    // the lowest free one and is used again, even though ".2" still exists.
    EXPECT_EQ(*decrypt().value.find("output")->as_string(), (folder / (stem + ".2.webm")).string());
    fs::remove(folder / (stem + ".webm"));
    EXPECT_EQ(*decrypt().value.find("output")->as_string(), (folder / (stem + ".webm")).string());

    // A wrong typed key, or one around white space that does not open it, leaves nothing behind.
    const auto before = files().size();
    // After the rotation the server's current key is a valid one, but this recording was made for
    // the key before it.
    EXPECT_EQ(error_of(decrypt(server->recording().private_key_text())), "This key does not open this recording");
    EXPECT_EQ(error_of(decrypt("  not a key  ")), "The private key is not base64");
    EXPECT_EQ(files().size(), before);
    EXPECT_EQ(error_of(call("recording_decrypt", json::object({{"name", "../x.kz4wrec"}}))),
              "Choose a recording from the list");

    // The plain name and ".2" exist already, so empty files from 3 up to the limit take every
    // remaining name. The next decryption must then refuse without adding a file or replacing one.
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
    // A record starts with its length in three bytes, lowest first, and takes 12 bytes beyond that
    // length. Length bytes 10 02 00 in hex mean 528, so such a record ends 540 bytes after its
    // start.
    const auto record_end = [&](std::size_t from) { return from + 12 + (file[from] | (file[from + 1] << 8) | (file[from + 2] << 16)); };
    const std::size_t second = record_end(at);
    // The whole record goes, so the following ones still start where the reader looks for them and
    // the gap shows only as a break in the sequence.
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(second), file.begin() + static_cast<std::ptrdiff_t>(record_end(second)));
    test::write_bytes(path, file);
    const Reply cut = call("recording_decrypt", json::object({{"name", *started.value.as_string()}}));
    ASSERT_EQ(cut.kind, Reply::Kind::json) << error_of(cut);
    EXPECT_EQ(*cut.value.find("integrity")->as_string(), "cut");
    EXPECT_FALSE(*cut.value.find("complete")->as_bool());
    // Of the three records of 60000 bytes only the first comes back. The third is still in the
    // file, but nothing after the gap is given out.
    EXPECT_EQ(test::read_bytes(*cut.value.find("output")->as_string()), test::Bytes(media.begin(), media.begin() + 60000));
}

TEST_F(RecordingCommands, PlayingOpensADecryptedCopyForTheSchemeAndEndingClosesIt) {
    const Reply started = start();
    ASSERT_EQ(started.kind, Reply::Kind::json);
    const std::string name = *started.value.as_string();
    const std::string stem = name.substr(0, name.size() - 8);
    const test::Bytes media = test::pattern(70000, 5);
    ASSERT_EQ(append(media).value.as_u64(), 70000u);
    ASSERT_EQ(stop().kind, Reply::Kind::json);
    // A null copy leaves the choice of the opened copy to the command, and a null key means that
    // none was typed.
    const auto play = [&](json::Value copy, std::string window = "main", json::Value key = nullptr) {
        return call("recording_play", json::object({{"name", name}, {"copy", std::move(copy)}, {"privateKey", std::move(key)}}),
                    std::move(window));
    };
    const auto served = [&](const std::string& url, std::string window = "main") {
        platform::webview::SchemeRequest request;
        request.window = std::move(window);
        request.method = "GET";
        request.uri = url;
        request.path = url.substr(url.find("/", std::string("recording://").size()));
        return recordings::serve_recording(*services.player, request, kOrigin);
    };

    // Playing never decrypts: without an opened copy there is nothing to play.
    EXPECT_EQ(error_of(play(nullptr)), "Open this recording as video first");
    EXPECT_TRUE(fs::exists(dir.path() / "Recordings" / name));
    // The refused play created nothing: the recording is still the only file in the folder.
    EXPECT_EQ(files().size(), 1u);
    const Reply opened = call("recording_decrypt", json::object({{"name", name}}));
    ASSERT_EQ(opened.kind, Reply::Kind::json) << error_of(opened);
    const std::string output = *opened.value.find("output")->as_string();
    ASSERT_EQ(fs::path(output).filename(), stem + ".webm");

    const Reply first = play(nullptr);
    ASSERT_EQ(first.kind, Reply::Kind::json) << error_of(first);
    const std::string url = *first.value.find("url")->as_string();
    EXPECT_TRUE(url.starts_with("recording://localhost/")) << url;
    EXPECT_EQ(*first.value.find("output")->as_string(), output);
    EXPECT_EQ(*first.value.find("sessionId")->as_string(), kSession);
    EXPECT_EQ(first.value.find("startedAt")->as_u64(), kStart);
    EXPECT_NE(first.value.find("check"), nullptr);
    const platform::webview::SchemeResponse whole = served(url);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.content_type, "video/webm");
    EXPECT_EQ(whole.body, media);
    // The address alone is not enough: the window that asks must be the main one, even for the
    // session that was recorded.
    EXPECT_EQ(served(url, "session-" + kSession).status, 404);
    EXPECT_EQ(files().size(), 2u) << "playing made no copy of its own";

    // The copy plays again under a new address; the old one serves nothing.
    const Reply again = play(fs::path(output).filename().string());
    ASSERT_EQ(again.kind, Reply::Kind::json) << error_of(again);
    const std::string second = *again.value.find("url")->as_string();
    // Each opening gets a new address, so a page that still holds an earlier one cannot read from
    // the later playback.
    EXPECT_NE(second, url);
    EXPECT_EQ(*again.value.find("output")->as_string(), output);
    EXPECT_EQ(*again.value.find("sessionId")->as_string(), kSession);
    EXPECT_EQ(served(url).status, 404);
    EXPECT_EQ(served(second).body, media);

    // A link in the folder that leads out of it is no copy of the recording.
    const fs::path outside = dir.path() / "outside.webm";
    // The target exists and can be read, so the link is refused for where it leads and not because
    // it leads nowhere.
    test::write_bytes(outside, test::pattern(10, 1));
    fs::create_symlink(outside, dir.path() / "Recordings" / (stem + ".3.webm"));

    // The two messages separate two cases. A name that fits this recording but has no usable file
    // behind it asks to open the recording first; a name that cannot be one of its copies is
    // rejected as a choice.
    for (const auto& [copy, window, key, error] : std::vector<std::tuple<json::Value, std::string, json::Value, std::string>>{
             {nullptr, "session-" + kSession, nullptr, "Recordings play only in the main window"},
             {json::Value(stem + ".7.webm"), "main", nullptr, "Open this recording as video first"},
             {json::Value(stem + ".3.webm"), "main", nullptr, "Open this recording as video first"},
             {json::Value(stem + ".1000.webm"), "main", nullptr, "Choose a recording from the list"},
             {json::Value("other.webm"), "main", nullptr, "Choose a recording from the list"},
             // Another organisation's key, typed: refused, though the copy is there.
             {nullptr, "main", json::Value(base64::encode(test::pattern(32, 9))), "This key does not open this recording"},
             {json::Value(stem + ".webm"), "main", json::Value("not a key"), "This key does not open this recording"},
         })
        EXPECT_EQ(error_of(play(copy, window, key)), error) << json::to_text(copy) << " in " << window;
    EXPECT_EQ(error_of(call("recording_play", json::object({{"name", "../x.kz4wrec"}}))), "Choose a recording from the list");
    EXPECT_EQ(error_of(call("recording_play", json::object({{"name", "gone.kz4wrec"}}))), "Choose a recording from the list");
    EXPECT_EQ(served(second).body, media) << "a refused play leaves the playback as it was";

    // Without the server's keys the copy plays, without its details.
    hook(json::object({{"fail", "/v1/remote/recording/keys"}}));
    const Reply bare = play(nullptr);
    ASSERT_EQ(bare.kind, Reply::Kind::json) << error_of(bare);
    // The details come from the recording's header, which needs a key to read. The copy is already
    // decrypted, so it plays, and the fields are left out instead of being filled with empty
    // values.
    EXPECT_EQ(bare.value.find("sessionId"), nullptr);
    EXPECT_EQ(bare.value.find("check"), nullptr);
    const std::string third = *bare.value.find("url")->as_string();
    EXPECT_EQ(served(third).body, media);

    // Only the main window ends playback.
    EXPECT_EQ(call("recording_play_end", json::object({}), "session-" + kSession).kind, Reply::Kind::json);
    // The session window's request was answered like a success but ended nothing.
    EXPECT_EQ(served(third).status, 200);
    EXPECT_EQ(call("recording_play_end", json::object({{"url", third}})).kind, Reply::Kind::json);
    EXPECT_EQ(served(third).status, 404);
}

TEST_F(RecordingCommands, DecryptionAndPlaybackCheckTheRecordingAgainstTheSessionsEventsOnTheServer) {
    const std::string id = server_session();
    ASSERT_FALSE(id.empty());
    // The trailer takes the system clock's time, so the start does too.
    const std::uint64_t started = recording::now_seconds();
    // Captured by value, since the function outlives this statement. With kStart as the start and
    // the real time in the trailer, the recording's length would have nothing to do with the few
    // seconds it took.
    services.now = [started] { return started; };
    const Reply begun = start(id);
    ASSERT_EQ(begun.kind, Reply::Kind::json) << error_of(begun);
    const std::string name = *begun.value.as_string();
    ASSERT_EQ(append(test::pattern(5000, 2), {{"x-session", id}}).value.as_u64(), 5000u);
    ASSERT_EQ(stop(id).kind, Reply::Kind::json);
    const auto check_of = [](const Reply& r) {
        const json::Value* check = r.kind == Reply::Kind::json ? r.value.find("check") : nullptr;
        return check != nullptr ? json::to_text(*check) : "(no check) " + error_of(r);
    };
    const auto decrypt = [&] { return call("recording_decrypt", json::object({{"name", name}})); };

    // The server knows the session but no recorded stretch of it.
    const Reply unknown = decrypt();
    ASSERT_EQ(unknown.kind, Reply::Kind::json) << error_of(unknown);
    EXPECT_EQ(check_of(unknown), R"({"status":"noRecord"})");
    const std::uint64_t ended = *unknown.value.find("endedAt")->as_u64();
    // Asserted because the expected minutes below are worked out from this difference.
    ASSERT_LE(ended - started, 5u);

    // The Host's own words: on at the recording's start, off ten minutes later on the PC's clock,
    // so the recording of a few seconds is ten minutes shorter.
    host_event(id, "session.recording_on", session::recording_notice(true, true, started, std::nullopt));
    // The 321 frames come back in the check's "frames".
    const session::RecordingProgress progress{std::nullopt, 321, 5000};
    host_event(id, "session.recording_off", session::recording_notice(false, false, started + 600, progress));
    // The minutes are rounded up. For a recording of 3 seconds, 600 - 3 + 59 is 656, and 656 / 60
    // gives 10; any length from 0 to 5 seconds gives the same.
    const json::Value expected = json::object({{"status", "shorter"},
                                               {"from", started},
                                               {"to", started + 600},
                                               {"frames", 321},
                                               {"minutes", (600 - (ended - started) + 59) / 60}});
    // The same file now gives another result, since the events are read at each decryption and not
    // kept from the first one.
    const Reply decrypted = decrypt();
    EXPECT_EQ(check_of(decrypted), json::to_text(expected));

    // This is the second opened copy, as the first still has the plain name, so it is played by
    // its own file name.
    const std::string copy = fs::path(*decrypted.value.find("output")->as_string()).filename().string();
    const Reply played = call("recording_play", json::object({{"name", name}, {"copy", copy}}));
    EXPECT_EQ(check_of(played), json::to_text(expected));
}

// A real WebM of each codec the front-end records, appended in the pieces a recorder hands over,
// comes back from decryption byte for byte, decodes to its source frames, and matches the
// stretch its Host reported.
TEST_F(RecordingCommands, ARealVideoRecordedInPiecesDecryptsToItsFramesAndMatchesTheSession) {
    for (const std::string codec : {"libvpx", "libvpx-vp9"}) {
        SCOPED_TRACE(codec);
        const fs::path source = dir.path() / ("source-" + codec + ".webm");
        test::ColourVideo video;
        video.codec = codec;
        // The result is an error text, empty on success, so a failure to make the video is printed
        // by the assertion itself.
        ASSERT_EQ(test::make_colour_webm(source, video), "");
        const test::Bytes media = test::read_bytes(source);
        ASSERT_GT(media.size(), 1000u);

        const std::string id = server_session();
        ASSERT_FALSE(id.empty());
        const std::uint64_t started = recording::now_seconds();
        services.now = [started] { return started; };
        host_event(id, "session.recording_on", session::recording_notice(true, true, started, std::nullopt));
        const Reply begun = start(id, "Front Desk PC #2");
        ASSERT_EQ(begun.kind, Reply::Kind::json) << error_of(begun);
        const std::string name = *begun.value.as_string();

        // Uneven pieces: a lone byte, one under and one over a record's size, then the rest.
        std::size_t at = 0;
        std::uint64_t total = 0;
        // The last entry is the whole size on purpose: it is cut down to whatever remains. A video
        // shorter than the earlier pieces ends the loop early through the check for zero.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{4095}, recording::kMaxChunk - 1,
                                        recording::kMaxChunk + 1, media.size()}) {
            const std::size_t n = std::min(piece, media.size() - at);
            if (n == 0) break;
            const Reply appended = append(test::Bytes(media.begin() + static_cast<std::ptrdiff_t>(at),
                                                      media.begin() + static_cast<std::ptrdiff_t>(at + n)),
                                          {{"x-session", id}});
            ASSERT_EQ(appended.kind, Reply::Kind::json) << error_of(appended);
            at += n;
            // Kept for the Host's report after the stop, so that the reported bytes are the ones
            // really recorded.
            total = *appended.value.as_u64();
            EXPECT_EQ(total, at);
        }
        // Guards against a list of pieces that no longer covers the video, which would otherwise
        // look like a fault in decryption.
        ASSERT_EQ(at, media.size());
        ASSERT_EQ(stop(id).kind, Reply::Kind::json);
        const session::RecordingProgress progress{std::nullopt, static_cast<std::uint64_t>(video.frames), total};
        host_event(id, "session.recording_off", session::recording_notice(false, false, recording::now_seconds(), progress));

        const Reply decrypted = call("recording_decrypt", json::object({{"name", name}}));
        ASSERT_EQ(decrypted.kind, Reply::Kind::json) << error_of(decrypted);
        EXPECT_EQ(*decrypted.value.find("integrity")->as_string(), "closed");
        EXPECT_EQ(*decrypted.value.find("sessionId")->as_string(), id);
        EXPECT_EQ(*decrypted.value.find("check")->find("status")->as_string(), "match")
            << json::to_text(*decrypted.value.find("check"));
        const fs::path output = *decrypted.value.find("output")->as_string();
        EXPECT_EQ(test::read_bytes(output), media);
        const std::vector<test::Rgb> frames = test::decode_frame_colours(output);
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(video.frames));
        for (int n = 0; n < video.frames; ++n) {
            const test::Rgb c = frames[static_cast<std::size_t>(n)];
            // Each source frame has a colour that gives its number back, so a lost, repeated or
            // misplaced frame is noticed and not only a wrong count.
            EXPECT_EQ(test::frame_of_colour(c), n) << "frame " << n << " reads " << c.r << "," << c.g << "," << c.b;
        }
    }
}

TEST(RecordingScheme, TheRangeTable) {
    using Kind = recordings::RangeAsked::Kind;
    struct Row {
        std::optional<std::string_view> header;
        std::uint64_t total;
        recordings::RangeAsked asked;
    };
    // An ignored header means the file is served as if no range had been asked for, while an
    // unsatisfiable one is answered with 416.
    const recordings::RangeAsked ignored{};
    const recordings::RangeAsked unsatisfiable{Kind::unsatisfiable};
    const auto piece = [](std::uint64_t start, std::uint64_t last) { return recordings::RangeAsked{Kind::piece, start, last}; };
    // Both ends of a piece are included. Of 1000 bytes, "-10" means 990 to 999, and a longer
    // suffix or a too large end is cut to the file. 18446744073709551616 is one more than 64 bits
    // hold; it makes the header ignored and does not wrap round to 0.
    for (const Row& row : std::vector<Row>{
             {std::nullopt, 1000, ignored},
             {"bytes=0-99", 1000, piece(0, 99)},
             {"  bytes= 900 - \t", 1000, piece(900, 999)},
             {"bytes=990-5000", 1000, piece(990, 999)},
             {"bytes=-10", 1000, piece(990, 999)},
             {"bytes=-5000", 1000, piece(0, 999)},
             {"bytes=+5-+6", 1000, piece(5, 6)},
             {"bytes=0-1,5-6", 1000, piece(0, 1)},  // only the first range counts
             {"bytes=1000-", 1000, unsatisfiable},
             {"bytes=-0", 1000, unsatisfiable},
             {"bytes=-x", 1000, unsatisfiable},
             {"bytes=0-", 0, unsatisfiable},
             {"bytes=5-2", 1000, ignored},
             {"bytes=-", 1000, ignored},
             {"bytes=5", 1000, ignored},
             {"bytes=a-", 1000, ignored},
             {"bytes=1--2", 1000, ignored},
             {"bytes=+-2", 1000, ignored},
             {"bytes=18446744073709551616-", 1000, ignored},
             {"Bytes=0-1", 1000, ignored},
             {"items=0-1", 1000, ignored},
             {"bytes", 1000, ignored},
         }) {
        SCOPED_TRACE(row.header ? std::string(*row.header) : std::string("(none)"));
        EXPECT_EQ(recordings::read_range(row.header, row.total), row.asked);
    }
}

TEST(RecordingScheme, ServesTheCurrentOpeningByRange) {
    test::TempDir dir;
    const fs::path video = dir.path() / "a.webm";
    const test::Bytes bytes = test::pattern(1000, 3);
    test::write_bytes(video, bytes);
    recordings::Player player;
    const std::string url = player.open(video);
    const auto part = [&](std::size_t from, std::size_t count) {
        return test::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                           bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
    };
    // An absent header reads as an empty string, which lets the table write "" where no header is
    // expected.
    const auto header = [](const platform::webview::SchemeResponse& r, std::string_view name) {
        for (const auto& [k, v] : r.headers)
            if (k == name) return v;
        return std::string();
    };
    struct Row {
        std::string range, method;
        int status;
        std::string content_range;
        test::Bytes body;
    };
    // HEAD answers with the same body as GET here, and POST is served like GET; only the range
    // decides the status.
    for (const Row& row : std::vector<Row>{
             {"", "GET", 200, "", bytes},
             {"bytes=0-99", "GET", 206, "bytes 0-99/1000", part(0, 100)},
             {"bytes=-10", "HEAD", 206, "bytes 990-999/1000", part(990, 10)},
             {"bytes=1000-", "GET", 416, "bytes */1000", {}},
             {"bytes=5-2", "POST", 200, "", bytes},
             {"bytes=0-1\x01", "GET", 200, "", bytes},  // not a readable header: none
         }) {
        SCOPED_TRACE(row.range);
        platform::webview::SchemeRequest request;
        request.window = "main";
        request.method = row.method;
        request.path = url.substr(std::string("recording://localhost").size());
        // An empty range in the table means that no header is sent, not a header with an empty
        // value.
        if (!row.range.empty()) request.headers["range"] = row.range;
        const platform::webview::SchemeResponse r = recordings::serve_recording(player, request, kOrigin);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
        EXPECT_EQ(header(r, "Content-Range"), row.content_range);
        EXPECT_EQ(header(r, "Cache-Control"), "no-store");
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
        // Only the program's own pages read the answers, the place of their bytes included.
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), kOrigin);
        EXPECT_EQ(header(r, "Access-Control-Expose-Headers"), "Content-Range");
        EXPECT_EQ(header(r, "Content-Length"), row.status == 416 ? "" : std::to_string(row.body.size()));
    }
    platform::webview::SchemeRequest other;
    other.window = "main";
    other.method = "GET";
    // A path that is not the current opening's. Its 404 carries no headers at all, so a page of
    // another origin is told nothing by it.
    other.path = "/0";
    const platform::webview::SchemeResponse none = recordings::serve_recording(player, other, kOrigin);
    EXPECT_EQ(none.status, 404);
    EXPECT_TRUE(none.headers.empty());
    player.end();
    // The address that worked a moment ago; after end() it gives the same 404 as a path that never
    // existed.
    other.path = url.substr(std::string("recording://localhost").size());
    EXPECT_EQ(recordings::serve_recording(player, other, kOrigin).status, 404);

    // An empty recording: whole, it is empty; no range of it can be served.
    const fs::path empty = dir.path() / "empty.webm";
    test::write_bytes(empty, {});
    // Opening again after end() makes the player serve once more, under the new path.
    other.path = player.open(empty).substr(std::string("recording://localhost").size());
    const platform::webview::SchemeResponse whole = recordings::serve_recording(player, other, kOrigin);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body.empty());
    // Even a request for the last ten bytes has nothing to return from an empty file, so both
    // forms give 416.
    for (const char* range : {"bytes=-10", "bytes=0-"}) {
        other.headers["range"] = range;
        EXPECT_EQ(recordings::serve_recording(player, other, kOrigin).status, 416) << range;
    }

    // A file longer than one answer's limit comes in pieces of at most 2 MiB, also unasked.
    const fs::path large = dir.path() / "large.webm";
    // 5 MiB and 7 bytes are 5242887, which leaves an uneven last piece after two full answers of
    // 2097152 bytes.
    const test::Bytes big = test::pattern(5 * 1024 * 1024 + 7, 4);
    test::write_bytes(large, big);
    platform::webview::SchemeRequest request;
    request.window = "main";
    request.path = player.open(large).substr(std::string("recording://localhost").size());
    // No range was sent, yet the status is 206 with a Content-Range, which tells the player how
    // long the file is and that it must ask for more.
    const platform::webview::SchemeResponse start = recordings::serve_recording(player, request, kOrigin);
    EXPECT_EQ(start.status, 206);
    EXPECT_EQ(header(start, "Content-Range"), "bytes 0-2097151/5242887");
    EXPECT_EQ(start.body.size(), recordings::kMaxServedRange);
    // An open range runs to the end of the file when the rest is within the limit: 5242887 -
    // 4194304 is 1048583 bytes.
    request.headers["range"] = "bytes=4194304-";
    const platform::webview::SchemeResponse rest = recordings::serve_recording(player, request, kOrigin);
    EXPECT_EQ(header(rest, "Content-Range"), "bytes 4194304-5242886/5242887");
    EXPECT_TRUE(std::equal(rest.body.begin(), rest.body.end(), big.begin() + 4194304));
    EXPECT_EQ(rest.body.size(), 1048583u);
}

TEST(RecordingFileName, Table) {
    EXPECT_EQ(recording_file_name(kStart, "Front Desk PC #2", kSession),
              "20260101-010203-Front-Desk-PC--2-3f2a9c1e.kz4wrec");
    // An empty host leaves its two separators side by side, and an id shorter than eight
    // characters is used whole.
    EXPECT_EQ(recording_file_name(0, "", "ab"), "19700101-000000--ab.kz4wrec");
    // The last second of 29 February 2000, a leap day in a century year. The accented letter is
    // two bytes in UTF-8 but becomes a single "-"; the second one is the separator.
    EXPECT_EQ(recording_file_name(951782400 + 86399, "Caf\xc3\xa9", "x"), "20000229-235959-Caf--x.kz4wrec");
    // The host's part is cut to 40 characters, so a long name cannot push the session's part out
    // of the file name.
    EXPECT_EQ(recording_file_name(kStart, std::string(50, 'a'), kSession),
              "20260101-010203-" + std::string(40, 'a') + "-3f2a9c1e.kz4wrec");
}

}  // namespace
}  // namespace velmora::desktop
