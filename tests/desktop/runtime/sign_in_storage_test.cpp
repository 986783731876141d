/*
 * Saves, restores and clears the technician's sign-in with real files in a temporary folder and a
 * key store held in memory. Saving seals the server address and token into the file named by
 * `saved_sign_in` and puts the token into the `Runtime`; restoring opens that file again, here
 * mostly into a second `Runtime` that plays the next start. Clearing deletes the file and leaves a
 * marker beside it. These calls work on the path in `saved_sign_in`, so it has to be set first;
 * only `start_with_saved_sign_in` finds it by itself.
 */
#include "desktop/runtime/sign_in_storage.hpp"

#include <gtest/gtest.h>

#include "engine/paths/paths.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"

namespace velmora::desktop::runtime {
namespace {

namespace fs = std::filesystem;

class SignInStorage : public ::testing::Test {
protected:
    void SetUp() override { *rt.saved_sign_in.lock() = saved.string(); }
    test::TempDir dir;
    // Built from `dir`, which therefore has to be declared before it. The "app" folder does not
    // exist yet, so saving has to create it.
    fs::path saved = dir / "app" / "viewer.dpapi";
    test::MemoryKeyStore keys;
    Runtime rt;
    // 64 characters is the length that restoring accepts; 63 and 65 are refused further down.
    const SecretBytes token{std::string_view(std::string(64, 't'))};
};

TEST_F(SignInStorage, ASavedSignInComesBackUntilTheTechnicianSignsOut) {
    ASSERT_TRUE(save_sign_in(rt, keys, "https://vm.example", token));
    EXPECT_EQ(rt.sign_in_token.lock()->view(), token.view());
    EXPECT_FALSE(fs::exists(dir / "app" / "viewer.pending"));
    // Sealed, not plain.
    EXPECT_EQ(test::read_text_file(saved).find("https://vm.example"), std::string::npos);

    // The second `Runtime` shares only the path and the key store with the first, so the address
    // and token it ends up with must come from the file.
    Runtime next;
    *next.saved_sign_in.lock() = saved.string();
    ASSERT_TRUE(restore_sign_in(next, keys));
    EXPECT_EQ(*next.server_url.lock(), "https://vm.example");
    EXPECT_EQ(next.sign_in_token.lock()->view(), token.view());

    EXPECT_EQ(rt.clear_sign_in(), 0);
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(test::read_text_file(signed_out_marker(saved)), "signed out\n");
    EXPECT_EQ(restore_sign_in(next, keys).error().message(), "No saved sign-in");
    // A new save removes the marker again.
    ASSERT_TRUE(save_sign_in(rt, keys, "https://vm.example", token));
    EXPECT_FALSE(fs::exists(signed_out_marker(saved)));
}

TEST_F(SignInStorage, AViewerStartsWithTheSignInSavedInItsDataFolder) {
    // Points the data folders into the temporary directory while in scope, so that the start below
    // looks there.
    const paths::ScopedRoots roots(dir.path());
    const fs::path in_data = dir / "local-app-data" / "viewer.dpapi";
    *rt.saved_sign_in.lock() = in_data.string();
    ASSERT_TRUE(save_sign_in(rt, keys, "https://vm.example", token));

    Runtime next;
    // `next` was given no path, so the one checked below was set by this call.
    start_with_saved_sign_in(next, keys);
    EXPECT_EQ(*next.saved_sign_in.lock(), in_data.string());
    EXPECT_EQ(*next.server_url.lock(), "https://vm.example");
    EXPECT_EQ(next.sign_in_token.lock()->view(), token.view());

    // Signed out: the next start knows where the sign-in would be, and is signed out.
    EXPECT_EQ(next.clear_sign_in(), 0);
    Runtime after;
    start_with_saved_sign_in(after, keys);
    EXPECT_EQ(*after.saved_sign_in.lock(), in_data.string());
    EXPECT_TRUE(after.sign_in_token.lock()->empty());
}

// The result tells how far clearing got: 0 when it is done or there was nothing to clear, 1 when
// the file stayed but the marker was written, 2 when neither worked.
TEST_F(SignInStorage, ClearingReportsWhatItCouldNotDo) {
    // The saved file cannot be deleted (a non-empty folder stands in its place): the marker keeps it from coming back.
    fs::create_directories(saved / "x");
    EXPECT_EQ(rt.clear_sign_in(), 1);
    // Neither deleted nor marked (a folder stands where the marker goes).
    fs::remove(signed_out_marker(saved));
    // The marker file from the first attempt had to go before this, as a folder cannot be created
    // where a file stands.
    fs::create_directories(signed_out_marker(saved));
    EXPECT_EQ(rt.clear_sign_in(), 2);
    // Without a saved sign-in there is nothing to do.
    *rt.saved_sign_in.lock() = std::nullopt;
    EXPECT_EQ(rt.clear_sign_in(), 0);
    // Without a path clearing succeeds, but saving is an error, since the sign-in would be lost.
    EXPECT_EQ(save_sign_in(rt, keys, "https://vm.example", token).error().message(), "Sign-in storage unavailable");
}

TEST_F(SignInStorage, RestoreRefusesWhatItCannotTrust) {
    EXPECT_EQ(restore_sign_in(rt, keys).error().message(), "No saved sign-in");
    fs::create_directories(saved.parent_path());
    // One byte more than 16 KiB; the size is reported as its own error, apart from content that
    // does not open.
    test::write_text_file(saved, std::string(16385, 'x'));
    EXPECT_EQ(restore_sign_in(rt, keys).error().message(), "Saved sign-in too large");
    test::write_text_file(saved, std::string(100, 'x'));
    EXPECT_FALSE(restore_sign_in(rt, keys));
    // Another account's seal does not open.
    test::MemoryKeyStore other(1001);
    ASSERT_TRUE(save_sign_in(rt, other, "https://vm.example", token));
    EXPECT_FALSE(restore_sign_in(rt, keys));
    // Saving takes a token of any of these lengths, so the check happens on restoring, even for a
    // file that was sealed correctly. The same holds for the plain http address below.
    for (std::size_t size : {63u, 65u}) {
        ASSERT_TRUE(save_sign_in(rt, keys, "https://vm.example", SecretBytes(std::string_view(std::string(size, 't')))));
        EXPECT_EQ(restore_sign_in(rt, keys).error().message(), "Invalid saved sign-in") << size;
    }
    ASSERT_TRUE(save_sign_in(rt, keys, "http://vm.example", token));
    EXPECT_EQ(restore_sign_in(rt, keys).error().message(), "Invalid saved sign-in");
}

}  // namespace
}  // namespace velmora::desktop::runtime
