// File requests against a scripted PC side: what each sequence records in
// the audit, what reaches the PC side (the undoing requests included) and
// the exact "fileResult" answers.

#include "engine/core/base64.hpp"
#include "engine/session/host/requests.hpp"
#include "engine/session/permissions.hpp"
#include "session_harness.hpp"

namespace velmora::session::host::test {
namespace {

// Sends file commands through `dispatch_request` and compares three results: the audit details,
// the requests that reached the fake desktop and the packets answered to the watcher. The
// fixture's `context` carries the permissions and the sending end of the reply queue, while
// `replies_rx` is its reading end, so the two must be replaced together. `memory` carries what was
// already recorded from one dispatch to the next, which makes the order of requests within a test
// matter. Expected answers are compared as exact JSON text.
json::Value value_of(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(json::Value());
}

Command list(std::string id, std::optional<std::string> path = std::nullopt) {
    Command::FileList c;
    c.request_id = std::move(id);
    c.path = std::move(path);
    return Command{std::move(c)};
}
// The request id is fixed at "r", which the expected answers repeat.
Command read(std::optional<std::string> path, std::string name, std::uint64_t offset,
             std::optional<std::string> download = std::nullopt, bool binary = false) {
    Command::FileRead c;
    c.request_id = "r";
    c.path = std::move(path);
    c.name = std::move(name);
    c.offset = offset;
    c.download_id = std::move(download);
    c.binary = binary;
    return Command{std::move(c)};
}
Command begin(std::string name, std::uint64_t total) {
    Command::FileBegin c;
    c.request_id = "b";
    c.name = std::move(name);
    c.total = total;
    return Command{std::move(c)};
}
Command finish(std::string transfer, bool poll = false) {
    return Command{Command::FileFinish{"f", std::move(transfer), poll}};
}

class FileRequests : public SessionHarness {
protected:
    void SetUp() override {
        build(kAllPermissions);
        context = watcher(kAllPermissions);
    }

    // Replaces `replies_rx` as a side effect, so the returned context has to become `context`
    // before the next dispatch; otherwise the answers go to a queue that is no longer read.
    RequestContext watcher(std::uint32_t permissions) {
        auto [tx, rx] = async::channel<Packet>(64);
        replies_rx = std::move(rx);
        SessionAccess access{1'700'000'000 + kAccessLifetime, nullptr, permissions, true, false};
        // The same sender fills both queue places of the context, so an answer is found whichever
        // of them it is sent through.
        return RequestContext{"w1", "Bea", access, s->audit, tx, tx, std::make_shared<std::atomic<bool>>(true), true,
                              LinkId{7}};
    }
    // The PC side answers every request with this JSON text, or fails with `error`.
    void answer_with(std::string text) {
        // The text is captured by value because the script runs long after this function has
        // returned.
        desktop->answer = [text](const Command&, std::uint64_t) -> Result<json::Value> { return value_of(text); };
    }

    // A returned failure means that the dispatch itself refused the command; a file error sent to
    // the watcher as a "fileResult" still counts as success here.
    Status dispatch(Command command) {
        return run([&]() -> asio::awaitable<Status> {
            auto dispatching = dispatch_request(std::move(command), context, *s, memory);
            Status done = co_await std::move(dispatching);
            co_return done;
        }());
    }
    // Dispatches and takes the one answer as text (the kind byte dropped).
    std::string answer_to(Command command) {
        // Requires exactly one packet, so packets left from an earlier dispatch must be taken out
        // first with `packets_sent`.
        EXPECT_TRUE(dispatch(std::move(command)));
        auto packets = packets_sent();
        EXPECT_EQ(packets.size(), 1u);
        return packets.empty() ? std::string() : text_of(packets[0]);
    }
    std::vector<Packet> packets_sent() {
        std::vector<Packet> out;
        while (auto p = replies_rx.try_receive()) out.push_back(std::move(*p));
        return out;
    }
    std::vector<std::string> details() const {
        std::vector<std::string> out;
        for (const Audited& a : audited) out.push_back(a.detail);
        return out;
    }

    RequestContext context;
    async::Receiver<Packet> replies_rx;
    // GoogleTest makes a new fixture for each test, so every test starts with nothing remembered.
    FileAuditMemories memory;
};

// The request names no path: the recorded folder comes from the PC's answer, so the listing has to
// be answered before it can be recorded.
TEST_F(FileRequests, ListingAFolderTwiceRecordsItOnce) {
    answer_with(R"({"entries":[],"folder":"C:\\Users\\ann\\Downloads\\Velmora"})");
    EXPECT_EQ(answer_to(list("l1")), R"({"requestId":"l1","type":"fileResult",)"
                                     R"("value":{"entries":[],"folder":"C:\\Users\\ann\\Downloads\\Velmora"}})");
    answer_to(list("l2"));
    EXPECT_EQ(audited, (std::vector<Audited>{{"file.sent", R"(List folder: C:\Users\ann\Downloads\Velmora)"}}));

    // An answer without a folder names the transfer folder.
    answer_with(R"({"entries":[]})");
    answer_to(list("l3"));
    EXPECT_EQ(details().back(), "List folder: transfer folder");
}

TEST_F(FileRequests, OnceTheListedFoldersAreFullANewFolderIsRecordedEveryTime) {
    desktop->answer = [](const Command& c, std::uint64_t) -> Result<json::Value> {
        json::Value v{json::Object{}};
        // Echoes the requested path as the folder, so every distinct path counts as a new folder.
        // A request without a path would dereference an empty optional.
        v["folder"] = *std::get<Command::FileList>(c.variant()).path;
        return v;
    };
    for (std::size_t i = 0; i < kFileAuditSetLimit; ++i) {
        ASSERT_TRUE(dispatch(list("l", "f" + std::to_string(i))));
        // Takes out each answer, so the queue does not fill up and the `answer_to` calls below
        // find only their own packet.
        packets_sent();
    }
    // "f0" was remembered while there was still room, so it adds no record. "new" no longer fits
    // and cannot be recognised the second time, so both listings are recorded: the limit plus 2.
    answer_to(list("l", "f0"));
    EXPECT_EQ(audited.size(), kFileAuditSetLimit);
    answer_to(list("l", "new"));
    answer_to(list("l", "new"));
    EXPECT_EQ(audited.size(), kFileAuditSetLimit + 2);
}

TEST_F(FileRequests, ReadsFromTheMiddleNeedAnOpenDownloadOnceANewerFeatureWasUsed) {
    answer_with(R"({"data":"AAEC","total":3})");
    // Before any newer feature, a read from byte 100 goes through and says so.
    EXPECT_EQ(answer_to(read("/home/ann", "a.txt", 100)),
              R"({"requestId":"r","type":"fileResult","value":{"data":"AAEC","total":3}})");
    EXPECT_EQ(details(), std::vector<std::string>{"Read file: /home/ann/a.txt (from byte 100)"});

    // Reads of an open download are not recorded; one with a chunk length marks the newer features.
    answer_to(read("/home/ann", "b.txt", 0, std::string("d1")));
    // A download id alone does not yet end the older behaviour: this read from byte 100 still goes
    // through and is recorded. Only the read with a `length` below makes the same request fail.
    answer_to(read("/home/ann", "c.txt", 100));
    Command chunked = read("/home/ann", "b.txt", 0, std::string("d1"));
    std::get<Command::FileRead>(chunked.variant()).length = 4096;
    answer_to(chunked);
    EXPECT_EQ(audited.size(), 2u);

    EXPECT_EQ(answer_to(read("/home/ann", "c.txt", 100)),
              R"({"error":"Open the file to read it from the middle","requestId":"r","type":"fileResult"})");
    // A whole-file read is still allowed; the same file again records nothing; another folder does.
    answer_to(read("/home/ann", "d.txt", 0));
    answer_to(read("/home/ann", "d.txt", 0));
    answer_to(read(std::nullopt, "d.txt", 0));
    EXPECT_EQ(details(), (std::vector<std::string>{"Read file: /home/ann/a.txt (from byte 100)",
                                                   "Read file: /home/ann/c.txt (from byte 100)",
                                                   "Read file: /home/ann/d.txt",
                                                   R"(Read file: Velmora transfer folder\d.txt)"}));
    // The seven are a.txt, b.txt twice, c.txt once and d.txt three times. A repeated read of d.txt
    // is left out of the audit but still reaches the PC.
    EXPECT_EQ(desktop->calls.size(), 7u);  // the refused read never reached the PC
}

// The data leaves the JSON value and follows the header as raw bytes: "AAEC" becomes 0, 1, 2.
// Without a `data` field there is nothing to append, and the answer stays an ordinary text result
// even though binary was asked for.
TEST_F(FileRequests, BinaryReadsComeBackAsAFileFrameUnlessTheAnswerHasNoData) {
    answer_with(R"({"data":"AAEC","eof":true})");
    ASSERT_TRUE(dispatch(read(std::nullopt, "a.bin", 0, std::string("d1"), true)));
    auto packets = packets_sent();
    ASSERT_EQ(packets.size(), 1u);
    const std::string header = R"({"requestId":"r","type":"fileResult","value":{"eof":true}})";
    // The header is 58 bytes long, so its size fits the one byte it is cast to; a header of 256
    // bytes or more would be cut off here.
    Packet expected{3, static_cast<std::uint8_t>(header.size()), 0};
    expected.insert(expected.end(), header.begin(), header.end());
    expected.insert(expected.end(), {0, 1, 2});
    EXPECT_EQ(packets[0], expected);

    answer_with(R"({"eof":true})");
    EXPECT_EQ(answer_to(read(std::nullopt, "a.bin", 0, std::string("d1"), true)),
              R"({"requestId":"r","type":"fileResult","value":{"eof":true}})");
}

// The begin ties "t1" to its folder and name, so the finish is recorded with the full path. Both
// "verifying" polls and the "done" poll share that one record, and "done" then drops the memory.
TEST_F(FileRequests, AFinishPolledWhileVerifyingIsRecordedOnceAndForgottenAfterwards) {
    answer_with(R"({"folder":"C:\\Temp","offset":0,"transferId":"t1"})");
    answer_to(begin("big.iso", 5000));
    answer_with(R"({"state":"verifying"})");
    answer_to(finish("t1", true));
    answer_to(finish("t1", true));
    answer_with(R"({"state":"done"})");
    answer_to(finish("t1", true));
    EXPECT_EQ(details(), (std::vector<std::string>{R"(Begin file: C:\Temp\big.iso (5000 bytes))",
                                                   R"(Verify SHA-256 and commit: C:\Temp\big.iso)"}));
    // The finish answered otherwise forgot it: a later finish of the same id is recorded again,
    // under the cleaned id as nothing is remembered of it.
    answer_to(finish("t1\x01"));
    // The control character in the id shows up as "?" in the audit text. The plain "t1" after it
    // is recorded by its id, since the path from the begin is gone.
    answer_to(finish("t1"));
    EXPECT_EQ(details().back(), "Verify SHA-256 and commit: t1");
    EXPECT_EQ(details()[details().size() - 2], "Verify SHA-256 and commit: t1?");
}

TEST_F(FileRequests, AFailedFinishForgetsTheTransfer) {
    desktop->answer = [](const Command&, std::uint64_t) -> Result<json::Value> {
        return fail(std::string("Content hash mismatch"));
    };
    EXPECT_EQ(answer_to(finish("t1")),
              R"({"error":"Content hash mismatch","requestId":"f","type":"fileResult"})");
    // The second finish is recorded again, which shows that the failed one left nothing behind.
    answer_to(finish("t1"));
    EXPECT_EQ(audited.size(), 2u);
}

// The begin reaches the PC before the audit is asked, because its folder and offset come from the
// answer. A refused record therefore has to be undone with a cancel. At offset 0 the new partial
// file is discarded; at 300 it held data from before this begin and is kept.
TEST_F(FileRequests, AnUnrecordedBeginIsCancelledKeepingAResumedPartialFile) {
    struct Case {
        std::uint64_t offset;
        bool discard;
        std::string detail;
    };
    for (const Case& c : {Case{0, true, R"(Begin file: C:\Temp\a.zip (900 bytes))"},
                          Case{300, false, R"(Begin file: C:\Temp\a.zip (900 bytes, resuming at 300))"}}) {
        SCOPED_TRACE(c.offset);
        // The calls and audit entries pile up across the cases, and the checks below count from
        // zero.
        desktop->calls.clear();
        audited.clear();
        audit_answer = AuditAnswer::no;
        // The folder comes with forward slashes and one at the end; the detail still reads
        // C:\Temp\a.zip, with backslashes and no doubled separator.
        answer_with(R"({"folder":"C:/Temp/","offset":)" + std::to_string(c.offset) + R"(,"transferId":"t9"})");
        EXPECT_EQ(answer_to(begin("a.zip", 900)),
                  R"({"error":"Audit unavailable","requestId":"b","type":"fileResult"})");
        EXPECT_EQ(details(), std::vector<std::string>{c.detail});
        ASSERT_EQ(desktop->calls.size(), 2u);
        EXPECT_EQ(desktop->calls[1].command, (Command{Command::FileCancel{"", "t9", c.discard}}));
    }
    // Nothing of an unrecorded begin is remembered for its finish.
    audit_answer = AuditAnswer::yes;
    answer_with("{}");
    answer_to(finish("t9"));
    EXPECT_EQ(details().back(), "Verify SHA-256 and commit: t9");
}

TEST_F(FileRequests, AnUnrecordedOpenClosesTheDownload) {
    audit_answer = AuditAnswer::no;
    // The negative total is recorded as 0 bytes, and a folder starting with "/" keeps its forward
    // slashes.
    answer_with(R"({"downloadId":"d7","folder":"/srv","total":-4})");
    EXPECT_EQ(answer_to(Command{Command::FileOpen{"o", "x.log", std::nullopt}}),
              R"({"error":"Audit unavailable","requestId":"o","type":"fileResult"})");
    EXPECT_EQ(details(), std::vector<std::string>{"Open file: /srv/x.log (0 bytes)"});
    ASSERT_EQ(desktop->calls.size(), 2u);
    EXPECT_EQ(desktop->calls[1].command, (Command{Command::FileClose{"", "d7"}}));
}

// Here the record comes first, since the path is known from the request alone. A refusal therefore
// leaves nothing to undo, and the PC is not called at all.
TEST_F(FileRequests, AFolderIsNotMadeWhenItsRecordFails) {
    audit_answer = AuditAnswer::no;
    EXPECT_EQ(answer_to(Command{Command::FileMkdir{"m", "new", std::string("C:/Temp")}}),
              R"({"error":"Audit unavailable","requestId":"m","type":"fileResult"})");
    EXPECT_EQ(details(), std::vector<std::string>{R"(Create directory: C:\Temp\new)"});
    EXPECT_TRUE(desktop->calls.empty());
}

TEST_F(FileRequests, WritesTravelWithoutARecordAndTheirRawDataReachesThePcAsText) {
    // The write carries its content as raw bytes with an empty `data` text; by the time it reaches
    // the PC side, `data` holds the same bytes in base64.
    Command::FileWrite write{"w", "t1", 0, "", Bytes{1, 2, 3}};
    EXPECT_EQ(answer_to(Command{write}), R"({"requestId":"w","type":"fileResult","value":{}})");
    EXPECT_TRUE(audited.empty());
    ASSERT_EQ(desktop->calls.size(), 1u);
    const auto& sent = std::get<Command::FileWrite>(desktop->calls[0].command.variant());
    EXPECT_EQ(sent.data, base64::encode(Bytes{1, 2, 3}));
}

TEST_F(FileRequests, PermissionFailuresAreFileResultsWithTheRequestId) {
    struct Case {
        Command command;
        std::uint32_t permissions;
    };
    // Each mask lacks a single permission and keeps the others, so a refusal can only come from
    // the missing one.
    const std::uint32_t no_read = kAllPermissions & ~kPermissionFilesRead;
    const std::uint32_t no_write = kAllPermissions & ~kPermissionFilesWrite;
    const std::vector<Case> cases{
        {list("p"), no_read},
        {Command{Command::FileOpen{"p", "a", std::nullopt}}, no_read},
        {Command{Command::FileClose{"p", "d"}}, no_read},
        {Command{Command::FileRead{"p", "a"}}, no_read},
        {Command{Command::FileCancel{"p", "t", false}}, no_write},
        {Command{Command::FileMkdir{"p", "a", std::nullopt}}, no_write},
        {Command{Command::FileBegin{"p", "a", 1, "", std::nullopt}}, no_write},
        {Command{Command::FileWrite{"p", "t", 0, "AA==", std::nullopt}}, no_write},
        {Command{Command::FileFinish{"p", "t", false}}, no_write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wire_name(c.command));
        context = watcher(c.permissions);
        EXPECT_EQ(answer_to(c.command), R"({"error":"Permission denied","requestId":"p","type":"fileResult"})");
    }
    // Checked after all the cases: the permission is tested before the PC side or the audit is
    // involved.
    EXPECT_TRUE(desktop->calls.empty());
    EXPECT_TRUE(audited.empty());
}

// 80 bytes is the longest id accepted. At 81 the dispatch itself fails and no packet is sent, so
// the one desktop call is that of the first listing.
TEST_F(FileRequests, ARequestIdOver80BytesIsRefusedWithoutAFileResult) {
    EXPECT_NE(answer_to(list(std::string(80, 'a'))).find("fileResult"), std::string::npos);
    Status refused = dispatch(list(std::string(81, 'a')));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid request ID");
    EXPECT_TRUE(packets_sent().empty());
    EXPECT_EQ(desktop->calls.size(), 1u);
}

}  // namespace
}  // namespace velmora::session::host::test
