// The status program while an update waits for it, on real files owned by root: a copy that
// runs is in use; setting it aside keeps it running from the retired file with identical bytes
// at its path, which a placement can then replace; the retired files and the deferral table.

#include "host/maintenance/status_app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "engine/paths/paths.hpp"
#include "host/maintenance/placement.hpp"
#include "platform/os/delete_on_reboot.hpp"
#include "running_program.hpp"
#include "signed_programs.hpp"

namespace velmora::maintenance {
namespace {

namespace fs = std::filesystem;

class StatusAppTest : public ::testing::Test {
protected:
    static const test::SignedPrograms& signer() { return test::SignedPrograms::shared(); }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the storage checks need files owned by root; run as root";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        fs::create_directories(roots_dir_ / "program-data");
        bytes_ = test::read_bytes("/bin/sleep");
        signer().write_signed(program_.path(), bytes_);
    }

    std::vector<std::string> retired() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            const auto name = e.path().filename().string();
            if (name.ends_with(".retired")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The list of deletions at restart lies in these roots, not the machine's.
    test::TempDir roots_dir_;
    paths::ScopedRoots roots_{roots_dir_.path()};
    test::TempDir dir_;
    StatusProgram program_{dir_.path(), "Velmora-Host"};
    test::Bytes bytes_;
};

TEST_F(StatusAppTest, ARunningCopyIsInUse) {
    EXPECT_EQ(status_program_free(program_), Result<bool>(true));
    EXPECT_TRUE(test::read_bytes(program_.path()) == bytes_);
    {
        test::RunningProgram running(program_.path());
        EXPECT_EQ(status_program_free(program_), Result<bool>(false));
    }
    EXPECT_EQ(status_program_free(program_), Result<bool>(true));
    fs::remove(program_.path());
    auto missing = status_program_free(program_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST_F(StatusAppTest, SetAsideKeepsTheAppRunningAndFreesThePath) {
    test::RunningProgram running(program_.path());
    ManualClock clock;
    auto set_aside = set_aside_status_program(program_, clock, signer().check());
    ASSERT_TRUE(set_aside) << set_aside.error().chain();
    EXPECT_TRUE(running.running());
    EXPECT_TRUE(test::read_bytes(program_.path()) == bytes_);
    ASSERT_EQ(retired().size(), 1u);
    EXPECT_EQ(retired()[0], "Velmora-Host.1700000000000000000.retired");
    // The retired file goes at the next restart at the latest.
    EXPECT_NE(test::read_text_file(os::reboot_list_path()).find((dir_ / retired()[0]).string()), std::string::npos);
    EXPECT_EQ(status_program_free(program_), Result<bool>(true));
    // The update can now replace the copy at the path.
    const auto next = test::pattern(2000);
    ASSERT_TRUE(write_program_file(dir_.path(), "Velmora-Host", next));
    EXPECT_TRUE(test::read_bytes(program_.path()) == next);
    EXPECT_TRUE(running.running());

    // A second set-aside within the same second has a name of its own.
    signer().write_signed(program_.path(), bytes_);
    clock.advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(set_aside_status_program(program_, clock, signer().check()));
    EXPECT_EQ(retired(), (std::vector<std::string>{"Velmora-Host.1700000000000000000.retired",
                                                   "Velmora-Host.1700000000000000001.retired"}));
}

TEST_F(StatusAppTest, AProgramFailingItsChecksIsNotSetAside) {
    // A trust store without the maker's root refuses the program before anything moves.
    auto no_trust = signer().check();
    no_trust.trust.certificates.clear();
    auto set_aside = set_aside_status_program(program_, system_clock(), no_trust);
    ASSERT_FALSE(set_aside);
    EXPECT_EQ(set_aside.error().message(), "Windows rejected the publisher signature (0x800b0109)");
    EXPECT_TRUE(test::read_bytes(program_.path()) == bytes_);
    EXPECT_TRUE(retired().empty());
}

TEST_F(StatusAppTest, RemovingRetiredFilesSparesFoldersLinksAndOtherNames) {
    test::write_text_file(dir_ / "Velmora-Host.1.retired", "old");
    test::write_text_file(dir_ / "Velmora-Service.1.retired", "other program");
    test::write_text_file(dir_ / "Velmora-Host.1.retired.keep", "other suffix");
    fs::create_directory(dir_ / "Velmora-Host.2.retired");
    test::write_text_file(dir_ / "target", "linked");
    fs::create_symlink(dir_ / "target", dir_ / "Velmora-Host.3.retired");
    remove_retired_status_programs(program_);
    EXPECT_EQ(retired(), (std::vector<std::string>{"Velmora-Host.2.retired", "Velmora-Host.3.retired",
                                                   "Velmora-Service.1.retired"}));
    EXPECT_TRUE(fs::exists(dir_ / "Velmora-Host.1.retired.keep"));
    EXPECT_TRUE(fs::exists(dir_ / "target"));
    EXPECT_TRUE(fs::exists(program_.path()));
}

TEST(NextDeferral, Table) {
    const struct {
        std::optional<update::Deferral> previous;
        std::uint64_t now;
        std::uint64_t since;
        bool waited;
    } rows[] = {
        {std::nullopt, 1000, 1000, false},
        {update::Deferral{"0.49.5", 1000}, 87400, 1000, true},
        {update::Deferral{"0.49.5", 1000}, 87399, 1000, false},
        // A clock set back keeps the earlier of the two.
        {update::Deferral{"0.49.5", 5000}, 4000, 4000, false},
    };
    for (const auto& row : rows) {
        const auto next = next_deferral(row.previous, "0.49.6", row.now);
        EXPECT_EQ(next.deferral, (update::Deferral{"0.49.6", row.since})) << row.now;
        EXPECT_EQ(next.waited_a_day, row.waited) << row.now;
    }
}

}  // namespace
}  // namespace velmora::maintenance
