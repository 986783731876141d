/*
 * Exercises the TPM key store against a software TPM: keys are created, opened by name, used to
 * wrap and unwrap, then deleted or lost. Failures are told apart by message or by the first code
 * along the error's chain of causes. The fixture builds a new Swtpm for each test, and the tests
 * rely on starting without the named key. The last two suites do without it: one finds no TPM to
 * connect to, the other only maps return codes.
 */
#include "platform/tpm/tpm.hpp"

#include <gtest/gtest.h>

#include <tss2/tss2_esys.h>

#include <array>

#include "tests/support/swtpm.hpp"

namespace velmora::tpm {
namespace {

const std::string kName = "Olvenar Host identity 0123456789abcdef";

// Walks from the outermost error inwards and stops at the first code, so a code on a wrapping
// error hides one deeper down. Gives nullopt when no error in the chain has one.
std::optional<int> first_code(const Error& e) {
    for (const Error* c = &e; c != nullptr; c = c->cause())
        if (c->code()) return c->code();
    return std::nullopt;
}

class TpmTest : public ::testing::Test {
protected:
    test::Swtpm swtpm;
    // Has to stay declared after swtpm: members are initialised in declaration order, and this one
    // calls tcti() on it.
    Config config{swtpm.tcti()};
};

TEST_F(TpmTest, CreatesOpensAndUnwrapsWithAPersistedKey) {
    auto key = open_or_create_key(config, kName);
    ASSERT_TRUE(key) << key.error().chain();
    TpmProtector protector(std::move(*key));
    std::array<std::uint8_t, 32> data_key{};
    // The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, all different, so a swapped or shifted byte
    // would show.
    for (std::size_t i = 0; i < data_key.size(); ++i) data_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto wrapped = protector.wrap(data_key);
    ASSERT_TRUE(wrapped) << wrapped.error().chain();
    EXPECT_EQ(wrapped->size(), 256u);

    // A second opening by name finds the same key and unwraps what the first wrapped.
    TpmStore store(config);
    auto again = store.open(kName);
    ASSERT_TRUE(again) << again.error().chain();
    auto unwrapped = (*again)->unwrap(*wrapped);
    ASSERT_TRUE(unwrapped) << unwrapped.error().chain();
    EXPECT_EQ(unwrapped->view(), std::string_view(reinterpret_cast<const char*>(data_key.data()), data_key.size()));

    // open_or_create on an existing key uses it unchanged.
    auto same = store.create(kName);
    ASSERT_TRUE(same);
    auto unwrapped_again = (*same)->unwrap(*wrapped);
    ASSERT_TRUE(unwrapped_again);
}

TEST_F(TpmTest, SizeLimitsAreCheckedBeforeTheTpm) {
    TpmStore store(config);
    auto p = store.create(kName);
    ASSERT_TRUE(p) << p.error().chain();
    // Both limits are inclusive: 64 bytes still wrap and 65 do not, while unwrap's size check lets
    // 1024 through and stops 1025.
    EXPECT_TRUE((*p)->wrap(std::vector<std::uint8_t>(64, 1)));
    auto big = (*p)->wrap(std::vector<std::uint8_t>(65, 1));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "Only a data key is wrapped");
    auto huge = (*p)->unwrap(std::vector<std::uint8_t>(1025, 1));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "Wrapped key too large");
    auto odd = (*p)->unwrap(std::vector<std::uint8_t>(1024, 1));
    ASSERT_FALSE(odd);  // reaches the TPM, which refuses it
    EXPECT_NE(odd.error().message(), "Wrapped key too large");
}

TEST_F(TpmTest, DeleteAndRemoveOfNamedKeys) {
    TpmStore store(config);
    // On a missing key the two calls differ: delete_key reports an error, remove_key succeeds.
    auto missing = delete_key(config, kName);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "The TPM key " + kName + " could not be opened");
    EXPECT_TRUE(remove_key(config, kName)) << "nothing to remove is success";
    ASSERT_TRUE(store.create(kName));
    ASSERT_TRUE(delete_key(config, kName));
    auto gone = store.open(kName);
    ASSERT_FALSE(gone);
    EXPECT_EQ(first_code(gone.error()), static_cast<int>(kNteBadKeyset));
    ASSERT_TRUE(store.create(kName));
    EXPECT_TRUE(store.remove(kName));
    EXPECT_FALSE(store.open(kName));
}

TEST_F(TpmTest, AClearedTpmHasLostTheKey) {
    TpmStore store(config);
    auto p = store.create(kName);
    ASSERT_TRUE(p);
    // Resets the protector held inside the result, so nothing here still holds the key when the
    // TPM is cleared; *p is null from here on.
    p->reset();
    ASSERT_TRUE(swtpm.clear());
    auto after = store.open(kName);
    ASSERT_FALSE(after);
    // The same code as after a deletion, so a caller cannot tell a cleared TPM from a deleted key
    // by it.
    EXPECT_EQ(first_code(after.error()), static_cast<int>(kNteBadKeyset));
}

TEST(TpmNoDevice, NoTpmIsNoProvider) {
    // A port nothing listens on.
    auto r = open_provider(Config{"swtpm:host=127.0.0.1,port=1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No TPM key storage provider");
    EXPECT_EQ(first_code(r.error()), static_cast<int>(kTbsServiceNotRunning));
    // A missing key counts as removed, but a missing TPM does not: the call fails before any key
    // can be looked up.
    auto removed = remove_key(Config{"swtpm:host=127.0.0.1,port=1"}, kName);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "No TPM key storage provider");
}

TEST(TpmCodes, PassingFaultsNeverMapToALostKey) {
    struct Case {
        std::uint32_t rc;
        std::uint32_t want;
    };
    // TPM2_RC_P with TPM2_RC_1, and TPM2_RC_H, only say which argument was at fault, so the
    // mapping has to see past them. Warnings keep their value in the low bits: TPM2_RC_RETRY is
    // 0x922 and becomes 0x80280922.
    const Case cases[] = {
        {TPM2_RC_HANDLE | TPM2_RC_P | TPM2_RC_1, kNteBadKeyset},
        {TPM2_RC_INTEGRITY, kTpm20Integrity},
        {TPM2_RC_HIERARCHY | TPM2_RC_H, kTpm20Hierarchy},
        {TPM2_RC_RETRY, 0x80280922},
        {TPM2_RC_YIELDED, 0x80280908},
        {TPM2_RC_TESTING, 0x8028090A},
        {TPM2_RC_LOCKOUT, 0x80280921},
        {TSS2_TCTI_RC_IO_ERROR, kTbsServiceNotRunning},
        {TSS2_ESYS_RC_BAD_REFERENCE, kGeneralFailure},
    };
    for (const auto& c : cases) EXPECT_EQ(hresult_of(c.rc), c.want) << std::hex << c.rc;
}

}  // namespace
}  // namespace velmora::tpm
