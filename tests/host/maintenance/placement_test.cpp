// Program file placement on real files owned by root: staged names, the checked
// read with the size limit before the publisher check (fixtures signed with the
// openssl command), the write through a temporary file, a running copy refused
// as in use, and the locked-file test over error chains.

#include "host/maintenance/placement.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "running_program.hpp"
#include "signed_programs.hpp"

namespace velmora::maintenance {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const test::Bytes& bytes, mode_t mode = 0755) {
    test::write_text_file(path, std::string(bytes.begin(), bytes.end()));
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path.string());
}

class PlacementTest : public ::testing::Test {
protected:
    static const test::SignedPrograms& signer() { return test::SignedPrograms::shared(); }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the storage checks need files owned by root; run as root";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
    }

    static signature::PublisherCheck check() { return signer().check(); }

    // `bytes` at `name` in the test folder with the maker's detached signature beside it.
    fs::path signed_file(std::string_view name, const test::Bytes& bytes) const {
        const fs::path path = dir_ / name;
        signer().write_signed(path, bytes);
        return path;
    }

    std::string read_error(const fs::path& path, bool strict, const std::optional<update::Artifact>& expected) const {
        auto r = read_update_executable(path, strict, expected, check());
        return r ? "read" : r.error().message();
    }

    bool exists(const fs::path& path) const {
        std::error_code ec;
        return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
    }

    test::TempDir dir_;
};

TEST(StagedFilePath, NamesAndSuffixes) {
    const fs::path folder = "/var/lib/velmora/VelmoraHost/Updates";
    EXPECT_EQ(staged_file_path(folder, os::kCurrentNames, 1, true), folder / "Velmora-Host.previous");
    EXPECT_EQ(staged_file_path(folder, os::kCurrentNames, 0, false), folder / "Velmora-Service.next");
    EXPECT_EQ(staged_file_path(folder, os::kFormerNames, 0, true), folder / "Olvenar-Service.previous");
}

TEST_F(PlacementTest, SizeLimitComesBeforeThePublisherCheck) {
    const auto full = test::pattern(kMaxProgramFileSize, 3);
    const fs::path at_limit = signed_file("at-limit", full);
    auto read = read_update_executable(at_limit, false, update::Artifact{test::sha_of(full), full.size()}, check());
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_TRUE(*read == full);

    // One byte more, and no signature at all: the size is what refuses it.
    auto over = full;
    over.push_back(0);
    write_file(dir_ / "over", over);
    EXPECT_EQ(read_error(dir_ / "over", false, std::nullopt), "Executable exceeds size limit");
    // The same file within the limit but unsigned fails at the publisher check.
    write_file(dir_ / "unsigned", test::pattern(1000));
    EXPECT_EQ(read_error(dir_ / "unsigned", false, std::nullopt),
              "Windows rejected the publisher signature (0x800b0100)");
}

TEST_F(PlacementTest, ReadChecksTheArtifactAndTheStorageMode) {
    const auto bytes = test::pattern(4096, 5);
    const fs::path path = signed_file("program", bytes);
    const struct {
        std::optional<update::Artifact> expected;
        bool strict;
        std::string outcome;
    } rows[] = {
        {std::nullopt, false, "read"},
        {update::Artifact{test::sha_of(bytes), bytes.size()}, false, "read"},
        {update::Artifact{test::sha_of(test::pattern(4096, 6)), bytes.size()}, false,
         "Update file length or SHA-256 differs from signed declaration"},
        {update::Artifact{test::sha_of(bytes), bytes.size() + 1}, false,
         "Update file length or SHA-256 differs from signed declaration"},
        // Mode 0755 lets others read and run it: fine for the lenient check only.
        {std::nullopt, true, "Host storage is accessible outside administrators and SYSTEM"},
    };
    for (const auto& row : rows) EXPECT_EQ(read_error(path, row.strict, row.expected), row.outcome);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    EXPECT_EQ(read_error(path, true, std::nullopt), "read");
    ASSERT_EQ(::chown(path.c_str(), 65534, 0), 0);
    EXPECT_EQ(read_error(path, false, std::nullopt), "Host storage has an unexpected owner");
}

TEST_F(PlacementTest, WriteReplacesTheTargetInOneRename) {
    write_file(dir_ / "Velmora-Service", test::pattern(100, 1));
    // A temporary file left by a crash goes first.
    write_file(dir_ / "Velmora-Service.update-pending", test::pattern(7, 2), 0600);
    const auto next = test::pattern(5000, 9);
    auto written = write_program_file(dir_.path(), "Velmora-Service", next);
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_TRUE(test::read_bytes(dir_ / "Velmora-Service") == next);
    EXPECT_FALSE(exists(dir_ / "Velmora-Service.update-pending"));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "Velmora-Service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(PlacementTest, WriteNeedsAnExistingTarget) {
    auto written = write_program_file(dir_.path(), "Velmora-Host", test::pattern(10));
    ASSERT_FALSE(written);
    EXPECT_FALSE(exists(dir_ / "Velmora-Host"));
    EXPECT_FALSE(exists(dir_ / "Velmora-Host.update-pending"));
}

TEST_F(PlacementTest, RunningProgramIsInUse) {
    const fs::path target = dir_ / "Velmora-Host";
    fs::copy_file("/bin/sleep", target);
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    const auto before = test::read_bytes(target);
    test::RunningProgram running(target);
    auto written = write_program_file(dir_.path(), "Velmora-Host", test::pattern(300));
    ASSERT_FALSE(written);
    EXPECT_TRUE(is_locked_file_error(written.error())) << written.error().chain();
    EXPECT_FALSE(exists(dir_ / "Velmora-Host.update-pending"));
    EXPECT_TRUE(test::read_bytes(target) == before);

    running.stop();
    ASSERT_TRUE(write_program_file(dir_.path(), "Velmora-Host", test::pattern(300)));
    EXPECT_TRUE(test::read_bytes(target) == test::pattern(300));
}

TEST_F(PlacementTest, CheckedWriteCreatesOrTruncatesOnlyAFileOfOurOwn) {
    const fs::path staged = dir_ / "Velmora-Service.next";
    ASSERT_TRUE(write_file_checked(staged, test::pattern(70000, 3)));
    EXPECT_TRUE(test::read_bytes(staged) == test::pattern(70000, 3));
    // A shorter second write leaves nothing of the first.
    ASSERT_TRUE(write_file_checked(staged, test::pattern(12, 4)));
    EXPECT_TRUE(test::read_bytes(staged) == test::pattern(12, 4));

    // Someone else's file, or a link, is refused and left as it is.
    const fs::path foreign = dir_ / "foreign.next";
    write_file(foreign, test::pattern(5, 5), 0600);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 0), 0);
    auto refused = write_file_checked(foreign, test::pattern(9, 6));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(test::read_bytes(foreign) == test::pattern(5, 5));
    const fs::path link = dir_ / "link.next";
    fs::create_symlink(staged, link);
    EXPECT_FALSE(write_file_checked(link, test::pattern(9, 6)));
    EXPECT_TRUE(test::read_bytes(staged) == test::pattern(12, 4));
}

// The one way a signature follows its program, beside a staged copy or an installed program:
// the copy passes its publisher check, and the two writes differ only in what they overwrite.
TEST_F(PlacementTest, SignatureFollowsItsProgramCheckedOrRenamed) {
    const auto program = test::pattern(3000, 7);
    const fs::path source = signed_file("Velmora-Service", program);
    const auto signature_bytes = test::read_bytes(signature::signature_path(source));
    const fs::path installed_folder = dir_ / "installed";
    fs::create_directory(installed_folder);
    const struct {
        const char* name;
        SignatureWrite how;
        fs::path target;
    } rows[] = {
        {"staged", SignatureWrite::checked, dir_ / "Velmora-Service.previous"},
        {"installed", SignatureWrite::renamed, installed_folder / "Velmora-Service"},
    };
    for (const auto& row : rows) {
        write_file(row.target, program);
        // A foreign signature already there: the checked write refuses it and leaves it; the
        // rename replaces it.
        const fs::path to = signature::signature_path(row.target);
        write_file(to, test::pattern(5, 5), 0600);
        ASSERT_EQ(::chown(to.c_str(), 65534, 0), 0);
        const auto over_foreign = place_signature(source, row.target, row.how);
        EXPECT_EQ(over_foreign.has_value(), row.how == SignatureWrite::renamed) << row.name;
        ASSERT_EQ(::unlink(to.c_str()), 0);

        ASSERT_TRUE(place_signature(source, row.target, row.how)) << row.name;
        EXPECT_TRUE(test::read_bytes(to) == signature_bytes) << row.name;
        EXPECT_EQ(read_error(row.target, false, std::nullopt), "read") << row.name;
        EXPECT_FALSE(exists(fs::path(to.string() + std::string(kPendingSuffix)))) << row.name;
    }

    // What the source lacks fails in the publisher check's codes, whichever the place.
    write_file(dir_ / "unsigned", program);
    write_file(dir_ / "oversigned", program);
    write_file(signature::signature_path(dir_ / "oversigned"), test::pattern(kMaxSignatureSize + 1, 2), 0600);
    write_file(dir_ / "signed-at-limit", program);
    write_file(signature::signature_path(dir_ / "signed-at-limit"), test::pattern(kMaxSignatureSize, 2), 0600);
    const struct {
        fs::path source;
        const char* outcome;
    } sources[] = {
        {dir_ / "unsigned", "Windows rejected the publisher signature (0x800b0100)"},
        {dir_ / "oversigned", "Windows rejected the publisher signature (0x800700df)"},
        {dir_ / "signed-at-limit", "placed"},
    };
    for (const auto& row : rows) {
        for (const auto& from : sources) {
            const auto placed = place_signature(from.source, row.target, row.how);
            EXPECT_EQ(placed ? "placed" : placed.error().message(), from.outcome) << row.name << " " << from.source;
        }
    }
}

TEST(LockedFileError, Chains) {
    auto hresult = [](std::uint32_t v) { return Error::platform("Windows error", static_cast<int>(v)); };
    const struct {
        Error error;
        bool locked;
    } rows[] = {
        {Error("Could not replace", Error::platform("Could not replace x", ETXTBSY)), true},
        {Error::platform("Could not open", EACCES), true},
        {Error("outer", Error("middle", Error::platform("inner", EPERM))), true},
        {Error::platform("Could not open", ENOENT), false},
        {Error("plain message"), false},
        {hresult(0x80070020u), true},
        {hresult(0x80070021u), true},
        {Error("outer", hresult(0x80070005u)), true},
        {hresult(0x80070002u), false},
        // Code 32 without the failure bit and facility is no sharing violation.
        {hresult(0x00000020u), false},
        {hresult(0x800B0020u), false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_locked_file_error(row.error), row.locked) << row.error.chain();
}

}  // namespace
}  // namespace velmora::maintenance
