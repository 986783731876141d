// A recording on a real file system that fills in the middle of a record and then has room again
// (another program deleted its files): the append that met the full disk fails with the
// system's error, the recording has ended (every later append and the stop say so), and what was
// recorded before reads back, and decrypts, as a recording that was not closed.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "desktop/recording/decrypt.hpp"
#include "engine/recording/reader.hpp"
#include "engine/recording/recording_writer.hpp"
#include "support/file_bytes.hpp"
#include "support/process.hpp"

namespace velmora::desktop::recordings {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 37000;
constexpr int kChunks = 30;

// Run in a child with a mount namespace of its own: a 4 MiB tmpfs on `disk`, filled but for
// `room` bytes. One line: the accepted bytes, the failed append's error, how many later appends
// and the stop gave that error, what the reader and the decryption gave.
std::string record_on_a_full_disk(const fs::path& disk, std::size_t room) {
    const test::Bytes all = test::pattern(kChunks * kChunk, 5);
    {
        std::ofstream filler(disk / "filler", std::ios::binary);
        const std::vector<char> block(65536, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    fs::resize_file(disk / "filler", fs::file_size(disk / "filler") - room);
    const fs::path file = disk / ("session." + std::string(recording::kExtension));
    auto recorder = recording::Recorder::create(test::create_new(file), test::recording_public_key(), test::test_header());
    if (!recorder) return "no recorder: " + recorder.error().chain();
    std::uint64_t accepted = 0;
    std::optional<Error> failure;
    int same = 0, later = 0;
    for (int c = 0; c < kChunks; ++c) {
        auto r = recorder->append_media(std::span(all.data() + c * kChunk, kChunk));
        if (failure) {
            ++later;
            if (!r && r.error() == *failure) ++same;
            continue;
        }
        if (r) {
            accepted += kChunk;
            continue;
        }
        failure = r.error();
        // Room again: another program's files went.
        fs::remove(disk / "filler");
    }
    if (!failure) return "no append failed";
    auto stopped = recorder->finish();
    if (!stopped && stopped.error() == *failure) ++same;

    test::Bytes read;
    const recording::MediaSink sink = [&](std::span<const std::uint8_t> m) {
        read.insert(read.end(), m.begin(), m.end());
        return Status{};
    };
    auto summary = recording::open_recording(file, test::recording_private_key(), &sink);
    const test::Bytes prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(accepted));
    std::ostringstream out;
    out << "accepted " << accepted << "; error " << failure->chain() << "; same " << same << " of " << later + 1
        << "; reader ";
    if (summary) out << recording::integrity_to_json(summary->integrity) << (read == prefix ? " prefix" : " other");
    else out << summary.error().chain();
    auto decrypted = decrypt_recording_to_file(file, std::vector<std::string>{test::recording_private_key()}, true);
    out << "; video ";
    if (decrypted) out << (test::read_bytes(disk / "session.webm") == prefix ? "prefix" : "other");
    else out << decrypted.error().chain();
    return out.str();
}

TEST(RecordingOnAFullDisk, TheAppendThatMeetsItEndsTheRecordingAndWhatCameBeforeDecrypts) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root";
    test::TempDir dir;
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    for (const std::size_t room : {std::size_t{200000}, std::size_t{37100}, std::size_t{1000000}}) {
        SCOPED_TRACE(room);
        const auto child = test::output_in_child([&](std::string& line) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0)
                return 2;
            line = record_on_a_full_disk(disk, room);
            return 0;
        });
        if (child.exit_code == 2) GTEST_SKIP() << "no tmpfs of our own here";
        const std::string& line = child.text;
        ASSERT_EQ(child.exit_code, 0) << line;
        EXPECT_NE(line.find("; error Cannot write the recording (No space left on device"), std::string::npos) << line;
        // Every later append and the stop: the recording has ended with that error.
        const auto same = line.find("; same ");
        ASSERT_NE(same, std::string::npos) << line;
        std::istringstream counts(line.substr(same + 7));
        int equal = 0, total = 0;
        std::string of;
        counts >> equal >> of >> total;
        EXPECT_EQ(equal, total) << line;
        EXPECT_NE(line.find("; reader notClosed prefix; video prefix"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace velmora::desktop::recordings
