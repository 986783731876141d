#include "host/embedded/session_box.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "host/state/storage.hpp"
#include "tests/support/process.hpp"

namespace velmora::embedded {
namespace {

namespace fs = std::filesystem;

// The group of ordinary users may create files there.
void open_to_users(const fs::path& folder) {
    ASSERT_EQ(::chown(folder.c_str(), 0, 100), 0);
    ::chmod(folder.c_str(), 0775);
}

TEST(Sha256FileHex, PublishedVectors) {
    test::TempDir dir;
    struct Case {
        std::string contents;
        const char* digest;
    };
    // FIPS 180-2's examples, the last one spanning many reads.
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        test::write_text_file(dir / "f", c.contents);
        EXPECT_EQ(sha256_file_hex(dir / "f").value_or(""), c.digest) << c.contents.size();
    }
    EXPECT_FALSE(sha256_file_hex(dir / "missing"));
}


class SessionBox : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a folder safe from users' changes must belong to root";
        fs::create_directory(folder_);
        ::chmod(folder_.c_str(), 0755);
        test::write_text_file(program_, "the status program");
        ::chmod(program_.c_str(), 0755);
        checks_.storage = [](const fs::path& path, bool folder) {
            return state::verify_storage_security(path, folder, true);
        };
        checks_.signature = [this](const fs::path&) -> Status {
            if (signature_refusal_) return fail(*signature_refusal_);
            return {};
        };
        checks_.log = [this](std::string_view text) { logged_.emplace_back(text); };
    }

    test::TempDir dir_;
    const fs::path folder_ = dir_ / "Velmora Host";
    const fs::path program_ = folder_ / "Velmora-Host";
    SessionBoxChecks checks_;
    std::optional<Error> signature_refusal_;
    std::vector<std::string> logged_;
};

TEST_F(SessionBox, VerifiedOnceThenEveryStartChecksTheSameFile) {
    EXPECT_EQ(test::run_in_child([&] {
                  auto early = check_session_box_unchanged(program_, checks_);
                  if (early || early.error().message() != "The session box was not verified") return 1;
                  verify_session_box(program_, checks_);
                  if (!session_box_verified() || !logged_.empty()) return 2;
                  if (session_box_digest() != sha256_file_hex(program_).value()) return 3;
                  if (!check_session_box_unchanged(program_, checks_)) return 4;
                  // Replaced after the verification, even by a correctly signed file.
                  test::write_text_file(program_, "another status program");
                  auto changed = check_session_box_unchanged(program_, checks_);
                  if (changed || changed.error().message() != "The session box changed since the broker started")
                      return 5;
                  test::write_text_file(program_, "the status program");
                  if (!check_session_box_unchanged(program_, checks_)) return 6;
                  // Loosened afterwards: the storage check's own error, with nothing added.
                  open_to_users(folder_);
                  auto loose = check_session_box_unchanged(program_, checks_);
                  const Status plain = state::verify_storage_security(folder_, true, true);
                  if (loose || plain || loose.error().message() != plain.error().message()) return 7;
                  return 0;
              }),
              0);
}

TEST_F(SessionBox, AFailedVerificationIsLoggedWithItsCauseAndLeavesNoDigest) {
    struct Case {
        const char* name;
        std::function<Result<fs::path>()> arrange;
        std::string logged_start;
    };
    const std::string prefix = "Embedded Host: session box unavailable, the parent shows its notice (";
    const std::vector<Case> cases = {
        {"a folder the group may write to",
         [&]() -> Result<fs::path> {
             open_to_users(folder_);
             return program_;
         },
         prefix + "The broker's folder can be changed by users: "},
        {"a program others may write to",
         [&]() -> Result<fs::path> {
             ::chmod(program_.c_str(), 0777);
             return program_;
         },
         prefix},
        {"another publisher",
         [&]() -> Result<fs::path> {
             signature_refusal_ = Error("Expected Velmora Host, but the signed program is Other Tool");
             return program_;
         },
         prefix + "Expected Velmora Host, but the signed program is Other Tool)"},
        {"no status program", []() -> Result<fs::path> { return fail("Host status app is not installed"); },
         prefix + "Host status app is not installed)"},
        {"no folder", []() -> Result<fs::path> { return fs::path("Velmora-Host"); }, prefix + "Status app has no folder)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chown(folder_.c_str(), 0, 0), 0);
        ::chmod(folder_.c_str(), 0755);
        ::chmod(program_.c_str(), 0755);
        EXPECT_EQ(test::run_in_child([&] {
                      verify_session_box(c.arrange(), checks_);
                      if (session_box_verified() || session_box_digest()) return 1;
                      if (logged_.size() != 1 || !logged_[0].starts_with(c.logged_start) || !logged_[0].ends_with(")"))
                          return 2;
                      auto later = check_session_box_unchanged(program_, checks_);
                      return !later && later.error().message() == "The session box was not verified" ? 0 : 3;
                  }),
                  0)
            << c.name;
    }
}

TEST_F(SessionBox, TheFormerProgramNameIsVerifiedTheSameWay) {
    const fs::path former = folder_ / "Olvenar-Host";
    fs::rename(program_, former);
    EXPECT_EQ(test::run_in_child([&] {
                  verify_session_box(former, checks_);
                  return session_box_verified() && check_session_box_unchanged(former, checks_) ? 0 : 1;
              }),
              0);
}

}  // namespace
}  // namespace velmora::embedded
