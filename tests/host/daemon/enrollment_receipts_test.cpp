// The enrolment step against the development server's enrolment route, with
// receipts and assignments signed by the server's own issuer.

#include "host/daemon/enrollment_receipts.hpp"

#include <gtest/gtest.h>

#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "host/enrollment/staging.hpp"
#include "host/identity/protection.hpp"
#include "tests/host/identity/fake_store.hpp"
#include "tests/host/daemon/pending_host_fixture.hpp"

namespace velmora::test {
namespace {

using enrollment::EnrollmentOffer;

// Fixture for one pending Host whose identity, kept offer and replay guard start with values that
// differ from those of the offers below. A change made by enrolment therefore shows in each field,
// and a field left alone shows too.
class EnrollmentReceiptsTest : public PendingHostTest {
protected:
    // Fills what an acceptance has to replace or clear: the client, the three code fields and the
    // revision. The identity's watermark of 50 and the guard's 80 differ on purpose, so a later
    // check can tell which of the two was carried over.
    EnrollmentReceiptsTest() {
        identity::Config& c = d.config;
        c.client_id = "installer-client";
        c.code = "123456789";
        c.code_target = security::WindowsTarget{1, std::string(64, 'a')};
        c.code_expires = now + 600;
        c.revision = 3;
        c.grant_watermark = 50;
        // Counts the call and then does a real save to the test's storage, so a test can check
        // both how often the identity was saved and what a reload gives.
        d.steps.save_identity = [this](daemon::Daemon& dd) -> Status {
            ++saves;
            return identity::save_state(storage, dd.config);
        };
        d.replay_guard.emplace(c.tenant_id, c.host_id, c.client_id, c.public_key);
        d.replay_guard->raise_watermark(80);
    }

    // The members are set by position, and many neighbours are strings, so a swapped pair would
    // still compile. The 12 is the policy version, which a receipt repeats and which becomes the
    // identity's revision.
    EnrollmentOffer offer(std::string purpose = "host-enrollment") const {
        return EnrollmentOffer{1,         std::move(purpose), "offer-1",   d.config.tenant_id, d.config.host_id,
                               "host-public-key", "session-1", "Tech",      "client-9",         "Client Nine",
                               "AskFirst", 1,                  12,          now + 1000};
    }
    // Puts the offer where the enrolment step looks for a local approval, replacing one left by an
    // earlier case. The ASSERT leaves only this helper when it fails; the calling test goes on.
    void keep(const EnrollmentOffer& o) { ASSERT_TRUE(state::write_approved_enrollment(storage, o)); }
    // Copies the ids and the policy version from the offer, so the acceptance time is the one
    // thing a test can make wrong.
    std::string receipt(const EnrollmentOffer& o, std::uint64_t accepted_at) {
        enrollment::EnrollmentReceipt r{1,           "host-enrollment-accepted", o.id,    o.tenant_id,
                                        o.host_id,   o.client_id,                o.policy_version, accepted_at};
        return sign(json::to_text(r));
    }
    // Uses another client (client-7) and policy version (21) than the offer, so an enrolment
    // through an assignment can't be mistaken for one through the offer.
    std::string assignment(std::uint64_t expires_at) {
        enrollment::AssignmentOffer a{1,          "host-assignment", "assign-1", d.config.tenant_id, d.config.host_id,
                                      "host-public-key", "Admin",   "client-7", "Client Seven",     "Unattended",
                                      1,          21,                expires_at};
        return sign(json::to_text(a));
    }
    // Hands over the address of the argument, which stays valid because the run ends before this
    // returns. An absent enrollment member needs a null pointer, so the test for it calls the
    // daemon's function directly.
    Status advance(const json::Value& enrollment) {
        return runtime.run(daemon::advance_enrollment(d, &enrollment));
    }

    FakeStore store;
    int saves = 0;
};

json::Value approved_with(const std::string& receipt) {
    return json::Object{{"state", "approved"}, {"signedReceipt", receipt}};
}

// The window is counted back from the kept offer's expiry, and its width follows the offer's
// purpose: up to 300 s for an enrolment, up to 604800 s for an assignment. The far limit is still
// accepted, while a time equal to the expiry is not.
TEST_F(EnrollmentReceiptsTest, ReceiptAcceptanceTimesFollowTheKeptOffer) {
    struct Case {
        const char* name;
        std::string purpose;
        std::uint64_t before_expiry;  // acceptedAt = expiresAt - this
        bool accepted;
    };
    const Case cases[] = {
        {"at the expiry", "host-enrollment", 0, false},
        {"300 s before", "host-enrollment", 300, true},
        {"301 s before", "host-enrollment", 301, false},
        {"an assignment 604800 s before", "host-assignment", 604800, true},
        {"an assignment 604801 s before", "host-assignment", 604801, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted case clears the flag, so each case sets it again.
        d.config.pending = true;
        EnrollmentOffer o = offer(c.purpose);
        // Leaves room for the widest case: 604801 s before the expiry is still now + 95199. The
        // 300 s case is accepted at now + 699700, so the window hangs on the offer's expiry and
        // not on the clock.
        o.expires_at = now + 700000;
        keep(o);
        d.status->lock()->problem.clear();
        // The step succeeds for a refused receipt as well; the verdict shows only in the pending
        // flag, the kept offer and the problem text.
        ASSERT_TRUE(advance(approved_with(receipt(o, o.expires_at - c.before_expiry))));
        EXPECT_EQ(!d.config.pending, c.accepted);
        // A refusal leaves the offer in place, so a later receipt can still be matched with it.
        EXPECT_EQ(kept().has_value(), !c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(problem(), "Enrollment receipt rejected: Enrollment receipt differs from the locally approved request");
        }
        // Also succeeds when the accepted case has already removed the file.
        ASSERT_TRUE(state::remove_state_file(storage, state::kApprovedEnrollmentFile));
    }
    // A refused receipt is only a status text: nothing was posted for any of them.
    EXPECT_TRUE(answers().empty());
}

TEST_F(EnrollmentReceiptsTest, AnAcceptedReceiptEnrolsTheHostAndEndsTheLiveSession) {
    const EnrollmentOffer o = offer();
    keep(o);
    // A live session with the id named in the offer, so that there is something for the enrolment
    // to end.
    d.session.emplace();
    d.session->id = "session-1";
    ASSERT_TRUE(advance(approved_with(receipt(o, o.expires_at - 10))));

    EXPECT_FALSE(d.config.pending);
    EXPECT_EQ(d.config.client_id, "client-9");
    EXPECT_EQ(d.config.revision, 12u);
    EXPECT_FALSE(d.config.code);
    EXPECT_FALSE(d.config.code_target);
    EXPECT_EQ(d.config.code_expires, 0u);
    EXPECT_FALSE(kept());
    // One save covers the whole change: client, revision, pending flag and the cleared code go to
    // storage together.
    EXPECT_EQ(saves, 1);
    // Reads the identity back from storage, since the checks above see only the copy in memory.
    // The outer test is for a read that worked, the inner one for an identity that was found.
    auto stored = identity::load_identity(storage, store);
    ASSERT_TRUE(stored && *stored);
    EXPECT_FALSE((*stored)->config.pending);
    EXPECT_EQ((*stored)->config.client_id, "client-9");

    // The guard must follow the identity to the new client. Its policy floor becomes the accepted
    // version 12, and its watermark does not fall back to the identity's 50.
    ASSERT_TRUE(d.replay_guard);
    EXPECT_EQ(d.replay_guard->client_id(), "client-9");
    EXPECT_EQ(d.replay_guard->policy_floor(), 12u);
    EXPECT_EQ(d.replay_guard->watermark(), 80u);  // the larger of its own and the identity's
    EXPECT_TRUE(d.session->control->cancel.is_cancelled());
    // The session is cancelled but not marked as stopped by the Host, so the two ways of ending
    // stay distinguishable.
    EXPECT_FALSE(d.session->control->stopped_by_host);
    EXPECT_TRUE(answers().empty());
}

// Unless the server's answer holds the exact state "approved" together with a receipt that is
// text, the kept offer counts as unconfirmed: it is posted again and stays kept. Once expired it
// is removed without a post.
TEST_F(EnrollmentReceiptsTest, AnUnconfirmedOfferIsPostedAgainUntilItExpires) {
    struct Case {
        const char* name;
        json::Value enrollment;
        // Signed, because the last case lies before now.
        std::int64_t expires_in;
        bool posted;
    };
    const Case cases[] = {
        {"no enrollment member", json::Value(nullptr), 100, true},
        {"pending", json::Object{{"state", "pending"}}, 100, true},
        {"\"Approved\" in another case", json::Object{{"state", "Approved"}, {"signedReceipt", "x"}}, 100, true},
        {"approved without a receipt text", json::Object{{"state", "approved"}, {"signedReceipt", 5}}, 100, true},
        {"expiring at this second", json::Object{{"state", "pending"}}, 0, false},
        {"expired", json::Value(nullptr), -1, false},
    };
    // The server's list grows over all cases. After the four posted ones it holds four answers,
    // and the two expired cases must leave it at four.
    std::size_t posts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnrollmentOffer o = offer();
        o.expires_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.expires_in);
        keep(o);
        // A null value in the table stands for a member that is absent, which the step takes as a
        // null pointer.
        const json::Value* member = c.enrollment.is_null() ? nullptr : &c.enrollment;
        ASSERT_TRUE(runtime.run(daemon::advance_enrollment(d, member)));
        if (c.posted) ++posts;
        const auto a = answers();
        ASSERT_EQ(a.size(), posts);
        if (c.posted) {
            EXPECT_EQ(a.back(), (devserver::EnrollmentAnswer{"offer-1", true}));
        }
        EXPECT_EQ(kept().has_value(), c.posted);
        EXPECT_TRUE(d.config.pending);
    }
}

// With the server answering 503 the step still succeeds and the offer stays kept, which is what
// lets a later step post it again.
TEST_F(EnrollmentReceiptsTest, AFailedApprovalPostIsIgnored) {
    keep(offer());
    devserver::ScriptedAnswer unavailable;
    unavailable.status = 503;
    ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/enrollment/offer-1", {unavailable}));
    EXPECT_TRUE(advance(json::Object{{"state", "pending"}}));
    EXPECT_TRUE(kept());
}

// One step both keeps the assignment and posts its approval, without a prompt. The Host remains
// pending until the receipt arrives.
TEST_F(EnrollmentReceiptsTest, ADirectAssignmentIsKeptAndApproved) {
    ASSERT_TRUE(advance(json::Object{{"state", "pending"}, {"direct", true}, {"signedRequest", assignment(now + 3600)}}));
    const auto k = kept();
    ASSERT_TRUE(k);
    // The purpose has to survive in the kept offer, because it selects the wider receipt window
    // later. An assignment belongs to no session, and its "Admin" fills the technician's name.
    EXPECT_EQ(k->purpose, "host-assignment");
    EXPECT_EQ(k->id, "assign-1");
    EXPECT_EQ(k->session_id, "");
    EXPECT_EQ(k->technician_name, "Admin");
    EXPECT_EQ(answers(), (std::vector<devserver::EnrollmentAnswer>{{"assign-1", true}}));
    EXPECT_TRUE(d.config.pending);

    // Its receipt then enrols the Host like an offer's, with the assignment's wider window.
    ASSERT_TRUE(advance(approved_with(receipt(*k, k->expires_at - 3000))));
    // The receipt was accepted 3000 s before the expiry, at now + 600. That is outside an offer's
    // 300 s and inside an assignment's 604800 s.
    EXPECT_FALSE(d.config.pending);
    EXPECT_EQ(d.config.client_id, "client-7");
    EXPECT_EQ(d.config.revision, 21u);
}

TEST_F(EnrollmentReceiptsTest, AssignmentsTakenOnlyWhenDirectPendingAndNothingApproved) {
    // The first two cases share this valid assignment, so only the form of "direct" or the state
    // can be what keeps it from being taken.
    const std::string good = assignment(now + 3600);
    struct Case {
        const char* name;
        json::Value enrollment;
        std::string problem;
    };
    // The first two are passed over without a word, as they are no direct pending assignment at
    // all. The other three are, and are refused with a status text; an expiry equal to now already
    // counts as expired.
    const Case cases[] = {
        {"direct as the text \"true\"", json::Object{{"state", "pending"}, {"direct", "true"}, {"signedRequest", good}}, ""},
        {"state approved", json::Object{{"state", "approved"}, {"direct", true}, {"signedRequest", good}}, ""},
        {"missing request", json::Object{{"state", "pending"}, {"direct", true}}, "Assignment rejected: Missing assignment"},
        {"lifetime too long", json::Object{{"state", "pending"}, {"direct", true}, {"signedRequest", assignment(now + 604831)}},
         "Assignment rejected: Assignment expired or has an invalid lifetime"},
        {"expired", json::Object{{"state", "pending"}, {"direct", true}, {"signedRequest", assignment(now)}},
         "Assignment rejected: Assignment expired or has an invalid lifetime"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.status->lock()->problem.clear();
        ASSERT_TRUE(advance(c.enrollment));
        EXPECT_FALSE(kept());
        EXPECT_EQ(problem(), c.problem);
    }
    EXPECT_TRUE(answers().empty());
}

// Checks two separate reasons for leaving an assignment alone, one after the other: an approval
// already kept, and a prompt still running.
TEST_F(EnrollmentReceiptsTest, AnAssignmentIsIgnoredWhileAnApprovalWaitsOrAPromptRuns) {
    keep(offer());
    ASSERT_TRUE(advance(json::Object{{"state", "pending"}, {"direct", true}, {"signedRequest", assignment(now + 3600)}}));
    EXPECT_EQ(kept()->id, "offer-1");
    EXPECT_EQ(answers(), (std::vector<devserver::EnrollmentAnswer>{{"offer-1", true}}));  // the kept offer's re-post

    ASSERT_TRUE(state::remove_state_file(storage, state::kApprovedEnrollmentFile));
    // A prompt task that has not ended: its context is never run.
    boost::asio::io_context unrun;
    d.enrollment_task = daemon::TaskHandle::spawn(unrun.get_executor(), []() -> boost::asio::awaitable<void> {
        co_return;
    }());
    // Confirms the premise: a finished task would not hold the assignment off, and the check below
    // would then say nothing about a running prompt.
    ASSERT_FALSE(d.enrollment_task->finished());
    ASSERT_TRUE(advance(json::Object{{"state", "pending"}, {"direct", true}, {"signedRequest", assignment(now + 3600)}}));
    EXPECT_FALSE(kept());
}

// Unlike a refused receipt or a failed post, a storage failure is returned as an error. Each part
// sets the refusal only after its own preparation, which needs the same storage to work.
TEST_F(EnrollmentReceiptsTest, StorageFailuresEndTheLoop) {
    const EnrollmentOffer o = offer();
    // Removing the offer after the receipt's save.
    keep(o);
    files.refuse = [](FaultyFiles::Call call, const std::filesystem::path&) { return call == FaultyFiles::Call::remove; };
    EXPECT_FALSE(advance(approved_with(receipt(o, o.expires_at - 10))));
    EXPECT_FALSE(d.config.pending);  // the identity in memory keeps the new values

    // Removing an expired offer.
    d.config.pending = true;
    EnrollmentOffer old = o;
    // An expiry equal to now takes the path that removes the offer, here with an answer that has
    // no state.
    old.expires_at = now;
    files.refuse = nullptr;
    keep(old);
    files.refuse = [](FaultyFiles::Call call, const std::filesystem::path&) { return call == FaultyFiles::Call::remove; };
    EXPECT_FALSE(advance(json::Object{}));

    // Writing an accepted assignment.
    files.refuse = nullptr;
    ASSERT_TRUE(state::remove_state_file(storage, state::kApprovedEnrollmentFile));
    files.refuse = [](FaultyFiles::Call call, const std::filesystem::path&) { return call == FaultyFiles::Call::write; };
    EXPECT_FALSE(advance(json::Object{{"state", "pending"}, {"direct", true}, {"signedRequest", assignment(now + 3600)}}));
    // The assignment's approval is posted only after it has been written, so the failed write
    // leaves the server without an answer.
    EXPECT_TRUE(answers().empty());
}

}  // namespace
}  // namespace velmora::test
