#include "engine/files/storage/file_area.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "platform/files/area_folders.hpp"
#include "support/file_bytes.hpp"
#include "support/process.hpp"

namespace velmora::platform::files {
namespace {

namespace fs = std::filesystem;
using velmora::files::storage::FileArea;
using Command = session::Command;
using Bytes = std::vector<std::uint8_t>;

using test::pattern;
using test::read_bytes;
using test::sha_of;
using test::write_bytes;

void age(const fs::path& path, std::chrono::hours by) {
    const auto when = std::chrono::system_clock::now() - by;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class FileAreaTest : public ::testing::Test {
protected:
    FileAreaTest() : folders_(area_folders(DriveMap({{'D', dir_.path().string(), DriveType::fixed, 0, 0}}))) {
        area_ = open_area();
    }
    std::unique_ptr<FileArea> open_area() const {
        Result<std::unique_ptr<FileArea>> area = FileArea::open(folders_, (dir_ / "area").string());
        EXPECT_TRUE(area.has_value()) << area.error().chain();
        return area ? std::move(*area) : nullptr;
    }
    fs::path area() const { return dir_ / "area"; }

    json::Value ok(Command command, FileArea* on = nullptr) {
        Result<json::Value> got = (on ? on : area_.get())->handle(std::move(command));
        EXPECT_TRUE(got.has_value()) << got.error().chain();
        return got.value_or(json::Value());
    }
    std::string error(Command command, FileArea* on = nullptr) {
        Result<json::Value> got = (on ? on : area_.get())->handle(std::move(command));
        EXPECT_FALSE(got.has_value()) << json::to_text(*got);
        return got ? std::string() : got.error().message();
    }

    static Command begin(std::string name, const Bytes& content, std::optional<std::string> path = std::nullopt) {
        return Command::FileBegin{"r", std::move(name), content.size(), sha_of(content), std::move(path)};
    }
    static Command write(const std::string& id, std::uint64_t offset, Bytes data) {
        return Command::FileWrite{"r", id, offset, "", std::move(data)};
    }
    static Command finish(const std::string& id, bool poll = false) { return Command::FileFinish{"r", id, poll}; }

    // Writes `content` from `from` on in chunks of `chunk` bytes.
    void send(const std::string& id, const Bytes& content, std::uint64_t from, std::size_t chunk = 57344) {
        for (std::uint64_t at = from; at < content.size(); at += chunk) {
            const auto end = std::min<std::uint64_t>(content.size(), at + chunk);
            const json::Value answer = ok(write(id, at, Bytes(content.begin() + at, content.begin() + end)));
            ASSERT_EQ(answer.find("offset")->as_u64(), end);
        }
    }
    // fileFinish with poll until it has an outcome.
    Result<json::Value> finish_polling(const std::string& id, FileArea& on) {
        for (;;) {
            Result<json::Value> got = on.handle(finish(id, true));
            if (!got || got->find("state") == nullptr) return got;
        }
    }
    std::vector<std::string> partials() const { return test::partial_files(area()); }

    test::TempDir dir_;
    std::shared_ptr<velmora::files::storage::Folders> folders_;
    std::unique_ptr<FileArea> area_;
};

// ---- downloads

TEST_F(FileAreaTest, DownloadReadsInOrderWithChunkHashesAndTheWholeHashAtTheEnd) {
    const Bytes content = pattern(100000);
    write_bytes(area() / "data.bin", content);
    const json::Value opened = ok(Command::FileOpen{"r", "data.bin", std::nullopt});
    const std::string id = *opened.find("downloadId")->as_string();
    EXPECT_TRUE(hex::is_lower_hex(id, 64));
    EXPECT_EQ(opened.find("total")->as_u64(), 100000u);
    EXPECT_EQ(*opened.find("folder"), "D:\\area");

    Bytes got;
    std::uint64_t offset = 0;
    for (bool eof = false; !eof;) {
        const bool hash_only = offset == 40000;
        const json::Value chunk = ok(Command::FileRead{"r", "data.bin", offset, std::nullopt, id, hash_only, 40000});
        Bytes part = base64::decode(*chunk.find("data")->as_string()).value();
        const std::size_t len = static_cast<std::size_t>(*chunk.find("next")->as_u64() - offset);
        const Bytes expected(content.begin() + offset, content.begin() + offset + len);
        EXPECT_EQ(*chunk.find("chunkHash"), sha_of(expected));
        if (hash_only) {
            EXPECT_TRUE(part.empty());
            part = expected;
        }
        got.insert(got.end(), part.begin(), part.end());
        offset += len;
        eof = *chunk.find("eof")->as_bool();
        EXPECT_EQ(chunk.find("sha256")->is_null(), !eof);
        if (eof) {
            EXPECT_EQ(*chunk.find("sha256"), sha_of(content));
        }
    }
    EXPECT_EQ(got, content);
    EXPECT_EQ(error(Command::FileRead{"r", "data.bin", offset, std::nullopt, id}), "Unknown or completed download");
}

// What the session sends in a file frame: the chunk as bytes beside an answer without "data".
TEST_F(FileAreaTest, BinaryReadsGiveTheirChunkAsBytesBesideTheAnswer) {
    const Bytes content = pattern(100000);
    write_bytes(area() / "data.bin", content);
    const json::Value opened = ok(Command::FileOpen{"r", "data.bin", std::nullopt});
    const std::string id = *opened.find("downloadId")->as_string();
    const Bytes first(content.begin(), content.begin() + 57344), rest(content.begin() + 57344, content.end());
    struct Step {
        Command read;
        Bytes data;   // what travels beside the answer
        Bytes chunk;  // what its chunkHash covers
    };
    const Step steps[] = {
        {Command::FileRead{"r", "data.bin", 0, std::nullopt, id, false, 57344, true}, first, first},
        {Command::FileRead{"r", "data.bin", 57344, std::nullopt, id, true, 57344, true}, {}, rest},
        {Command::FileRead{"r", "data.bin", 40000, std::nullopt, std::nullopt, false, std::nullopt, true},
         Bytes(content.begin() + 40000, content.begin() + 72768), {}},
    };
    for (const Step& step : steps) {
        Result<session::DataAnswer> got = area_->answer(step.read);
        ASSERT_TRUE(got.has_value()) << got.error().chain();
        EXPECT_EQ(got->answer.find("data"), nullptr);
        ASSERT_TRUE(got->data.has_value());
        EXPECT_EQ(*got->data, step.data);
        if (!step.chunk.empty()) {
            EXPECT_EQ(*got->answer.find("chunkHash"), sha_of(step.chunk));
        }
    }
    // The download ended with its last chunk, whose answer carried the whole file's hash.
    EXPECT_EQ(error(Command::FileRead{"r", "data.bin", 100000, std::nullopt, id}), "Unknown or completed download");
    // Without the binary flag the chunk stays base64 text in the answer.
    Result<session::DataAnswer> text =
        area_->answer(Command::FileRead{"r", "data.bin", 0, std::nullopt, std::nullopt});
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(text->data.has_value());
    EXPECT_EQ(base64::decode(*text->answer.find("data")->as_string()).value(), Bytes(content.begin(), content.begin() + 32768));
}

TEST_F(FileAreaTest, DownloadRefusals) {
    write_bytes(area() / "a.bin", pattern(1000));
    write_bytes(area() / "empty", {});
    const std::string id = *ok(Command::FileOpen{"r", "a.bin"}).find("downloadId")->as_string();
    ok(Command::FileRead{"r", "a.bin", 0, std::nullopt, id, false, 10});
    EXPECT_EQ(error(Command::FileRead{"r", "a.bin", 0, std::nullopt, id, false, 10}), "Invalid download offset");
    EXPECT_EQ(error(Command::FileRead{"r", "a.bin", 10, std::nullopt, id, false, 0}), "Invalid chunk length");
    EXPECT_EQ(error(Command::FileRead{"r", "a.bin", 10, std::nullopt, id, false, 57345}), "Invalid chunk length");
    EXPECT_EQ(error(Command::FileRead{"r", "a.bin", 10, std::nullopt, std::string(64, 'f')}),
              "Unknown or completed download");
    EXPECT_EQ(error(Command::FileOpen{"r", "con.txt"}), "Invalid file name");
    EXPECT_EQ(error(Command::FileOpen{"r", ".kz4w-" + std::string(64, 'a') + ".part"}), "Invalid file name");

    // The empty file: one read, empty data, eof and the hash of nothing.
    const std::string empty = *ok(Command::FileOpen{"r", "empty"}).find("downloadId")->as_string();
    const json::Value last = ok(Command::FileRead{"r", "empty", 0, std::nullopt, empty});
    EXPECT_EQ(*last.find("data"), "");
    EXPECT_EQ(*last.find("eof"), true);
    EXPECT_EQ(*last.find("sha256"), sha_of({}));
    EXPECT_EQ(*last.find("chunkHash"), sha_of({}));
    EXPECT_EQ(area_->open_downloads(), 1u);

    // Eight open downloads; the ninth waits until one is closed.
    for (int i = 0; i < 7; ++i) ok(Command::FileOpen{"r", "a.bin"});
    EXPECT_EQ(error(Command::FileOpen{"r", "a.bin"}), "Too many downloads");
    EXPECT_TRUE(ok(Command::FileClose{"r", id}).is_null());
    EXPECT_TRUE(ok(Command::FileClose{"r", id}).is_null());  // unknown: still null
    ok(Command::FileOpen{"r", "a.bin"});
}

TEST_F(FileAreaTest, SingleReadsWithoutADownload) {
    const Bytes content = pattern(40000);
    write_bytes(area() / "one.bin", content);
    const json::Value first = ok(Command::FileRead{"r", "one.bin", 0});
    EXPECT_EQ(base64::decode(*first.find("data")->as_string()).value(), Bytes(content.begin(), content.begin() + 32768));
    EXPECT_EQ(*first.find("eof"), false);
    EXPECT_TRUE(first.find("sha256")->is_null());
    const json::Value second = ok(Command::FileRead{"r", "one.bin", 32768});
    EXPECT_EQ(*second.find("eof"), true);
    EXPECT_EQ(second.find("next")->as_u64(), 40000u);
    EXPECT_EQ(*second.find("sha256"), sha_of(content));
    EXPECT_EQ(error(Command::FileRead{"r", "one.bin", 40001}), "Invalid read offset");
    EXPECT_EQ(error(Command::FileRead{"r", "nul.tar.gz", 0}), "Invalid file name");
}

TEST_F(FileAreaTest, DispatchServesOnlyFileCommands) {
    EXPECT_EQ(error(Command::Chat{}), "Unsupported file operation");
    fs::create_directory(area() / "sub");
    EXPECT_EQ(*ok(Command::FileMkdir{"r", "new", "D:\\area\\sub"}).find("path"), "D:\\area\\sub\\new");
    EXPECT_TRUE(fs::is_directory(area() / "sub" / "new"));
    EXPECT_EQ(error(Command::FileMkdir{"r", "a|b"}), "Invalid directory name");
    EXPECT_EQ(ok(Command::FileList{"r"}).find("entries")->as_array()->size(), 1u);
}

// ---- uploads

TEST_F(FileAreaTest, FreshUploadLandsUnderItsNameAndThePartialIsGone) {
    const Bytes content = pattern(150000);
    const json::Value begun = ok(begin("up.bin", content));
    const std::string id = *begun.find("transferId")->as_string();
    EXPECT_EQ(begun.find("offset")->as_u64(), 0u);
    EXPECT_EQ(*begun.find("folder"), "D:\\area");
    EXPECT_EQ(id, velmora::files::storage::transfer_id("D:\\area", "up.bin", sha_of(content)));
    EXPECT_EQ(partials(), std::vector<std::string>{".kz4w-" + id + ".part"});
    EXPECT_EQ(error(begin("up.bin", content)), "This transfer is already active");
    send(id, content, 0, 50000);
    const json::Value done = ok(finish(id));
    EXPECT_EQ(*done.find("sha256"), sha_of(content));
    EXPECT_EQ(done.find("size")->as_u64(), content.size());
    EXPECT_EQ(*done.find("name"), "up.bin");
    EXPECT_EQ(read_bytes(area() / "up.bin"), content);
    EXPECT_TRUE(partials().empty());
    EXPECT_EQ(error(finish(id)), "Unknown transfer");
    EXPECT_EQ(error(begin("up.bin", content)), "Destination exists; choose a new filename");
}

TEST_F(FileAreaTest, ZeroByteUpload) {
    const std::string id = *ok(begin("empty.txt", {})).find("transferId")->as_string();
    EXPECT_EQ(*ok(finish(id)).find("sha256"), sha_of({}));
    EXPECT_TRUE(fs::exists(area() / "empty.txt"));
    EXPECT_EQ(fs::file_size(area() / "empty.txt"), 0u);
}

TEST_F(FileAreaTest, InterruptedUploadResumesInANewAreaAndWritesDuringTheCatchUpHashCount) {
    const Bytes content = pattern(5 * 1024 * 1024 + 123);
    std::string id;
    {
        id = *ok(begin("big.bin", content)).find("transferId")->as_string();
        send(id, Bytes(content.begin(), content.begin() + 3 * 1024 * 1024), 0);
        area_.reset();  // the session ends
    }
    area_ = open_area();
    const json::Value resumed = ok(begin("big.bin", content));
    EXPECT_EQ(*resumed.find("transferId"), id);
    EXPECT_EQ(resumed.find("offset")->as_u64(), 3u * 1024 * 1024);
    // The catch-up thread is still hashing the kept 3 MiB while these arrive.
    send(id, content, 3 * 1024 * 1024);
    Result<json::Value> done = finish_polling(id, *area_);
    ASSERT_TRUE(done.has_value()) << done.error().chain();
    EXPECT_EQ(*done->find("sha256"), sha_of(content));
    EXPECT_EQ(read_bytes(area() / "big.bin"), content);
}

TEST_F(FileAreaTest, WriteBoundsAndBase64Chunks) {
    const Bytes content = pattern(300);
    const std::string id = *ok(begin("w.bin", content)).find("transferId")->as_string();
    ok(Command::FileWrite{"r", id, 0, base64::encode(Bytes(content.begin(), content.begin() + 100))});
    EXPECT_EQ(error(write(id, 0, Bytes(10))), "Invalid transfer bounds");    // repeated
    EXPECT_EQ(error(write(id, 150, Bytes(10))), "Invalid transfer bounds");  // skipped
    EXPECT_EQ(error(write(id, 100, Bytes(201))), "Invalid transfer bounds"); // beyond total
    EXPECT_EQ(error(Command::FileWrite{"r", id, 100, std::string(76461, 'A')}), "File chunk too large");
    EXPECT_FALSE(error(Command::FileWrite{"r", id, 100, "QQ="}).empty());  // not canonical base64
    EXPECT_EQ(error(write("nope", 0, Bytes(1))), "Unknown transfer");
    send(id, content, 100);
    EXPECT_EQ(error(finish("nope")), "Unknown transfer");
    ok(finish(id));
    EXPECT_EQ(error(write(id, 300, Bytes(1))), "Unknown transfer");
}

// A write the system refuses leaves its chunk out of the running hash, so that
// the chunk sent again still verifies.
TEST_F(FileAreaTest, AChunkTheSystemRefusedVerifiesWhenSentAgain) {
    const Bytes content = pattern(200000);
    const std::string id = *ok(begin("refused.bin", content)).find("transferId")->as_string();
    send(id, Bytes(content.begin(), content.begin() + 100000), 0, 50000);
    {
        // Files of this process may not grow past the bytes already written.
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = before;
        capped.rlim_cur = 100000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
        const std::string refused = error(write(id, 100000, Bytes(content.begin() + 100000, content.end())));
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, handler);
        EXPECT_FALSE(refused.empty());
    }
    ASSERT_EQ(partials().size(), 1u);
    EXPECT_EQ(fs::file_size(area() / partials()[0]), 100000u);
    send(id, content, 100000, 50000);
    Result<json::Value> done = finish_polling(id, *area_);
    ASSERT_TRUE(done.has_value()) << done.error().chain();
    EXPECT_EQ(*done->find("sha256"), sha_of(content));
    EXPECT_EQ(read_bytes(area() / "refused.bin"), content);
}

TEST_F(FileAreaTest, BeginRefusals) {
    const Bytes content = pattern(10);
    EXPECT_EQ(error(begin("a:b", content)), "Invalid file name");
    EXPECT_EQ(error(Command::FileBegin{"r", "x", 1, std::string(63, 'a')}), "Invalid content hash");
    EXPECT_EQ(error(Command::FileBegin{"r", "x", 1, std::string(63, 'a') + "g"}), "Invalid content hash");
    EXPECT_EQ(error(Command::FileBegin{"r", "x", std::uint64_t(1) << 62, std::string(64, 'A')}).substr(0, 43),
              "Not enough free space on the remote drive: ");
    EXPECT_TRUE(partials().empty());  // the partial that begin made is gone again
    for (int i = 0; i < 8; ++i) ok(begin("f" + std::to_string(i), content));
    EXPECT_EQ(error(begin("f9", content)), "Too many transfers");

    // A partial file longer than the upload.
    area_ = open_area();
    const std::string id = velmora::files::storage::transfer_id("D:\\area", "g", sha_of(content));
    write_bytes(area() / (".kz4w-" + id + ".part"), pattern(11));
    EXPECT_EQ(error(begin("g", content)), "Partial transfer has invalid size");
    EXPECT_TRUE(fs::exists(area() / (".kz4w-" + id + ".part")));  // kept: this request did not make it
}

TEST_F(FileAreaTest, HardLinkedPartialIsRefused) {
    const Bytes content = pattern(10);
    const std::string id = velmora::files::storage::transfer_id("D:\\area", "h", sha_of(content));
    write_bytes(dir_ / "elsewhere", pattern(5));
    fs::create_hard_link(dir_ / "elsewhere", area() / (".kz4w-" + id + ".part"));
    EXPECT_EQ(error(begin("h", content)), "Hard-linked partial files are not accepted");
}

TEST_F(FileAreaTest, MismatchDeletesThePartialAndIncompleteKeepsIt) {
    const Bytes content = pattern(1000);
    Bytes other = content;
    other[500] ^= 1;
    std::string id = *ok(begin("m.bin", content)).find("transferId")->as_string();
    send(id, other, 0);
    EXPECT_EQ(error(finish(id)), "Content hash mismatch; partial transfer discarded");
    EXPECT_TRUE(partials().empty());
    EXPECT_FALSE(fs::exists(area() / "m.bin"));

    id = *ok(begin("m.bin", content)).find("transferId")->as_string();
    send(id, Bytes(content.begin(), content.begin() + 600), 0);
    EXPECT_EQ(error(finish(id)), "Transfer is incomplete");
    EXPECT_EQ(partials().size(), 1u);
    EXPECT_EQ(ok(begin("m.bin", content)).find("offset")->as_u64(), 600u);
}

TEST_F(FileAreaTest, DestinationThatAppearsBeforeTheRenameIsNeverOverwritten) {
    const Bytes content = pattern(2000);
    const std::string id = *ok(begin("d.bin", content)).find("transferId")->as_string();
    send(id, content, 0);
    test::write_text_file(area() / "d.bin", "someone else's");
    EXPECT_EQ(error(finish(id)), "Destination exists; existing files are never overwritten");
    EXPECT_EQ(test::read_text_file(area() / "d.bin"), "someone else's");
    EXPECT_EQ(partials().size(), 1u);
    EXPECT_EQ(area_->active_transfers(), 0u);
}

TEST_F(FileAreaTest, CancelKeepsOrDiscardsThePartial) {
    EXPECT_TRUE(ok(Command::FileCancel{"r", std::string(64, 'a')}).is_null());
    const Bytes content = pattern(100);
    std::string id = *ok(begin("c.bin", content)).find("transferId")->as_string();
    send(id, Bytes(content.begin(), content.begin() + 50), 0);
    EXPECT_TRUE(ok(Command::FileCancel{"r", id, false}).is_null());
    EXPECT_EQ(partials().size(), 1u);
    EXPECT_EQ(ok(begin("c.bin", content)).find("offset")->as_u64(), 50u);
    EXPECT_TRUE(ok(Command::FileCancel{"r", id, true}).is_null());
    EXPECT_TRUE(partials().empty());
}

TEST_F(FileAreaTest, SweepRemovesWeekOldPartialsOncePerFolder) {
    const std::string old_name = ".kz4w-" + std::string(64, 'b') + ".part";
    const std::string young_name = ".kz4w-" + std::string(64, 'C') + ".part";
    write_bytes(area() / old_name, pattern(5));
    write_bytes(area() / young_name, pattern(5));
    age(area() / old_name, std::chrono::hours(24 * 8));
    age(area() / young_name, std::chrono::hours(24 * 6));
    const std::string id = *ok(begin("s.bin", pattern(3))).find("transferId")->as_string();
    EXPECT_FALSE(fs::exists(area() / old_name));
    EXPECT_TRUE(fs::exists(area() / young_name));
    // Swept already in this area: a new old partial stays until the next area.
    write_bytes(area() / old_name, pattern(5));
    age(area() / old_name, std::chrono::hours(24 * 8));
    ok(begin("t.bin", pattern(3)));
    EXPECT_TRUE(fs::exists(area() / old_name));
    (void)id;
}

TEST_F(FileAreaTest, RenamedOrSwappedFolderMidTransferStillReachesTheOriginal) {
    fs::create_directories(area() / "inbox");
    fs::create_directories(dir_ / "decoy");
    const Bytes content = pattern(120000);
    const std::string id = *ok(begin("x.bin", content, "D:\\area\\inbox")).find("transferId")->as_string();
    send(id, Bytes(content.begin(), content.begin() + 60000), 0);
    // The folder moves away and a link to another folder takes its name.
    fs::rename(area() / "inbox", area() / "moved");
    fs::create_directory_symlink(dir_ / "decoy", area() / "inbox");
    send(id, content, 60000);
    ok(finish(id));
    EXPECT_EQ(read_bytes(area() / "moved" / "x.bin"), content);
    EXPECT_TRUE(fs::is_empty(dir_ / "decoy"));

    // A download opened before the swap reads the original file too.
    fs::remove(area() / "inbox");
    fs::create_directories(area() / "inbox");
    write_bytes(area() / "inbox" / "r.bin", pattern(10, 7));
    const std::string dl = *ok(Command::FileOpen{"r", "r.bin", "D:\\area\\inbox"}).find("downloadId")->as_string();
    fs::rename(area() / "inbox", area() / "moved2");
    fs::create_directory_symlink(dir_ / "decoy", area() / "inbox");
    const json::Value chunk = ok(Command::FileRead{"r", "r.bin", 0, std::nullopt, dl});
    EXPECT_EQ(base64::decode(*chunk.find("data")->as_string()).value(), pattern(10, 7));
    // New requests through the link are refused.
    EXPECT_EQ(error(Command::FileOpen{"r", "r.bin", "D:\\area\\inbox"}), "Unexpected file type");
}

}  // namespace
}  // namespace velmora::platform::files
