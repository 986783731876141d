/*
 * Checks typed reads of registry values against a store kept in a temporary directory. The fixture
 * redirects the roots before the store is constructed, put() writes raw bytes under one fixed key,
 * and the test reads them back through the string and number getters, comparing statuses and, on
 * success, the decoded value.
 */
#include "platform/registry/values.hpp"

#include <gtest/gtest.h>


#include "engine/paths/paths.hpp"
#include "tests/support/process.hpp"

namespace velmora::registry {
namespace {

// Values of the running account's HKCU, in temporary roots.
class Values : public ::testing::Test {
protected:
    Values() : roots_(dir_.path()) {}
    void put(std::string_view name, std::uint32_t type, const std::string& data) {
        Key key;
        std::uint32_t disposition = 0;
        // A failed ASSERT returns from put() only, so the calling test is marked as failed but
        // still runs on to its reads.
        ASSERT_EQ(store_.create_key(Store::predefined(Predefined::current_user), "Software\\Test", kSetValue, key,
                                    disposition),
                  kSuccess);
        ASSERT_EQ(store_.set_value(key, name, type, data), kSuccess);
    }
    // Declaration order matters: roots_ needs the directory's path, and store_ is constructed once
    // the roots are redirected. Destruction runs in reverse, so the directory goes last.
    test::TempDir dir_;
    paths::ScopedRoots roots_;
    Store store_;
};

TEST_F(Values, TypeAndSizeTable) {
    put("fits", kRegSz, reg_sz_bytes(u"Service"));                 // 16 bytes
    // 15 UTF-16 units plus the terminating zero make 32 bytes, exactly the limit passed below; one
    // more unit gives 34 and kMoreData.
    put("fifteen", kRegSz, reg_sz_bytes(u"ServiceServiceS"));      // 32 bytes
    put("sixteen", kRegSz, reg_sz_bytes(u"ServiceServiceSe"));     // 34 bytes
    // The explicit length keeps the zeros. The units are a, 0, b, 0, and the string read ends at
    // the first zero.
    put("inner zero", kRegSz, std::string("a\0\0\0b\0\0\0", 8));
    put("dword", kRegDword, std::string("\x2a\0\0\0", 4));
    put("short dword", kRegDword, std::string("\x2a\0", 2));
    struct Case {
        const char* name;
        std::uint32_t status;
        std::u16string text;
    };
    const std::vector<Case> cases = {
        {"fits", kSuccess, u"Service"},
        {"fifteen", kSuccess, u"ServiceServiceS"},
        {"sixteen", kMoreData, u""},
        {"inner zero", kSuccess, u"a"},
        {"dword", kUnsupportedType, u""},
        {"missing", kFileNotFound, u""},
    };
    for (const Case& c : cases) {
        std::u16string text;
        EXPECT_EQ(get_string_value(store_, Store::predefined(Predefined::current_user), "Software\\Test", c.name, 0, 32,
                                   text),
                  c.status)
            << c.name;
        if (c.status == kSuccess) {
            EXPECT_EQ(text, c.text) << c.name;
        }
    }
    std::uint32_t value = 0;
    EXPECT_EQ(get_dword_value(store_, Store::predefined(Predefined::current_user), "Software\\Test", "dword", 0, value),
              kSuccess);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(get_dword_value(store_, Store::predefined(Predefined::current_user), "Software\\Test", "fits", 0, value),
              kUnsupportedType);
    EXPECT_NE(get_dword_value(store_, Store::predefined(Predefined::current_user), "Software\\Test", "short dword", 0,
                              value),
              kSuccess);
    std::u16string text;
    EXPECT_EQ(get_string_value(store_, Store::predefined(Predefined::current_user), "Software\\None", "x", 0, 32, text),
              kFileNotFound);
}

}  // namespace
}  // namespace velmora::registry
