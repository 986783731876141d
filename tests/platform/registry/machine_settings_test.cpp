// The machine settings read from the registry store's HKLM: the update ring
// and a DWORD policy value, through the real hive files.

#include "platform/registry/machine_settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/config/update_ring.hpp"
#include "engine/paths/paths.hpp"
#include "platform/registry/values.hpp"
#include "support/process.hpp"

namespace velmora::registry {
namespace {

// Writes values into HKLM through a real store under a temporary folder and reads them back
// through RegistryMachineSettings, which is built on that same store. Each call of set creates the
// key if needed and replaces the value, so the steps of a test build on one another and their
// order matters. The ring test overwrites one key while the other keeps its first value, which
// shows which of the two wins.
class MachineSettingsTest : public ::testing::Test {
protected:
    MachineSettingsTest() : roots_(dir_.path()) { ::chmod(dir_.path().c_str(), 0755); }
    void set(std::string_view subkey, std::string_view name, std::uint32_t type, std::string data) {
        Key k;
        std::uint32_t made = 0;
        ASSERT_EQ(store_.create_key(Store::predefined(Predefined::local_machine), subkey, kRead | kSetValue, k, made),
                  kSuccess);
        ASSERT_EQ(store_.set_value(k, name, type, data), kSuccess);
    }
    test::TempDir dir_;
    paths::ScopedRoots roots_;
    Store store_;
    RegistryMachineSettings settings_{store_};
};

TEST_F(MachineSettingsTest, TheUpdateRingComesFromEitherKeyInAnyCase) {
    EXPECT_EQ(config::update_ring(settings_), std::nullopt);
    set("SOFTWARE\\Olvenar", "UpdateRing", kRegSz, reg_sz_bytes(u"Lab"));
    EXPECT_EQ(config::update_ring(settings_), "lab");
    set("SOFTWARE\\Velmora", "UpdateRing", kRegSz, reg_sz_bytes(u"stable"));
    // The other key still holds "Lab", so a readable value under Velmora hides it even when that
    // value names no accepted ring.
    EXPECT_EQ(config::update_ring(settings_), std::nullopt);
    set("SOFTWARE\\Velmora", "UpdateRing", kRegSz, reg_sz_bytes(u"LAB"));
    EXPECT_EQ(config::update_ring(settings_), "lab");
    set("SOFTWARE\\Velmora", "UpdateRing", kRegSz, reg_sz_bytes(std::u16string(31, u'x')));  // 64 bytes: read, not lab
    EXPECT_EQ(config::update_ring(settings_), std::nullopt);
    set("SOFTWARE\\Velmora", "UpdateRing", kRegSz, reg_sz_bytes(std::u16string(32, u'x')));  // 66 bytes: unreadable
    // 32 letters and the terminator make 33 units, or 66 bytes. The value then counts as absent,
    // and the lookup falls through to the "Lab" written first.
    EXPECT_EQ(config::update_ring(settings_), "lab");
}

TEST_F(MachineSettingsTest, ADwordPolicyValueIsRead) {
    EXPECT_EQ(settings_.read_dword("SOFTWARE\\Policies\\Velmora", "SignInScreenAccess"), std::nullopt);
    set("SOFTWARE\\Policies\\Velmora", "SignInScreenAccess", kRegDword, std::string(4, '\0'));
    EXPECT_EQ(settings_.read_dword("SOFTWARE\\Policies\\Velmora", "SignInScreenAccess"), 0u);
    set("SOFTWARE\\Policies\\Velmora", "SignInScreenAccess", kRegSz, reg_sz_bytes(u"0"));
    // As UTF-16 with its terminator, "0" is four bytes long, the size of a DWORD, so the type
    // alone has to rule it out.
    EXPECT_EQ(settings_.read_dword("SOFTWARE\\Policies\\Velmora", "SignInScreenAccess"), std::nullopt);
}

}  // namespace
}  // namespace velmora::registry
