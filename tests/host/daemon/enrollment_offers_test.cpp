// A technician's enrolment offer during a support session: when the pass
// looks at it, the question put to the person at the PC, and what reaches the
// server and the disk for each answer, against the development server's
// enrolment route with offers signed by its own issuer.

#include "host/daemon/enrollment_offers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "host/daemon/enrollment_receipts.hpp"
#include "host/daemon/policy_clock.hpp"
#include "tests/engine/session/host/fake_desktop.hpp"
#include "tests/host/daemon/prompt_fixture.hpp"
#include "tests/host/daemon/pending_host_fixture.hpp"
#include "support/signed_requests.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;
using enrollment::EnrollmentOffer;

constexpr std::string_view kSession = "session-1";

// Fixture for a pending Host that already has a live support session, so a test changes just the
// one condition it is about. prompted_offer and enrollment_task in d carry state from one pass to
// the next; a test that reuses an offer id has to clear them itself.
class EnrollmentOffersTest : public PendingHostTest {
public:
    EnrollmentOffersTest() {
        d.pool = async::blocking_pool(threads);
        desktop = std::make_shared<session::host::test::FakeDesktop>(runtime.io().get_executor());
        daemon::LiveSession& live = d.session.emplace();
        live.id = kSession;
        // The prompt must be shown in this Windows session: the 4 comes back as
        // asked()[0].session.
        live.facts.windows_session = 4;
        live.input_hold = std::make_shared<daemon::InputHold>(runtime.io().get_executor(), false);
        *live.desktop->lock() = desktop;
    }

    // Tenant and Host come from d.config, so change the config before calling this. The session is
    // kSession, not the one OfferRoundTest opens, which is why the round tests work with offers
    // made by the server.
    EnrollmentOffer offer(std::string id = "offer-1") const {
        return EnrollmentOffer{1,          "host-enrollment", std::move(id), d.config.tenant_id, d.config.host_id,
                               "host-public-key", std::string(kSession), "Tech", "client-9", "Client Nine",
                               "AskFirst", 3,     12,            now + 300};
    }
    // Hides the base's text version and forwards to it, so what gets signed is exactly the JSON
    // text of the offer.
    std::string sign(const EnrollmentOffer& o) { return PendingHostTest::sign(json::to_text(o)); }
    // Builds the heartbeat's enrollment member by hand, which lets a test pair any state with any
    // signed text.
    static json::Value listed(std::string signed_request, std::string state = "pending") {
        return json::Object{{"state", std::move(state)}, {"signedRequest", std::move(signed_request)}};
    }

    // One pass's offer step, then the prompt it started (if any) to its end and its reaping.
    void pass(const json::Value* enrollment) {
        // The prompt is joined within the same run, so when pass() returns the box is answered and
        // any post is done, and a test can check both without waiting. The broker therefore needs
        // its answer set beforehand, unless the prompt is to end before asking.
        runtime.run([&]() -> asio::awaitable<int> {
            daemon::EnrollmentPromptSetup setup;
            setup.prompts = broker;
            setup.hold_limits = limits;
            auto r = co_await daemon::consider_enrollment_offer(d, enrollment, std::move(setup));
            // Holds even when the prompt goes wrong: an error inside the prompt does not come back
            // here but turns up in the status problem once the task is reaped.
            EXPECT_TRUE(r) << r.error().chain();
            if (d.enrollment_task) co_await d.enrollment_task->join();
            co_return 0;
        }());
        // Reaping clears enrollment_task and reports the prompt's error. A handle left in place
        // would make the next pass ignore its offer.
        daemon::reap_enrollment_prompt(d);
    }
    void pass(const json::Value& enrollment) { pass(&enrollment); }

    // Checks the hold flag and the count of open prompts together, since either one left behind
    // would mean the prompt had not fully closed. Needs d.session to be set.
    void expect_hold_down() {
        EXPECT_FALSE(d.session->input_hold->value);
        EXPECT_EQ(d.session->control->open_prompts.load(), 0u);
    }

    asio::thread_pool threads{2};
    // Answers at once when always is set; otherwise the box stays open until the test calls
    // answer().
    std::shared_ptr<GatedBroker> broker = std::make_shared<GatedBroker>();
    std::shared_ptr<session::host::test::FakeDesktop> desktop;
    // Read afresh in each pass, so a test can shorten a limit just before calling it.
    daemon::HoldLimits limits;
};

// The broker would say Yes at once, so an offer that slipped past a check would show up as a
// question asked and an answer posted.
TEST_F(EnrollmentOffersTest, APassLooksAtAnOfferOnlyOnAPendingHostWithALiveSessionAndNoPromptRunning) {
    broker->always = Result<int>(os::kIdYes);
    struct Case {
        const char* what;
        std::function<void(EnrollmentOffersTest&)> setup;
        std::function<json::Value(EnrollmentOffersTest&)> member;
        std::string problem;  // empty: untouched
    };
    const Case cases[] = {
        {"an enrolled Host", [](EnrollmentOffersTest& t) { t.d.config.pending = false; },
         [](EnrollmentOffersTest& t) { return listed(t.sign(t.offer())); }, ""},
        {"a session being stopped", [](EnrollmentOffersTest& t) { t.d.session->control->cancel.cancel(); },
         [](EnrollmentOffersTest& t) { return listed(t.sign(t.offer())); }, ""},
        {"a prompt still running",
         [](EnrollmentOffersTest& t) {
             // The coroutine returns at once, yet the pass must still keep away: what counts is
             // that the handle is set and not yet reaped.
             t.d.enrollment_task = daemon::TaskHandle::spawn(t.runtime.io().get_executor(),
                                                             []() -> asio::awaitable<void> { co_return; }());
         },
         [](EnrollmentOffersTest& t) { return listed(t.sign(t.offer())); }, ""},
        {"an approved enrolment, which the receipt step handles", [](EnrollmentOffersTest&) {},
         [](EnrollmentOffersTest& t) { return listed(t.sign(t.offer()), "approved"); }, ""},
        {"no signed request", [](EnrollmentOffersTest&) {},
         [](EnrollmentOffersTest&) { return json::Value(json::Object{{"state", "pending"}}); },
         "Enrollment request rejected: Missing enrollment offer"},
        {"a signed request that is not text", [](EnrollmentOffersTest&) {},
         [](EnrollmentOffersTest&) { return json::Value(json::Object{{"state", "pending"}, {"signedRequest", 7}}); },
         "Enrollment request rejected: Missing enrollment offer"},
        {"an offer for another session", [](EnrollmentOffersTest&) {},
         [](EnrollmentOffersTest& t) {
             // Correctly signed and still valid, with only the session changed, so the refusal can
             // come from nothing but the session check.
             EnrollmentOffer o = t.offer();
             o.session_id = "session-2";
             return listed(t.sign(o));
         },
         "Enrollment request rejected: Enrollment offer belongs to another connection"},
        {"an expired offer", [](EnrollmentOffersTest&) {},
         [](EnrollmentOffersTest& t) {
             EnrollmentOffer o = t.offer();
             // The boundary case: with expires_at equal to now there are zero seconds left, and
             // that already counts as expired.
             o.expires_at = t.now;
             return listed(t.sign(o));
         },
         "Enrollment request rejected: Enrollment offer expired or has an invalid lifetime"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what the previous case changed. The cancellation token is replaced by a new one
        // because the case of the stopped session cancelled the old one.
        d.config.pending = true;
        d.session->control->cancel = async::CancellationToken();
        d.enrollment_task.reset();
        d.prompted_offer.reset();
        // A marker that no code under test writes, so finding it afterwards proves the problem was
        // left alone and not merely cleared.
        d.status->lock()->problem = "before";
        c.setup(*this);
        const json::Value member = c.member(*this);
        // Refused offers are looked at again, and refused again, in every pass.
        for (int i = 0; i < 2; ++i) {
            // Calls the step directly instead of through pass(), which would join and reap the
            // task that the case of the running prompt needs to keep for both rounds.
            runtime.run([&]() -> asio::awaitable<int> {
                daemon::EnrollmentPromptSetup setup;
                setup.prompts = broker;
                co_await daemon::consider_enrollment_offer(d, &member, std::move(setup));
                co_return 0;
            }());
            EXPECT_EQ(problem(), c.problem.empty() ? "before" : c.problem);
            // A refused offer must not be remembered as put. If it were, the second round would
            // skip it instead of refusing it again.
            EXPECT_FALSE(d.prompted_offer);
        }
    }
    // Covers all the cases at once, as they share one broker and one server.
    EXPECT_TRUE(broker->asked().empty());
    EXPECT_TRUE(answers().empty());
}

TEST_F(EnrollmentOffersTest, AnOfferIsPutOnceTheSessionRunsAndOnlyOnceForAllItsListings) {
    broker->always = Result<int>(os::kIdNo);
    const json::Value first = listed(sign(offer()));
    // Listed before the session's workers are up: nothing yet, and nothing remembered.
    d.session->desktop->lock()->reset();
    pass(first);
    // Had the offer been remembered here, the passes below would take it for one already put, and
    // the person at the PC would never see the question.
    EXPECT_FALSE(d.prompted_offer);
    EXPECT_TRUE(broker->asked().empty());

    *d.session->desktop->lock() = desktop;
    // The first pass asks and posts the No; the other two find offer-1 in prompted_offer and do
    // nothing.
    for (int i = 0; i < 3; ++i) pass(first);
    ASSERT_EQ(broker->asked().size(), 1u);
    EXPECT_EQ(broker->asked()[0].session, 4u);
    EXPECT_EQ(broker->asked()[0].title, "Velmora \u2014 enroll this PC");
    EXPECT_EQ(broker->asked()[0].timeout, 45u);
    EXPECT_EQ(answers(), (std::vector<devserver::EnrollmentAnswer>{{"offer-1", false}}));
    EXPECT_FALSE(d.enrollment_task);

    // A new offer is a new question.
    pass(listed(sign(offer("offer-2"))));
    EXPECT_EQ(broker->asked().size(), 2u);
    EXPECT_EQ(answers().size(), 2u);
}

TEST_F(EnrollmentOffersTest, TheQuestionNamesWhoAsksIntoWhatAndWhatAccessFollows) {
    EnrollmentOffer o = offer();
    // The tab must come out as a plain space, so a name cannot change the layout of the question.
    o.technician_name = "Tess\tTech";
    o.permissions = 3;
    o.mode = "Unattended";
    EXPECT_EQ(daemon::enrollment_question(o),
              "Tess Tech requests permanent enrollment into Client Nine.\n\nAccess: Unattended\nPermissions: view "
              "screen, control keyboard and mouse\n\nTechnicians may connect without asking after "
              "enrollment.\n\nEnroll this PC?");
    // The mode is matched exactly: the lower-case "unattended" gets the same wording as
    // "AskFirst", and only "Unattended" announces connections without asking.
    for (const char* mode : {"unattended", "AskFirst"}) {
        o.mode = mode;
        EXPECT_NE(daemon::enrollment_question(o).find("\n\nYou will be asked before each connection.\n\n"),
                  std::string::npos)
            << mode;
    }
    o.technician_name = std::string(120, 'n');
    o.client_name = std::string(100, 'c');
    const std::string text = daemon::enrollment_question(o);
    // Long names are cut to 80 characters including the ellipsis: 120 letters become 79 plus the
    // ellipsis. The 100-letter client name below is cut the same way, and the sentence's own full
    // stop follows it.
    EXPECT_EQ(text.substr(0, text.find(" requests")), std::string(79, 'n') + "\u2026");
    EXPECT_NE(text.find(" into " + std::string(79, 'c') + "\u2026.\n\n"), std::string::npos);
}

TEST_F(EnrollmentOffersTest, EachAnswerReachesTheServerAndTheDiskAsItShould) {
    struct Case {
        const char* what;
        Result<int> box;
        bool refuse_write = false;
        std::vector<devserver::EnrollmentAnswer> posted;
        bool kept;
        std::string problem;  // after the prompt is reaped
    };
    // Running out of time is posted as a No, while a box that failed posts nothing, because nobody
    // was asked. The last row fixes the order of steps: the approval is written to disk before the
    // Yes is posted, so a failed write means the server hears nothing.
    const Case cases[] = {
        {"Yes", os::kIdYes, false, {{"offer-1", true}}, true, "before"},
        {"No", os::kIdNo, false, {{"offer-1", false}}, false, "before"},
        {"no answer in 45 s", os::kIdTimeout, false, {{"offer-1", false}}, false, "before"},
        {"the box failed", fail(Error::platform("no box", 5)), false, {}, false, "Enrollment: no box"},
        {"Yes whose approval cannot be kept", os::kIdYes, true, {}, false, "Enrollment: Injected failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so answers() starts empty. Its address and issuer key have
        // to be copied into the config before the offer is signed and put.
        server = testing::start_devserver(testing::with_hooks());
        d.config.server = server->origin();
        d.config.issuer = server->signer().issuer_key();
        // Each case uses offer-1 again, which would be skipped as already put without this.
        d.prompted_offer.reset();
        d.status->lock()->problem = "before";
        // Removes the approval kept by an earlier Yes, which kept() would otherwise find in the No
        // case. It must run before the write refusal is installed.
        ASSERT_TRUE(state::remove_state_file(storage, state::kApprovedEnrollmentFile));
        // Matches by prefix, so a write to a longer name that begins with the approval file's name
        // is refused too.
        files.refuse = [&](FaultyFiles::Call, const std::filesystem::path& p) {
            return c.refuse_write && p.filename().string().starts_with(state::kApprovedEnrollmentFile);
        };
        broker->always = c.box;
        // The desktop is shared by all the cases and its counter keeps growing, so the check below
        // compares against the value before this pass.
        const int releases = desktop->release_calls;
        pass(listed(sign(offer())));
        files.refuse = nullptr;
        EXPECT_EQ(answers(), c.posted);
        EXPECT_EQ(kept().has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(*kept(), offer());
        }
        EXPECT_EQ(problem(), c.problem);
        // Exactly one release for each prompt, also when the box fails or the approval cannot be
        // written.
        EXPECT_EQ(desktop->release_calls, releases + 1);
        // Whatever the answer, the technician's input is free again once the question is over.
        expect_hold_down();
    }
}

// Does not use pass(), which would wait for the prompt to end before the test could cancel the
// session. The broker has no answer set, so the box stays open.
TEST_F(EnrollmentOffersTest, ASessionEndingWhileTheBoxIsOpenPostsNothing) {
    runtime.run([&]() -> asio::awaitable<int> {
        daemon::EnrollmentPromptSetup setup;
        setup.prompts = broker;
        const json::Value member = listed(sign(offer()));
        co_await daemon::consider_enrollment_offer(d, &member, std::move(setup));
        asio::steady_timer tick(co_await asio::this_coro::executor);
        // Waits on a timer rather than in a bare loop, so the prompt's coroutine gets its turn to
        // run and reach the box.
        while (broker->asked().empty()) {
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(asio::use_awaitable);
        }
        // The technician's input is held for as long as the question is on screen.
        EXPECT_TRUE(d.session->input_hold->value);
        d.session->control->cancel.cancel();
        // Returns although the box is still unanswered: cancelling the session is enough to end
        // the prompt.
        co_await d.enrollment_task->join();
        co_return 0;
    }());
    daemon::reap_enrollment_prompt(d);
    EXPECT_EQ(problem(), "Enrollment: Support session ended before enrollment approval");
    expect_hold_down();
    // The box's late Yes is dropped.
    broker->answer(os::kIdYes);
    // Makes sure the late Yes has really been delivered; without this the checks below could pass
    // just because it had not arrived yet.
    broker->wait_answered(1);
    EXPECT_TRUE(answers().empty());
    EXPECT_FALSE(kept());
}

TEST_F(EnrollmentOffersTest, AWorkerThatDoesNotLetGoEndsThePromptUnaskedWithTheHoldDown) {
    // The worker must let go of the technician's input before the box is shown. Here it never
    // does, so after 50 ms the prompt gives up, and the Yes waiting in the broker is never used.
    desktop->release_hangs = true;
    limits.release = std::chrono::milliseconds(50);
    broker->always = Result<int>(os::kIdYes);
    pass(listed(sign(offer())));
    EXPECT_EQ(problem(), "Enrollment: " + std::string(daemon::kReleaseTimedOut));
    EXPECT_TRUE(broker->asked().empty());
    EXPECT_TRUE(answers().empty());
    expect_hold_down();
}

TEST_F(EnrollmentOffersTest, AFailedPostIsThePromptsError) {
    broker->always = Result<int>(os::kIdNo);
    // Only the address for the post is changed, to a local port where nothing is expected to
    // listen. The offer is still signed by the running server, so it passes the checks and the
    // question is asked.
    d.config.server = "https://127.0.0.1:1";
    pass(listed(sign(offer())));
    EXPECT_TRUE(problem().starts_with("Enrollment: ")) << problem();
    EXPECT_FALSE(d.enrollment_task);
    // The offer counts as put: the same listing does not ask again.
    pass(listed(sign(offer())));
    EXPECT_EQ(broker->asked().size(), 1u);
}

// The whole round: the technician's offer as the development server signs it for this Host's
// session, the Host's Yes, and the receipt that makes the Host the client's, on the server too.
class OfferRoundTest : public EnrollmentOffersTest {
public:
    // Makes the server and the daemon agree on one pending Host. It is registered first, because
    // connect() needs it on the server, and the session id is replaced last so that the server's
    // offers belong to the daemon's session.
    OfferRoundTest() {
        devserver::Accounts::Registration pending;
        pending.pending = true;
        pending.client_id = "installer-client";
        pending.code = "123456789";
        pending.code_expires = now + 600;
        server->accounts().register_host(std::string(testing::kTenantId), kPendingHost, SecretBytes(kPendingSecret),
                                         d.config.public_key, pending);
        EXPECT_TRUE(server->set_host_noise(std::string(testing::kTenantId), kPendingHost,
                                           devserver::HostNoise{base64::encode(std::string(32, 'h')),
                                                                "installer-client", 1}));
        d.config.host_id = kPendingHost;
        d.config.credential = SecretBytes(kPendingSecret);
        d.config.client_id = "installer-client";
        // Reports success without saving anything, so the tests read the new identity from
        // d.config.
        d.steps.save_identity = [](daemon::Daemon&) -> Status { return {}; };
        // Built from the config's identity, so it has to come after the three assignments above.
        d.replay_guard.emplace(d.config.tenant_id, d.config.host_id, d.config.client_id, d.config.public_key);
        d.session->id = connect();
    }
    std::string connect() {
        auto answer = console.call(boost::beast::http::verb::post, "/v1/remote/sessions",
                                   R"({"hostId":")" + kPendingHost + R"(","viewerKey":")" +
                                       base64::encode(std::string(32, 'v')) + R"(","reason":"Enrol it"})",
                                   devserver::viewer_auth());
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return *json::from_text<json::Value>(answer.body)->find("session")->find("id")->as_string();
    }
    // Uses the id of the live session, so it cannot be called once a test has reset d.session.
    testing::HttpAnswer offer_enrolment(std::string_view client) {
        return console.call(boost::beast::http::verb::post, "/v1/remote/sessions/" + d.session->id + "/enrollment",
                            R"({"clientId":")" + std::string(client) + R"("})", devserver::viewer_auth());
    }
    // The Host's heartbeat answer, as the server gives it now.
    json::Value heartbeat() {
        // Each call shows the server's state at that moment. A body that does not parse becomes a
        // null value, on which the callers' checks then fail.
        auto answer = console.call(boost::beast::http::verb::post, "/v1/remote/hosts/" + kPendingHost + "/heartbeat",
                                   R"({"screens":[],"encoder":"test","capabilities":["resume"],"vitals":{}})",
                                   devserver::host_auth(kPendingSecret));
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return json::from_text<json::Value>(answer.body).value_or(json::Value());
    }

    static inline const std::string kPendingHost = "host-pending";
    static constexpr std::string_view kPendingSecret = "pending-secret-0123456789";
    // Bound to the server the fixture started with; a test that replaced the server would still be
    // talking to the old one.
    devserver::RemoteApiClient console{server->origin()};
};

TEST_F(OfferRoundTest, AYesToTheServersOfferEnrolsTheHostWithTheServersReceipt) {
    ASSERT_EQ(offer_enrolment("client-9").status, 200u);
    json::Value answer = heartbeat();
    // Points into answer, so it has to be looked up again each time answer is assigned a new
    // heartbeat.
    const json::Value* listed = answer.find("enrollment");
    ASSERT_TRUE(listed != nullptr) << json::to_text(answer);
    EXPECT_EQ(*listed->find("state")->as_string(), "pending");

    broker->always = Result<int>(os::kIdYes);
    pass(listed);
    EXPECT_EQ(problem(), "") << problem();
    ASSERT_EQ(broker->asked().size(), 1u);
    EXPECT_EQ(broker->asked()[0].text.substr(0, broker->asked()[0].text.find('.')),
              std::string(testing::kViewerUser) + " requests permanent enrollment into Development client client-9");
    ASSERT_TRUE(kept());
    // The kept offer names the session the server opened, which shows that the server's own offer
    // was stored.
    EXPECT_EQ(kept()->session_id, d.session->id);

    // The answer after the Yes carries the receipt, which the Host takes against what it kept.
    answer = heartbeat();
    listed = answer.find("enrollment");
    ASSERT_TRUE(listed != nullptr) << json::to_text(answer);
    EXPECT_EQ(*listed->find("state")->as_string(), "approved");
    // Taking the receipt does three things, checked below: it clears pending, moves the config to
    // client-9 and cancels the running session.
    auto enrolled = runtime.run(daemon::advance_enrollment(d, listed));
    ASSERT_TRUE(enrolled) << enrolled.error().chain();
    EXPECT_FALSE(d.config.pending);
    EXPECT_EQ(d.config.client_id, "client-9");
    EXPECT_TRUE(d.session->control->cancel.is_cancelled());

    // The server holds the Host as the client's: its account record and the policy it signs.
    const auto registration = server->accounts().registration(testing::kTenantId, kPendingHost);
    ASSERT_TRUE(registration);
    EXPECT_FALSE(registration->pending);
    EXPECT_EQ(registration->client_id, "client-9");
    // The policy is checked against the identity the Host now has, so it passes only if both sides
    // agree on the new client.
    auto policy = daemon::check_host_policy(daemon::identity_fields(d.config), heartbeat(), now);
    ASSERT_TRUE(policy) << policy.error().chain();
    EXPECT_EQ(policy->client_id, "client-9");
}

TEST_F(OfferRoundTest, ANoDropsTheOfferAndAnEnrolledPcTakesNone) {
    ASSERT_EQ(offer_enrolment("client-9").status, 200u);
    broker->always = Result<int>(os::kIdNo);
    json::Value answer = heartbeat();
    pass(answer.find("enrollment"));
    EXPECT_EQ(answers().size(), 1u);
    // After the No the server stops listing the offer, and the Host stays pending.
    EXPECT_EQ(heartbeat().find("enrollment"), nullptr);
    EXPECT_TRUE(server->accounts().registration(testing::kTenantId, kPendingHost)->pending);

    // An offer for a PC already enrolled is refused at once.
    ASSERT_TRUE(server->accounts().enroll_host(testing::kTenantId, kPendingHost, "client-3"));
    const auto refused = offer_enrolment("client-9");
    EXPECT_EQ(refused.status, 409u);
    EXPECT_NE(refused.body.find("This PC is already enrolled"), std::string::npos) << refused.body;
}

TEST_F(OfferRoundTest, AnAssignmentWithTheCodeThePcShowsEnrolsItWhenItNextChecksIn) {
    // The code goes in as raw JSON, quotes included, so the same helper can send a string or a
    // bare null.
    const auto assign = [&](std::string_view code) {
        return console.call(boost::beast::http::verb::post, "/v1/remote/hosts/" + kPendingHost + "/assign",
                            R"({"clientId":"client-9","code":)" + std::string(code) + "}", devserver::viewer_auth());
    };
    for (std::string_view wrong : {R"("987654321")", "null"}) {
        const auto refused = assign(wrong);
        EXPECT_EQ(refused.status, 403u) << wrong;
        EXPECT_NE(refused.body.find("That is not the code the PC shows"), std::string::npos) << refused.body;
    }
    // The refused attempts must leave nothing behind for the Host to pick up.
    EXPECT_EQ(heartbeat().find("enrollment"), nullptr);
    ASSERT_EQ(assign(R"("123456789")").status, 200u);

    // The assignment needs nobody at the PC: the Host keeps it and says yes.
    d.session.reset();
    json::Value answer = heartbeat();
    const json::Value* listed = answer.find("enrollment");
    ASSERT_TRUE(listed != nullptr) << json::to_text(answer);
    EXPECT_TRUE(*listed->find("direct")->as_bool());
    // Enrolment by code takes two check-ins. This first one keeps the assignment and posts the Yes
    // without any box; the second, below, brings the receipt that ends the pending state.
    ASSERT_TRUE(runtime.run(daemon::advance_enrollment(d, listed)));
    ASSERT_TRUE(kept());
    EXPECT_EQ(kept()->client_id, "client-9");
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_TRUE(answers()[0].approved);

    answer = heartbeat();
    ASSERT_TRUE(runtime.run(daemon::advance_enrollment(d, answer.find("enrollment"))));
    EXPECT_FALSE(d.config.pending) << problem();
    EXPECT_EQ(d.config.client_id, "client-9");
    EXPECT_FALSE(server->accounts().registration(testing::kTenantId, kPendingHost)->pending);
    // An enrolled PC is assigned no more.
    EXPECT_EQ(assign(R"("123456789")").status, 409u);
}

TEST_F(OfferRoundTest, APcThatLostItsIdentityTakesTheOldOnesPlaceWithTheCodeItShows) {
    devserver::Accounts::Registration old;
    old.name = "Reception PC";
    old.client_id = "client-7";
    server->accounts().register_host(std::string(testing::kTenantId), "host-old", SecretBytes(std::string_view("old-secret-0123456789")),
                                     "old-public-key", old);
    security::Policy policy = test::host_policy("Unattended", 3);
    policy.tenant_id = std::string(testing::kTenantId);
    policy.client_id = "client-7";
    policy.host_id = "host-old";
    policy.revision = 40;
    ASSERT_TRUE(server->set_host_policy(std::string(testing::kTenantId), "host-old", policy));
    const auto reenroll = [&](std::string_view replaces, std::string_view code) {
        return console.call(boost::beast::http::verb::post, "/v1/remote/hosts/" + kPendingHost + "/reenroll",
                            R"({"replaces":")" + std::string(replaces) + R"(","code":")" + std::string(code) + R"("})",
                            devserver::viewer_auth());
    };
    // The pending PC says nothing of replacing anyone yet.
    EXPECT_EQ(reenroll("host-old", "123456789").status, 409u);
    // Registers the same Host again with the same secret and public key, now naming host-old in
    // replaces, so the daemon's config still fits it.
    server->accounts().remove_host(testing::kTenantId, kPendingHost);
    devserver::Accounts::Registration claims;
    claims.pending = true;
    claims.client_id = "installer-client";
    claims.code = "123456789";
    claims.code_expires = now + 600;
    claims.replaces = "host-old";
    server->accounts().register_host(std::string(testing::kTenantId), kPendingHost, SecretBytes(kPendingSecret),
                                     d.config.public_key, claims);
    EXPECT_EQ(reenroll("host-old", "987654321").status, 403u);
    // A wrong code must not cost the old identity its place.
    EXPECT_TRUE(server->accounts().registration(testing::kTenantId, "host-old"));
    ASSERT_EQ(reenroll("host-old", "123456789").status, 200u);
    // The old identity no longer counts anywhere.
    EXPECT_FALSE(server->accounts().registration(testing::kTenantId, "host-old"));

    d.session.reset();
    json::Value answer = heartbeat();
    ASSERT_TRUE(runtime.run(daemon::advance_enrollment(d, answer.find("enrollment"))));
    ASSERT_TRUE(kept()) << json::to_text(answer);
    // The request named no client: client-7 comes from the old registration, not from
    // installer-client, under which the pending PC was registered.
    EXPECT_EQ(kept()->client_id, "client-7");
    answer = heartbeat();
    ASSERT_TRUE(runtime.run(daemon::advance_enrollment(d, answer.find("enrollment"))));
    EXPECT_FALSE(d.config.pending) << problem();
    EXPECT_EQ(d.config.client_id, "client-7");
    const auto taken = server->accounts().registration(testing::kTenantId, kPendingHost);
    ASSERT_TRUE(taken);
    // The old PC's name moves to the new identity along with its client.
    EXPECT_EQ(taken->name, "Reception PC");
    EXPECT_EQ(taken->client_id, "client-7");
}

}  // namespace
}  // namespace velmora::test
