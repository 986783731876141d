// The Host state folder moved to the current name and back: what stays, what is set aside and
// when nothing may move.

#include <gtest/gtest.h>

#include <cerrno>

#include "host/relocation/state_folder.hpp"
#include "move_fixture.hpp"

namespace velmora::relocation::test {
namespace {

// Every test lays out one or two state folders, calls move_state_folder, and then checks both the
// folder names left on disk and which identity is found under which name. The names show what was
// renamed; the identity text shows whose contents ended up there.
class StateFolder : public MoveFixture {
protected:
    // Matches by prefix, so a folder renamed with a suffix is listed too. The result is sorted
    // because directory iteration has no fixed order, and the tests index into it: "OlvenarHost"
    // comes before "VelmoraHost", and a plain name before the same name with a suffix.
    std::vector<std::string> names_in_program_data() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path() / "program-data")) {
            const auto n = e.path().filename().string();
            if (n.starts_with("VelmoraHost") || n.starts_with("OlvenarHost")) names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Makes a state folder that holds no identity. The mode is set separately because the one
    // given by create_directories depends on the umask.
    void empty_state(const os::InstallNames& names) const {
        fs::create_directories(state_folder(names));
        ::chmod(state_folder(names).c_str(), 0700);
    }
};

TEST_F(StateFolder, WithoutAFormerFolderNothingMoves) {
    state_with_identity(os::kCurrentNames, "current");
    ASSERT_TRUE(move_state_folder(*machine, Toward::current));
    EXPECT_EQ(names_in_program_data(), std::vector<std::string>{"VelmoraHost"});
    EXPECT_EQ(identity_in(os::kCurrentNames), "current");
}

TEST_F(StateFolder, ACurrentFolderWithoutIdentityIsSetAsideAndTheFormerTakesItsPlace) {
    state_with_identity(os::kFormerNames, "former");
    empty_state(os::kCurrentNames);
    ASSERT_TRUE(move_state_folder(*machine, Toward::current));
    const auto names = names_in_program_data();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "VelmoraHost");
    EXPECT_TRUE(names[1].starts_with("VelmoraHost.set-aside-")) << names[1];
    const auto digits = names[1].substr(std::string("VelmoraHost.set-aside-").size());
    // The suffix must be nothing but decimal digits, at least 19 of them; npos from the search
    // means that no other character was found.
    EXPECT_GE(digits.size(), 19u);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(identity_in(os::kCurrentNames), "former");
}

TEST_F(StateFolder, ATrustedCurrentIdentityKeepsItsPlaceAndTheEmptyFormerFolderIsSetAside) {
    state_with_identity(os::kCurrentNames, "current");
    empty_state(os::kFormerNames);
    ASSERT_TRUE(move_state_folder(*machine, Toward::current));
    const auto names = names_in_program_data();
    ASSERT_EQ(names.size(), 2u);
    // Here the former folder is the one renamed, so its suffixed name sorts to index 0 and the
    // untouched current folder to index 1.
    EXPECT_TRUE(names[0].starts_with("OlvenarHost.set-aside-")) << names[0];
    EXPECT_EQ(names[1], "VelmoraHost");
    EXPECT_EQ(identity_in(os::kCurrentNames), "current");
}

TEST_F(StateFolder, TwoTrustedIdentitiesAreRefusedAndNothingMoves) {
    state_with_identity(os::kFormerNames, "former");
    state_with_identity(os::kCurrentNames, "current");
    auto moved = move_state_folder(*machine, Toward::current);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "Both Host state folders hold an identity");
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(names_in_program_data(), (std::vector<std::string>{"OlvenarHost", "VelmoraHost"}));
    EXPECT_EQ(identity_in(os::kFormerNames), "former");
}

TEST_F(StateFolder, AForeignOwnedDestinationIsTakenOverAndTheSourceMovesIn) {
    state_with_identity(os::kFormerNames, "former");
    state_with_identity(os::kCurrentNames, "planted");
    // Only the owner of the folder changes, and that alone separates this layout from the one with
    // two identities, which is refused. Changing the owner needs root, so the test stops here
    // without it.
    ASSERT_EQ(::chown(state_folder(os::kCurrentNames).c_str(), 65534, 65534), 0);
    ASSERT_TRUE(move_state_folder(*machine, Toward::current));
    const auto names = names_in_program_data();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "VelmoraHost");
    EXPECT_TRUE(names[1].starts_with("VelmoraHost.untrusted-")) << names[1];
    EXPECT_EQ(identity_in(os::kCurrentNames), "former");
}

TEST_F(StateFolder, ARunningHostServiceUnderEitherNamesRefusesBeforeAnythingMoves) {
    for (const auto* names : {&os::kCurrentNames, &os::kFormerNames}) {
        SCOPED_TRACE(names->host_service);
        state_with_identity(os::kFormerNames, "former");
        empty_state(os::kCurrentNames);
        place_program(host_program(*names));
        register_service(*names, Which::host);
        // The refusal depends on a running service, so the move is tried only once the service is
        // known to run.
        ASSERT_TRUE(runs_within(names->host_service, 20s));
        auto moved = move_state_folder(*machine, Toward::current);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().message(), "A Host service runs; its state is not moved");
        EXPECT_EQ(names_in_program_data(), (std::vector<std::string>{"OlvenarHost", "VelmoraHost"}));
        // The service is stopped and removed before the next pass, so the second refusal can come
        // only from the service under the other name.
        ASSERT_TRUE(stop_and_wait(*control, names->host_service, 60));
        ASSERT_TRUE(services->remove(names->host_service));
    }
}

TEST_F(StateFolder, ARenameIsRetriedEveryHalfSecondForTwentyOneAttempts) {
    struct Case {
        int failures;
        bool moved;
    };
    // With 18 failures the 19th call succeeds after 18 waits of half a second, hence at least 9 s.
    // With 21 failures the attempts run out.
    for (const Case c : {Case{18, true}, Case{21, false}}) {
        SCOPED_TRACE(c.failures);
        // The first case leaves its identity under the current name. Without this removal the
        // second case would have two identities and be refused before any rename.
        fs::remove_all(state_folder(os::kCurrentNames));
        state_with_identity(os::kFormerNames, "former");
        int calls = 0;
        machine->rename = [&](const fs::path& from, const fs::path& to) {
            if (++calls <= c.failures) {
                // The error reported later carries this errno as the code of its cause.
                errno = EBUSY;  // a scanner holds a file in it
                return -1;
            }
            return ::rename(from.c_str(), to.c_str());
        };
        const auto start = clock.steady_now();
        auto moved = move_state_folder(*machine, Toward::current);
        EXPECT_EQ(moved.has_value(), c.moved);
        if (c.moved) {
            EXPECT_EQ(calls, 19);
            EXPECT_GE(clock.steady_now() - start, 9s);
            EXPECT_EQ(identity_in(os::kCurrentNames), "former");
        } else {
            // A 22nd call would have succeeded, so a count of exactly 21 together with the failure
            // shows where the retries end.
            EXPECT_EQ(calls, 21);
            EXPECT_EQ(moved.error().message(), "The Host's state folder could not be renamed");
            ASSERT_NE(moved.error().cause(), nullptr);
            EXPECT_EQ(moved.error().cause()->code(), EBUSY);
            EXPECT_EQ(identity_in(os::kFormerNames), "former");
        }
    }
}

TEST_F(StateFolder, MovingBackReturnsTheFolderToItsFormerName) {
    state_with_identity(os::kCurrentNames, "moved");
    ASSERT_TRUE(move_state_folder(*machine, Toward::former));
    EXPECT_EQ(names_in_program_data(), std::vector<std::string>{"OlvenarHost"});
    EXPECT_EQ(identity_in(os::kFormerNames), "moved");
}

}  // namespace
}  // namespace velmora::relocation::test
