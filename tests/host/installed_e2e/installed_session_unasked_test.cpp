// Sessions nobody at the PC is asked about, through the installed Host end to end: consent given
// by the PC's own password or with the support code the person read out, and the Windows sign-in
// screen, which root's worker serves. Each goes live with no box answered, shows the display, and
// ends with nothing left.

#include "tests/host/installed_e2e/installed_session.hpp"

namespace velmora::main::installed_e2e {
namespace {

constexpr std::string_view kPassword = "correct horse battery";

// The PC is not enrolled; its administrator set a password, which the technician typed. A wrong
// one is refused before anything starts.
TEST_F(InstalledSession, APcPasswordSessionStartsUnaskedWithBothConsentsAndAWrongOneStartsNothing) {
    start_host(Enrolment::none);
    ASSERT_EQ(set_pc_password(std::string(kPassword)), "");
    const std::string session =
        ask_for_session_with({{"passwordConsent", true}, {"password", sealed_password(std::string(kPassword))}});
    ASSERT_FALSE(session.empty());
    const UnaskedRun run = run_unasked(session);
    EXPECT_EQ(run.before_start,
              (std::vector<std::string>{
                  "consent.accepted: The PC's own password was given (unattended access while not enrolled)",
                  "consent.accepted: Approved permissions: 3"}));
    EXPECT_EQ(run.ends, (std::vector<std::string>{"session.ended: Session closed"}));
    EXPECT_EQ(run.user_workers, 1u);

    const std::string wrong =
        ask_for_session_with({{"passwordConsent", true}, {"password", sealed_password("not the password")}});
    ASSERT_FALSE(wrong.empty());
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return has(events(wrong), "consent.denied"); }))
        << listing(events(wrong));
    const auto seen = events(wrong);
    ASSERT_EQ(seen.size(), 1u) << listing(seen);
    EXPECT_EQ(seen[0].detail, "PC password refused: Wrong PC password");
    EXPECT_TRUE(user_workers(cgroup_).empty());
    expect_nothing_left();
}

// The PC is not enrolled and the grant is for the sign-in its support code was shown in: the
// person gave the code, which is their consent, though the grant asks for consent.
TEST_F(InstalledSession, ACodeConsentSessionForTheCodesSignInStartsUnasked) {
    start_host(Enrolment::none);
    const json::Value target = code_target();
    ASSERT_TRUE(target.is_object()) << "the Host registered no sign-in for its code";
    const std::string session = ask_for_session_with({{"codeConsent", true}, {"windowsTarget", target}});
    ASSERT_FALSE(session.empty());
    const UnaskedRun run = run_unasked(session);
    EXPECT_EQ(run.before_start, (std::vector<std::string>{"consent.accepted: Approved permissions: 3"}));
    EXPECT_EQ(run.ends, (std::vector<std::string>{"session.ended: Session closed"}));
    EXPECT_EQ(run.user_workers, 1u);
}

// The same through the Viewer's own call: the technician types the code the PC shows, and the
// server grants the session for the sign-in the code was taken for, with the code's consent.
TEST_F(InstalledSession, AViewerJoiningWithTheCodeThePcShowsStartsUnasked) {
    start_host(Enrolment::none);
    const auto registration = server_->accounts().registration("development", host_);
    ASSERT_TRUE(registration && registration->code) << "the Host registered no code";
    const std::string session = join_with_code(*registration->code);
    ASSERT_FALSE(session.empty());
    const UnaskedRun run = run_unasked(session);
    EXPECT_EQ(run.before_start, (std::vector<std::string>{"consent.accepted: Approved permissions: 3"}));
    EXPECT_EQ(run.ends, (std::vector<std::string>{"session.ended: Session closed"}));
    EXPECT_EQ(run.user_workers, 1u);
}

// Nobody is signed in on the display: the sign-in screen, which no user's token can reach, is
// served by root's worker once the policy lets unattended work there.
TEST_F(InstalledSession, ASignInScreenSessionIsAnnouncedBeforeItsWorkerAndServedByRoot) {
    record_session(77, true);
    start_host();
    allow_unattended_work(0xC3);
    const json::Object target{{"id", 2}, {"epoch", security::sign_in_screen_epoch(2)}};
    const std::string session =
        ask_for_session_with({{"permissions", 0x83}, {"consentRequired", false}, {"windowsTarget", target}});
    ASSERT_FALSE(session.empty());
    const UnaskedRun run = run_unasked(session, 2);
    EXPECT_EQ(run.before_start, (std::vector<std::string>{"consent.accepted: Approved permissions: 131",
                                                          "session.signin_screen.start: Windows session 2"}));
    // The end of a sign-in screen session is told twice.
    EXPECT_EQ(run.ends, (std::vector<std::string>{"session.ended: Session closed",
                                                  "session.signin_screen.end: Ended by technician"}));
    EXPECT_EQ(run.user_workers, 0u);
    EXPECT_EQ(run.root_workers, 1u);
}

}  // namespace
}  // namespace velmora::main::installed_e2e
