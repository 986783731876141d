/*
 * Drives the transfer client against a file area in the same process, through a pipe that logs
 * commands and can delay answers or make them busy. An upload opens a local source, sends it in
 * chunks within a window and ends with a finish that compares SHA-256 digests. A download writes
 * into a target, which stays a partial file until finish_download gives it its name or
 * abandon_download drops it. Both can pick up an earlier partial. Two tests also use a scripted
 * peer, and the last one kills real uploading processes.
 */
#include "support/file_pipe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/files/client/download.hpp"
#include "engine/files/client/upload.hpp"
#include "platform/files/area_folders.hpp"
#include "support/async.hpp"
#include "support/file_bytes.hpp"
#include "support/process.hpp"

namespace velmora::platform::files {
namespace {

namespace fs = std::filesystem;
namespace client = velmora::files::client;
using velmora::files::storage::FileArea;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using test::pattern;
using test::read_bytes;
using test::sha_of;
using test::write_bytes;

// The Host's own offer, as the Viewer reads it from "ready".
client::FileTransferCaps host_caps() {
    return client::transfer_caps(json::object({{"fileTransfer", session::file_transfer_offer()}}));
}
// Sets the fields directly, without the limits transfer_caps applies to an offer. poll and discard
// are on, so a test that needs one of them off clears it itself.
client::FileTransferCaps caps(std::uint64_t window, std::uint64_t chunk, bool binary = false) {
    client::FileTransferCaps c;
    c.window = window;
    c.chunk = chunk;
    c.binary = binary;
    c.poll = true;
    c.discard = true;
    return c;
}

TEST(TransferCaps, ReadFromTheReadyMessage) {
    const auto read = [](json::Value offer) { return client::transfer_caps(json::object({{"fileTransfer", offer}})); };
    // No offer, an offer of version 1 and one that is not an object each give the defaults as a
    // whole: the window of 8 and the poll flag in the second are not picked up.
    EXPECT_EQ(client::transfer_caps(json::object({})), client::FileTransferCaps{});
    EXPECT_EQ(read(json::object({{"version", 1}, {"window", 8}, {"poll", true}})), client::FileTransferCaps{});
    EXPECT_EQ(read("v2"), client::FileTransferCaps{});
    struct Case {
        json::Value offer;
        std::uint64_t window, chunk;
        bool binary;
    };
    // The window is held to 1..32, a text chunk to 4096..43008 and a binary chunk to at most
    // 57344. With no chunk given it is 32768, but a binary offer without binaryChunk gets 43008.
    // Fields of the wrong type count as absent: in the last row the window "4" becomes 1 and the
    // text "true" does not switch binary on, while its chunk of 5000 is kept.
    const Case cases[] = {
        {json::object({{"version", 2}, {"window", 0}}), 1, 32768, false},
        {json::object({{"version", 2}, {"window", 100}, {"chunk", 1}}), 32, 4096, false},
        {json::object({{"version", 2}, {"chunk", 100000}}), 1, 43008, false},
        {json::object({{"version", 2}, {"binary", true}, {"binaryChunk", 100000}}), 1, 57344, true},
        {json::object({{"version", 2}, {"binary", true}}), 1, 43008, true},
        {json::object({{"version", 3}, {"window", "4"}, {"binary", "true"}, {"chunk", 5000}}), 1, 5000, false},
    };
    for (const Case& c : cases) {
        const client::FileTransferCaps got = read(c.offer);
        EXPECT_EQ(got.window, c.window) << json::to_text(c.offer);
        EXPECT_EQ(got.chunk, c.chunk) << json::to_text(c.offer);
        EXPECT_EQ(got.binary, c.binary) << json::to_text(c.offer);
    }
    // The Host always offers poll, so that a large upload can always finish.
    EXPECT_TRUE(host_caps().poll);
    EXPECT_TRUE(host_caps().discard);
    EXPECT_EQ(host_caps().window, 16u);
}

TEST(TransferCaps, ReplyResults) {
    const client::Reply final_error = client::reply_result(json::object({{"error", "Too many transfers"}}));
    ASSERT_FALSE(final_error.has_value());
    EXPECT_EQ(final_error.error().error.message(), "Too many transfers");
    EXPECT_FALSE(final_error.error().busy());
    // A reason of nothing but white space is replaced by a fixed text, so the message is not left
    // blank; the code is read independently of it.
    for (const char* blank : {"", " ", "\t\r\n"}) {
        const client::Reply no_reason = client::reply_result(json::object({{"error", blank}, {"code", "busy"}}));
        ASSERT_FALSE(no_reason.has_value());
        EXPECT_EQ(no_reason.error().error.message(), client::kNoReasonGiven);
        EXPECT_TRUE(no_reason.error().busy());
    }
    EXPECT_TRUE(client::reply_result(json::object({{"error", "x"}, {"code", "busy"}})).error().busy());
    EXPECT_FALSE(client::reply_result(json::object({{"error", "x"}, {"code", 1}})).error().code.has_value());
    // An answer without an error is a success even when it has no value or is not an object at
    // all; the result is then null.
    EXPECT_TRUE(client::reply_result(json::object({{"type", "fileResult"}}))->is_null());
    EXPECT_TRUE(client::reply_result(json::Value(3))->is_null());
    EXPECT_EQ(*client::reply_result(json::object({{"value", json::object({{"a", 1}})}})),
              json::object({{"a", 1}}));
}

// Plays both ends in one temporary directory: area is the remote side's folder and local the
// user's. Member order matters, since the folders need the directory, the area the folders and the
// pipe the area, and destruction runs the other way round.
class TransferClientTest : public ::testing::Test {
protected:
    TransferClientTest()
        : folders_(area_folders(DriveMap({{'D', dir_.path().string(), DriveType::fixed, 0, 0}}))) {
        fs::create_directories(local());
        area_ = FileArea::open(folders_, (dir_ / "area").string()).value();
        pipe_ = std::make_unique<test::FilePipe>(*area_);
    }
    fs::path area() const { return dir_ / "area"; }
    fs::path local() const { return dir_ / "local"; }

    Result<json::Value> upload(const fs::path& source, client::FileTransferCaps with, bool browser = true,
                               client::CancelToken cancel = nullptr) {
        // The request carries only the descriptor, so this Fd has to outlive the run; it does,
        // because run() hands back the finished result.
        Result<Fd> file = client::open_upload_source(*folders_, source.string());
        EXPECT_TRUE(file.has_value()) << file.error().chain();
        if (!file) return fail(file.error());
        client::UploadRequest up{with, browser, file->get(), source.filename().string(), std::nullopt, std::move(cancel),
                                 [this](const client::TransferProgress& p) { progress_.push_back(p); }};
        return runtime_.run(client::upload(pipe_->request(), std::move(up)));
    }

    Result<json::Value> download(const std::string& name, client::DownloadTarget& target, client::FileTransferCaps with,
                                 bool browser = true, std::optional<std::uint64_t> limit = std::nullopt) {
        client::DownloadRequest d{with, browser, name, std::nullopt, limit, nullptr,
                                  [this](const client::TransferProgress& p) { progress_.push_back(p); }};
        return runtime_.run(client::download(pipe_->request(), std::move(d), target));
    }

    // The default key is the same for every name. That causes no clash, as the destination's file
    // name is part of the partial's name too.
    client::DownloadTarget target(const std::string& name, std::string_view key = "session:folder:name") {
        Result<client::DownloadTarget> made = client::create_download_target(*folders_, (local() / name).string(), key);
        EXPECT_TRUE(made.has_value()) << made.error().chain();
        return std::move(made.value());
    }

    // In the order sent, with repeats kept, so a restart shows up as an offset that goes back.
    std::vector<std::uint64_t> sent_offsets(const std::string& type) const {
        std::vector<std::uint64_t> out;
        for (const json::Value& c : pipe_->sent)
            if (*c.find("type") == type) out.push_back(*c.find("offset")->as_u64());
        return out;
    }
    static std::vector<std::string> partials(const fs::path& folder) { return test::partial_files(folder); }

    test::TempDir dir_;
    std::shared_ptr<velmora::files::storage::Folders> folders_;
    std::unique_ptr<FileArea> area_;
    std::unique_ptr<test::FilePipe> pipe_;
    std::vector<client::TransferProgress> progress_;
    velmora::testing::Runtime runtime_;
};

TEST_F(TransferClientTest, UploadThenDownloadRoundTripThroughBinaryAndTextFrames) {
    struct Mode {
        client::FileTransferCaps caps;
        std::size_t size;
    };
    // A large file under the Host's own offer, one under the plain defaults, and an empty file,
    // which has to be created and verified without a single write.
    const Mode modes[] = {{host_caps(), 3 * 1024 * 1024 + 17}, {client::FileTransferCaps{}, 100001}, {caps(3, 5000), 0}};
    int round = 0;
    for (const Mode& mode : modes) {
        const std::string name = "file" + std::to_string(round++) + ".bin";
        const Bytes content = pattern(mode.size, round);
        write_bytes(local() / name, content);
        Result<json::Value> up = upload(local() / name, mode.caps);
        ASSERT_TRUE(up.has_value()) << up.error().chain();
        EXPECT_EQ(*up->find("sha256"), sha_of(content));
        EXPECT_EQ(read_bytes(area() / name), content);

        client::DownloadTarget into = target("back-" + name);
        Result<json::Value> down = download(name, into, mode.caps);
        ASSERT_TRUE(down.has_value()) << down.error().chain();
        EXPECT_EQ(*down->find("sha256"), sha_of(content));
        EXPECT_EQ(down->find("size")->as_u64(), content.size());
        const Status done = client::finish_download(std::move(into), content.size(), sha_of(content));
        ASSERT_TRUE(done.has_value()) << done.error().chain();
        EXPECT_EQ(read_bytes(local() / ("back-" + name)), content);
    }
    EXPECT_TRUE(partials(area()).empty());
    EXPECT_TRUE(partials(local()).empty());
    // Binary chunks of the Host's size, in a window.
    EXPECT_EQ(pipe_->count("fileWrite"), 55 + 4);  // 3 MiB + 17 in 57344-byte chunks; 100001 in 32768s
}

TEST_F(TransferClientTest, ReorderedAnswersStillAcknowledgeInOrder) {
    // Four chunks and a window of four, so all writes are under way together and can be answered
    // out of order.
    const Bytes content = pattern(4 * 4096);
    write_bytes(local() / "r.bin", content);
    pipe_->delay = [](const std::string& type, int n) {
        static constexpr int kOrder[] = {20, 5, 40, 30};  // answers arrive as 2, 1, 4, 3
        return type == "fileWrite" && n < 4 ? std::chrono::milliseconds(kOrder[n]) : 0ms;
    };
    ASSERT_TRUE(upload(local() / "r.bin", caps(4, 4096)).has_value());
    std::vector<std::uint64_t> done;
    for (const auto& p : progress_)
        if (!p.verifying) done.push_back(p.done);
    // The second answer comes first, yet nothing is reported until the first is in: progress
    // counts only the bytes acknowledged without a gap.
    EXPECT_EQ(done, (std::vector<std::uint64_t>{4096, 8192, 12288, 16384}));
    EXPECT_EQ(read_bytes(area() / "r.bin"), content);
}

TEST_F(TransferClientTest, BusyRestartsAtTheAcknowledgedOffset) {
    const Bytes content = pattern(10 * 4096);
    write_bytes(local() / "b.bin", content);
    pipe_->busy = [](const std::string& type, int n) { return (type == "fileWrite" && n == 2) || (type == "fileFinish" && n == 0); };
    Result<json::Value> up = upload(local() / "b.bin", caps(4, 4096));
    ASSERT_TRUE(up.has_value()) << up.error().chain();
    EXPECT_EQ(read_bytes(area() / "b.bin"), content);
    // The window refills as answers come: 0-3, then 4 and 5 after the first two answers. The third was
    // refused, the fourth then failed on the Host, and sending started again at 8192.
    const std::vector<std::uint64_t> offsets = sent_offsets("fileWrite");
    ASSERT_GE(offsets.size(), 7u);
    EXPECT_EQ(std::vector<std::uint64_t>(offsets.begin(), offsets.begin() + 7),
              (std::vector<std::uint64_t>{0, 4096, 8192, 12288, 16384, 20480, 8192}));
    EXPECT_EQ(pipe_->count("fileFinish"), 2);
}

TEST_F(TransferClientTest, NinthBusyIsFinalAndTheTransferIsCancelled) {
    write_bytes(local() / "n.bin", pattern(100));
    pipe_->busy = [](const std::string& type, int) { return type == "fileWrite"; };
    Result<json::Value> up = upload(local() / "n.bin", caps(1, 4096));
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(pipe_->count("fileWrite"), 9);
    ASSERT_EQ(pipe_->count("fileCancel"), 1);
    EXPECT_EQ(pipe_->sent.back().find("discard"), nullptr);  // not a cancellation: the partial stays
    // The partial is kept so that a later upload can go on from it; only a cancellation asks for
    // it to be discarded.
    EXPECT_EQ(partials(area()).size(), 1u);
}

TEST_F(TransferClientTest, CancelledUploadDiscardsOnlyWhenTheHostCan) {
    for (const bool discard : {true, false}) {
        const std::string name = discard ? "c1.bin" : "c2.bin";
        write_bytes(local() / name, pattern(50000));
        auto token = std::make_shared<std::atomic<bool>>(false);
        client::FileTransferCaps with = caps(1, 4096);
        with.discard = discard;
        // A new pipe starts the log and the counts from zero, so the third write triggers the
        // cancellation in the second round as well.
        pipe_ = std::make_unique<test::FilePipe>(*area_);
        pipe_->delay = [token](const std::string& type, int n) {
            // The delay hook serves as the trigger: it raises the flag while the third of 13
            // chunks is being handled, well before the end of the file.
            if (type == "fileWrite" && n == 2) token->store(true);
            return 0ms;
        };
        Result<json::Value> up = upload(local() / name, with, true, token);
        ASSERT_FALSE(up.has_value());
        EXPECT_EQ(up.error().message(), "Transfer cancelled");
        const json::Value& cancel = pipe_->sent.back();
        EXPECT_EQ(*cancel.find("type"), "fileCancel");
        EXPECT_EQ(cancel.find("discard") != nullptr, discard);
        EXPECT_EQ(partials(area()).size(), discard ? 0u : 1u);
    }
}

TEST_F(TransferClientTest, ResumedUploadSendsOnlyTheRest) {
    const Bytes content = pattern(30000);
    write_bytes(local() / "s.bin", content);
    // The id comes from the folder, the file name and the digest of the whole content, so a
    // partial planted under that name is found only by an upload of this same file to this place.
    const std::string id = velmora::files::storage::transfer_id("D:\\area", "s.bin", sha_of(content));
    write_bytes(area() / (".kz4w-" + id + ".part"), Bytes(content.begin(), content.begin() + 12000));
    Result<json::Value> up = upload(local() / "s.bin", caps(2, 8192));
    ASSERT_TRUE(up.has_value()) << up.error().chain();
    // Sending starts at the 12000 bytes already there and not at a chunk boundary: 12000 + 8192 =
    // 20192, + 8192 = 28384, and the last write carries the remaining 1616 bytes.
    EXPECT_EQ(sent_offsets("fileWrite"), (std::vector<std::uint64_t>{12000, 20192, 28384}));
    EXPECT_EQ(read_bytes(area() / "s.bin"), content);
}

TEST_F(TransferClientTest, KeptPrefixIsCheckedByHashThenTheRestFetched) {
    const Bytes content = pattern(200000, 9);
    write_bytes(area() / "k.bin", content);
    client::DownloadTarget into = target("k.bin");
    ASSERT_TRUE(client::write_at(into, 0, std::span(content).first(50000)).has_value());
    ASSERT_TRUE(client::write_at(into, 50000, std::span(content).subspan(50000, 50000)).has_value());
    Result<json::Value> down = download("k.bin", into, caps(4, 32768));
    ASSERT_TRUE(down.has_value()) << down.error().chain();
    std::vector<bool> verifying;
    for (const auto& p : progress_) verifying.push_back(p.verifying);
    // Three hash reads of 32768 cover 98304 of the 100000 kept bytes; a fourth would reach past
    // them. From 98304 to the end are 101696 bytes, which take four data reads.
    EXPECT_EQ(verifying, (std::vector<bool>{true, true, true, false, false, false, false}));
    int hash_only = 0;
    for (const json::Value& c : pipe_->sent)
        if (*c.find("type") == "fileRead" && *c.find("hashOnly") == true) ++hash_only;
    EXPECT_EQ(hash_only, 3);
    ASSERT_TRUE(client::finish_download(std::move(into), content.size(), sha_of(content)).has_value());
    EXPECT_EQ(read_bytes(local() / "k.bin"), content);
}

TEST_F(TransferClientTest, MismatchedKeptPrefixResetsAndTheNextAttemptFetchesEverything) {
    const Bytes content = pattern(100000, 3);
    write_bytes(area() / "m.bin", content);
    {
        // The block ends this target before the next one is made with the same name and key, which
        // leads to the same partial file.
        client::DownloadTarget into = target("m.bin");
        Bytes kept(content.begin(), content.begin() + 70000);
        // Offset 40000 lies in 32768..65535, so the first hash still matches and the second one
        // does not.
        kept[40000] ^= 0xff;  // in the second chunk
        ASSERT_TRUE(client::write_at(into, 0, std::span(kept).first(50000)).has_value());
        ASSERT_TRUE(client::write_at(into, 50000, std::span(kept).subspan(50000)).has_value());
        Result<json::Value> down = download("m.bin", into, caps(2, 32768));
        ASSERT_FALSE(down.has_value());
        EXPECT_EQ(down.error().message(),
                  "The earlier partial download no longer matches this file. It has been reset; download again to "
                  "start fresh.");
        EXPECT_EQ(client::local_file_size(into).value(), 0u);
        // The failed download still closes its remote side, or the area would go on holding it
        // open.
        EXPECT_EQ(*pipe_->sent.back().find("type"), "fileClose");
        EXPECT_EQ(area_->open_downloads(), 0u);
    }
    client::DownloadTarget again = target("m.bin");
    Result<json::Value> down = download("m.bin", again, caps(2, 32768));
    ASSERT_TRUE(down.has_value()) << down.error().chain();
    ASSERT_TRUE(client::finish_download(std::move(again), content.size(), sha_of(content)).has_value());
    EXPECT_EQ(read_bytes(local() / "m.bin"), content);
}

TEST_F(TransferClientTest, DownloadBusyReorderAndSizeLimit) {
    const Bytes content = pattern(5 * 4096 + 1, 4);
    write_bytes(area() / "d.bin", content);
    pipe_->busy = [](const std::string& type, int n) { return type == "fileRead" && n == 2; };
    pipe_->delay = [](const std::string& type, int n) { return type == "fileRead" && n == 0 ? 30ms : 0ms; };
    {
        client::DownloadTarget into = target("d.bin");
        // The limit equals the size, which is still allowed; the second download shows that a
        // limit one byte lower is not.
        Result<json::Value> down = download("d.bin", into, caps(4, 4096, true), true, content.size());
        ASSERT_TRUE(down.has_value()) << down.error().chain();
        ASSERT_TRUE(client::finish_download(std::move(into), content.size(), sha_of(content)).has_value());
        EXPECT_EQ(read_bytes(local() / "d.bin"), content);
        // Six chunks cover 20481 bytes, so the first six reads are offsets 0 to 20480; the window
        // of four let the last two go out after the first two answers. The seventh goes back to
        // 8192.
        EXPECT_EQ(sent_offsets("fileRead").at(6), 8192u);  // the restart after the busy third read
    }
    pipe_->busy = nullptr;
    client::DownloadTarget small = target("small.bin");
    Result<json::Value> down = download("d.bin", small, caps(4, 4096), true, content.size() - 1);
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().message(), "The file is too large (" + std::to_string(content.size()) + " bytes)");
    EXPECT_EQ(*pipe_->sent.back().find("type"), "fileClose");
    ASSERT_TRUE(client::abandon_download(std::move(small)).has_value());
    EXPECT_TRUE(partials(local()).empty());
}

TEST_F(TransferClientTest, SequentialDownloadStartsAfreshAndRefusesOversizedChunks) {
    const Bytes content = pattern(70000, 5);
    write_bytes(area() / "q.bin", content);
    client::DownloadTarget into = target("q.bin");
    ASSERT_TRUE(client::write_at(into, 0, std::span(content).first(40000)).has_value());
    // With browser false and the default capabilities, the 40000 bytes already kept are not built
    // on: reading begins at 0 again and the last read brings 4464 bytes.
    Result<json::Value> down = download("q.bin", into, client::FileTransferCaps{}, false);
    ASSERT_TRUE(down.has_value()) << down.error().chain();
    EXPECT_EQ(sent_offsets("fileRead"), (std::vector<std::uint64_t>{0, 32768, 65536}));
    ASSERT_TRUE(client::finish_download(std::move(into), content.size(), sha_of(content)).has_value());
    EXPECT_EQ(read_bytes(local() / "q.bin"), content);

    client::DownloadTarget other = target("q2.bin");
    // Answers every command with the same chunk. Its 32769 bytes are one more than the default
    // chunk of 32768 but fit the total of 40000, so only the chunk limit can refuse them.
    const client::RequestFunction oversized = [](json::Object, std::optional<Bytes>) -> client::asio::awaitable<client::Reply> {
        co_return json::Value(json::object(
            {{"total", 40000}, {"offset", 0}, {"data", base64::encode(Bytes(32769))}, {"eof", false}}));
    };
    client::DownloadRequest d{.caps = client::FileTransferCaps{}, .browser = false, .name = "q.bin"};
    Result<json::Value> refused = runtime_.run(client::download(oversized, std::move(d), other));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Oversized file chunk");
}

TEST_F(TransferClientTest, LocalRefusals) {
    test::write_text_file(local() / "taken", "x");
    fs::create_directory(local() / "folder");
    struct Case {
        std::string path;
        std::string error;
    };
    // A folder counts as taken like a file. con.txt is a reserved device name, 0xff never occurs
    // in UTF-8, and a path ending in a slash has no file name.
    const Case targets[] = {
        {(local() / "taken").string(), "Choose a new filename; existing files are never overwritten"},
        {(local() / "folder").string(), "Choose a new filename; existing files are never overwritten"},
        {(local() / "con.txt").string(), "Invalid destination filename"},
        {(local() / "bad\xff").string(), "Invalid destination"},
        {local().string() + "/", "Invalid destination"},
    };
    for (const Case& c : targets) {
        Result<client::DownloadTarget> made = client::create_download_target(*folders_, c.path, "k");
        ASSERT_FALSE(made.has_value()) << c.path;
        EXPECT_EQ(made.error().message(), c.error) << c.path;
    }
    fs::create_symlink(local() / "taken", local() / "link");
    // a|b does not exist either, yet the error is about its name: the name is judged before a
    // failed lookup is reported. The link is refused although its target is an ordinary file.
    const Case sources[] = {
        {"relative/file.txt", "Choose a file on a local drive"},
        {"//server/share/file.txt", "Choose a file on a local drive"},
        {(local() / "a|b").string(), "Invalid source filename"},
        {(local() / "link").string(), "Unexpected file type"},
        {(local() / "folder").string(), "Unexpected file type"},
    };
    for (const Case& c : sources) {
        Result<Fd> opened = client::open_upload_source(*folders_, c.path);
        ASSERT_FALSE(opened.has_value()) << c.path;
        EXPECT_EQ(opened.error().message(), c.error) << c.path;
    }
}

// A Host scripted answer by answer: "verifying" keeps the upload polling, and
// the final digest must be the local one.
TEST_F(TransferClientTest, FinishPollsWhileVerifyingAndChecksTheDigest) {
    const Bytes content = pattern(1000);
    write_bytes(local() / "v.bin", content);
    for (const bool same : {true, false}) {
        std::vector<json::Value> sent;
        int finishes = 0;
        const client::RequestFunction host = [&](json::Object command,
                                                 std::optional<Bytes>) -> client::asio::awaitable<client::Reply> {
            sent.emplace_back(command);
            const std::string type = *command.at("type").as_string();
            // The whole file is reported as held already, so the upload goes straight to
            // fileFinish.
            if (type == "fileBegin") co_return json::Value(json::object({{"transferId", "t"}, {"offset", 1000}}));
            // finishes is counted up only for fileFinish, thanks to the order of the two
            // conditions. Two answers say verifying, the third falls through to the digest. The
            // 5000 exceeds the file's 1000 bytes and must be shown as 1000.
            if (type == "fileFinish" && ++finishes <= 2)
                co_return json::Value(json::object({{"state", "verifying"}, {"verified", finishes == 1 ? 400 : 5000}}));
            if (type == "fileFinish")
                co_return json::Value(json::object({{"sha256", same ? sha_of(content) : std::string(64, '0')}}));
            co_return json::Value(nullptr);
        };
        progress_.clear();
        Fd file = client::open_upload_source(*folders_, (local() / "v.bin").string()).value();
        client::UploadRequest up{.caps = {}, .browser = true, .file = file.get(), .name = "v.bin",
                                 .progress = [this](const client::TransferProgress& p) { progress_.push_back(p); }};
        Result<json::Value> got = runtime_.run(client::upload(host, std::move(up)));
        EXPECT_EQ(got.has_value(), same);
        if (!same) {
            EXPECT_EQ(got.error().message(), "Remote verification returned a different SHA-256");
        }
        ASSERT_EQ(progress_.size(), 2u);
        EXPECT_TRUE(progress_[0].verifying);
        EXPECT_EQ(progress_[0].done, 400u);
        EXPECT_EQ(progress_[1].done, 1000u);  // at most the total
        // Default caps: no fileWrite (the Host holds it all), no "poll", and no "discard" on the cancel.
        EXPECT_EQ(*sent[1].find("type"), "fileFinish");
        EXPECT_EQ(sent[1].find("poll"), nullptr);
        // One fileBegin and three fileFinish make four; the mismatch adds a fileCancel.
        EXPECT_EQ(sent.size(), same ? 4u : 5u);
        if (!same) {
            EXPECT_EQ(*sent.back().find("type"), "fileCancel");
            EXPECT_EQ(sent.back().find("discard"), nullptr);
        }
    }
}

TEST_F(TransferClientTest, PartialNameFollowsResumeKeyAndDestination) {
    // The target is gone when this returns, so the same partial can be opened again by the next
    // call; only its name is kept.
    const auto partial_of = [&](const std::string& name, std::string_view key) {
        client::DownloadTarget t = target(name, key);
        return t.partial_name;
    };
    const std::string first = partial_of("same.bin", "s:C:\\x:same.bin");
    EXPECT_EQ(first, partial_of("same.bin", "s:C:\\x:same.bin"));  // found again by a later attempt
    EXPECT_NE(first, partial_of("other.bin", "s:C:\\x:same.bin"));
    EXPECT_NE(first, partial_of("same.bin", "s:C:\\y:same.bin"));
    std::string key = "s:C:\\x:same.bin";
    // Appended on its own, because a zero byte inside a literal would end the string when it is
    // built from a char pointer. It separates key and file name, so that two different pairs do
    // not run together into one.
    key += '\0';
    key += "same.bin";
    EXPECT_EQ(first, ".kz4w-" + hex::encode(crypto::sha256(key)) + ".part");
    // 6 characters of prefix, 64 hex digits and 5 of suffix.
    EXPECT_EQ(first.size(), 75u);
}

// The uploading side is killed at random points and the upload resumed: the
// result is the source byte for byte, and the final name never holds a part.
TEST_F(TransferClientTest, UploadKilledAtRandomPointsResumesToAnIdenticalFile) {
    // 110 chunks of 57344 bytes with a 1 ms delay on the answers, so that a kill after 5 to 120 ms
    // can fall early, in the middle or after the end.
    const Bytes content = pattern(6 * 1024 * 1024 + 5, 11);
    write_bytes(local() / "crash.bin", content);
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 6; ++round) {
        // The child must leave through _exit or the kill: returning would carry on with the test
        // run in a second process, and destructors would act on the directory it shares with the
        // parent.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A whole Viewer-and-Host pipe of its own, until it is killed.
            auto opened = FileArea::open(folders_, area().string());
            if (!opened) ::_exit(2);
            test::FilePipe pipe(**opened);
            pipe.delay = [](const std::string&, int) { return 1ms; };
            Result<Fd> file = client::open_upload_source(*folders_, (local() / "crash.bin").string());
            if (!file) ::_exit(3);
            client::UploadRequest up{.caps = caps(8, 57344, true), .browser = true, .file = file->get(), .name = "crash.bin"};
            // fork copies only the calling thread, so the child sets up a runtime of its own and
            // does not use runtime_.
            velmora::testing::Runtime runtime;
            (void)runtime.run(client::upload(pipe.request(), std::move(up)));
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 120)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaps the child before any file is looked at. After this the process is gone and the
        // kernel has closed its descriptors, so nothing writes any more.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The final name is there only if the upload got through before the kill, and then it must
        // hold the whole content. It is removed so the next round uploads anew; otherwise any
        // partial stays and the next round resumes it.
        if (fs::exists(area() / "crash.bin")) {
            EXPECT_EQ(read_bytes(area() / "crash.bin"), content) << "round " << round;
            fs::remove(area() / "crash.bin");  // and again
        }
    }
    Result<json::Value> up = upload(local() / "crash.bin", caps(8, 57344, true));
    ASSERT_TRUE(up.has_value()) << up.error().chain();
    EXPECT_EQ(read_bytes(area() / "crash.bin"), content);
    EXPECT_TRUE(partials(area()).empty());
}

}  // namespace
}  // namespace velmora::platform::files
