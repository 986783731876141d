// The Updates folder and update-policy.json in a real root-owned folder, with
// owners, modes and links the test sets up.

#include "host/maintenance/update_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.hpp"

namespace velmora::maintenance {
namespace {

namespace fs = std::filesystem;

// Runs the real checks of owner, mode and file type on a temporary folder. These need root,
// because the tests give files to another user and back; without it they are skipped.
class UpdatePolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the storage checks need files owned by root; run as root";
        // The folder itself is checked too, so it must start out closed to others, or the tests
        // would fail on the folder instead of the file they set up.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
    }
    fs::path policy() const { return dir_ / "update-policy.json"; }
    // The mode is set after writing, so the umask has no say in it.
    void write(std::string_view text, mode_t mode = 0600) const {
        test::write_text_file(policy(), text);
        ASSERT_EQ(::chmod(policy().c_str(), mode), 0);
    }
    // Gives "on", "off" or the error's message, so a refused file cannot be taken for either
    // setting.
    std::string read() const {
        auto r = read_update_policy(dir_.path());
        return r ? (*r ? "on" : "off") : r.error().message();
    }
    test::TempDir dir_;
};

TEST_F(UpdatePolicyTest, Values) {
    // No file has been written yet: an absent policy means updates are on.
    EXPECT_EQ(read(), "on");
    const struct {
        std::string text;
        std::string expected;
    } rows[] = {
        {R"({"automaticUpdates":false})", "off"},
        {R"({"automaticUpdates":true})", "on"},
        {"[false]", "off"},
        {" \n[true]\n ", "on"},
        {"{}", "missing field `automaticUpdates` at line 1 column 2"},
        {R"({"automaticUpdates":false,"ring":"lab"})", "unknown field `ring`, expected `automaticUpdates`"},
        {R"({"automaticUpdates":false,"automaticUpdates":false})", "duplicate field `automaticUpdates`"},
        {R"({"automaticUpdates":"false"})", "invalid type: string \"false\", expected a boolean"},
        {"[]", "invalid length 0, expected struct Policy with 1 element"},
        {R"({"automaticUpdates":false} x)", "trailing characters"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& row : rows) {
        write(row.text);
        const std::string got = read();
        // Only the start is compared, so a row may leave out what a message adds at its end, such
        // as a position.
        EXPECT_TRUE(got.starts_with(row.expected)) << row.text << ": " << got;
    }
}

TEST_F(UpdatePolicyTest, SizeLimit) {
    std::string text = R"({"automaticUpdates":false})";
    // Spaces after the value are allowed, so the text can be filled up to exactly 1024 bytes and
    // still read as "off"; one more space makes it too large.
    text += std::string(1024 - text.size(), ' ');
    write(text);
    EXPECT_EQ(read(), "off");
    write(text + " ");
    EXPECT_EQ(read(), "Update policy too large");
}

TEST_F(UpdatePolicyTest, InsecureFilesAreRefusedNotIgnored) {
    write(R"({"automaticUpdates":false})");
    ASSERT_EQ(::chown(policy().c_str(), 65534, 65534), 0);
    EXPECT_EQ(read(), "Host storage has an unexpected owner");
    write(R"({"automaticUpdates":false})", 0604);
    // The owner goes back to root, which leaves the read right for others in 0604 as the only
    // fault.
    ASSERT_EQ(::chown(policy().c_str(), 0, 0), 0);
    EXPECT_EQ(read(), "Host storage is accessible outside administrators and SYSTEM");
    fs::remove(policy());
    test::write_text_file(dir_ / "elsewhere", R"({"automaticUpdates":false})");
    // The link leads to a file with a valid policy, yet the result is an error and not "off": the
    // link itself is judged, not its target.
    fs::create_symlink(dir_ / "elsewhere", policy());
    EXPECT_EQ(read(), "Host storage is a reparse point or has the wrong type");
    fs::remove(policy());
    fs::create_directory(policy());
    EXPECT_EQ(read(), "Host storage is a reparse point or has the wrong type");
}

TEST_F(UpdatePolicyTest, UpdatesFolder) {
    auto made = updates_dir(dir_.path());
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, dir_ / "Updates");
    struct stat st{};
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    test::write_text_file(*made / "kept", "x");
    // A second call accepts the existing folder and leaves its contents alone.
    ASSERT_TRUE(updates_dir(dir_.path()));
    EXPECT_TRUE(fs::exists(*made / "kept"));

    ASSERT_EQ(::chmod(made->c_str(), 0755), 0);
    EXPECT_EQ(updates_dir(dir_.path()).error().message(), "Host storage is accessible outside administrators and SYSTEM");
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // refused, not repaired
    ASSERT_EQ(::chmod(made->c_str(), 0700), 0);
    ASSERT_EQ(::chown(made->c_str(), 65534, 0), 0);
    EXPECT_EQ(updates_dir(dir_.path()).error().message(), "Host storage has an unexpected owner");

    fs::remove_all(*made);
    test::write_text_file(*made, "a file");
    // Closed to others and owned by root, so only the wrong type is left to object to.
    ASSERT_EQ(::chmod(made->c_str(), 0600), 0);
    EXPECT_EQ(updates_dir(dir_.path()).error().message(), "Host storage is a reparse point or has the wrong type");

    // The plain file is still in the folder's place, but the message is now about access: the
    // parent is judged before what lies in it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    EXPECT_EQ(updates_dir(dir_.path()).error().message(), "Host storage is accessible outside administrators and SYSTEM");
    EXPECT_EQ(read(), "on");  // an absent policy file is not checked at all
}

}  // namespace
}  // namespace velmora::maintenance
