// The command step against the development server's command routes, with
// offers signed by the server's issuer: every answer to a start, the kept
// offers, duplicates, the two-run limit and the refusals' skip reports.

#include "host/daemon/command_intake.hpp"

#include <gtest/gtest.h>

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "tests/host/daemon/server_work_fixture.hpp"

namespace velmora::test {
namespace {

// Drives daemon::take_command_offers one round at a time and checks what each round leaves behind:
// runs started, keys consumed, offers kept for another try and reports the server recorded. The
// round helper feeds d.kept_offers back in after the newly listed texts, so state passes between
// rounds as it does between calls on one daemon record. A spy step takes the place of running the
// command and holds each RegisteredRun, so a run stays active until the test finishes it; a test
// that needs more than two starts must do so between rounds.
std::string uuid(char c) {
    std::string id = std::string(8, c) + "-" + std::string(4, c) + "-" + std::string(4, c) + "-" +
                     std::string(4, c) + "-" + std::string(12, c);
    return id;
}

class CommandIntakeTest : public ServerWorkTest {
protected:
    CommandIntakeTest() {
        d.steps.run_command = [this](daemon::Daemon&, commands::VerifiedCommand v, commands::RegisteredRun r) {
            started.push_back(v.offer.id);
            runs.push_back(std::move(r));
        };
    }

    // The hash is computed from the same text the offer carries, so the two agree. Two calls with
    // one id but different expires_at give two different envelopes for the same command, which the
    // duplicate and kept-envelope tests rely on.
    std::string offer(const std::string& id, std::uint64_t expires_at = kNow + 100) {
        const std::string text = "Get-Service";
        const json::Object o{
            {"version", 1},           {"purpose", "olvenar-command"}, {"id", id},
            {"tenantId", "tenant-1"}, {"clientId", "client-1"},       {"hostId", "host-1"},
            {"hostKey", "host-key"},  {"kind", "command"},            {"shell", "powershell"},
            {"runAs", "system"},      {"sha256", sha256_hex(text)},   {"text", text},
            {"timeout", 60},          {"policyVersion", 7},           {"expiresAt", expires_at},
            {"startBy", kNow + 300},  {"requestedBy", "Ana Example"}, {"technicianId", "tech-1"},
            {"grantId", "grant-1"},   {"targetCount", 1},             {"notice", false},
        };
        return signed_by_server(json::Value(o));
    }
    Status round(std::vector<std::string> texts) {
        for (std::string& t : commands::deferred_offer_texts(d.kept_offers)) texts.push_back(std::move(t));
        // The set starts empty in every round, so whatever a later round knows of earlier ones
        // comes from the daemon record.
        std::set<std::string> ids;
        return runtime.run(daemon::take_command_offers(d, std::move(texts), ids));
    }
    // Scripts one answer per status for this offer's start route only. Once they are used up the
    // server answers by itself again, which is how a later round can succeed.
    void answer_start(const std::string& id, std::vector<unsigned> statuses) {
        std::vector<devserver::ScriptedAnswer> answers;
        for (unsigned s : statuses) answers.push_back(devserver::ScriptedAnswer{s, "{\"message\":\"scripted\"}", {}, {}, {}});
        ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/commands/" + id + "/start", answers));
    }
    // A failed read marks the test as failed and gives an empty list, so callers need not check
    // before they loop.
    std::vector<devserver::WorkReport> reports() {
        auto all = server->work_reports("tenant-1", "host-1");
        EXPECT_TRUE(all);
        return all ? *all : std::vector<devserver::WorkReport>{};
    }
    // Shortens each report to the first character of its id and its step: the start of uuid('a')
    // becomes "a/start". Offers in one test therefore need different first characters.
    std::vector<std::string> report_names() {
        std::vector<std::string> out;
        for (const auto& r : reports()) out.push_back(r.id.substr(0, 1) + "/" + r.step);
        return out;
    }
    bool consumed(const std::string& id) const { return daemon::is_consumed_key(d.config, "cmd:" + id); }
    // Gives back the active slot of each run not yet finished. The exchange keeps a second call
    // from subtracting again for the same run, which would make the count too low and let more
    // than two runs start.
    void finish_runs() {
        for (commands::RegisteredRun& r : runs) {
            if (r.finished->exchange(true)) continue;
            r.active->fetch_sub(1);
        }
    }

    std::vector<std::string> started;
    std::vector<commands::RegisteredRun> runs;
};

TEST_F(CommandIntakeTest, EachAnswerToAStart) {
    const std::string a = uuid('a'), b = uuid('b'), c = uuid('c'), e = uuid('e');
    answer_start(b, {403});
    answer_start(c, {429});
    answer_start(e, {503});
    ASSERT_TRUE(round({offer(a), offer(b), offer(c), offer(e)}));

    EXPECT_EQ(started, std::vector<std::string>{a});
    // The scripted 403, 429 and 503 leave no report on the server, so only the start it accepted
    // itself is listed.
    EXPECT_EQ(report_names(), std::vector<std::string>{"a/start"});
    EXPECT_TRUE(consumed(a));
    EXPECT_TRUE(consumed(b));  // refused: never started
    EXPECT_FALSE(consumed(c));
    EXPECT_EQ(problem(), daemon::kStartUnanswered);
    EXPECT_EQ(d.kept_offers.size(), 2u);
    // The key is remembered until kNow + 3600, well after the offer's own expiry at kNow + 100 and
    // its startBy at kNow + 300.
    EXPECT_EQ(d.config.consumed.front(), (identity::Consumed{"cmd:" + a, kNow + 3600}));

    // The kept offers are tried again next round, and started now that the server answers.
    finish_runs();
    ASSERT_TRUE(round({}));
    // Both slots are needed here: had the run of a still been active, c would have taken the
    // second and e would have had to wait.
    EXPECT_EQ(started, (std::vector<std::string>{a, c, e}));
    EXPECT_TRUE(d.kept_offers.empty());
    EXPECT_TRUE(consumed(c) && consumed(e));

    // A consumed offer listed again is passed over.
    finish_runs();
    ASSERT_TRUE(round({offer(a)}));
    EXPECT_EQ(started.size(), 3u);
}

// An answer that never comes counts as unanswered: the offer is kept, not consumed, and its start
// reported again in the next round.
TEST_F(CommandIntakeTest, AStartWhoseAnswerIsLostIsKeptAndReportedAgain) {
    const std::string a = uuid('a');
    // The client gives up after 300 ms while the scripted answer is held for 2 s, so the daemon
    // cannot know whether the server took the start.
    d.client.limit = std::chrono::milliseconds(300);
    ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/commands/" + a + "/start",
                                       {devserver::ScriptedAnswer{200, "{}", {}, {}, std::chrono::seconds(2)}}));
    ASSERT_TRUE(round({offer(a)}));
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(consumed(a));
    EXPECT_EQ(problem(), daemon::kStartUnanswered);
    EXPECT_EQ(d.kept_offers.size(), 1u);

    d.client.limit = std::chrono::seconds(5);
    // The offer now reaches the round twice, once listed and once from the kept offers, and is
    // still started only once.
    ASSERT_TRUE(round({offer(a)}));
    EXPECT_EQ(started, std::vector<std::string>{a});
    EXPECT_TRUE(consumed(a));
    EXPECT_TRUE(d.kept_offers.empty());
}

TEST_F(CommandIntakeTest, ARefusedStartSetsItsStatus) {
    answer_start(uuid('a'), {400});
    ASSERT_TRUE(round({offer(uuid('a'))}));
    EXPECT_EQ(problem(), daemon::kStartRefused);
    EXPECT_TRUE(started.empty());
}

TEST_F(CommandIntakeTest, AnOfferListedTwiceIsTakenInOnce) {
    const std::string text = offer(uuid('a'));
    // The third text is another envelope with the same id, expiring at kNow + 90, so duplicates
    // must be told by id and not by comparing texts.
    ASSERT_TRUE(round({text, text, offer(uuid('a'), kNow + 90)}));
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(report_names(), std::vector<std::string>{"a/start"});
}

TEST_F(CommandIntakeTest, TwoActiveRunsEndTheRound) {
    // The third offer finds two runs active and ends the round. The broken text after it would
    // have set a problem if it had been looked at.
    ASSERT_TRUE(round({offer(uuid('a')), offer(uuid('b')), offer(uuid('c')), "not an envelope"}));
    EXPECT_EQ(started.size(), 2u);
    EXPECT_EQ(report_names(), (std::vector<std::string>{"a/start", "b/start"}));
    EXPECT_TRUE(problem().empty()) << "the rest of the round was not even verified: " << problem();

    runs[0].finished->store(true);
    runs[0].active->fetch_sub(1);
    ASSERT_TRUE(round({offer(uuid('c'))}));
    EXPECT_EQ(started.size(), 3u);
}

TEST_F(CommandIntakeTest, AKeptEnvelopeIsTheOneStartedWhileItStillVerifies) {
    const std::string id = uuid('a');
    const std::string first = offer(id, kNow + 100);
    const std::string newer = offer(id, kNow + 120);
    answer_start(id, {500});
    ASSERT_TRUE(round({first}));
    ASSERT_EQ(d.kept_offers.size(), 1u);

    // The newer envelope comes first in the list, since round appends the kept ones, yet the kept
    // one is used.
    ASSERT_TRUE(round({newer}));
    ASSERT_EQ(reports().size(), 1u);
    // The start report carries the hash of the whole signed envelope, not of the command text, so
    // it shows which of the two envelopes was started.
    EXPECT_EQ(*reports()[0].body.find("sha256")->as_string(), hex::encode(crypto::sha256(first)));
    EXPECT_EQ(reports()[0].body.find("expiresAt")->as_u64(), kNow + 100);

    // A kept envelope that no longer verifies is forgotten, and the newer one waits for the next listing.
    const std::string other = uuid('b');
    answer_start(other, {500});
    ASSERT_TRUE(round({offer(other, kNow + 50)}));
    // At kNow + 60 the kept envelope, good until kNow + 50, has expired, while the newer one is
    // good until kNow + 120.
    clock.set_unix_seconds(static_cast<std::int64_t>(kNow + 60));
    ASSERT_TRUE(round({offer(other, kNow + 120)}));
    EXPECT_TRUE(d.kept_offers.empty());
    EXPECT_EQ(started.size(), 1u);
    ASSERT_TRUE(round({offer(other, kNow + 120)}));
    EXPECT_EQ(started.size(), 2u);
}

TEST_F(CommandIntakeTest, SeventeenUnansweredStartsKeepSixteen) {
    std::vector<std::string> texts;
    for (int i = 0; i < 17; ++i) {
        const std::string id = "00000000-0000-0000-0000-0000000000" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        answer_start(id, {502});
        texts.push_back(offer(id));
    }
    ASSERT_TRUE(round(texts));
    EXPECT_EQ(d.kept_offers.size(), 16u);
    // With sixteen kept, the last is number 15: the seventeenth offer is left out and none of the
    // earlier ones is pushed out for it.
    EXPECT_EQ(d.kept_offers.back().id, "00000000-0000-0000-0000-000000000015");
}

TEST_F(CommandIntakeTest, AnInvalidOfferDropsItsKeptCopy) {
    // Put straight into the kept offers, so the bad text comes up in a round that lists nothing.
    d.kept_offers.push_back({uuid('a'), "tampered"});
    ASSERT_TRUE(round({}));
    EXPECT_TRUE(d.kept_offers.empty());
    EXPECT_EQ(problem(), daemon::kOfferRejected);
    EXPECT_TRUE(reports().empty());
}

TEST_F(CommandIntakeTest, RefusalsAreReportedAsSkipsAndConsumed) {
    d.paused = true;
    ASSERT_TRUE(round({offer(uuid('a'))}));
    d.paused = false;
    // A daemon with no way to run commands takes no offer at all.
    d.steps.run_command = nullptr;
    ASSERT_TRUE(round({offer(uuid('b'))}));

    const auto all = reports();
    // The one report is the paused offer's. The other offer leaves neither a report nor a consumed
    // key, so it can still be taken later.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].step, "result");
    EXPECT_EQ(json::to_text(all[0].body),
              R"({"reason":"Remote access is paused on this PC","reasonCode":"refused_policy","state":"skipped"})");
    EXPECT_TRUE(consumed(uuid('a')));
    EXPECT_FALSE(consumed(uuid('b')));
    EXPECT_TRUE(started.empty());
}

// A skip is consumed only after the server has taken its report. The 500 leaves the offer open, so
// the next listing reports it again.
TEST_F(CommandIntakeTest, AFailedSkipReportLeavesTheOfferUnconsumed) {
    d.paused = true;
    ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/commands/" + uuid('a') + "/result",
                                       {devserver::ScriptedAnswer{500, "{}", {}, {}, {}}}));
    ASSERT_TRUE(round({offer(uuid('a'))}));
    EXPECT_FALSE(consumed(uuid('a')));
    ASSERT_TRUE(round({offer(uuid('a'))}));
    EXPECT_TRUE(consumed(uuid('a')));
}

TEST_F(CommandIntakeTest, AFailedSaveEndsTheRound) {
    fail_save = true;
    EXPECT_FALSE(round({offer(uuid('a')), offer(uuid('b'))}));
    // The start of a was reported before the save failed, and its run did not begin: the order is
    // report, save, run. The offer of b was not reached.
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_TRUE(started.empty());
}

TEST_F(CommandIntakeTest, RunsAreCancelledWithoutAPolicyOrUnderAnotherRevision) {
    ASSERT_TRUE(round({offer(uuid('a'))}));
    ASSERT_EQ(runs.size(), 1u);
    security::Policy newer = host_policy();
    newer.revision = 8;
    daemon::cancel_command_runs(d, &*d.policy);
    EXPECT_FALSE(runs[0].token.is_cancelled());
    // The run was started under policy version 7, so revision 8 cancels it, while the call with
    // the current policy left it alone.
    daemon::cancel_command_runs(d, &newer);
    EXPECT_TRUE(runs[0].token.is_cancelled());

    finish_runs();
    ASSERT_TRUE(round({offer(uuid('b'))}));
    daemon::cancel_command_runs(d, nullptr);
    EXPECT_TRUE(runs[1].token.is_cancelled());
}

}  // namespace
}  // namespace velmora::test
