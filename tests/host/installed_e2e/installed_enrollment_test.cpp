// A PC not enrolled, enrolled for good during a support session through the installed Host end to
// end: the technician's offer, signed by the server for this session, is put to the person at the
// PC in the service's own box; their Yes brings the server's receipt, which makes the PC the
// client's on both sides (its heartbeats then an enrolled Host's) and ends the session; the next
// session is granted under the new client.

#include "tests/host/installed_e2e/installed_session.hpp"

namespace velmora::main::installed_e2e {
namespace {

TEST_F(InstalledSession, AnEnrolmentOfferedInASessionIsApprovedInTheBoxAndMakesThePcTheClients) {
    start_host(Enrolment::none);
    const auto registration = server_->accounts().registration("development", host_);
    ASSERT_TRUE(registration && registration->code) << "the Host registered no code";
    const std::string session = join_with_code(*registration->code);
    ASSERT_FALSE(session.empty());

    std::string offered;
    bool asked = false;
    const LiveRun run = while_live(session, [&] {
        testing::Runtime runtime;
        auto answer = runtime.run(testing::https_request(
            server_->origin(), boost::beast::http::verb::post, "/v1/remote/sessions/" + session + "/enrollment",
            R"({"clientId":"client-9"})",
            {{"authorization", "Bearer " + std::string(testing::kViewerToken)}, {"x-tarnis", "1"}}));
        offered = answer ? std::to_string(answer->status) + " " + answer->body : answer.error().chain();
        asked = answer_prompt(true, daemon::kEnrollTitle);
    });
    EXPECT_EQ(offered, "200 {}");
    EXPECT_TRUE(asked) << "the enrolment box never appeared; " << listing(events(session));
    // The receipt ends the session: the Host takes its grants under the new client from here on.
    EXPECT_EQ(run.error, "") << listing(events(session));
    EXPECT_TRUE(NamespacedSystemd::eventually(30s, [&] {
        const auto seen = events(session);
        return std::any_of(seen.begin(), seen.end(), [](const devserver::HostEvent& e) {
            return e.kind == "session.ended" || e.kind == "session.interrupted";
        });
    })) << listing(events(session));
    const auto answers = server_->enrollment_answers("development", host_);
    ASSERT_TRUE(answers);
    ASSERT_FALSE(answers->empty());
    EXPECT_TRUE(answers->front().approved);
    const auto enrolled = server_->accounts().registration("development", host_);
    ASSERT_TRUE(enrolled);
    EXPECT_FALSE(enrolled->pending);
    EXPECT_EQ(enrolled->client_id, "client-9");
    // Its heartbeats now say what an enrolled Host takes on, scheduled jobs among it.
    EXPECT_TRUE(NamespacedSystemd::eventually(30s, [&] {
        auto records = server_->host_records("development", host_);
        if (!records || records->heartbeats.empty()) return false;
        const json::Value* listed = records->heartbeats.back().find("capabilities");
        if (listed == nullptr || !listed->is_array()) return false;
        return std::ranges::any_of(*listed->as_array(), [](const json::Value& c) {
            return c.as_string() != nullptr && *c.as_string() == "powerJobs";
        });
    })) << "no heartbeat of an enrolled Host";
    expect_nothing_left();

    // The PC now belongs to the client: a session asked for under it is put to the person and runs.
    const std::string next = ask_for_session();
    ASSERT_FALSE(next.empty());
    EXPECT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(next));
    const UnaskedRun after = run_unasked(next);
    EXPECT_EQ(after.ends, (std::vector<std::string>{"session.ended: Session closed"})) << listing(events(next));
}

}  // namespace
}  // namespace velmora::main::installed_e2e
