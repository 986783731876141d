// The virtual clipboard as a pasting program drives it: the list and its
// checks, the data object's formats, and the stream of one file.

#include "engine/virtual_clipboard/paste.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine/core/little_endian.hpp"
#include "engine/virtual_clipboard/support.hpp"
#include "support/scoped_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace velmora::virtual_clipboard {
namespace {

using test::FakeSource;

constexpr Formats kFormats{0xC101, 0xC102, 0xC103};

PasteEntry file(std::string name, std::uint64_t size = 0) { return {std::move(name), "C:\\remote", size, false}; }
PasteEntry folder(std::string name) { return {std::move(name), "C:\\remote", 0, true}; }

std::string failure_of(std::vector<PasteEntry> entries) {
    auto checked = check_paste_list(std::move(entries));
    return checked ? "" : checked.error().message();
}

TEST(VirtualClipboardList, TheChecksInOrder) {
    const std::string longest = std::string(199, 'a') + "\\" + std::string(59, 'b');
    std::string deep;
    for (int i = 0; i < 65; ++i) deep += (i ? "\\" : "") + std::string("d");
    std::vector<PasteEntry> many(50'000, file("f"));
    many.push_back(folder("dir"));
    struct Case {
        const char* what;
        std::vector<PasteEntry> entries;
        std::string failure;
    } cases[] = {
        {"empty", {}, "Nothing to paste"},
        {"50,000 files and a folder", many, ""},
        {"50,001 files, before any name is looked at", std::vector<PasteEntry>(50'001, file("bad\\\\name")),
         "The folders hold more than 50000 files; copy fewer at once"},
        {"259 units", {file(longest)}, ""},
        {"260 units", {file(std::string(199, 'a') + "\\" + std::string(60, 'b'))},
         std::string(199, 'a') + "\\" + std::string(60, 'b') + ": the path is too long to paste"},
        {"characters outside the BMP count two units",
         {file([] { std::string s; for (int i = 0; i < 5; ++i) s += std::string(40, 'x') + "\\"; return s + std::string(29, 'y') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"; }())},
         ""},
        {"65 components", {file(deep)}, ""},
        {"66 components", {file(deep + "\\d")}, deep + "\\d: this name cannot be pasted"},
        {"two backslashes in a row", {folder("a"), file("a\\\\b")}, "a\\\\b: this name cannot be pasted"},
        {"a trailing backslash", {folder("a\\")}, "a\\: this name cannot be pasted"},
        {"a component that is no file name", {file("a\\con")}, "a\\con: this name cannot be pasted"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.entries), c.failure) << c.what;
}

TEST(VirtualClipboardList, ConcurrentRequestsMakeOneListAndAFailedBuildIsTriedAgain) {
    velmora::test::TempDir dir;
    auto source = std::make_shared<FakeSource>();
    source->entries = {folder("R"), file("R\\a.txt", 3)};
    auto state = std::make_shared<VirtualClipboardState>(test::offer_folder(dir), source);
    VirtualDataObject object(state, kFormats);
    source->hold();
    std::vector<std::thread> pasters;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        pasters.emplace_back([&] {
            Medium m;
            FormatEtc f{kFormats.descriptor, kAspectContent, -1, kTymedHGlobal};
            if (object.get_data(&f, m).result == kOk) ++ok;
        });
    while (source->waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the others queue on the list lock
    source->release();
    for (auto& t : pasters) t.join();
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(source->lists, 1) << "the waiting requests use the one build";

    auto failing = std::make_shared<FakeSource>();
    failing->list_error = "The remote folder is gone";
    VirtualClipboardState again(test::offer_folder(dir), failing);
    EXPECT_FALSE(paste_list(again));
    failing->list_error.reset();
    failing->entries = {file("x")};
    EXPECT_TRUE(paste_list(again));
    EXPECT_EQ(failing->lists, 2) << "a failed build leaves nothing behind";
}

TEST(VirtualClipboardDataObject, FormatsMediaAndIndexes) {
    velmora::test::TempDir dir;
    auto source = std::make_shared<FakeSource>();
    source->entries = {folder("R"), file("R\\a.txt", 0x1'0000'0005)};
    VirtualDataObject object(std::make_shared<VirtualClipboardState>(test::offer_folder(dir), source), kFormats);
    struct Case {
        const char* what;
        FormatEtc format;
        HResult query, get;
    } cases[] = {
        {"descriptor", {kFormats.descriptor, kAspectContent, -1, kTymedHGlobal}, kOk, kOk},
        {"descriptor as a stream", {kFormats.descriptor, kAspectContent, -1, kTymedIStream}, kBadTymed, kBadTymed},
        {"contents as memory", {kFormats.contents, kAspectContent, 1, kTymedHGlobal}, kBadTymed, kBadTymed},
        {"contents of the file", {kFormats.contents, kAspectContent, 1, kTymedIStream | kTymedHGlobal}, kOk, kOk},
        {"contents at -1", {kFormats.contents, kAspectContent, -1, kTymedIStream}, kOk, kBadLindex},
        {"contents past the end", {kFormats.contents, kAspectContent, 2, kTymedIStream}, kOk, kBadLindex},
        {"contents of a folder", {kFormats.contents, kAspectContent, 0, kTymedIStream}, kOk, kBadLindex},
        {"another aspect", {kFormats.descriptor, 4, -1, kTymedHGlobal}, kBadFormatEtc, kBadFormatEtc},
        {"another format", {13, kAspectContent, -1, kTymedHGlobal}, kBadFormatEtc, kBadFormatEtc},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(object.query_get_data(&c.format), c.query) << c.what;
        Medium m;
        EXPECT_EQ(object.get_data(&c.format, m).result, c.get) << c.what;
    }
    EXPECT_EQ(object.query_get_data(nullptr), kPointer);
    Medium m;
    EXPECT_EQ(object.get_data(nullptr, m).result, kPointer);

    FormatEtc effect{kFormats.drop_effect, kAspectContent, -1, kTymedHGlobal};
    ASSERT_EQ(object.get_data(&effect, m).result, kOk);
    EXPECT_EQ(m.hglobal, (Bytes{1, 0, 0, 0}));

    FormatEtc descriptor{kFormats.descriptor, kAspectContent, -1, kTymedHGlobal};
    ASSERT_EQ(object.get_data(&descriptor, m).result, kOk);
    ASSERT_EQ(m.hglobal.size(), 4 + 2 * kFileDescriptorBytes);
    EXPECT_EQ(get_le<std::uint32_t>(m.hglobal.data()), 2u);
    const std::uint8_t* second = m.hglobal.data() + 4 + kFileDescriptorBytes;
    EXPECT_EQ(get_le<std::uint32_t>(m.hglobal.data() + 4), 0x80004044u);
    EXPECT_EQ(get_le<std::uint32_t>(m.hglobal.data() + 4 + 36), 0x10u);
    EXPECT_EQ(get_le<std::uint32_t>(second + 36), 0x80u);
    EXPECT_EQ(get_le<std::uint32_t>(second + 64), 1u);
    EXPECT_EQ(get_le<std::uint32_t>(second + 68), 5u);
    EXPECT_EQ(get_le<std::uint16_t>(second + 72), 'R');
    EXPECT_EQ(get_le<std::uint16_t>(second + 74), '\\');
    EXPECT_EQ(get_le<std::uint16_t>(second + 72 + 2 * 7), 0) << "the name ends in a 0 unit";

    std::vector<FormatEtc> listed;
    EXPECT_EQ(object.enum_format_etc(kDataDirGet, listed), kOk);
    EXPECT_EQ(listed, (std::vector<FormatEtc>{{kFormats.descriptor, kAspectContent, -1, kTymedHGlobal},
                                              {kFormats.contents, kAspectContent, -1, kTymedIStream},
                                              {kFormats.drop_effect, kAspectContent, -1, kTymedHGlobal}}));
    EXPECT_EQ(object.enum_format_etc(2, listed), kNotImplemented);
    EXPECT_EQ(object.advise(), kAdviseNotSupported);
}

TEST(VirtualClipboardDataObject, AFailedListAnswersEFailWithItsText) {
    velmora::test::TempDir dir;
    auto source = std::make_shared<FakeSource>();
    VirtualDataObject object(std::make_shared<VirtualClipboardState>(test::offer_folder(dir), source), kFormats);
    FormatEtc f{kFormats.descriptor, kAspectContent, -1, kTymedHGlobal};
    Medium m;
    auto empty = object.get_data(&f, m);
    EXPECT_EQ(empty.result, kFail);
    EXPECT_EQ(empty.error_text, "Nothing to paste");
    FormatEtc effect{kFormats.drop_effect, kAspectContent, -1, kTymedHGlobal};
    EXPECT_EQ(object.get_data(&effect, m).result, kOk) << "the drop effect needs no list";
    source->list_error = "The remote PC refused";
    EXPECT_EQ(object.get_data(&f, m).error_text, "The remote PC refused: the listing failed");
}

TEST(VirtualClipboardDataObject, AHelperThatDiesWithoutAResultIsAFailureNotAHang) {
    velmora::test::TempDir dir;
    auto source = std::make_shared<FakeSource>();
    source->list_throws = true;
    VirtualDataObject object(std::make_shared<VirtualClipboardState>(test::offer_folder(dir), source), kFormats);
    FormatEtc f{kFormats.contents, kAspectContent, 0, kTymedIStream};
    Medium m;
    EXPECT_EQ(object.get_data(&f, m).result, kFail);
}

class RecordingWriter final : public SequentialWriter {
public:
    std::string bytes;
    HResult fail_with = kOk;
    HResult write(const std::uint8_t* data, std::uint32_t size, std::uint32_t* written) override {
        if (fail_with != kOk) return fail_with;
        bytes.append(reinterpret_cast<const char*>(data), size);
        *written = size;
        return kOk;
    }
};

class VirtualClipboardStream : public ::testing::Test {
protected:
    void SetUp() override {
        source = std::make_shared<FakeSource>();
        source->entries = {file("a.txt", 5), file("big.bin", 600'000)};
        source->contents["a.txt"] = "hello";
        source->contents["big.bin"] = std::string(600'000, 'b');
        state = std::make_shared<VirtualClipboardState>(test::offer_folder(dir), source);
    }
    std::shared_ptr<VirtualFileStream> stream(std::int32_t index) {
        VirtualDataObject object(state, kFormats);
        FormatEtc f{kFormats.contents, kAspectContent, index, kTymedIStream};
        Medium m;
        EXPECT_EQ(object.get_data(&f, m).result, kOk);
        return m.stream;
    }
    std::filesystem::path part(int index) const { return state->paste_folder / (std::to_string(index) + ".part"); }

    velmora::test::TempDir dir;
    std::shared_ptr<FakeSource> source;
    std::shared_ptr<VirtualClipboardState> state;
};

TEST_F(VirtualClipboardStream, ReadsFetchOnceAndReleaseDeletesTheFile) {
    auto s = stream(0);
    std::uint64_t at = 9;
    EXPECT_EQ(s->seek(0, 0, &at), kOk);
    EXPECT_EQ(at, 0u);
    StreamStat st;
    EXPECT_EQ(s->stat(&st), kOk);
    EXPECT_EQ(st.size, 5u);
    EXPECT_EQ(source->fetches, 0) << "seeking to 0 and stat never fetch";
    EXPECT_FALSE(std::filesystem::exists(state->paste_folder));

    char buffer[8];
    std::uint32_t got = 7;
    EXPECT_EQ(s->read(buffer, 0, &got), kOk) << "a read of 0 bytes still fetches";
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(source->fetches, 1);
    EXPECT_TRUE(std::filesystem::exists(part(0)));
    EXPECT_EQ(s->read(buffer, 3, &got), kOk);
    EXPECT_EQ(std::string(buffer, got), "hel");
    EXPECT_EQ(s->read(buffer, 8, &got), kFalse) << "past the end: what was there";
    EXPECT_EQ(std::string(buffer, got), "lo");
    EXPECT_EQ(s->seek(-2, 2, &at), kOk);
    EXPECT_EQ(at, 3u);
    EXPECT_EQ(s->seek(-1, 0, &at), kInvalidFunction);
    EXPECT_EQ(s->seek(0, 3, &at), kInvalidFunction);
    EXPECT_EQ(s->read(nullptr, 1, &got), kInvalidPointer);
    EXPECT_EQ(s->write(), kAccessDenied);
    EXPECT_EQ(s->lock_region(), kInvalidFunction);
    EXPECT_EQ(source->fetches, 1);
    s.reset();
    EXPECT_FALSE(std::filesystem::exists(part(0))) << "the release deletes the temporary file";
}

TEST_F(VirtualClipboardStream, SeekToTheEndFetchesAndReleasingAnUnreadStreamTouchesNothing) {
    auto unread = stream(0);
    unread.reset();
    EXPECT_FALSE(std::filesystem::exists(state->paste_folder));
    auto s = stream(1);
    std::uint64_t at = 0;
    EXPECT_EQ(s->seek(0, 2, &at), kOk);
    EXPECT_EQ(at, 600'000u);
    EXPECT_EQ(source->fetches, 1);
}

TEST_F(VirtualClipboardStream, CopyToMovesBlocksAndStopsAtAFailedWrite) {
    auto s = stream(1);
    RecordingWriter writer;
    std::uint64_t read = 1, written = 1;
    EXPECT_EQ(s->copy_to(&writer, 0, &read, &written), kOk);
    EXPECT_EQ(read + written, 0u);
    EXPECT_EQ(source->fetches, 0) << "copying 0 bytes fetches nothing";
    EXPECT_EQ(s->copy_to(&writer, 1'000'000, &read, &written), kOk);
    EXPECT_EQ(read, 600'000u);
    EXPECT_EQ(written, 600'000u);
    EXPECT_EQ(writer.bytes, source->contents["big.bin"]);
    EXPECT_EQ(s->copy_to(nullptr, 1, &read, &written), kPointer);
    EXPECT_EQ(s->seek(0, 0, nullptr), kOk);
    writer.fail_with = static_cast<HResult>(0x80030070);
    EXPECT_EQ(s->copy_to(&writer, 10, &read, &written), static_cast<HResult>(0x80030070));
}

TEST_F(VirtualClipboardStream, AFailedFetchClosesTheStreamForGoodAndLeavesNoPartialFile) {
    source->fetch_fails = true;
    source->fetch_leaves_partial = true;
    auto s = stream(0);
    char buffer[4];
    std::uint32_t got = 0;
    EXPECT_EQ(s->read(buffer, 4, &got), kReadFault);
    EXPECT_FALSE(std::filesystem::exists(part(0))) << "the partial copy of the remote file is deleted";
    source->fetch_fails = false;
    EXPECT_EQ(s->read(buffer, 4, &got), kReadFault) << "no second attempt";
    std::uint64_t at;
    EXPECT_EQ(s->seek(0, 2, &at), kReadFault);
    RecordingWriter writer;
    EXPECT_EQ(s->copy_to(&writer, 4, nullptr, nullptr), kReadFault);
    StreamStat st;
    EXPECT_EQ(s->stat(&st), kOk);
    EXPECT_EQ(st.size, 5u);
    EXPECT_EQ(source->fetches, 1);
}

TEST_F(VirtualClipboardStream, TheOfferTakesItsPasteFolderWithIt) {
    auto s = stream(0);
    char buffer[5];
    ASSERT_EQ(s->read(buffer, 5, nullptr), kOk);
    const auto folder = state->paste_folder;
    std::ofstream(folder / ".kz4w-left-by-a-failed-download.part") << "x";
    s.reset();
    EXPECT_TRUE(std::filesystem::exists(folder));
    state.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(VirtualClipboardFolders, PasteFoldersLiveInTheUsersPrivateTemporaryFolderNeverInAPlantedOne) {
    velmora::test::TempDir dir;
    const velmora::test::ScopedEnv run("XDG_RUNTIME_DIR", dir.path().string());
    auto root = paste_root();
    ASSERT_TRUE(root) << root.error().chain();
    EXPECT_EQ(*root, dir.path() / "velmora" / "Velmora paste");
    // The folder of an offer is made owner-only when its first file is fetched.
    const auto folder = new_paste_folder(*root);
    auto state = std::make_shared<VirtualClipboardState>(folder, std::make_shared<test::FakeSource>());
    auto opened = open_pasted_file({"a.txt", "C:\\", 3, false}, *state, 0);
    ASSERT_TRUE(opened) << opened.error().chain();
    ::close(opened->fd);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    state.reset();
    // A link planted where the private folder should be is refused, not followed.
    std::filesystem::remove_all(dir.path() / "velmora");
    std::filesystem::create_directory(dir.path() / "planted");
    std::filesystem::create_directory_symlink(dir.path() / "planted", dir.path() / "velmora");
    EXPECT_FALSE(paste_root());
    // So is a folder someone else owns.
    std::filesystem::remove(dir.path() / "velmora");
    std::filesystem::create_directory(dir.path() / "velmora");
    std::filesystem::permissions(dir.path() / "velmora", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir.path() / "velmora").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(paste_root());
    }
}

TEST(VirtualClipboardFolders, TheSweepRemovesFoldersOfEndedProcessesOnly) {
    velmora::test::TempDir dir;
    const auto root = dir.path() / "Velmora paste";
    const auto mine = new_paste_folder(root);
    const auto gone = root / "999999999-1-0";  // no such process
    const auto other = root / "1-5-0";          // init still runs
    const auto foreign = root / "notes";
    for (const auto& f : {mine, gone, other, foreign}) std::filesystem::create_directories(f / "x");
    EXPECT_EQ(sweep_paste_folders(root), 1u);
    EXPECT_TRUE(std::filesystem::exists(mine));
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_TRUE(is_paste_folder(mine));
    EXPECT_FALSE(is_paste_folder(dir.path() / "1-2-3"));
}

}  // namespace
}  // namespace velmora::virtual_clipboard
