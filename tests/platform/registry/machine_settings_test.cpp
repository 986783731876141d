// The machine settings read from the registry store's HKLM: the update ring
// and a DWORD policy value, through the real hive files.

#include "platform/registry/machine_settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/config/update_ring.hpp"
#include "engine/paths/paths.hpp"
#include "support/process.hpp"

namespace velmora::registry {
namespace {

std::string utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out + std::string("\0\0", 2);
}

class MachineSettingsTest : public testing::Test {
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
    set("SOFTWARE\\Olvenar", "UpdateRing", kRegSz, utf16("Lab"));
    EXPECT_EQ(config::update_ring(settings_), "lab");
    set("SOFTWARE\\Velmora", "UpdateRing", kRegSz, utf16("stable"));
    EXPECT_EQ(config::update_ring(settings_), std::nullopt);
    set("SOFTWARE\\Velmora", "UpdateRing", kRegSz, utf16("LAB"));
    EXPECT_EQ(config::update_ring(settings_), "lab");
    set("SOFTWARE\\Velmora", "UpdateRing", kRegSz, utf16(std::string(31, 'x')));  // 64 bytes: read, not lab
    EXPECT_EQ(config::update_ring(settings_), std::nullopt);
    set("SOFTWARE\\Velmora", "UpdateRing", kRegSz, utf16(std::string(32, 'x')));  // 66 bytes: unreadable
    EXPECT_EQ(config::update_ring(settings_), "lab");
}

TEST_F(MachineSettingsTest, ADwordPolicyValueIsRead) {
    EXPECT_EQ(config::read_dword(settings_, "SOFTWARE\\Policies\\Velmora", "SignInScreenAccess"), std::nullopt);
    set("SOFTWARE\\Policies\\Velmora", "SignInScreenAccess", kRegDword, std::string(4, '\0'));
    EXPECT_EQ(config::read_dword(settings_, "SOFTWARE\\Policies\\Velmora", "SignInScreenAccess"), 0u);
    set("SOFTWARE\\Policies\\Velmora", "SignInScreenAccess", kRegSz, utf16("0"));
    EXPECT_EQ(config::read_dword(settings_, "SOFTWARE\\Policies\\Velmora", "SignInScreenAccess"), std::nullopt);
}

}  // namespace
}  // namespace velmora::registry
