// The sealed format over a key store: round trips in both scopes, and every
// kind of foreign or changed blob failing to open. (The key files and the
// separation of real accounts are tested in tests/platform/secure_store.)

#include <gtest/gtest.h>

#include <cerrno>

#include "engine/secure_store/secure_store.hpp"
#include "support/memory_key_store.hpp"

namespace velmora::secure_store {
namespace {

using Bytes = std::vector<std::uint8_t>;
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Holds each kind of refusal to one message and one code, so a caller cannot tell from the error
// which check failed. A failed ASSERT leaves only this helper, and the test goes on.
void expect_unusable(const Result<SecretBytes>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The sealed data is damaged or was sealed for another account");
    EXPECT_EQ(r.error().code(), EBADMSG);
}

TEST(SecureStore, RoundTripsInBothScopes) {
    test::MemoryKeyStore keys;
    for (bool machine : {false, true}) {
        // Empty, one byte and 70000 bytes: sealing adds the same number of bytes to each, and an
        // empty secret still seals and opens.
        for (const Bytes& plain : {Bytes{}, bytes_of("x"), Bytes(70000, 0xA5)}) {
            auto sealed = protect(keys, plain, machine);
            ASSERT_TRUE(sealed) << sealed.error().chain();
            EXPECT_EQ(sealed->size(), plain.size() + kSealOverhead);
            auto opened = unprotect(keys, *sealed);
            ASSERT_TRUE(opened) << opened.error().chain();
            EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), plain);
        }
    }
    // The stored header: magic, scope, then the account (little-endian; 0 in machine scope).
    test::MemoryKeyStore account(0x01020304);
    // Account 0x01020304 makes the byte order visible: it is stored as 4, 3, 2, 1 in bytes 5 to 8,
    // after four magic bytes and the scope.
    const Bytes user_seal = *protect(account, {}, false);
    const Bytes machine_seal = *protect(account, {}, true);
    EXPECT_EQ(Bytes(user_seal.begin(), user_seal.begin() + 9), (Bytes{'V', 'L', 'S', '1', 1, 4, 3, 2, 1}));
    EXPECT_EQ(Bytes(machine_seal.begin(), machine_seal.begin() + 9), (Bytes{'V', 'L', 'S', '1', 2, 0, 0, 0, 0}));
    // Fresh nonces: the same plaintext seals differently each time.
    EXPECT_NE(*protect(keys, bytes_of("same"), false), *protect(keys, bytes_of("same"), false));
}

TEST(SecureStore, EveryChangedByteFails) {
    test::MemoryKeyStore keys;
    const Bytes sealed = *protect(keys, bytes_of("used grants"), false);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes changed = sealed;
        // One flipped bit per position, header included: no byte of the blob may change unnoticed.
        changed[i] ^= 0x01;
        expect_unusable(unprotect(keys, changed));
    }
    // Input that is cut short must be refused too, down to nothing at all. The last text is long
    // enough for a header but starts with other magic bytes.
    expect_unusable(unprotect(keys, Bytes(sealed.begin(), sealed.end() - 1)));
    expect_unusable(unprotect(keys, Bytes{}));
    expect_unusable(unprotect(keys, bytes_of("not made by us at all, but long enough to hold a header")));
}

TEST(SecureStore, ForeignBlobsFail) {
    test::MemoryKeyStore mine(1000);
    test::MemoryKeyStore other_account(1001);
    // The account number matches but the keys are its own, which shows that the number in the
    // header is not enough to open a blob.
    test::MemoryKeyStore same_number_other_key(1000);
    mine.share_machine_key_with(other_account);
    const Bytes user_blob = *protect(mine, bytes_of("secret"), false);
    const Bytes machine_blob = *protect(mine, bytes_of("secret"), true);

    expect_unusable(unprotect(other_account, user_blob));
    expect_unusable(unprotect(same_number_other_key, user_blob));
    // Machine scope opens for every account that holds this computer's key.
    auto opened = unprotect(other_account, machine_blob);
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(opened->view(), "secret");
    expect_unusable(unprotect(same_number_other_key, machine_blob));

    // The scope byte names the key; claiming the other scope fails.
    Bytes as_machine = user_blob;
    // The rewritten header is well formed, with machine scope and account 0, so the refusal cannot
    // come from a malformed header.
    as_machine[4] = static_cast<std::uint8_t>(Scope::machine);
    for (int i = 5; i < 9; ++i) as_machine[i] = 0;
    expect_unusable(unprotect(mine, as_machine));
    Bytes as_user = machine_blob;
    as_user[4] = static_cast<std::uint8_t>(Scope::user);
    // 1000 is 0x03E8, stored low byte first as 0xE8, 0x03. Bytes 7 and 8 are already 0 in a
    // machine blob.
    as_user[5] = 1000 & 0xFF;
    as_user[6] = 1000 >> 8;
    expect_unusable(unprotect(mine, as_user));
}

TEST(SecureStore, EntropyIsPartOfTheSeal) {
    test::MemoryKeyStore keys;
    const Bytes entropy = bytes_of("per-file entropy");
    const Bytes sealed = *protect(keys, bytes_of("secret"), false, entropy);
    auto opened = unprotect(keys, sealed, entropy);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), "secret");
    // Leaving the entropy out fails just as other entropy does, with the same error as damaged
    // data.
    expect_unusable(unprotect(keys, sealed));
    expect_unusable(unprotect(keys, sealed, bytes_of("other entropy")));
}

TEST(SecureStore, KeyStoreFailuresPassThrough) {
    test::MemoryKeyStore keys;
    // Sealed while the store still works, so that unprotect gets a good blob and fails only at the
    // key store. The store's own error must come through unchanged, or an unreadable key file
    // would look like damaged data.
    const Bytes sealed = *protect(keys, bytes_of("secret"), false);
    keys.failure = Error::platform("Could not open the sealing key file: /k", EACCES);
    for (const auto& error : {protect(keys, bytes_of("x"), true).error(), unprotect(keys, sealed).error()}) {
        EXPECT_EQ(error.message(), "Could not open the sealing key file: /k");
        EXPECT_EQ(error.code(), EACCES);
    }
}

}  // namespace
}  // namespace velmora::secure_store
