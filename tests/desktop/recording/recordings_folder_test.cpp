/*
 * Pins down how recordings and their decrypted copies are named, listed, aged out and located on
 * disk. The name tests work on plain strings. The list tests fill a temporary folder with files of
 * chosen ages, call list_recordings with a fixed present time, and then look at both the reply and
 * the files that are left, because listing also deletes. File ages must therefore be set before
 * the listing runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "desktop/recording/folder.hpp"
#include "engine/paths/paths.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace velmora::desktop::recordings {
namespace {

namespace fs = std::filesystem;

// Writes the file first and sets its times after, since the write would stamp it with the real
// clock. A failed ASSERT here returns from this helper only, so the calling test is marked failed
// but runs on.
void touch(const fs::path& path, std::int64_t modified, std::string_view text = "x") {
    test::write_text_file(path, text);
    const struct timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(RecordingNames, Table) {
    EXPECT_TRUE(is_recording_name("a.kz4wrec"));
    EXPECT_TRUE(is_recording_name(".kz4wrec"));
    for (const char* name : {"a/b.kz4wrec", "a:b.kz4wrec", "a\\b.kz4wrec", "a.KZ4WREC", "a.kz4wrec.webm", "a.webm"})
        EXPECT_FALSE(is_recording_name(name)) << name;

    EXPECT_EQ(name_part("Front Desk PC #2"), "Front-Desk-PC--2");
    // Characters count, not bytes: the accented letter (two bytes), the space and the currency
    // sign (three bytes) give one dash each, where a bytewise replacement would give six.
    EXPECT_EQ(name_part("Caf\xc3\xa9 \xe2\x82\xac"), "Caf---");
    EXPECT_EQ(name_part(std::string(50, 'z')), std::string(40, 'z'));
    EXPECT_EQ(name_part(""), "");

    struct Case {
        std::string recording;
        std::optional<std::string> video;
        std::optional<std::string> result;
    };
    // Without a wanted video the result is the stem plus .webm; with one, that name comes back
    // only if a copy of this recording can have it. The last five rows refuse the recording
    // itself: an empty stem, a leading dot, a tab, the control character U+0085 in two bytes, and
    // a slash.
    const std::vector<Case> cases{
        {"a.kz4wrec", std::nullopt, "a.webm"},
        {"a.kz4wrec", "a.webm", "a.webm"},
        {"a.kz4wrec", "a.7.webm", "a.7.webm"},
        {"a.kz4wrec", "a.42.webm", "a.42.webm"},
        {"a.kz4wrec", "a.999.webm", "a.999.webm"},
        {"a.kz4wrec", "a.1000.webm", std::nullopt},
        {"a.kz4wrec", "a.x.webm", std::nullopt},
        {"a.kz4wrec", "a..webm", std::nullopt},
        {"a.kz4wrec", "b.webm", std::nullopt},
        {"a.kz4wrec", "a.webm.x", std::nullopt},
        {".kz4wrec", std::nullopt, std::nullopt},
        {".a.kz4wrec", std::nullopt, std::nullopt},
        {"a\tb.kz4wrec", std::nullopt, std::nullopt},
        {"a\xc2\x85.kz4wrec", std::nullopt, std::nullopt},
        {"a/b.kz4wrec", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recording + " " + c.video.value_or("-"));
        auto name = video_name(c.recording, c.video);
        if (c.result) {
            EXPECT_EQ(name, *c.result);
        } else {
            ASSERT_FALSE(name);
            EXPECT_EQ(name.error().message(), "Choose a recording from the list");
        }
    }
}

TEST(RecordingsList, OldRecordingsGoAndTheNewestFiveHundredAreListed) {
    test::TempDir dir;
    // A fixed present makes ages exact: 90 * 86400 is 7776000 seconds, so old.kz4wrec sits right
    // on the limit and goes, while young.kz4wrec is one hour short of it and stays.
    const std::int64_t now = 1800000000;
    touch(dir / "old.kz4wrec", now - 90 * 86400);
    touch(dir / "old.webm", now);
    touch(dir / "old.1.webm", now);
    touch(dir / "young.kz4wrec", now - 90 * 86400 + 3600);
    touch(dir / "young.webm", now);
    touch(dir / "other.kz4wrec.part", now - 200 * 86400);
    // r0 is the newest at now - 1000 and r599 the oldest of the run at now - 1599. With
    // young.kz4wrec that leaves 601 recordings for 500 places, so the list ends at r499.
    for (int i = 0; i < 600; ++i) touch(dir / ("r" + std::to_string(i) + ".kz4wrec"), now - 1000 - i);
    auto list = list_recordings(dir.path(), now);
    ASSERT_TRUE(list) << list.error().chain();
    EXPECT_FALSE(fs::exists(dir / "old.kz4wrec"));
    EXPECT_FALSE(fs::exists(dir / "old.webm"));
    EXPECT_TRUE(fs::exists(dir / "old.1.webm")) << "no copy is named so: it is not the recording's to remove";
    EXPECT_TRUE(fs::exists(dir / "young.kz4wrec"));
    EXPECT_TRUE(fs::exists(dir / "other.kz4wrec.part"));
    const json::Array& entries = *list->find("recordings")->as_array();
    ASSERT_EQ(entries.size(), 500u);
    EXPECT_EQ(*list->find("folder")->as_string(), dir.path().string());
    EXPECT_EQ(*entries[0].find("name")->as_string(), "r0.kz4wrec");
    EXPECT_EQ(entries[0].find("modified")->as_u64(), static_cast<std::uint64_t>(now - 1000));
    EXPECT_EQ(entries[0].find("bytes")->as_u64(), 1u);
    EXPECT_FALSE(*entries[0].find("decrypted")->as_bool());
    EXPECT_EQ(*entries[499].find("name")->as_string(), "r499.kz4wrec");
    // The young recording is the oldest of the listed ones' peers and falls off the 500.
    for (const json::Value& e : entries) EXPECT_NE(*e.find("name")->as_string(), "young.kz4wrec");

    test::TempDir small;
    touch(small / "a.kz4wrec", now - 10);
    touch(small / "a.webm", now);
    auto one = list_recordings(small.path(), now);
    ASSERT_TRUE(one);
    EXPECT_TRUE(*one->find("recordings")->as_array()->at(0).find("decrypted")->as_bool());
}

// A recording that goes takes every decrypted copy with it: each is the whole session in plain
// text. Names of any other form stay, and so does a copy name that a kept recording's first
// copy also has.
TEST(RecordingsList, AnOldRecordingTakesEveryDecryptedCopyWithIt) {
    test::TempDir dir;
    const std::int64_t now = 1800000000;
    const std::int64_t old = now - 90 * 86400;
    touch(dir / "a.kz4wrec", old);
    touch(dir / "a.2.kz4wrec", now - 10);
    touch(dir / "b.kz4wrec", now - 10);
    const std::vector<std::string> removed = {"a.kz4wrec", "a.webm", "a.3.webm", "a.999.webm"};
    const std::vector<std::string> kept = {
        "a.2.webm",          // also the first copy of a.2.kz4wrec, which stays
        "a.1.webm",          // copy 1 is a.webm
        "a.0999.webm",       // no leading zeros in a copy number
        "a.1000.webm",       // past the 999th copy
        "a.x.webm",          // no number
        "a.3.webm.partial",  // a decryption's own file
        "a.3.mp4",
        "ab.webm",  // another stem
        "b.webm",   // b's own copy
        "a.2.kz4wrec",
        "b.kz4wrec"};
    // Recordings are skipped because their ages were set above: touching a.kz4wrec again with the
    // present time would make it young, and nothing would be removed.
    for (const auto* names : {&removed, &kept})
        for (const std::string& name : *names)
            if (!name.ends_with(".kz4wrec")) touch(dir / name, now);
    ASSERT_TRUE(list_recordings(dir.path(), now));
    for (const std::string& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;

    // Once a.2.kz4wrec goes too, a.2.webm is no kept recording's copy any more.
    touch(dir / "a.kz4wrec", old);
    // a.2.webm is both copy 2 of a.kz4wrec and copy 1 of a.2.kz4wrec. With both recordings at the
    // age limit in the same pass, neither protects it.
    touch(dir / "a.2.kz4wrec", old);
    ASSERT_TRUE(list_recordings(dir.path(), now));
    EXPECT_FALSE(fs::exists(dir / "a.2.webm"));
    EXPECT_TRUE(fs::exists(dir / "b.webm"));
}

TEST(RecordingNames, CopyNamesAreTheOnesDecryptionWrites) {
    EXPECT_EQ(video_copy_name("a.kz4wrec", 1), "a.webm");
    EXPECT_EQ(video_copy_name("a.kz4wrec", 2), "a.2.webm");
    EXPECT_EQ(video_copy_name("a.kz4wrec", kMaxVideoCopies), "a.999.webm");
    // Number to name and back must agree, or the cleanup could pass over a copy that decryption
    // wrote. Copy 1 carries no number, which is why a.1.webm below is not a copy name.
    for (int n : {1, 2, 10, 999}) EXPECT_EQ(video_copy_number("a.kz4wrec", video_copy_name("a.kz4wrec", n)), n) << n;
    for (const char* name : {"a.1.webm", "a.0.webm", "a.02.webm", "a.1000.webm", "a..webm", "a.webm.partial", "b.webm"})
        EXPECT_EQ(video_copy_number("a.kz4wrec", name), std::nullopt) << name;
}

TEST(RecordingsFolder, TakesOverTheFormerFolderInDocuments) {
    test::TempDir home;
    const test::ScopedEnv env_home("HOME", home.path().string());
    const test::ScopedEnv env_config("XDG_CONFIG_HOME", (home / "config").string());
    fs::create_directories(home / "config");
    test::write_text_file(home / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    fs::create_directories(home / "Docs" / "Olvenar Recordings");
    test::write_text_file(home / "Docs" / "Olvenar Recordings" / "a.kz4wrec", "x");
    auto folder = recordings_folder();
    ASSERT_TRUE(folder) << folder.error().chain();
    EXPECT_EQ(*folder, home / "Docs" / "Velmora Recordings");
    // The recording was written only under the former name, so finding it here shows the contents
    // came along, not just an empty new folder.
    EXPECT_TRUE(fs::exists(*folder / "a.kz4wrec"));
    // With both there, the former folder is left alone.
    fs::create_directories(home / "Docs" / "Olvenar Recordings");
    EXPECT_EQ(recordings_folder(), home / "Docs" / "Velmora Recordings");
    EXPECT_TRUE(fs::exists(home / "Docs" / "Olvenar Recordings"));

    // Without the user-dirs file the lookup falls back to Documents under HOME. Nothing in the
    // test creates that directory, so the last check shows the call itself made it.
    fs::remove(home / "config" / "user-dirs.dirs");
    EXPECT_EQ(recordings_folder(), home / "Documents" / "Velmora Recordings");
    EXPECT_TRUE(fs::is_directory(home / "Documents" / "Velmora Recordings"));
}

}  // namespace
}  // namespace velmora::desktop::recordings
