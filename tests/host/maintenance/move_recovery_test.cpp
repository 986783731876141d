// The move-recovery step of the Maintenance service: its failure reaches the event log once an
// hour for the same text and at once for another, and its answer follows the Maintenance
// service's registration.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/maintenance/move_recovery.hpp"
#include "setup_machine.hpp"

namespace velmora::maintenance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MoveRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the relocation lock and the Host state are root's; this test needs root";
    }
    // The lock cannot be made: its folder would lie below a file.
    void lock_below_a_file() {
        test::write_text_file(m.dir.path() / "run" / "not-a-folder", "x");
        m.machine->lock.file = m.dir.path() / "run" / "not-a-folder" / "velmora" / "relocation.lock";
    }
    // The lock cannot be opened: a folder has its name.
    void lock_is_a_folder() {
        fs::create_directories(m.dir.path() / "run" / "velmora" / "relocation.lock");
        m.machine->lock.file = m.dir.path() / "run" / "velmora" / "relocation.lock";
    }
    bool step() { return move_recovery_step(*m.machine, false, os::kFormerNames, events); }

    test::SetupMachine m;
    MoveRecoveryEvents events;
};

const std::string kFolderFailure =
    "Host maintenance: the move to the Velmora names: The relocation lock's folder cannot be created";
const std::string kOpenFailure = "Host maintenance: the move to the Velmora names: The relocation lock cannot be created";

TEST_F(MoveRecovery, TheSameFailureIsWrittenOnceAnHourAndAnotherAtOnce) {
    lock_below_a_file();
    step();
    m.clock.advance(3599s);
    step();
    EXPECT_EQ(m.log.texts(), std::vector<std::string>{kFolderFailure});
    m.clock.advance(1s);
    step();
    EXPECT_EQ(m.log.texts(), (std::vector<std::string>{kFolderFailure, kFolderFailure}));

    // Another text is written at once and becomes the record; the first one then counts anew.
    lock_is_a_folder();
    step();
    lock_below_a_file();
    step();
    EXPECT_EQ(m.log.texts(), (std::vector<std::string>{kFolderFailure, kFolderFailure, kOpenFailure, kFolderFailure}));
}

TEST_F(MoveRecovery, AFailedWriteIsTriedAgainAtTheNextStep) {
    lock_below_a_file();
    m.log.refuse(true);
    step();
    m.log.refuse(false);
    step();
    step();
    EXPECT_EQ(m.log.texts(), std::vector<std::string>{kFolderFailure});
}

TEST_F(MoveRecovery, ARecoveryWithNothingToDoWritesNothing) {
    step();
    EXPECT_TRUE(m.log.texts().empty());
}

TEST_F(MoveRecovery, AnswersWhetherTheMaintenanceServiceIsGone) {
    const std::string name(os::kFormerNames.maintenance_service);
    EXPECT_TRUE(step()) << "not registered";
    ASSERT_TRUE(m.services.create(name, {"Olvenar Maintenance", "/bin/sleep 600", "LocalSystem",
                                         platform::StartType::automatic}));
    EXPECT_FALSE(step()) << "registered";
    m.services.set_delete_flag(name, true);
    EXPECT_TRUE(step()) << "carries the deletion flag";
    m.services.set_delete_flag(name, false);
    ASSERT_TRUE(m.services.start(name));
    ASSERT_TRUE(m.services.remove(name));
    EXPECT_TRUE(step()) << "removed while it still runs";
    // The names in effect decide: the current names' service says nothing of the former's.
    ASSERT_TRUE(m.services.create(std::string(os::kCurrentNames.maintenance_service),
                                  {"Velmora Maintenance", "/bin/sleep 600", "LocalSystem",
                                   platform::StartType::automatic}));
    EXPECT_TRUE(step());
    EXPECT_FALSE(move_recovery_step(*m.machine, true, os::kCurrentNames, events));
}

}  // namespace
}  // namespace velmora::maintenance
