/*
 * Runs the folder operations against a real temporary directory on a POSIX system while addressing
 * it by Windows-style paths. A drive map gives the letters D, E and N the same directory but
 * different drive types. Listing and folder creation take the map, the area root, a path and a
 * cursor or name, and an empty path stands for the area itself. The tests that open an area also
 * steer $HOME, which is process-wide state and has to be put back afterwards.
 */
#include "platform/files/folder_requests.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/area_folders.hpp"
#include "support/process.hpp"

namespace velmora::platform::files {
namespace {

namespace fs = std::filesystem;

// E and N lead to the same files as D, so when N:\area is refused in a test below, the folder does
// exist and the drive type alone is the reason.
class FolderRequestsTest : public ::testing::Test {
protected:
    FolderRequestsTest() : drives_({{'D', dir_.path().string(), DriveType::fixed, 0, 0},
                             {'E', dir_.path().string(), DriveType::removable, 0, 0},
                             {'N', dir_.path().string(), DriveType::remote, 0, 0}}) {
        fs::create_directories(dir_ / "area");
    }
    json::Value list(std::string_view path, std::optional<std::string_view> after = std::nullopt) const {
        Result<json::Value> got = list_directory(drives_, "D:\\area", path, after);
        EXPECT_TRUE(got.has_value()) << got.error().chain();
        return got.value_or(json::Value());
    }
    static std::vector<std::string> names(const json::Value& page) {
        std::vector<std::string> out;
        for (const json::Value& entry : *page.find("entries")->as_array()) out.push_back(*entry.find("name")->as_string());
        return out;
    }

    // Has to stay above drives_: members are initialised in declaration order, and drives_ is
    // built from this directory's path.
    test::TempDir dir_;
    DriveMap drives_;
};

TEST_F(FolderRequestsTest, PagesOfEightyInByteOrderWithoutPartialsOrReservedNames) {
    std::vector<std::string> want;
    // Three padded digits make byte order agree with numeric order, so want is already sorted;
    // without the padding, f10 would come before f2.
    for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", i);
        want.emplace_back(name);
        test::write_text_file(dir_ / "area" / name, "x");
    }
    // None of these four may be listed: a partial upload's name, a reserved device name, a name
    // with a colon and one that is not valid UTF-8. All four sort before f000, so if they were
    // dropped only after a page had been cut, the first page would hold 76 names and not 80.
    test::write_text_file(dir_ / "area" / (".kz4w-" + std::string(64, 'a') + ".part"), "partial");
    test::write_text_file(dir_ / "area" / "con.txt", "made by other means");
    test::write_text_file(dir_ / "area" / "a:b", "x");
    test::write_text_file(dir_ / "area" / "bad\xff", "x");

    std::vector<std::string> seen;
    std::optional<std::string> after;
    std::vector<std::size_t> sizes;
    for (;;) {
        const json::Value page = list("", after);
        const std::vector<std::string> got = names(page);
        sizes.push_back(got.size());
        seen.insert(seen.end(), got.begin(), got.end());
        // The field is present on the last page too, holding null. Before that it repeats the last
        // name shown: f079 ends the first page, and the second begins with f080.
        const json::Value* next = page.find("next");
        if (next->is_null()) break;
        EXPECT_EQ(*next->as_string(), got.back());
        after = *next->as_string();
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{80, 80, 40}));
    EXPECT_EQ(seen, want);
}

TEST_F(FolderRequestsTest, EntriesAndFolderFields) {
    fs::create_directory(dir_ / "area" / "sub");
    test::write_text_file(dir_ / "area" / "sub" / "B.txt", "12345");
    test::write_text_file(dir_ / "area" / "sub" / "a.txt", "1");
    fs::create_directory(dir_ / "area" / "sub" / "folder");
    test::write_text_file(dir_ / "area" / "sub" / "\xc3\xa9.txt", "");
    fs::create_symlink(dir_ / "area" / "sub" / "a.txt", dir_ / "area" / "sub" / "link.txt");
    fs::create_directory_symlink(dir_.path(), dir_ / "area" / "sub" / "folder-link");
    ASSERT_EQ(::mkfifo((dir_ / "area" / "sub" / "pipe").c_str(), 0600), 0);

    // Forward slashes are accepted and come back as sent in "folder" and "path", while "parent" is
    // computed and uses backslashes.
    const json::Value page = list("D:/area/sub");
    const json::Value want = json::Array{
        json::object({{"name", "B.txt"}, {"size", 5}, {"directory", false}}),
        json::object({{"name", "a.txt"}, {"size", 1}, {"directory", false}}),
        json::object({{"name", "folder"}, {"size", 0}, {"directory", true}}),
        json::object({{"name", "\xc3\xa9.txt"}, {"size", 0}, {"directory", false}}),  // bytes order after ASCII
    };
    EXPECT_EQ(*page.find("entries"), want);
    EXPECT_EQ(*page.find("folder"), "D:/area/sub");
    EXPECT_EQ(*page.find("path"), "D:/area/sub");
    EXPECT_EQ(*page.find("parent"), "D:\\area");
    EXPECT_TRUE(page.find("next")->is_null());
    // The area comes first, then the drives. N is absent because it is remote; the removable E is
    // offered.
    const json::Value roots = json::Array{
        json::object({{"name", "Transfer folder"}, {"path", "D:\\area"}}),
        json::object({{"name", "D:\\"}, {"path", "D:\\"}}),
        json::object({{"name", "E:\\"}, {"path", "E:\\"}}),
    };
    EXPECT_EQ(*page.find("roots"), roots);

    EXPECT_TRUE(list("D:\\").find("parent")->is_null());
    EXPECT_EQ(*list("").find("parent"), "D:\\");
}

TEST_F(FolderRequestsTest, Cursors) {
    // The cursor is an exclusive lower bound by bytes and needs no matching entry, so a listing
    // can go on after the file it stopped at was deleted.
    for (const char* name : {"apple", "banana", "cherry", "ban"}) test::write_text_file(dir_ / "area" / name, "x");
    EXPECT_EQ(names(list("", "b")), (std::vector<std::string>{"ban", "banana", "cherry"}));  // not present itself
    EXPECT_EQ(names(list("", "ban")), (std::vector<std::string>{"banana", "cherry"}));        // a prefix is smaller
    EXPECT_EQ(names(list("", "zzz")), std::vector<std::string>{});
    // An empty cursor is an error and not the first page; the first page is asked for with no
    // cursor at all.
    for (const char* bad : {"", "con", "a/b", ".."}) {
        Result<json::Value> got = list_directory(drives_, "D:\\area", "", bad);
        ASSERT_FALSE(got.has_value()) << bad;
        EXPECT_EQ(got.error().message(), "Invalid directory cursor") << bad;
    }
    EXPECT_EQ(list_directory(drives_, "D:\\area", "N:\\area", std::nullopt).error().message(),
              "Network and device paths are not allowed");
}

TEST_F(FolderRequestsTest, MakeFolder) {
    Result<json::Value> made = make_directory(drives_, "D:\\area", "", "New folder");
    ASSERT_TRUE(made.has_value()) << made.error().chain();
    EXPECT_EQ(*made, json::Value(json::object({{"path", "D:\\area\\New folder"}})));
    EXPECT_TRUE(fs::is_directory(dir_ / "area" / "New folder"));

    made = make_directory(drives_, "D:\\area", "D:\\area\\New folder\\", "inner");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made->find("path"), "D:\\area\\New folder\\inner");

    test::write_text_file(dir_ / "area" / "taken", "x");
    for (const char* name : {"New folder", "taken"}) {
        const Error refused = make_directory(drives_, "D:\\area", "", name).error();
        EXPECT_EQ(refused.code(), EEXIST) << name;
        EXPECT_EQ(refused.message(), "Cannot make the folder \"" + std::string(name) + "\": it already exists");
    }
    // The last name shows that the prefix of partial files is reserved as a whole, even where the
    // rest does not have their form.
    for (const char* name : {"", "..", "con", "a\\b", "trailing.", ".kz4w-x"})
        EXPECT_EQ(make_directory(drives_, "D:\\area", "", name).error().message(), "Invalid directory name") << name;
    EXPECT_EQ(make_directory(drives_, "D:\\area", "D:\\missing", "x").error().code(), ENOENT);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));  // no parents are made
}

// Sets $HOME for one test and puts it back.
class ScopedHome {
public:
    // A null home removes the variable, which differs from setting it to an empty string. The old
    // value is copied first, because setenv and unsetenv may invalidate the pointer getenv
    // returned.
    explicit ScopedHome(const char* home) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (home == nullptr)
            ::unsetenv("HOME");
        else
            ::setenv("HOME", home, 1);
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;
    ~ScopedHome() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    // Empty when HOME was not set at all, so that the destructor removes the variable again and
    // does not leave it as an empty string.
    std::optional<std::string> old_;
};

TEST_F(FolderRequestsTest, DownloadsArea) {
    // Links are resolved up front since the opened folder is reported by its resolved location,
    // which has to lie below the drive's path for the letter to be found.
    const fs::path home = fs::canonical(dir_.path()) / "home";
    const DriveMap drives({{'D', fs::canonical(dir_.path()).string(), DriveType::fixed, 0, 0}});
    // The cast gives the list a single element type; a bare nullptr would stop the deduction.
    // Unset, empty, relative and not valid UTF-8 all count as no profile.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "relative/home", "/bad\xff"}) {
        ScopedHome scoped(bad);
        EXPECT_EQ(open_downloads_area_root(drives).error().message(), "No interactive user profile");
    }
    ScopedHome scoped(home.c_str());

    // Made with its parents on first use.
    Result<std::string> root = open_downloads_area_root(drives);
    ASSERT_TRUE(root.has_value()) << root.error().chain();
    EXPECT_EQ(*root, "D:\\home\\Downloads\\Velmora");
    EXPECT_TRUE(fs::is_directory(home / "Downloads" / "Velmora"));

    // The former product's folder is taken over when it is the only one.
    fs::remove(home / "Downloads" / "Velmora");
    // The takeover needs the new name to be free, which is why the folder made above was removed
    // first.
    fs::create_directory(home / "Downloads" / "Olvenar");
    test::write_text_file(home / "Downloads" / "Olvenar" / "kept.txt", "x");
    ASSERT_EQ(open_downloads_area_root(drives), "D:\\home\\Downloads\\Velmora");
    EXPECT_TRUE(fs::exists(home / "Downloads" / "Velmora" / "kept.txt"));

    // A link to the folder is resolved to the folder itself.
    fs::create_directory_symlink(home / "Downloads", dir_ / "short");
    EXPECT_EQ(open_area_root(drives, (dir_ / "short" / "Velmora").string()), "D:\\home\\Downloads\\Velmora");
    // Outside every drive.
    EXPECT_EQ(open_area_root(DriveMap({}), home.string()).error().message(), "Absolute local directory required");
}

// The file area the desktop side's operations open: this machine's drives, the user's Downloads folder.
TEST_F(FolderRequestsTest, DesktopFileAreaOnThisMachine) {
    {
        ScopedHome scoped(nullptr);
        EXPECT_EQ(open_downloads_file_area().error().message(), "No interactive user profile");
    }
    const fs::path home = fs::canonical(dir_.path()) / "home";
    ScopedHome scoped(home.c_str());
    Result<std::unique_ptr<desktop::FileArea>> area = open_downloads_file_area();
    ASSERT_TRUE(area.has_value()) << area.error().chain();
    // root() is a path of this machine, unlike the drive-letter form that open_downloads_area_root
    // returns.
    EXPECT_EQ((*area)->root(), home / "Downloads" / "Velmora");
    Result<json::Value> made = (*area)->handle(session::Command::FileMkdir{"r", "inbox"});
    ASSERT_TRUE(made.has_value()) << made.error().chain();
    EXPECT_TRUE(fs::is_directory(home / "Downloads" / "Velmora" / "inbox"));
    EXPECT_EQ((*area)->handle(session::Command::Chat{}).error().message(), "Unsupported file operation");
}

}  // namespace
}  // namespace velmora::platform::files
