/*
 * Checks that a folder, once opened, is worked on through its handle and no longer through its
 * path string. The fixture opens area/inbox, tests then rename or replace the folder above it, and
 * files are written, renamed and removed by bare name to see which directory they reach. Renaming
 * and removing take both an open descriptor and a name, and the two must still belong together.
 * The last test covers taking over a folder from a former name.
 */
#include "platform/files/held_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace velmora::platform::files {
namespace {

namespace fs = std::filesystem;

// Has the form open_file accepts for a partial file: 64 characters between prefix and suffix. With
// 63 the name is refused, as a test below shows.
const std::string kPartial = ".kz4w-" + std::string(64, 'a') + ".part";

// ASSERT_EQ leaves only this helper, so after a failed write the calling test still goes on.
void write_through(const Fd& file, std::string_view text) {
    ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Both trees contain an inbox, so once area has become a link to elsewhere, the old path string
// still resolves, only to the decoy folder.
class HeldDirectoryTest : public ::testing::Test {
protected:
    HeldDirectoryTest() {
        fs::create_directories(dir_ / "area" / "inbox");
        fs::create_directories(dir_ / "elsewhere" / "inbox");
    }
    fs::path inbox() const { return dir_ / "area" / "inbox"; }
    HeldDirectory hold_inbox() const {
        Result<HeldDirectory> held = HeldDirectory::open(inbox().string());
        EXPECT_TRUE(held.has_value()) << held.error().chain();
        return std::move(*held);
    }
    // The folder chain changes under the held folder in the ways an attacker could change it.
    void rename_parent() const { fs::rename(dir_ / "area", dir_ / "moved"); }
    // The rename has to come first, as it frees the name the link then takes.
    void swap_parent_for_link() const {
        rename_parent();
        fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "area");
    }
    fs::path moved_inbox() const { return dir_ / "moved" / "inbox"; }
    fs::path other_inbox() const { return dir_ / "elsewhere" / "inbox"; }

    test::TempDir dir_;
};

TEST_F(HeldDirectoryTest, PathForms) {
    const HeldDirectory held = hold_inbox();
    EXPECT_EQ(held.path(), inbox().string());
    ASSERT_TRUE(HeldDirectory::open("/").has_value());
    // Doubled slashes and a single dot are tolerated, but .. is refused below even where it would
    // lead back to the same folder.
    ASSERT_TRUE(HeldDirectory::open(inbox().string() + "//./").has_value());
    EXPECT_EQ(HeldDirectory::open("relative/path").error().message(), "Absolute local directory required");
    EXPECT_EQ(HeldDirectory::open("").error().message(), "Absolute local directory required");
    EXPECT_EQ(HeldDirectory::open(inbox().string() + "/../inbox").error().message(),
              "Relative traversal is not allowed");
    EXPECT_EQ(HeldDirectory::open((dir_ / "missing").string()).error().code(), ENOENT);
}

TEST_F(HeldDirectoryTest, LinksAndFilesAlongThePathAreRefused) {
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "link");
    test::write_text_file(dir_ / "plain", "x");
    // The link is tried as the last component and in the middle of the path; checking only the
    // last one would let link/inbox through.
    for (const fs::path& path : {dir_ / "link", dir_ / "link" / "inbox", dir_ / "plain"})
        EXPECT_EQ(HeldDirectory::open(path.string()).error().message(), "Unexpected file type") << path;
}

TEST_F(HeldDirectoryTest, NewFileLandsInTheHeldFolderAfterItsParentWasRenamed) {
    const HeldDirectory held = hold_inbox();
    rename_parent();
    // The first flag asks for a writer, the second for a file that does not exist yet.
    Result<Fd> file = held.open_file(kPartial, true, true);
    ASSERT_TRUE(file.has_value()) << file.error().chain();
    write_through(*file, "held");
    EXPECT_EQ(test::read_text_file(moved_inbox() / kPartial), "held");
}

TEST_F(HeldDirectoryTest, OperationsReachTheHeldFolderAfterAComponentBecameALink) {
    test::write_text_file(inbox() / "old.txt", "original");
    test::write_text_file(other_inbox() / "old.txt", "decoy");
    const HeldDirectory held = hold_inbox();
    Result<Fd> partial = held.open_file(kPartial, true, true);
    ASSERT_TRUE(partial.has_value());
    swap_parent_for_link();

    // The path string now leads to the decoy; the held folder does not.
    Result<Fd> read = held.open_file("old.txt", false, false);
    ASSERT_TRUE(read.has_value()) << read.error().chain();
    char text[16] = {};
    EXPECT_EQ(::read(read->get(), text, sizeof text), 8);
    EXPECT_EQ(std::string(text), "original");

    EXPECT_EQ(held.exists("new.txt"), false);
    test::write_text_file(other_inbox() / "new.txt", "decoy");
    // Asked again now that the decoy folder has the name: a lookup by path would answer true.
    EXPECT_EQ(held.exists("new.txt"), false);

    ASSERT_TRUE(held.rename_open_file(partial->get(), kPartial, "new.txt").has_value());
    EXPECT_TRUE(fs::exists(moved_inbox() / "new.txt"));
    EXPECT_EQ(test::read_text_file(other_inbox() / "new.txt"), "decoy");

    // Removal works on an open file, so the file is opened as a writer first; the same name in the
    // other tree must survive.
    Result<Fd> old = held.open_file("old.txt", true, false);
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE(held.remove_open_file(old->get(), "old.txt").has_value());
    EXPECT_FALSE(fs::exists(moved_inbox() / "old.txt"));
    EXPECT_TRUE(fs::exists(other_inbox() / "old.txt"));
}

TEST_F(HeldDirectoryTest, OpenRefusesLinksNonFilesAndBadNames) {
    test::write_text_file(dir_ / "target.txt", "x");
    fs::create_symlink(dir_ / "target.txt", inbox() / "link.txt");
    fs::create_directory(inbox() / "folder");
    // Opening a pipe for reading normally waits for a writer, so a plain blocking open would hang
    // here before the type could be checked.
    ASSERT_EQ(::mkfifo((inbox() / "pipe").c_str(), 0600), 0);
    const HeldDirectory held = hold_inbox();
    for (const char* name : {"link.txt", "folder", "pipe"}) {
        EXPECT_EQ(held.open_file(name, false, false).error().message(), "Unexpected file type") << name;
    }
    EXPECT_EQ(held.open_file("link.txt", true, false).error().message(), "Unexpected file type");
    for (const std::string& name : {std::string("con.txt"), std::string("../x"), std::string("a/b"),
                                    ".kz4w-" + std::string(63, 'a') + ".part"}) {
        EXPECT_EQ(held.open_file(name, true, true).error().message(), "Invalid file name") << name;
    }
    EXPECT_EQ(held.open_file("missing.txt", false, false).error().code(), ENOENT);
}

TEST_F(HeldDirectoryTest, WritersAreExclusiveAndSingleLinked) {
    const HeldDirectory held = hold_inbox();
    Result<Fd> first = held.open_file(kPartial, true, true);
    ASSERT_TRUE(first.has_value());
    // Creating over an existing partial fails with EEXIST; opening it for writing while another
    // writer has it fails with EWOULDBLOCK. A caller can tell the two apart.
    EXPECT_EQ(held.open_file(kPartial, true, true).error().code(), EEXIST);
    EXPECT_EQ(held.open_file(kPartial, true, false).error().code(), EWOULDBLOCK);
    EXPECT_TRUE(held.open_file(kPartial, false, false).has_value());  // readers are not excluded
    *first = Fd();
    EXPECT_TRUE(held.open_file(kPartial, true, false).has_value());

    // Writing to a file with two names would change what the other name shows, so a writer is
    // refused where a reader is not.
    fs::create_hard_link(inbox() / kPartial, dir_ / "second-name");
    EXPECT_EQ(held.open_file(kPartial, true, false).error().message(), "Hard-linked partial files are not accepted");
    EXPECT_TRUE(held.open_file(kPartial, false, false).has_value());
}

TEST_F(HeldDirectoryTest, RenameNeverReplaces) {
    const HeldDirectory held = hold_inbox();
    Result<Fd> partial = held.open_file(kPartial, true, true);
    ASSERT_TRUE(partial.has_value());
    write_through(*partial, "upload");
    test::write_text_file(inbox() / "report.txt", "theirs");  // appeared before the rename
    EXPECT_EQ(held.rename_open_file(partial->get(), kPartial, "report.txt").error().code(), EEXIST);
    EXPECT_EQ(test::read_text_file(inbox() / "report.txt"), "theirs");
    // The failed rename leaves the partial as it was, so it can be tried again under another name.
    EXPECT_EQ(test::read_text_file(inbox() / kPartial), "upload");

    fs::create_symlink(dir_ / "nowhere", inbox() / "dangling.txt");
    // exists() says the name is free while the rename finds it taken by the link itself. Only the
    // rename's own answer decides, also when a file appears between the two calls.
    EXPECT_EQ(held.exists("dangling.txt"), false);  // links are followed
    EXPECT_EQ(held.rename_open_file(partial->get(), kPartial, "dangling.txt").error().code(), EEXIST);
    EXPECT_TRUE(fs::is_symlink(inbox() / "dangling.txt"));
    EXPECT_EQ(held.exists("report.txt"), true);

    fs::create_directory(dir_ / "area" / "outside");
    for (const char* name : {"../outside/x", "/tmp/x", "..", "."}) {
        EXPECT_EQ(held.rename_open_file(partial->get(), kPartial, name).error().message(), "Invalid file name") << name;
        EXPECT_EQ(held.exists(name).error().message(), "Invalid file name") << name;
    }
    // The path would lead to the very file that is open; it is refused for its form alone.
    EXPECT_EQ(held.remove_open_file(partial->get(), "../inbox/" + kPartial).error().message(), "Invalid file name");
    EXPECT_TRUE(fs::is_empty(dir_ / "area" / "outside"));
    EXPECT_TRUE(fs::exists(inbox() / kPartial));
}

TEST_F(HeldDirectoryTest, ANameNoLongerHoldingTheOpenFileIsLeftAlone) {
    const HeldDirectory held = hold_inbox();
    Result<Fd> partial = held.open_file(kPartial, true, true);
    ASSERT_TRUE(partial.has_value());
    // The descriptor now belongs to kept-aside, and the partial's name to a stranger's file.
    // Acting on the name alone would rename or delete that file.
    fs::rename(inbox() / kPartial, inbox() / "kept-aside");
    test::write_text_file(inbox() / kPartial, "someone else's");
    EXPECT_EQ(held.rename_open_file(partial->get(), kPartial, "final.txt").error().message(),
              "File changed while it was opened");
    EXPECT_EQ(held.remove_open_file(partial->get(), kPartial).error().message(), "File changed while it was opened");
    EXPECT_EQ(test::read_text_file(inbox() / kPartial), "someone else's");
    EXPECT_FALSE(fs::exists(inbox() / "final.txt"));
}

TEST_F(HeldDirectoryTest, ListingFilter) {
    test::write_text_file(inbox() / "file.txt", "x");
    fs::create_directory(inbox() / "folder");
    fs::create_symlink(inbox() / "file.txt", inbox() / "file-link");
    fs::create_directory_symlink(inbox() / "folder", inbox() / "folder-link");
    ASSERT_EQ(::mkfifo((inbox() / "pipe").c_str(), 0600), 0);
    const HeldDirectory held = hold_inbox();
    // Links are judged as links and not by their targets, and a name that is not there gives false
    // and no error.
    const std::pair<const char*, bool> rows[] = {
        {"file.txt", true}, {"folder", true}, {"file-link", false}, {"folder-link", false}, {"pipe", false},
        {"missing", false},
    };
    for (const auto& [name, plain] : rows) EXPECT_EQ(held.is_plain_entry(name), plain) << name;
    Result<HeldDirectory> root = HeldDirectory::open("/");
    ASSERT_TRUE(root.has_value());
    // proc is a directory, so the type alone would pass; lying on another file system rules it
    // out.
    EXPECT_FALSE(root->is_plain_entry("proc"));  // another file system mounted here
}

TEST_F(HeldDirectoryTest, ProductFolderMigration) {
    const fs::path base = dir_ / "Downloads";
    fs::create_directory(base);
    Result<HeldDirectory> held = HeldDirectory::open(base.string());
    ASSERT_TRUE(held.has_value());
    const std::string prefix = base.string() + "/";

    // In each case here the answer is the path under the new name, whether or not anything was
    // moved or exists there.
    EXPECT_EQ(migrate_product_folder(*held, "Velmora", "Olvenar"), prefix + "Velmora");  // neither exists
    EXPECT_FALSE(fs::exists(base / "Velmora"));

    fs::create_directory_symlink(dir_ / "elsewhere", base / "Olvenar");  // a link is not taken over
    EXPECT_EQ(migrate_product_folder(*held, "Velmora", "Olvenar"), prefix + "Velmora");
    EXPECT_TRUE(fs::is_symlink(base / "Olvenar"));
    fs::remove(base / "Olvenar");

    fs::create_directory(base / "Olvenar");
    test::write_text_file(base / "Olvenar" / "kept.txt", "x");
    EXPECT_EQ(migrate_product_folder(*held, "Velmora", "Olvenar"), prefix + "Velmora");
    EXPECT_TRUE(fs::exists(base / "Velmora" / "kept.txt"));
    EXPECT_FALSE(fs::exists(base / "Olvenar"));

    fs::create_directory(base / "Olvenar");  // both present: the former is left alone
    EXPECT_EQ(migrate_product_folder(*held, "Velmora", "Olvenar"), prefix + "Velmora");
    EXPECT_TRUE(fs::exists(base / "Olvenar"));

    // The new name need not be held by a folder: a plain file also blocks the move, and the former
    // folder stays.
    test::write_text_file(base / "Recordings", "a file holds the name");
    fs::create_directory(base / "Old Recordings");
    EXPECT_EQ(migrate_product_folder(*held, "Recordings", "Old Recordings"), prefix + "Recordings");
    EXPECT_TRUE(fs::is_directory(base / "Old Recordings"));
}

}  // namespace
}  // namespace velmora::platform::files
