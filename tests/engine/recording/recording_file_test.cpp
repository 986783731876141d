/*
 * Writes recordings, changes or cuts their bytes, and checks what the reader reports and how much
 * media it delivers before it stops. A version 2 file is a magic, a sealed header behind its
 * length, and numbered sealed records, closed by a trailer. Reading ends either in an error or in
 * a summary whose integrity is Closed, Cut or NotClosed, and much of the code here pins down which
 * damage leads to which. The tests find positions with record_offsets and read back with
 * read_file, which keeps the media already delivered even when reading fails.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "engine/core/little_endian.hpp"
#include "engine/recording/reader.hpp"
#include "recording_writer.hpp"
#include "support/process.hpp"

namespace velmora::recording {
namespace {

using test::Bytes;

// Where each record of a version 2 file starts, and where the records end.
std::vector<std::size_t> record_offsets(const Bytes& file) {
    // The header length is read without a look at the file's size, so the file must hold at least
    // the magic and these four bytes.
    std::size_t at = kMagicSize + 4 + get_le<std::uint32_t>(file.data() + kMagicSize);
    std::vector<std::size_t> out;
    while (at + 12 <= file.size()) {
        out.push_back(at);
        // A record is a head of 12 bytes, made of a four byte sealed length and an eight byte
        // number, and then that many sealed bytes.
        at += 12 + get_le<std::uint32_t>(file.data() + at);
    }
    // The end is added as a last offset, so three media records and a trailer give five entries.
    // If the file stops inside a record, this value is not the file size: it lies beyond it when
    // the last head is whole, and before it when the head itself is cut.
    out.push_back(at);
    return out;
}

struct Read {
    Result<RecordingSummary> summary;
    Bytes media;
};

Read read_file(const std::filesystem::path& path, const std::string& key = test::recording_private_key()) {
    // The summary starts as an error, so it cannot pass for a success before the reader has set
    // it.
    Read r{fail("unread"), {}};
    const MediaSink sink = [&](std::span<const std::uint8_t> m) -> Status {
        // Media is collected as the reader hands it over. After an error it therefore shows
        // exactly what was delivered before the damage was met.
        r.media.insert(r.media.end(), m.begin(), m.end());
        return {};
    };
    r.summary = open_recording(path, key, &sink);
    return r;
}

class RecordingFile : public ::testing::Test {
protected:
    // This must stay declared before `path`: members are initialised in the order of their
    // declaration, and `path` is built from it.
    test::TempDir dir;
    std::filesystem::path path = dir / "a.kz4wrec";
    Bytes media = test::pattern(150000);
};

TEST_F(RecordingFile, RoundTripCutsMediaIntoRecordsAndClosesWithTheTrailer) {
    test::write_recording(path, media);
    const Bytes file = test::read_bytes(path);
    const auto at = record_offsets(file);
    ASSERT_EQ(at.size(), 5u);
    EXPECT_EQ(at.back(), file.size());
    // The media is cut at 60,000 bytes, which leaves 30,000 for the third record. Sealing adds 57
    // bytes to each, so the 16 bytes of the trailer become 73.
    const std::vector<std::uint32_t> sealed{60057, 60057, 30057, 73};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(get_le<std::uint32_t>(file.data() + at[i]), sealed[i]) << i;
        // Numbers start at 0 and the trailer takes part in the count, so it has number 3 here. The
        // summary's record count below covers the media records only.
        EXPECT_EQ(get_le<std::uint64_t>(file.data() + at[i] + 4), i);
    }
    EXPECT_EQ(get_le<std::uint32_t>(file.data() + 8), json::to_text(test::test_header()).size() + kHeaderOverhead);

    const Read r = read_file(path);
    ASSERT_TRUE(r.summary) << r.summary.error().chain();
    EXPECT_EQ(r.media, media);
    EXPECT_EQ(r.summary->header, test::test_header());
    EXPECT_EQ(r.summary->integrity, Integrity::Closed);
    EXPECT_TRUE(r.summary->complete);
    EXPECT_EQ(r.summary->bytes, 150000u);
    EXPECT_EQ(r.summary->records, 3u);
    EXPECT_EQ(r.summary->version, 2);
    EXPECT_TRUE(r.summary->endedAt.has_value());
}

// One change to a written file, and what reading it gives.
struct Tamper {
    const char* name;
    std::function<void(Bytes&, const std::vector<std::size_t>&)> change;
    // When this is set, the integrity is not looked at, and Closed only fills the place before
    // `media_bytes`. The media is compared in both cases.
    std::optional<std::string> error;  // else the integrity below
    Integrity integrity = Integrity::Closed;
    std::size_t media_bytes = 0;
};

// A record number is protected together with its record. Changing it in place gives an error,
// while an authentic record met at the wrong position gives Cut, and a file that just stops gives
// NotClosed.
TEST_F(RecordingFile, TamperMatrix) {
    test::write_recording(path, media);
    const Bytes original = test::read_bytes(path);
    // Sealed lengths from 57 to 60,057 are valid, hence the rows with 56 and 60,058. In the row
    // "record cut short with records after it", 30,000 + 30,069 + 85 = 60,154 bytes still follow
    // the head, enough for the 60,057 it claims. The record thus seems whole and fails to open;
    // with nothing behind it, the same cut would read as NotClosed.
    const std::vector<Tamper> cases{
        // A whole record that does not open was changed: an error, with only the media of the
        // records before it delivered.
        {"record number byte", [](Bytes& f, const auto& at) { f[at[1] + 4] ^= 0x01; },
         "The recording was altered or damaged", Integrity::Closed, 60000},
        {"record number high byte", [](Bytes& f, const auto& at) { f[at[2] + 11] ^= 0x80; },
         "The recording was altered or damaged", Integrity::Closed, 120000},
        {"sealed byte of a middle record", [](Bytes& f, const auto& at) { f[at[1] + 12 + 500] ^= 0x20; },
         "The recording was altered or damaged", Integrity::Closed, 60000},
        {"tag byte of the trailer", [](Bytes& f, const auto& at) { f[at[4] - 1] ^= 0x01; },
         "The recording was altered or damaged", Integrity::Closed, 150000},
        // Bytes taken out of a record, with whole records after it: the record reads on into the
        // next one and does not open.
        {"record cut short with records after it",
         [](Bytes& f, const auto& at) { f.erase(f.begin() + at[1] + 12 + 30000, f.begin() + at[2]); },
         "The recording was altered or damaged", Integrity::Closed, 60000},
        {"record head cut short with records after it",
         [](Bytes& f, const auto& at) { f.erase(f.begin() + at[1] + 6, f.begin() + at[1] + 12); },
         "The recording was altered or damaged", Integrity::Closed, 60000},
        // Whole, authentic records out of their order: the reading ends where the order breaks.
        {"swapped pair of records",
         [](Bytes& f, const auto& at) {
             // The two records take 60,069 and 30,069 bytes, so they cannot trade places directly.
             // The joined copy fills the same 90,138 bytes, and the trailer stays where it was.
             Bytes swapped(f.begin() + at[1], f.begin() + at[2]);
             swapped.insert(swapped.begin(), f.begin() + at[2], f.begin() + at[3]);
             std::copy(swapped.begin(), swapped.end(), f.begin() + at[1]);
         },
         std::nullopt, Integrity::Cut, 60000},
        {"dropped record", [](Bytes& f, const auto& at) { f.erase(f.begin() + at[1], f.begin() + at[2]); },
         std::nullopt, Integrity::Cut, 60000},
        {"repeated record",
         [](Bytes& f, const auto& at) { f.insert(f.begin() + at[2], f.begin() + at[1], f.begin() + at[2]); },
         std::nullopt, Integrity::Cut, 120000},
        {"trailer removed", [](Bytes& f, const auto& at) { f.resize(at[3]); }, std::nullopt, Integrity::NotClosed,
         150000},
        {"cut inside the last media record", [](Bytes& f, const auto& at) { f.resize(at[2] + 15000); }, std::nullopt,
         Integrity::NotClosed, 120000},
        {"cut inside a record head", [](Bytes& f, const auto& at) { f.resize(at[1] + 7); }, std::nullopt,
         Integrity::NotClosed, 60000},
        {"only the header", [](Bytes& f, const auto& at) { f.resize(at[0]); }, std::nullopt, Integrity::NotClosed, 0},
        {"one byte more", [](Bytes& f, const auto&) { f.push_back(0); }, "Data after the end of the recording",
         Integrity::Closed, 150000},
        {"sealed length 56", [](Bytes& f, const auto& at) { put_le(f.data() + at[3], std::uint32_t{56}); },
         "Invalid recording record", Integrity::Closed, 150000},
        {"sealed length 60058", [](Bytes& f, const auto& at) { put_le(f.data() + at[0], std::uint32_t{60058}); },
         "Invalid recording record"},
        {"length above 65535", [](Bytes& f, const auto& at) { put_le(f.data() + at[1], std::uint32_t{65536}); },
         "Invalid recording record", Integrity::Closed, 60000},
        {"header length above 65535", [](Bytes& f, const auto&) { put_le(f.data() + 8, std::uint32_t{70000}); },
         "Invalid recording record"},
        {"header byte", [](Bytes& f, const auto&) { f[8 + 4 + 40] ^= 0x01; }, "This key does not open this recording"},
        {"header cut short", [](Bytes& f, const auto&) { f.resize(8 + 4 + 10); }, "The recording is empty"},
        {"magic only", [](Bytes& f, const auto&) { f.resize(8); }, "The recording is empty"},
        {"seven bytes", [](Bytes& f, const auto&) { f.resize(7); }, "Not a Velmora recording"},
        {"other magic", [](Bytes& f, const auto&) { f[7] = '3'; }, "Not a Velmora recording"},
    };
    for (const Tamper& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = original;
        // The offsets come from the untouched bytes, since the changes are described by positions
        // in the file as it was written.
        c.change(file, record_offsets(original));
        test::write_bytes(path, file);
        const Read r = read_file(path);
        // This comes before the look at the outcome, so the rows with an error also prove that no
        // media from beyond the damage reached the sink.
        EXPECT_EQ(r.media, Bytes(media.begin(), media.begin() + static_cast<std::ptrdiff_t>(c.media_bytes)));
        if (c.error) {
            ASSERT_FALSE(r.summary);
            EXPECT_EQ(r.summary.error().message(), *c.error);
            continue;
        }
        ASSERT_TRUE(r.summary) << r.summary.error().chain();
        EXPECT_EQ(r.summary->integrity, c.integrity);
        EXPECT_EQ(r.summary->complete, c.integrity == Integrity::Closed);
        EXPECT_EQ(r.summary->bytes, c.media_bytes);
    }
}

// The tail a write that failed or was killed leaves: the file ends at any byte of its last records
// (a short last media record, then the trailer). The reading ends there as not closed, with the
// media of every whole record before it.
TEST_F(RecordingFile, ATornTailAtEachByteOfTheLastRecordsReadsAsNotClosedWithWhatCameBefore) {
    // This makes two full records and one of 100 bytes. The short one keeps the loop at 169 + 85 =
    // 254 cuts, each of which is a complete write and read.
    const Bytes short_media = test::pattern(120100);
    test::write_recording(path, short_media);
    const Bytes original = test::read_bytes(path);
    const auto at = record_offsets(original);
    ASSERT_EQ(at.size(), 5u);
    // The loop stops one byte short of the full size, as the whole file would read as Closed.
    for (std::size_t end = at[2]; end < original.size(); ++end) {
        SCOPED_TRACE(end);
        test::write_bytes(path, Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(end)));
        const Read r = read_file(path);
        ASSERT_TRUE(r.summary) << r.summary.error().chain();
        // At `end == at[3]` the third record is whole and only the trailer is missing, so its 100
        // bytes count.
        const std::size_t kept = end < at[3] ? 120000 : 120100;
        EXPECT_EQ(r.summary->integrity, Integrity::NotClosed);
        EXPECT_FALSE(r.summary->complete);
        EXPECT_EQ(r.summary->bytes, kept);
        EXPECT_EQ(r.summary->records, end < at[3] ? 2u : 3u);
        ASSERT_EQ(r.media, Bytes(short_media.begin(), short_media.begin() + static_cast<std::ptrdiff_t>(kept)));
    }
}

// A write that meets a full disk: the file size limit of a child process stands for it, as the
// kernel lands what fits of the write that crosses it and fails the next one.
TEST_F(RecordingFile, AWriteCutShortEndsTheRecordingWithTheFileCutBackToItsLastWholeRecord) {
    constexpr std::size_t kChunk = 37000;
    // Thirty appends are 1,110,000 bytes, more than the largest limit, so the failure comes with
    // appends to spare. A record takes 12 + 37,057 = 37,069 bytes. After the header, 100,000 has
    // room for two of them and 400,000 for ten; 37,100 holds the header but no record, and 200 not
    // even the header.
    const Bytes all = test::pattern(30 * kChunk, 5);
    for (const rlim_t room : {rlim_t{100000}, rlim_t{37100}, rlim_t{200}, rlim_t{400000}}) {
        SCOPED_TRACE(room);
        std::filesystem::remove(path);
        // Resource limits and signal settings belong to the whole process, so they are changed in
        // a child and the test runner keeps its own.
        const auto child = test::output_in_child([&](std::string& line) {
            ::signal(SIGXFSZ, SIG_IGN);
            // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG. By default the
            // signal would end the process before the recorder could report anything.
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            // Only the soft limit is lowered. A process may raise it again up to the hard limit
            // without privileges, and the loop below needs that.
            const rlimit full{room, limit.rlim_max};
            ::setrlimit(RLIMIT_FSIZE, &full);
            // If this failed, the error text would stay empty and the parent's checks would fail.
            // Even with room for 200 bytes, the failure therefore has to come out of an append.
            auto recorder = Recorder::create(test::create_new(path), test::recording_public_key(), test::test_header());
            std::string first_error;
            std::size_t accepted = 0, later = 0, same = 0;
            for (std::size_t c = 0; c < 30 && recorder; ++c) {
                // The disk has room again once a write failed.
                if (!first_error.empty()) ::setrlimit(RLIMIT_FSIZE, &limit);
                // Once the limit is lifted, a new write could succeed. Getting the same error
                // again shows that the recorder holds on to its first failure instead of trying
                // once more.
                auto r = recorder->append_media(std::span(all.data() + c * kChunk, kChunk));
                if (r && first_error.empty()) accepted += kChunk;
                // This stands before the line that sets `first_error`, so the append that fails
                // first is not counted among the later ones.
                if (!first_error.empty()) {
                    ++later;
                    if (!r && r.error() == Error::platform(first_error, EFBIG)) ++same;
                }
                if (!r && first_error.empty()) first_error = r.error().message();
            }
            auto finished = recorder ? recorder->finish() : Status(fail("no recorder"));
            // The child can only hand back text. The error message goes last because it contains
            // spaces: the parent reads five fields with >> and takes the rest of the line whole.
            line = std::to_string(accepted) + " " + std::to_string(later) + " " + std::to_string(same) + " " +
                   (finished ? "finished" : finished.error() == Error::platform(first_error, EFBIG) ? "same" : "other") +
                   " " + std::to_string(recorder ? recorder->media_bytes() : 0) + " " + first_error;
            return 0;
        });
        const std::string& line = child.text;
        std::istringstream fields(line);
        std::size_t accepted = 0, later = 0, same = 0, counted = 0;
        std::string finished, error;
        fields >> accepted >> later >> same >> finished >> counted;
        std::getline(fields >> std::ws, error);
        // Every later append and the stop give the write's error; nothing more is written.
        EXPECT_EQ(error, "Cannot write the recording") << line;
        // Without this, the next check would also pass with 0 equal to 0.
        EXPECT_GT(later, 0u) << line;
        EXPECT_EQ(same, later) << line;
        EXPECT_EQ(finished, "same") << line;
        EXPECT_EQ(counted, accepted) << line;
        // The file ends at the end of a whole record: it reads as a recording that was not closed,
        // with the media of every append that succeeded.
        const Bytes file = test::read_bytes(path);
        // The round with 200 bytes leaves an empty file, which is too short for record_offsets.
        if (room > 200) {
            // Half a record left at the end would make the two differ, so equality shows that the
            // file was cut back to a record boundary.
            EXPECT_EQ(record_offsets(file).back(), file.size());
            const Read r = read_file(path);
            ASSERT_TRUE(r.summary) << r.summary.error().chain();
            EXPECT_EQ(r.summary->integrity, Integrity::NotClosed);
            EXPECT_EQ(r.media, Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(accepted)));
        } else {
            // Not even the header went in whole: nothing of the file is kept.
            EXPECT_EQ(file.size(), 0u);
        }
    }
}

TEST_F(RecordingFile, TrailerCountsOffByOneReadAsCutWithTheMediaKept) {
    auto recorder = Recorder::create(test::create_new(path), test::recording_public_key(), test::test_header());
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(recorder->append_media(std::span(media.data(), 1000)));
    std::array<std::uint8_t, 16> counts{};
    // The trailer holds the number of media records and then the number of media bytes, eight
    // bytes each. It claims 2 records after 1 was written, while the 1,000 bytes are right.
    put_le(counts.data(), std::uint64_t{2});
    put_le(counts.data() + 8, std::uint64_t{1000});
    // The trailer is written by hand because finish puts in counts that match. It is sealed
    // properly, so the wrong count reads as Cut and not as an altered file.
    ASSERT_TRUE(recorder->write_record(RecordKind::Trailer, counts));
    ASSERT_TRUE(recorder->flush());
    const Read r = read_file(path);
    ASSERT_TRUE(r.summary);
    EXPECT_EQ(r.summary->integrity, Integrity::Cut);
    EXPECT_FALSE(r.summary->complete);
    EXPECT_EQ(r.media.size(), 1000u);
}

TEST_F(RecordingFile, RecordsOfAnotherKindOrAWrongTrailerSizeAreRefused) {
    // The reader refuses kinds 3 and 0 whatever they hold. Kind 2 is the trailer, tried with one
    // byte more and one byte less than its 16.
    const std::vector<std::pair<std::uint8_t, std::size_t>> cases{{3, 10}, {0, 10}, {2, 17}, {2, 15}};
    for (const auto& [kind, size] : cases) {
        SCOPED_TRACE(kind);
        std::filesystem::remove(path);
        auto recorder = Recorder::create(test::create_new(path), test::recording_public_key(), test::test_header());
        ASSERT_TRUE(recorder);
        const Bytes data(size, 1);
        ASSERT_TRUE(recorder->write_record(static_cast<RecordKind>(kind), data));
        ASSERT_TRUE(recorder->flush());
        const Read r = read_file(path);
        ASSERT_FALSE(r.summary);
        EXPECT_EQ(r.summary.error().message(), kind == 2 ? "Invalid recording trailer" : "Invalid recording record");
    }
}

TEST_F(RecordingFile, ATrailerAloneIsAClosedEmptyRecording) {
    test::write_recording(path, {});
    const Bytes file = test::read_bytes(path);
    const auto at = record_offsets(file);
    // One record and the end of the file: the trailer, which takes number 0 as no media comes
    // before it.
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(get_le<std::uint64_t>(file.data() + at[0] + 4), 0u);
    const Read r = read_file(path);
    ASSERT_TRUE(r.summary);
    EXPECT_EQ(r.summary->integrity, Integrity::Closed);
    EXPECT_EQ(r.summary->bytes, 0u);
    EXPECT_TRUE(r.summary->endedAt.has_value());
}

TEST_F(RecordingFile, HeaderSizes) {
    // This is the length of the header JSON without filling. Each 'h' adds one byte and needs no
    // escaping, so `kMaxHeaderJson - base` of them reach the limit exactly and one more exceeds
    // it.
    const std::size_t base = json::to_text(test::test_header("")).size();
    {
        auto ok = Recorder::create(test::create_new(path), test::recording_public_key(),
                                   test::test_header(std::string(kMaxHeaderJson - base, 'h')));
        ASSERT_TRUE(ok) << ok.error().chain();
        ASSERT_TRUE(ok->finish());
    }
    // The length in the file is that of the sealed header, so it is `kMaxHeaderJson` plus
    // `kHeaderOverhead`.
    EXPECT_EQ(get_le<std::uint32_t>(test::read_bytes(path).data() + 8), 4144u);
    EXPECT_TRUE(read_file(path).summary);
    const auto too_large = Recorder::create(test::create_new(dir / "b.kz4wrec"), test::recording_public_key(),
                                            test::test_header(std::string(kMaxHeaderJson - base + 1, 'h')));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message(), "Recording header too large");

    // A message of 4225 bytes behind a valid length is refused before it is opened.
    Bytes file(kMagicV2.begin(), kMagicV2.end());
    // The file is filled up to the length it claims. With fewer bytes it would be refused as "The
    // recording is empty" and the size limit would not be reached.
    file.resize(12 + 4225, 0);
    put_le(file.data() + 8, std::uint32_t{4225});
    test::write_bytes(path, file);
    EXPECT_EQ(read_file(path).summary.error().message(), "Invalid recording header");
}

TEST_F(RecordingFile, HeaderJsonIsReadStrictly) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{}", "missing field `sessionId`"},
        {R"({"sessionId":"a","technician":"","host":"","startedAt":1,"media":"video/webm","host":"b"})",
         "duplicate field `host`"},
        {R"({"sessionId":"a","technician":"","host":"","media":"video/webm"})", "missing field `startedAt`"},
        {R"([1])", "invalid type"},
    };
    for (const auto& [payload, text] : cases) {
        SCOPED_TRACE(payload);
        // The payload goes into the header as it stands, which allows JSON that the Recorder
        // itself would not produce.
        test::write_bytes(path, test::raw_header(kMagicV2, payload).bytes);
        const Read r = read_file(path);
        ASSERT_FALSE(r.summary);
        EXPECT_NE(r.summary.error().message().find(text), std::string::npos) << r.summary.error().message();
    }
    // A field the reader does not know is skipped, unlike a missing or repeated one. With no
    // record after the header, the file reads as not closed.
    test::write_bytes(path, test::raw_header(
        kMagicV2, R"({"extra":[1,2],"sessionId":"a","technician":"t","host":"h","startedAt":5,"media":"m"})").bytes);
    const Read r = read_file(path);
    ASSERT_TRUE(r.summary) << r.summary.error().chain();
    EXPECT_EQ(r.summary->header.startedAt, 5u);
    EXPECT_EQ(r.summary->integrity, Integrity::NotClosed);
}

TEST_F(RecordingFile, PrivateKeyTexts) {
    test::write_recording(path, media);
    // White space around the key, such as the line end of a key file, is removed before decoding.
    EXPECT_TRUE(read_file(path, test::recording_private_key() + "\n").summary);
    EXPECT_TRUE(read_file(path, "  " + test::recording_private_key() + " \r\n").summary);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not base64!", "The private key is not base64"},
        {base64::encode(Bytes(31, 1)), "The private key must be 32 bytes"},
        {"", "The private key must be 32 bytes"},
        {test::recording_private_key(8), "This key does not open this recording"},
    };
    for (const auto& [key, text] : cases) {
        SCOPED_TRACE(key);
        const Read r = read_file(path, key);
        ASSERT_FALSE(r.summary);
        // A well-formed key of another pair gives the same text as the changed header byte in
        // TamperMatrix: a failed opening of the header does not tell the two apart.
        EXPECT_EQ(r.summary.error().message(), text);
    }
}

TEST_F(RecordingFile, VersionOneFiles) {
    const Bytes a = test::pattern(1000, 2), b = test::pattern(60000, 3);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    struct Case {
        const char* name;
        Bytes file;
        std::optional<std::string> error;
        Integrity integrity;
    };
    Bytes closed = test::write_v1({a, b}, true);
    Bytes extra = closed;
    extra.push_back(1);
    Bytes open = test::write_v1({a, b}, false);
    Bytes altered = closed;
    altered[altered.size() - 30] ^= 1;  // inside the last media record
    Bytes short_record = test::write_v1({}, false);
    // This is a little endian length of 15, below the 16 bytes that sealing adds in version 1. As
    // many bytes follow it, so the file does not simply look cut short.
    for (std::uint8_t x : {15, 0, 0, 0}) short_record.push_back(x);
    short_record.resize(short_record.size() + 15);
    Bytes long_record = test::write_v1({}, false);
    // 0x71 and 0xEA are the low bytes of 0xEA71 = 60,017, one more than 60,000 bytes of media plus
    // 16.
    for (std::uint8_t x : {0x71, 0xEA, 0, 0}) long_record.push_back(x);  // 60017
    long_record.resize(long_record.size() + 60017);
    const std::vector<Case> cases{
        {"closed", closed, std::nullopt, Integrity::Closed},
        {"not closed", open, std::nullopt, Integrity::NotClosed},
        {"one byte more", extra, "Data after the end of the recording", Integrity::Closed},
        {"altered", altered, "The recording was altered or damaged", Integrity::Closed},
        {"record below 16", short_record, "The recording was altered or damaged", Integrity::Closed},
        {"record above 60016", long_record, "Invalid recording record", Integrity::Closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_bytes(path, c.file);
        const Read r = read_file(path);
        if (c.error) {
            ASSERT_FALSE(r.summary);
            EXPECT_EQ(r.summary.error().message(), *c.error);
            continue;
        }
        ASSERT_TRUE(r.summary) << r.summary.error().chain();
        EXPECT_EQ(r.summary->version, 1);
        EXPECT_EQ(r.summary->integrity, c.integrity);
        EXPECT_EQ(r.summary->complete, c.integrity == Integrity::Closed);
        // For version 1 the summary has no record count and no end time, even when the file is
        // closed and holds two media records.
        EXPECT_EQ(r.summary->records, 0u);
        EXPECT_FALSE(r.summary->endedAt.has_value());
        EXPECT_EQ(r.media, both);
    }
}

TEST_F(RecordingFile, PlaybackTriesEachKeyInTurn) {
    test::write_recording(path, media);
    // The first text cannot be decoded and the second is another key. Neither may end the search,
    // or the third would not be tried.
    const std::vector<std::string> keys{"%%% not base64", test::recording_private_key(9),
                                        test::recording_private_key()};
    const auto opened = open_recording_for_playback(path, keys);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->description.find("integrity")->as_string()->c_str(), std::string("closed"));
    EXPECT_EQ(opened->description.find("bytes")->as_u64(), 150000u);
    EXPECT_EQ(opened->span.start, test::test_header().startedAt);
    // The end of the span must agree with the end time in the description, which is the one the
    // trailer supplied.
    EXPECT_EQ(opened->span.end, opened->description.find("endedAt")->as_u64());
    // With only the first two keys nothing opens, so it was the third that worked above.
    EXPECT_FALSE(open_recording_for_playback(path, std::span(keys.data(), 2)));
    EXPECT_FALSE(open_recording_for_playback(path, {}));
}

TEST(RecordingKeyText, ParsesTrimmedBase64OfThirtyTwoBytes) {
    const std::string key = base64::encode(test::recording_public_key());
    // The result is the decoded key and not its text, so it compares equal to the bytes that were
    // encoded.
    EXPECT_EQ(parse_recording_key(" " + key + "\n"), test::recording_public_key());
    EXPECT_EQ(parse_recording_key("x").error().message(), "The recording key is not base64");
    EXPECT_EQ(parse_recording_key(base64::encode(Bytes(33, 0))).error().message(), "The recording key must be 32 bytes");
}

// Written once by this recorder; reading it keeps the chain label and the layout fixed.
TEST(RecordingGolden, TheFileInTheTreeStillReadsAsClosed) {
    const auto path = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/engine/recording/golden.kz4wrec";
    // The file was sealed for the helpers' default key and holds their header and pattern.
    // Changing any of these in the helpers breaks this test although the format is the same.
    const Read r = read_file(path);
    ASSERT_TRUE(r.summary) << r.summary.error().chain();
    EXPECT_EQ(r.summary->integrity, Integrity::Closed);
    // 70,000 bytes make one record of 60,000 and one of 10,000; the trailer is not counted.
    EXPECT_EQ(r.summary->records, 2u);
    EXPECT_EQ(r.media, test::pattern(70000, 5));
    EXPECT_EQ(r.summary->header, test::test_header());
}

}  // namespace
}  // namespace velmora::recording
